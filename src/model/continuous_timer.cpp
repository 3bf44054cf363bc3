/*
 * Runs one task once a deadline on the continuous clock has passed, using a scheduler that waits
 * by its own clock. Starting stores the deadline and task in a shared State and arms a scheduler
 * turn; each turn either arms another for the time left or runs the task. The scheduled callback
 * holds State only weakly, so a turn that comes after the timer is destroyed does nothing.
 */
#include "model/continuous_timer.h"

#include <utility>

namespace zembrol {

struct ContinuousTimer::State {
  State(Scheduler& s, const Clock& c) : scheduler(s), clock(c) {}
  Scheduler& scheduler;
  const Clock& clock;
  Scheduler::TimerId timer = 0;  // 0: nothing armed
  ContinuousTime deadline;
  std::function<void()> task;
};

void ContinuousTimer::fire(const std::weak_ptr<State>& weak) {
  const auto state = weak.lock();
  if (!state) return;
  // This id is spent once its turn runs; keeping it would make a later cancel() hand the scheduler
  // a stale id.
  state->timer = 0;
  const auto left = state->deadline - state->clock.continuousNow();
  if (left > std::chrono::nanoseconds::zero()) {
    arm(state);
    return;
  }
  // Taken out first: the task may start this timer again or destroy it.
  auto task = std::move(state->task);
  // A moved-from std::function has an unspecified value, and active() reads this one, so it is
  // emptied explicitly.
  state->task = nullptr;
  if (task) task();
}

void ContinuousTimer::arm(const std::shared_ptr<State>& state) {
  const auto left = state->deadline - state->clock.continuousNow();
  // Rounded up: a timer that fires a little early is re-armed, never run early.
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(left);
  std::weak_ptr<State> weak = state;
  state->timer = state->scheduler.scheduleAfter(delay, [weak] { fire(weak); });
}

ContinuousTimer::ContinuousTimer(Scheduler& scheduler, const Clock& clock)
    : m_state(std::make_shared<State>(scheduler, clock)) {}

ContinuousTimer::~ContinuousTimer() { cancel(); }

void ContinuousTimer::start(std::chrono::nanoseconds delay, std::function<void()> task) {
  cancel();
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  m_state->deadline = m_state->clock.continuousNow() + delay;
  m_state->task = std::move(task);
  arm(m_state);
}

void ContinuousTimer::cancel() {
  if (m_state->timer != 0) m_state->scheduler.cancel(m_state->timer);
  m_state->timer = 0;
  m_state->task = nullptr;
}

bool ContinuousTimer::active() const { return static_cast<bool>(m_state->task); }

}  // namespace zembrol
