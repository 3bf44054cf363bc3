#pragma once
// A Scheduler whose time is a ManualClock's monotonic clock. Nothing runs by itself: the test
// calls advance() (or runPending()), which moves the clock to each due timer in turn and runs
// it, so a 590-second time-out fires at once and exactly on time. Posted tasks run first, at
// every step, as an event loop would run them.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "model/scheduler.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace zembrol::testing {

class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(ManualClock& clock) : m_clock(clock) {}

  TimerId scheduleAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    if (delay < std::chrono::milliseconds::zero()) delay = std::chrono::milliseconds::zero();
    std::lock_guard lock(m_mutex);
    const TimerId id = ++m_lastId;
    m_timers.emplace(id, Timer{m_clock.monotonicNow() + delay, std::move(task)});
    return id;
  }

  void cancel(TimerId id) override {
    std::lock_guard lock(m_mutex);
    m_timers.erase(id);
  }

  void post(std::function<void()> task) override {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(task));
  }

  // Moves the clock forward by `by`, running posted tasks and every timer that falls due on
  // the way, in deadline order (equal deadlines in scheduling order). Work scheduled by a task
  // that falls due within the step runs too.
  void advance(std::chrono::nanoseconds by) {
    const MonotonicTime target = m_clock.monotonicNow() + by;
    for (;;) {
      runPosted();
      std::function<void()> task;
      {
        std::lock_guard lock(m_mutex);
        auto due = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
          if (it->second.deadline <= target &&
              (due == m_timers.end() || it->second.deadline < due->second.deadline)) {
            due = it;
          }
        }
        if (due == m_timers.end()) break;
        const auto now = m_clock.monotonicNow();
        if (due->second.deadline > now) m_clock.advance(due->second.deadline - now);
        task = std::move(due->second.task);
        m_timers.erase(due);
      }
      task();
    }
    const auto now = m_clock.monotonicNow();
    if (target > now) m_clock.advance(target - now);
  }

  // Runs posted tasks and timers that are due now, without moving the clock.
  void runPending() { advance(std::chrono::nanoseconds::zero()); }

  // Keeps running what is due, as an event loop would, until `predicate` holds (true) or
  // `timeout` of real time passes (false): for work that other threads post.
  template <class Predicate>
  bool runPendingUntil(Predicate predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitUntil(
        [&] {
          runPending();
          return predicate();
        },
        timeout);
  }

  // Tasks posted and not run yet.
  std::size_t postedTasks() const {
    std::lock_guard lock(m_mutex);
    return m_posted.size();
  }

  std::size_t scheduledTimers() const {
    std::lock_guard lock(m_mutex);
    return m_timers.size();
  }

 private:
  struct Timer {
    MonotonicTime deadline;
    std::function<void()> task;
  };

  void runPosted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(m_mutex);
        if (m_posted.empty()) return;
        task = std::move(m_posted.front());
        m_posted.pop_front();
      }
      task();
    }
  }

  ManualClock& m_clock;
  mutable std::mutex m_mutex;
  TimerId m_lastId = 0;
  std::map<TimerId, Timer> m_timers;  // id order = scheduling order, for ties
  std::deque<std::function<void()>> m_posted;
};

}  // namespace zembrol::testing
