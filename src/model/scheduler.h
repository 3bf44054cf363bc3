#pragma once
// Scheduler: delayed and posted work on one owner thread (the main thread in the application,
// where a QTimer-backed implementation serves it). Code that waits with a time-out takes a
// Scheduler so that tests can replace the event loop with a fake driven by a manual clock.

#include <chrono>
#include <cstdint>
#include <functional>

namespace zembrol {

class Scheduler {
 public:
  // Never 0, never reused while the scheduler lives.
  using TimerId = std::uint64_t;

  virtual ~Scheduler() = default;

  // Runs `task` once on the owner thread when `delay` has passed (a negative delay counts as
  // zero). Owner thread only.
  virtual TimerId scheduleAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Drops a timer that has not fired yet; an unknown or already fired id is ignored. Owner
  // thread only.
  virtual void cancel(TimerId id) = 0;
  // Runs `task` soon on the owner thread. The one member callable from any thread: it is how
  // callbacks that fire elsewhere (a cancellation on a connection thread) get home.
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace zembrol
