/*
 * Checks how a list of sessions and a list of requests become one HUD state: the request to show
 * first, the number waiting behind it, the dominant agent state and the order of the sessions.
 * Tests build their input with session() and request(), hand it to the HudPresentationState
 * constructor together with the fixture's clock, and compare the fields of the result. Requests
 * that are no longer actionable must have no effect on that result. Separate tables pin the order,
 * raw values and texts of the session states and mock scenarios.
 */
#include "model/presentation_state.h"

#include <gtest/gtest.h>

#include "model/agent_session.h"
#include "model/mock_scenario.h"
#include "support/manual_clock.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// Sessions made without a lastUpdate all share the same one, so it cannot decide an order by
// accident.
AgentSession session(std::string id, AgentSessionState state, Date lastUpdate = Date{}) {
  AgentSession s;
  s.id = std::move(id);
  s.state = state;
  s.lastUpdate = lastUpdate;
  return s;
}

// Input and expectations take the time from the same clock. The tests need it to stand still
// between calls: an expiry set to now() must still equal now() when the request is judged.
class PresentationStateTest : public ::testing::Test {
 protected:
  AgentRequest request(std::string id, RequestRisk risk, Date createdAt) const {
    AgentRequest r;
    r.id = std::move(id);
    r.risk = risk;
    r.createdAt = createdAt;
    return r;
  }
  // For tests where age does not matter: each request is one minute old, so two of them tie on
  // createdAt.
  AgentRequest request(std::string id, RequestRisk risk) const {
    return request(std::move(id), risk, m_clock.now() - 1min);
  }
  static std::vector<std::string> sessionIDs(const HudPresentationState& state) {
    std::vector<std::string> ids;
    for (const auto& s : state.sessions) ids.push_back(s.id);
    return ids;
  }

  testing::ManualClock m_clock;
};

TEST(AgentSessionStateTest, LabelsRanksAndRawValues) {
  struct Case {
    AgentSessionState state;
    const char* label;
    int rank;
  };
  const Case cases[] = {
      {AgentSessionState::idle, "idle", 1},
      {AgentSessionState::thinking, "thinking", 4},
      {AgentSessionState::working, "working", 5},
      {AgentSessionState::waiting, "waiting", 7},
      {AgentSessionState::completed, "completed", 3},
      {AgentSessionState::error, "error", 6},
      {AgentSessionState::disconnected, "disconnected", 2},
  };
  // Stops the test before the loop indexes allCases() with the table's size, and makes a new state
  // fail here until it has a row.
  ASSERT_EQ(std::size(cases), allCases<AgentSessionState>().size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Rows stand in declaration order as allCases() gives it, so a moved state fails even when its
    // texts and rank are unchanged.
    EXPECT_EQ(allCases<AgentSessionState>()[i], c.state) << c.label;
    EXPECT_EQ(label(c.state), c.label);
    // Label and raw value are the same text for these states, so one column serves both, and the
    // way back from text to state.
    EXPECT_EQ(rawValue(c.state), c.label);
    EXPECT_EQ(fromRawValue<AgentSessionState>(c.label), c.state);
    EXPECT_EQ(sortRank(c.state), c.rank) << c.label;
  }
  EXPECT_EQ(fromRawValue<RequestDeliveryStatus>("expired"), RequestDeliveryStatus::expired);
}

