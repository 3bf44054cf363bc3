/*
 * Drives ContinuousTimer with two clocks moved by hand, one for the scheduler and one the timer
 * measures by, so that a wake-up can come before the measured deadline. The tests advance the
 * continuous clock first, because tasks run while the scheduler advances and the timer then has to
 * find the new time.
 */
#include "model/continuous_timer.h"

#include <memory>

#include <gtest/gtest.h>

#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// The scheduler's timers follow one clock; the timer measures on another continuous clock.
class ContinuousTimerTest : public ::testing::Test {
 protected:
  testing::ManualClock schedulerClock;
  testing::ManualScheduler scheduler{schedulerClock};
  testing::ManualClock continuous;
  int runs = 0;
};

TEST_F(ContinuousTimerTest, RunsOnceWhenTheContinuousClockReachesTheDeadline) {
  ContinuousTimer timer(scheduler, continuous);
  timer.start(30s, [&] { ++runs; });
  continuous.advance(29s);  // the scheduler's clock ran ahead of it
  scheduler.advance(30s);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(timer.active());
  continuous.advance(1s);
  // The wake-up at 30 s found only 29 s measured, so the timer had to wait again; this second
  // completes the delay.
  scheduler.advance(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(timer.active());
  continuous.advance(1min);
  scheduler.advance(1min);
  EXPECT_EQ(runs, 1);
}

TEST_F(ContinuousTimerTest, ZeroOrLessRunsOnTheNextTurnAndCancelDropsTheTask) {
  ContinuousTimer timer(scheduler, continuous);
  timer.start(-5s, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  scheduler.runPending();
  EXPECT_EQ(runs, 1);

  timer.start(1s, [&] { ++runs; });
  timer.start(2s, [&] { runs += 10; });  // replaces the first
  timer.cancel();
  continuous.advance(5s);
  scheduler.advance(5s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(scheduler.scheduledTimers(), 0u);
}

TEST_F(ContinuousTimerTest, TheTaskMayDestroyOrRestartItsTimer) {
  auto timer = std::make_unique<ContinuousTimer>(scheduler, continuous);
  timer->start(0s, [&] {
    ++runs;
    // This destroys the timer while its own task is running, so the timer must not touch its
    // members once the task returns.
    timer.reset();
  });
  scheduler.runPending();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(timer);

  ContinuousTimer again(scheduler, continuous);
  std::function<void()> tick = [&] {
    // runs is 1 from the part above, so the ticks bring it to 2, 3 and 4. The third one does not
    // restart the timer, and the other seven rounds of the loop change nothing.
    if (++runs < 4) again.start(1s, tick);
  };
  again.start(1s, tick);
  for (int i = 0; i < 10; ++i) {
    continuous.advance(1s);
    scheduler.advance(1s);
  }
  EXPECT_EQ(runs, 4);
}

TEST_F(ContinuousTimerTest, DestroyingTheTimerCancelsIt) {
  {
    ContinuousTimer timer(scheduler, continuous);
    timer.start(1s, [&] { ++runs; });
  }
  continuous.advance(5s);
  scheduler.advance(5s);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace zembrol
