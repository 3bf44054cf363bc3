#include "model/serial_work.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ManualScheduler;

// What the jobs and the store's interrupt share, as a keyring's cancellable would.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool firstStarted = false;
  bool firstReleased = false;
  bool secondStarted = false;
  bool secondReleased = false;
  bool interrupted = false;

  template <class Ready>
  bool waitFor(Ready ready, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, ready);
  }
  template <class Change>
  void set(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// A deadline that passes just as its job ends interrupts that job or nothing: the job after it
// (here a write) runs to its end instead of reading as cancelled.
TEST(SerialWorkTest, ADeadlinePassingAsItsJobEndsLeavesTheNextJobAlone) {
  ManualClock clock;
  ManualScheduler scheduler{clock};
  Gate gate;
  SerialWork work(
      scheduler,
      [&] {
        // The first job ends as its deadline passes; the worker is given every chance to move
        // on to the next job before the interrupt lands.
        gate.set([&] { gate.firstReleased = true; });
        gate.waitFor([&] { return gate.secondStarted; }, 300ms);
        gate.set([&] { gate.interrupted = true; });
      },
      [&] { gate.set([&] { gate.interrupted = false; }); });

  std::optional<bool> firstDone, secondDone;
  bool secondSawInterrupt = false;
  work.run(
      [&] {
        gate.set([&] { gate.firstStarted = true; });
        gate.waitFor([&] { return gate.firstReleased; });
      },
      [&](bool finished) { firstDone = finished; }, 1s);
  work.run(
      [&] {
        gate.set([&] { gate.secondStarted = true; });
        gate.waitFor([&] { return gate.secondReleased || gate.interrupted; });
        std::lock_guard lock(gate.mutex);
        secondSawInterrupt = gate.interrupted;
      },
      [&](bool finished) { secondDone = finished; });

  ASSERT_TRUE(gate.waitFor([&] { return gate.firstStarted; }));
  scheduler.advance(1s);
  EXPECT_EQ(firstDone, false);
  ASSERT_TRUE(gate.waitFor([&] { return gate.secondStarted; }));
  gate.set([&] { gate.secondReleased = true; });
  ASSERT_TRUE(scheduler.runPendingUntil([&] { return secondDone.has_value(); }));
  EXPECT_EQ(secondDone, true);
  EXPECT_FALSE(secondSawInterrupt) << "the next job was interrupted in place of the late one";
}

// The two ends a queue can come to: drain() runs what is queued (a job that drains returns
// rather than wait for itself), stop() drops it. Posted jobs run in order on the named worker.
TEST(SerialWorkTest, DrainRunsWhatIsQueuedWhereStopDropsIt) {
  Gate gate;
  std::vector<std::string> ran;  // written by the worker, read after drain() or stop()
  {
    SerialWork work("a-name-longer-than-fifteen");
    work.post([&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      ran.push_back(name);
      gate.waitFor([&] { return gate.firstReleased; });
    });
    work.post([&] {
      work.drain();
      ran.push_back("second");
    });
    work.post([&] { ran.push_back("third"); });
    gate.set([&] { gate.firstReleased = true; });
    work.drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"a-name-longer-t", "second", "third"}));
  }

  ManualClock clock;
  ManualScheduler scheduler{clock};
  ran.clear();
  SerialWork work(scheduler, [&] { gate.set([&] { gate.interrupted = true; }); });
  std::optional<bool> done;
  work.run(
      [&] {
        gate.set([&] { gate.secondStarted = true; });
        gate.waitFor([&] { return gate.interrupted; });
        ran.push_back("blocked");
      },
      [&](bool finished) { done = finished; });
  work.post([&] { ran.push_back("queued"); });
  ASSERT_TRUE(gate.waitFor([&] { return gate.secondStarted; }));
  work.stop();
  work.drain();  // at once after a stop
  scheduler.runPending();
  EXPECT_EQ(ran, std::vector<std::string>{"blocked"});
  EXPECT_EQ(done, std::nullopt);
}

}  // namespace
}  // namespace zembrol
