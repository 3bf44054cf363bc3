#pragma once
// A clock that moves only when a test says so. Thread-safe: the broker reads it from its
// connection threads while the test advances it.

#include <mutex>

#include "model/clock.h"

namespace zembrol::testing {

class ManualClock final : public Clock {
 public:
  Date now() const override {
    std::lock_guard lock(m_mutex);
    return m_wall;
  }
  MonotonicTime monotonicNow() const override {
    std::lock_guard lock(m_mutex);
    return m_monotonic;
  }
  ContinuousTime continuousNow() const override {
    std::lock_guard lock(m_mutex);
    return m_continuous;
  }
  // Moves all three clocks forward together.
  template <class Duration>
  void advance(Duration by) {
    std::lock_guard lock(m_mutex);
    m_wall += std::chrono::duration_cast<Date::duration>(by);
    m_monotonic += std::chrono::duration_cast<MonotonicTime::duration>(by);
    m_continuous += std::chrono::duration_cast<ContinuousTime::duration>(by);
  }
  void setNow(Date wall) {
    std::lock_guard lock(m_mutex);
    m_wall = wall;
  }

 private:
  mutable std::mutex m_mutex;
  Date m_wall = Date(std::chrono::hours(24 * 365 * 56));  // some day in 2026
  MonotonicTime m_monotonic = MonotonicTime(std::chrono::hours(1));
  ContinuousTime m_continuous = ContinuousTime(std::chrono::hours(1));
};

}  // namespace zembrol::testing