// The expiry moment itself is already too late: with 0s expiresAt equals now() and the request is
// closed, with 1s it is open. The rows with 60s left show that a status other than pending closes
// a request whatever time remains.
TEST_F(PresentationStateTest, ActionableOnlyWhilePendingAndBeforeExpiry) {
  struct Case {
    const char* name;
    RequestDeliveryStatus status;
    std::optional<std::chrono::seconds> expiresIn;
    bool actionable;
  };
  const Case cases[] = {
      {"pending, no expiry", RequestDeliveryStatus::pending, std::nullopt, true},
      {"pending, expires later", RequestDeliveryStatus::pending, 1s, true},
      {"pending, expires now", RequestDeliveryStatus::pending, 0s, false},
      {"pending, expired", RequestDeliveryStatus::pending, -1s, false},
      {"decided", RequestDeliveryStatus::decided, 60s, false},
      {"withdrawn", RequestDeliveryStatus::withdrawn, std::nullopt, false},
      {"expired status", RequestDeliveryStatus::expired, 60s, false},
  };
  for (const Case& c : cases) {
    // Created years ago: age alone never ends a request.
    AgentRequest r = request("r", RequestRisk::low, m_clock.now() - 24h * 1000);
    r.status = c.status;
    if (c.expiresIn) r.expiresAt = m_clock.now() + *c.expiresIn;
    EXPECT_EQ(r.isActionable(m_clock), c.actionable) << c.name;
    // The overload that takes a time must agree with the one that takes a clock.
    EXPECT_EQ(r.isActionable(m_clock.now()), c.actionable) << c.name;
  }
}

TEST_F(PresentationStateTest, NothingAtAllIsTheEmptyState) {
  const HudPresentationState state({}, {}, false, m_clock);
  EXPECT_EQ(state, HudPresentationState::empty());
  EXPECT_EQ(state.dominantState, AgentSessionState::idle);
  EXPECT_TRUE(state.sessions.empty());
  EXPECT_FALSE(state.primaryRequest);
  EXPECT_EQ(state.queuedRequestCount, 0u);
  EXPECT_FALSE(state.isCompact);
  // The compact flag is carried over from the third argument, even with nothing to show.
  EXPECT_TRUE(HudPresentationState({}, {}, true, m_clock).isCompact);
}

// Three of the five requests are actionable, and "high-late" wins on risk although it is the
// newest. The two destructive ones would beat it on risk, age and id, so the test fails if
// requests are ordered without dropping the closed ones first.
TEST_F(PresentationStateTest, MostSevereRequestIsPrimaryAndTheRestAreQueued) {
  const Date t0 = m_clock.now() - 10min;
  AgentRequest expired = request("a-expired", RequestRisk::destructive, t0);
  expired.expiresAt = m_clock.now();
  AgentRequest decided = request("a-decided", RequestRisk::destructive, t0);
  decided.status = RequestDeliveryStatus::decided;
  const std::vector<AgentRequest> requests{
      request("medium-early", RequestRisk::medium, t0),
      request("high-late", RequestRisk::high, t0 + 5min),
      request("unknown", RequestRisk::unknown, t0),
      expired,
      decided,
  };
  const HudPresentationState state({session("s", AgentSessionState::idle)}, requests, false,
                                   m_clock);
  ASSERT_TRUE(state.primaryRequest);
  EXPECT_EQ(state.primaryRequest->id, "high-late");
  EXPECT_EQ(state.queuedRequestCount, 2u);  // unknown and medium wait; expired/decided don't
  EXPECT_EQ(state.dominantState, AgentSessionState::waiting);
}

// Order is by risk, then earlier createdAt, then smaller id, then input position. Unknown risk
// ranks between high and medium. In the first two cases the expected winner is one second younger,
// so age cannot be what decides.
TEST_F(PresentationStateTest, RequestOrderTieBreaks) {
  const Date t0 = m_clock.now() - 10min;
  struct Case {
    const char* name;
    std::vector<AgentRequest> requests;
    std::string primary;
  };
  // These two differ only in summary, which is no sort key, so it shows which of them was picked.
  AgentRequest sameKeysFirst = request("same", RequestRisk::high, t0);
  sameKeysFirst.summary = "first";
  AgentRequest sameKeysSecond = sameKeysFirst;
  sameKeysSecond.summary = "second";
  const Case cases[] = {
      {"unknown beats medium",
       {request("m", RequestRisk::medium, t0), request("u", RequestRisk::unknown, t0 + 1s)},
       "u"},
      {"high beats unknown",
       {request("u", RequestRisk::unknown, t0), request("h", RequestRisk::high, t0 + 1s)},
       "h"},
      {"earlier wins on equal risk",
       {request("a", RequestRisk::low, t0 + 1s), request("b", RequestRisk::low, t0)},
       "b"},
      {"smaller id wins on equal risk and time",
       {request("b", RequestRisk::low, t0), request("a", RequestRisk::low, t0)},
       "a"},
      {"identical keys keep input order", {sameKeysFirst, sameKeysSecond}, "same"},
  };
  for (const Case& c : cases) {
    const HudPresentationState state({}, c.requests, false, m_clock);
    ASSERT_TRUE(state.primaryRequest) << c.name;
    EXPECT_EQ(state.primaryRequest->id, c.primary) << c.name;
    EXPECT_EQ(state.queuedRequestCount, 1u) << c.name;
  }
  // The table compares ids, and both requests are called "same"; only the summary proves that the
  // first one given stays first.
  const HudPresentationState stable({}, {sameKeysFirst, sameKeysSecond}, false, m_clock);
  EXPECT_EQ(stable.primaryRequest->summary, "first");
}

