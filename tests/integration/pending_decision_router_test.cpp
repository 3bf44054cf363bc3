/*
 * Drives a PendingDecisionRouter through the ways a wait can end: a decision, a time-out, a
 * cancelled token, an explicit cancel and the router's destruction. Time and posted work move only
 * when a test drives the manual scheduler, so each step can be checked before and after it
 * happens. Waits are matched to decisions by id; a decision that finds no waiter is kept for the
 * next wait on that id, while a none is dropped.
 */
#include "integration/pending_decision_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ManualScheduler;

// Every answer one wait received, in order; a correct router gives each wait exactly one.
struct Answers {
  // The outer vector counts answers and the inner optional holds what was said: an empty vector
  // means still waiting, one nullopt means the wait ended without a decision.
  std::vector<std::optional<AgentDecision>> received;

  // The callback holds a pointer to this object, so it must stay in place until its wait has
  // ended. The fixture's router outlives a test's locals and answers parked waiters on
  // destruction, so a test using the fixture must end its waits before it returns.
  PendingDecisionRouter::Completion completion() {
    return
        [this](std::optional<AgentDecision> decision) { received.push_back(std::move(decision)); };
  }
  bool isWaiting() const { return received.empty(); }
  bool answeredNone() const { return received.size() == 1 && !received.front(); }
  bool answered(const AgentDecision& decision) const {
    return received.size() == 1 && received.front() == decision;
  }
};

class PendingDecisionRouterTest : public ::testing::Test {
 protected:
  void wait(const std::string& id, Answers& answers, std::chrono::nanoseconds timeout = 590s,
            CancellationToken token = {}) {
    m_router.wait(id, timeout, std::move(token), answers.completion());
  }

  // The order matters: the scheduler is built on the clock and the router on the scheduler.
  // Destruction runs in reverse, so the router can still drop its timers.
  ManualClock m_clock;
  ManualScheduler m_scheduler{m_clock};
  PendingDecisionRouter m_router{m_scheduler};
};

TEST_F(PendingDecisionRouterTest, DecisionBeforeTheWaitIsAnsweredAtOnceThenTheNextWaitParks) {
  m_router.resolve("claude:1", AgentDecision::allowOnce());

  Answers first;
  wait("claude:1", first);
  EXPECT_TRUE(first.answered(AgentDecision::allowOnce()));
  EXPECT_EQ(m_scheduler.scheduledTimers(), 0u);

  // The first wait used up the kept decision; were it still stored, this wait would be answered at
  // once instead of parking.
  Answers second;
  wait("claude:1", second);
  EXPECT_TRUE(second.isWaiting());
  m_router.resolve("claude:1", AgentDecision::deny());
  EXPECT_TRUE(second.answered(AgentDecision::deny()));
  EXPECT_TRUE(first.answered(AgentDecision::allowOnce()));
}

TEST_F(PendingDecisionRouterTest, NoneBeforeTheWaitIsDroppedAndTheWaitRunsToItsTimeOut) {
  m_router.resolve("claude:1", std::nullopt);

  Answers answers;
  const auto start = m_clock.monotonicNow();
  wait("claude:1", answers, PendingDecisionRouter::kDefaultTimeout);
  EXPECT_TRUE(answers.isWaiting());

  // Stopping at 589.999 s and then adding the last millisecond catches a time-out that fires early
  // as well as one that fires late.
  m_scheduler.advance(590s - 1ms);
  EXPECT_TRUE(answers.isWaiting());
  m_scheduler.advance(1ms);
  EXPECT_TRUE(answers.answeredNone());
  EXPECT_EQ(m_clock.monotonicNow() - start, 590s);
}

TEST_F(PendingDecisionRouterTest, DecisionDuringTheWaitIsDeliveredOnceAndEndsTheTimeOut) {
  Answers answers;
  wait("claude:1", answers);
  m_scheduler.advance(100s);
  m_router.resolve("claude:1", AgentDecision::deny());

  EXPECT_TRUE(answers.answered(AgentDecision::deny()));
  EXPECT_EQ(m_scheduler.scheduledTimers(), 0u);
  // An hour goes well past the 490 s that were left, so a timer that survived the decision would
  // show up as a second answer.
  m_scheduler.advance(1h);
  m_router.resolve("claude:1", std::nullopt);  // nobody waits: dropped
  EXPECT_EQ(answers.received.size(), 1u);
}

