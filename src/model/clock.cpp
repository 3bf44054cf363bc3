/*
 * Reads wall, monotonic and suspend-counting time straight from the system; the last goes through
 * clock_gettime because std::chrono offers no clock that promises to count suspended time.
 */
#include "model/clock.h"

#include <ctime>

namespace zembrol {

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

namespace {
class SystemClock final : public Clock {
 public:
  Date now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  ContinuousTime continuousNow() const override { return ContinuousClock::now(); }
};
}  // namespace

const Clock& systemClock() {
  // Built on first use; the language makes that initialisation safe when threads race to it.
  static const SystemClock clock;
  return clock;
}

}  // namespace zembrol
