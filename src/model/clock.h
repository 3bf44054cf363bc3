#pragma once
// One injectable source of time for the whole program: wall time, a monotonic clock and a
// "continuous" clock that keeps counting while the machine sleeps. Time-outs read
// their clock through this interface so tests can move time by minutes without sleeping.

#include <chrono>

namespace zembrol {

using Date = std::chrono::system_clock::time_point;

// CLOCK_BOOTTIME as a std::chrono clock: monotonic, and it includes time spent suspended.
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using MonotonicTime = std::chrono::steady_clock::time_point;
using ContinuousTime = ContinuousClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
  virtual MonotonicTime monotonicNow() const = 0;
  virtual ContinuousTime continuousNow() const = 0;
};

// The real clocks of the machine; lives for the whole process.
const Clock& systemClock();

}  // namespace zembrol