// Without an actionable request the highest sortRank() wins, except for waiting. Its rank of 7
// would beat everything, yet here it loses to disconnected (rank 2) and wins only over idle or
// when alone: a session that says it waits has no open request to back it.
TEST_F(PresentationStateTest, DominantStateWithoutActionableRequests) {
  using S = AgentSessionState;
  struct Case {
    std::vector<S> states;
    S dominant;
  };
  const Case cases[] = {
      {{}, S::idle},
      {{S::idle, S::idle}, S::idle},
      {{S::working, S::error}, S::error},
      {{S::thinking, S::working}, S::working},
      {{S::completed, S::thinking}, S::thinking},
      {{S::disconnected, S::completed}, S::completed},
      {{S::waiting, S::disconnected}, S::disconnected},
      {{S::waiting}, S::waiting},
      {{S::idle, S::waiting}, S::waiting},
  };
  // Given to every case: a high-risk request that expired a second ago must neither turn the state
  // to waiting nor be counted.
  AgentRequest past = request("old", RequestRisk::high);
  past.expiresAt = m_clock.now() - 1s;
  for (const Case& c : cases) {
    std::vector<AgentSession> sessions;
    // The size is read before the push, so the ids run s0, s1 and so on.
    for (S s : c.states) sessions.push_back(session("s" + std::to_string(sessions.size()), s));
    const HudPresentationState state(sessions, {past}, false, m_clock);
    EXPECT_EQ(state.dominantState, c.dominant) << rawValue(c.dominant);
    EXPECT_FALSE(state.primaryRequest);
    EXPECT_EQ(state.queuedRequestCount, 0u);
  }
}

// One open request, even of low risk, outweighs every session state tried here, error included,
// and needs no session at all. The queue count leaves out the primary request, so a single request
// gives 0.
TEST_F(PresentationStateTest, AnActionableRequestMakesTheHudWaiting) {
  const HudPresentationState withIdle({session("s", AgentSessionState::idle)},
                                      {request("r", RequestRisk::low)}, false, m_clock);
  EXPECT_EQ(withIdle.dominantState, AgentSessionState::waiting);
  EXPECT_EQ(withIdle.queuedRequestCount, 0u);
  const HudPresentationState withError({session("s", AgentSessionState::error)},
                                       {request("r", RequestRisk::low)}, false, m_clock);
  EXPECT_EQ(withError.dominantState, AgentSessionState::waiting);
  const HudPresentationState noSessions({}, {request("r", RequestRisk::low)}, false, m_clock);
  EXPECT_EQ(noSessions.dominantState, AgentSessionState::waiting);
}