TEST_F(PendingDecisionRouterTest, DecisionAfterTheTimeOutIsKeptForTheNextWait) {
  Answers timedOut;
  wait("claude:1", timedOut, 10s);
  m_scheduler.advance(10s);
  ASSERT_TRUE(timedOut.answeredNone());

  const auto answer = AgentDecision::answer(
      {{"Which runner?", JSONValue(JSONValue::Object{{"answers", JSONValue::Array{"Jest"}}})}});
  m_router.resolve("claude:1", answer);

  Answers next;
  wait("claude:1", next);
  EXPECT_TRUE(next.answered(answer));
  EXPECT_EQ(timedOut.received.size(), 1u);
}

// The time-out is the one given, rounded up to the scheduler's milliseconds; never earlier.
TEST_F(PendingDecisionRouterTest, InjectedTimeOutsAnswerNoneExactlyWhenDue) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::chrono::nanoseconds firesAfter;
  };
  const Case cases[] = {
      {0ns, 0ns},    {1ns, 1ms}, {50ms, 50ms},
      {1500us, 2ms}, {-5s, 0ns}, {PendingDecisionRouter::kDefaultTimeout, 590s},
  };
  // All cases share one id and one router. That works because a wait ended by its time-out leaves
  // nothing behind for the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    Answers answers;
    wait("claude:timeout", answers, c.timeout);
    if (c.firesAfter > 0ns) {
      // Stops one nanosecond short of the due time: for 1500us, rounded up to 2ms, the wait must
      // still be parked after 1,999,999 ns.
      m_scheduler.advance(c.firesAfter - 1ns);
      EXPECT_TRUE(answers.isWaiting());
      m_scheduler.advance(1ns);
    } else {
      // Zero and negative time-outs are due without moving the clock, so running the pending work
      // is enough.
      m_scheduler.runPending();
    }
    EXPECT_TRUE(answers.answeredNone());
  }
}

TEST_F(PendingDecisionRouterTest, CancelledWaitAnswersNoneOnceTheCancellationReachesTheRouter) {
  CancellationSource hangUp;
  Answers answers;
  wait("claude:1", answers, 590s, hangUp.token());

  hangUp.cancel();
  EXPECT_TRUE(answers.isWaiting());  // the cancellation is posted to the router's thread
  m_scheduler.runPending();
  EXPECT_TRUE(answers.answeredNone());
  EXPECT_EQ(m_scheduler.scheduledTimers(), 0u);

  // With the waiter gone, a late decision is kept like any other.
  m_router.resolve("claude:1", AgentDecision::allowOnce());
  Answers next;
  wait("claude:1", next);
  EXPECT_TRUE(next.answered(AgentDecision::allowOnce()));
}

TEST_F(PendingDecisionRouterTest, CancellationFromAnotherThreadIsAnsweredOnTheRouterThread) {
  CancellationSource hangUp;
  std::optional<std::thread::id> answeredOn;
  m_router.wait("claude:1", 590s, hangUp.token(),
                [&](std::optional<AgentDecision>) { answeredOn = std::this_thread::get_id(); });

  std::thread connection([&] { hangUp.cancel(); });
  // Joining first makes the check below meaningful: cancel() has fully returned, so an answer
  // given on the connection's thread would already be visible.
  connection.join();
  EXPECT_FALSE(answeredOn);
  m_scheduler.runPending();
  // This thread runs the scheduler and so plays the router's thread.
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
}

TEST_F(PendingDecisionRouterTest, AlreadyCancelledWaitAnswersNoneAtOnceAndLeavesTheEarlyDecision) {
  m_router.resolve("claude:1", AgentDecision::allowOnce());
  CancellationSource hangUp;
  hangUp.cancel();

  Answers cancelled;
  wait("claude:1", cancelled, 590s, hangUp.token());
  // Nothing was run in between, so the answer must have come from inside wait() itself.
  EXPECT_TRUE(cancelled.answeredNone());
  EXPECT_EQ(m_scheduler.scheduledTimers(), 0u);

  Answers next;
  wait("claude:1", next);
  EXPECT_TRUE(next.answered(AgentDecision::allowOnce()));
}

// A token lives as long as its connection, past the wait it was given to.
TEST_F(PendingDecisionRouterTest, LateCancellationOfAnEndedWaitLeavesALaterWaitAlone) {
  CancellationSource firstConnection;
  Answers first;
  wait("claude:1", first, 590s, firstConnection.token());
  m_router.resolve("claude:1", AgentDecision::allowOnce());

  Answers second;
  wait("claude:1", second);
  // Both waits share an id, so a cancellation that looked up waiters by id alone would wrongly end
  // the second one.
  firstConnection.cancel();
  m_scheduler.runPending();
  EXPECT_TRUE(second.isWaiting());

  m_router.resolve("claude:1", AgentDecision::deny());
  EXPECT_TRUE(second.answered(AgentDecision::deny()));
  EXPECT_TRUE(first.answered(AgentDecision::allowOnce()));
}

