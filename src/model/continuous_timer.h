#pragma once
// ContinuousTimer: one delayed task measured on the continuous clock (which keeps counting
// while the machine sleeps), run through a Scheduler whose own timers may follow another
// clock. Each turn re-arms for what is left, so a pause of the scheduler's clock only delays
// the task, never shortens it. Owner thread of the scheduler only.

#include <chrono>
#include <functional>
#include <memory>

#include "model/clock.h"
#include "model/scheduler.h"

namespace zembrol {

class ContinuousTimer {
 public:
  ContinuousTimer(Scheduler& scheduler, const Clock& clock);
  // Cancels.
  ~ContinuousTimer();
  ContinuousTimer(const ContinuousTimer&) = delete;
  ContinuousTimer& operator=(const ContinuousTimer&) = delete;

  // Runs `task` once, when `delay` has passed on the continuous clock (zero or less: on the
  // scheduler's next turn). Replaces a task still waiting. The task may destroy this timer.
  void start(std::chrono::nanoseconds delay, std::function<void()> task);
  // Drops the waiting task, if any.
  void cancel();
  bool active() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  static void fire(const std::weak_ptr<State>& weak);
  std::shared_ptr<State> m_state;
};

}  // namespace zembrol
