/*
 * Checks how BackgroundWork runs jobs on other threads and hands their results back through a
 * scheduler. A result reaches its callback when the test pumps the manual scheduler, so a test can
 * hold a finished job undelivered for as long as it needs. The cases follow that path through
 * normal delivery, stop, resume and destruction.
 */
#include "model/background_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ManualScheduler;

class BackgroundWorkTest : public ::testing::Test {
 protected:
  ManualClock clock;
  // Built from the clock, so the clock must stay declared above it.
  ManualScheduler scheduler{clock};
};

TEST_F(BackgroundWorkTest, ResultsComeBackOnTheSchedulersThread) {
  BackgroundWork work(scheduler);
  std::thread::id worker;
  std::thread::id deliveredOn;
  std::string result;
  work.run(
      [&](const CancellationToken&) {
        worker = std::this_thread::get_id();
        return std::string("probed");
      },
      [&](std::string value) {
        deliveredOn = std::this_thread::get_id();
        result = std::move(value);
      });
  bool ranVoid = false;
  work.run([](const CancellationToken&) {}, [&] { ranVoid = true; });

  // Pumping on this thread is what runs the callbacks. A non-empty result marks the first
  // delivery, so that job must return some text.
  ASSERT_TRUE(scheduler.runPendingUntil([&] { return !result.empty() && ranVoid; }));
  EXPECT_EQ(result, "probed");
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}

TEST_F(BackgroundWorkTest, StopCancelsJoinsAndDropsResultsNotYetDelivered) {
  BackgroundWork work(scheduler);
  std::atomic<bool> sawCancel = false;
  bool delivered = false;
  // One job waits for its cancellation, one has finished but is not delivered yet.
  work.run(
      [&](const CancellationToken& token) {
        std::mutex mutex;
        std::condition_variable wake;
        bool cancelled = false;
        // The flag is set under the mutex and tested by the wait's predicate, so a cancel that
        // comes before the wait begins is not lost.
        token.onCancel([&] {
          std::lock_guard lock(mutex);
          cancelled = true;
          wake.notify_all();
        });
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return cancelled; });
        sawCancel = true;
        return 1;
      },
      [&](int) { delivered = true; });
  work.run([](const CancellationToken&) { return 2; }, [&](int) { delivered = true; });
  // The first job cannot return before a cancel, so a count of one means the second has ended. Its
  // result stays undelivered because nothing has pumped the scheduler yet.
  ASSERT_TRUE(testing::waitUntil([&] { return work.activeJobs() == 1; }));

  work.stop();
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(work.activeJobs(), 0u);
  // Pumping after the stop gives a result that was wrongly kept its chance to arrive.
  scheduler.runPending();
  EXPECT_FALSE(delivered);

  bool ranAfterStop = false;
  work.run([&](const CancellationToken&) { ranAfterStop = true; }, [] {});
  EXPECT_FALSE(ranAfterStop);
  work.stop();  // idempotent
}

TEST_F(BackgroundWorkTest, ResumeTakesJobsAgainButKeepsWhatStopDroppedDropped) {
  BackgroundWork work(scheduler);
  std::atomic<bool> oldFinished = false;
  std::string delivered;
  work.run(
      [&](const CancellationToken&) {
        oldFinished = true;
        return std::string("before stop");
      },
      [&](std::string value) { delivered += value; });
  ASSERT_TRUE(testing::waitUntil([&] { return oldFinished.load(); }));
  work.stop();
  work.resume();
  EXPECT_FALSE(work.stopped());
  work.resume();  // running: nothing changes

  // Starts true so that the check below passes only if the new job ran and saw an uncancelled
  // token.
  bool cancelledAtStart = true;
  work.run(
      [&](const CancellationToken& token) {
        cancelledAtStart = token.isCancelled();
        return std::string("after resume");
      },
      [&](std::string value) { delivered += value; });
  ASSERT_TRUE(scheduler.runPendingUntil([&] { return !delivered.empty(); }));
  // Pumps once more for leftovers. As the callbacks append, a surviving old result would show up
  // beside "after resume" in the text.
  scheduler.runPending();
  EXPECT_EQ(delivered, "after resume") << "the result stop() dropped stays dropped";
  EXPECT_FALSE(cancelledAtStart) << "a fresh token";

  work.stop();
  bool ranAfterStop = false;
  work.run([&](const CancellationToken&) { ranAfterStop = true; }, [] {});
  EXPECT_FALSE(ranAfterStop);
}

TEST_F(BackgroundWorkTest, DestroyingTheOwnerWaitsForItsWorkers) {
  // Declared outside the inner scope so that it outlives the worker that writes it.
  std::atomic<bool> finished = false;
  {
    BackgroundWork work(scheduler);
    work.run(
        [&](const CancellationToken&) {
          // The delay makes it likely that the destructor starts while the job still runs, so
          // without a join the flag would still be false at the check.
          std::this_thread::sleep_for(20ms);
          finished = true;
        },
        [] {});
  }
  EXPECT_TRUE(finished);
  scheduler.runPending();  // a delivery posted before the end must not touch the gone owner
}

}  // namespace
}  // namespace zembrol