TEST_F(PresentationStateTest, SessionsInDisplayOrder) {
  const Date t = m_clock.now();
  // Ranks 1, 6, 7 and 5 for a to d, highest first, give c, b, d, a. Waiting leads the list here
  // without any request, unlike in the choice of the dominant state.
  const HudPresentationState byRank(
      {session("a", AgentSessionState::idle), session("b", AgentSessionState::error),
       session("c", AgentSessionState::waiting), session("d", AgentSessionState::working)},
      {}, false, m_clock);
  EXPECT_EQ(sessionIDs(byRank), (std::vector<std::string>{"c", "b", "d", "a"}));

  // Equal rank: by id, whatever the last update or provider.
  AgentSession newer = session("b", AgentSessionState::working, t);
  newer.provider = AgentProvider::claudeCode;
  AgentSession older = session("a", AgentSessionState::working, t - 1h);
  older.provider = AgentProvider::openCode;
  // The newer session is passed first, so neither input order nor last update could produce a, b.
  const HudPresentationState byID({newer, older}, {}, false, m_clock);
  EXPECT_EQ(sessionIDs(byID), (std::vector<std::string>{"a", "b"}));

  // Identical id and rank: input order.
  AgentSession first = session("x", AgentSessionState::thinking);
  first.projectName = "first";
  AgentSession second = first;
  second.projectName = "second";
  const HudPresentationState stable({first, second}, {}, false, m_clock);
  // Sessions with the same id are both kept, not merged. The check also guards the indexing below.
  ASSERT_EQ(stable.sessions.size(), 2u);
  EXPECT_EQ(stable.sessions[0].projectName, "first");
  EXPECT_EQ(stable.sessions[1].projectName, "second");
}

TEST(MockScenarioTest, AllSixteenInOrderWithTitles) {
  struct Case {
    MockScenario scenario;
    const char* raw;
    const char* title;
  };
  const Case cases[] = {
      {MockScenario::allIdle, "allIdle", "All Agents Idle"},
      {MockScenario::claudeThinking, "claudeThinking", "Claude Thinking"},
      {MockScenario::codexWorking, "codexWorking", "Codex Working"},
      {MockScenario::twoWorking, "twoWorking", "Two Agents Working"},
      {MockScenario::claudePermission, "claudePermission", "Claude Waiting for Permission"},
      {MockScenario::codexFileApproval, "codexFileApproval", "Codex Waiting for File Approval"},
      {MockScenario::multipleRequests, "multipleRequests", "Multiple Pending Requests"},
      {MockScenario::completed, "completed", "Agent Completed"},
      {MockScenario::error, "error", "Agent Error"},
      {MockScenario::disconnected, "disconnected", "Agent Disconnected"},
      {MockScenario::longContent, "longContent", "Long Command / Long Path"},
      {MockScenario::highRisk, "highRisk", "High-Risk Request"},
      {MockScenario::twentySessions, "twentySessions", "20 Concurrent Sessions"},
      {MockScenario::tenRequests, "tenRequests", "10 Pending Requests"},
      {MockScenario::structuredQuestion, "structuredQuestion", "Structured Question"},
      {MockScenario::requestTimeout, "requestTimeout", "Request Timeout"},
  };
  const auto all = allCases<MockScenario>();
  // Must hold before the loop, which indexes the table by the size of allCases().
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], cases[i].scenario) << cases[i].raw;
    EXPECT_EQ(rawValue(cases[i].scenario), cases[i].raw);
    EXPECT_EQ(fromRawValue<MockScenario>(cases[i].raw), cases[i].scenario);
    EXPECT_EQ(title(cases[i].scenario), cases[i].title);
  }
}

// Near misses give no value rather than the closest scenario: wrong case, empty text, a trailing
// space, or the title in place of the raw value.
TEST(MockScenarioTest, RawValueMustMatchExactly) {
  EXPECT_EQ(fromRawValue<MockScenario>("allIdle"), MockScenario::allIdle);
  for (const char* raw : {"AllIdle", "", "allidle", "allIdle ", "All Agents Idle"}) {
    // The quotes make an empty text or a trailing space visible in the failure message.
    EXPECT_EQ(fromRawValue<MockScenario>(raw), std::nullopt) << '"' << raw << '"';
  }
}

}  // namespace
}  // namespace zembrol
