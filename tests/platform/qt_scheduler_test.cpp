// The application's scheduler on the Qt event loop: what happens to timers and posted work
// that are still waiting when the scheduler goes.

#include <chrono>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "platform/qt_scheduler.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// Holds a timer of the scheduler and cancels it when it goes, as a panel does.
class TimerHolder {
 public:
  TimerHolder(Scheduler& scheduler, int& cancels) : m_scheduler(scheduler), m_cancels(cancels) {
    m_timer = scheduler.scheduleAfter(1h, [] {});
  }
  ~TimerHolder() {
    m_scheduler.cancel(m_timer);
    ++m_cancels;
  }
  TimerHolder(const TimerHolder&) = delete;
  TimerHolder& operator=(const TimerHolder&) = delete;

 private:
  Scheduler& m_scheduler;
  int& m_cancels;
  Scheduler::TimerId m_timer = 0;
};

TEST(QtSchedulerTest, PostedWorkAndTimersRunOnTheEventLoopAndACancelledTimerNever) {
  QtScheduler scheduler;
  bool posted = false, timed = false, cancelled = false;
  scheduler.scheduleAfter(0ms, [&] { timed = true; });
  scheduler.post([&] { posted = true; });
  scheduler.cancel(scheduler.scheduleAfter(0ms, [&] { cancelled = true; }));
  for (int turns = 0; turns < 1000 && !(posted && timed); ++turns) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_TRUE(posted);
  EXPECT_TRUE(timed);
  EXPECT_FALSE(cancelled);
}

// A task that still waits when the scheduler goes is dropped, and whatever it owns may cancel
// its own timers on that scheduler as it goes (a panel captured by a posted step).
TEST(QtSchedulerTest, WaitingWorkThatCancelsTimersGoesQuietlyWithTheScheduler) {
  auto scheduler = std::make_unique<QtScheduler>();
  int cancels = 0;
  bool ran = false;
  auto posted = std::make_shared<TimerHolder>(*scheduler, cancels);
  scheduler->post([posted = std::move(posted), &ran] { ran = true; });
  auto timed = std::make_shared<TimerHolder>(*scheduler, cancels);
  scheduler->scheduleAfter(1h, [timed = std::move(timed), &ran] { ran = true; });

  scheduler.reset();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  EXPECT_EQ(cancels, 2);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zembrol