TEST_F(PendingDecisionRouterTest, CancelEndsOneWaitAndIgnoresUnknownIds) {
  Answers withdrawn, other;
  wait("claude:1", withdrawn);
  wait("claude:2", other);

  m_router.cancel("claude:1");
  m_router.cancel("claude:1");
  m_router.cancel("claude:unknown");
  EXPECT_TRUE(withdrawn.answeredNone());
  EXPECT_TRUE(other.isWaiting());
  // The one timer left belongs to "claude:2".
  EXPECT_EQ(m_scheduler.scheduledTimers(), 1u);

  // Here cancel() is a decision like any other and reaches the waiter as a value, unlike the
  // router's cancel(), which answers none.
  m_router.resolve("claude:2", AgentDecision::cancel());
  EXPECT_TRUE(other.answered(AgentDecision::cancel()));
}

TEST_F(PendingDecisionRouterTest, CancelAllAnswersEveryWaiterNoneAndKeepsEarlyDecisions) {
  Answers a, b;
  wait("claude:a", a);
  wait("codex-hook:b", b, 30s);
  m_router.resolve("claude:early", AgentDecision::deny());

  m_router.cancelAll();
  EXPECT_TRUE(a.answeredNone());
  EXPECT_TRUE(b.answeredNone());
  EXPECT_EQ(m_scheduler.scheduledTimers(), 0u);
  // Passes both time-outs, 30 s and 590 s, to show that neither waiter is answered twice.
  m_scheduler.advance(1h);
  EXPECT_EQ(a.received.size() + b.received.size(), 2u);

  Answers early;
  wait("claude:early", early);
  EXPECT_TRUE(early.answered(AgentDecision::deny()));
}

TEST_F(PendingDecisionRouterTest, EveryWaitForOneIdGetsTheDecision) {
  // The same hook installed twice: two helpers wait for one request.
  Answers first, second;
  wait("claude:1", first, 10s);
  wait("claude:1", second, 20s);
  EXPECT_TRUE(first.isWaiting());
  EXPECT_TRUE(second.isWaiting());
  m_router.resolve("claude:1", AgentDecision::allowOnce());
  EXPECT_TRUE(first.answered(AgentDecision::allowOnce()));
  EXPECT_TRUE(second.answered(AgentDecision::allowOnce()));
  EXPECT_EQ(m_scheduler.scheduledTimers(), 0u);
  EXPECT_FALSE(m_router.isWaiting("claude:1"));

  // Each keeps its own time-out.
  Answers early, late;
  wait("claude:2", early, 10s);
  wait("claude:2", late, 20s);
  // 15 s lies between the two time-outs, so exactly one of the waits has ended.
  m_scheduler.advance(15s);
  EXPECT_TRUE(early.answeredNone());
  EXPECT_TRUE(late.isWaiting());
  EXPECT_TRUE(m_router.isWaiting("claude:2"));
  m_router.cancel("claude:2");
  EXPECT_TRUE(late.answeredNone());
}

TEST_F(PendingDecisionRouterTest, CompletionMayWaitAgainFromInsideAnAnswer) {
  Answers again;
  // The new wait is registered while resolve() is still delivering for the same id. It must not
  // receive the deny being delivered, and it must stay parked for the next decision.
  m_router.wait("claude:1", 590s, {}, [&](std::optional<AgentDecision>) {
    m_router.wait("claude:1", 590s, {}, again.completion());
  });
  m_router.resolve("claude:1", AgentDecision::deny());
  EXPECT_TRUE(again.isWaiting());
  m_router.resolve("claude:1", AgentDecision::allowOnce());
  EXPECT_TRUE(again.answered(AgentDecision::allowOnce()));
}

// Uses its own clock and scheduler instead of the fixture, because the router has to die in
// mid-test while the scheduler and the cancellation source live on.
TEST(PendingDecisionRouterLifetime, DestructionAnswersParkedWaitersAndLaterCallbacksDoNothing) {
  ManualClock clock;
  ManualScheduler scheduler(clock);
  CancellationSource hangUp;
  Answers answers;
  auto router = std::make_unique<PendingDecisionRouter>(scheduler);
  router->wait("claude:1", 590s, hangUp.token(), answers.completion());

  router.reset();
  EXPECT_TRUE(answers.answeredNone());
  EXPECT_EQ(scheduler.scheduledTimers(), 0u);

  // Both the token and the clock could still reach the destroyed router; neither may produce a
  // second answer.
  hangUp.cancel();
  scheduler.advance(1h);
  EXPECT_EQ(answers.received.size(), 1u);
}

}  // namespace
}  // namespace zembrol
