/*
 * Drives the store of agent requests through their whole life: arrival by upsert, an answer begun,
 * state updates or withdrawal, and finally being dropped. A fixture owns a hand-driven clock and a
 * store whose hooks log announcements and finishes, so tests can check what the store holds as
 * well as what it reported and how often. Further tests pin the limits by count and by memory on
 * events and finished requests, and show that a dropped id is still recognised when it comes back.
 * The last ones cover the hooks: when they run, in what order, and what they may call.
 */
#include "model/agent_request_store.h"

#include <gtest/gtest.h>

#include "model/risk_classifier.h"
#include "support/manual_clock.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// One finish as it was reported, copied at that moment, so later changes in the store do not show
// here.
struct Finished {
  NormalizedAgentRequest request;
  std::optional<AgentDecision> decision;
  std::string source;
};

// A test that sets its own callback takes over the logging: m_announced and m_finished then fill
// only if that callback fills them.
class AgentRequestStoreTest : public ::testing::Test {
 protected:
  using OnFinish = std::function<void(const NormalizedAgentRequest&,
                                      const std::optional<AgentDecision>&, const std::string&)>;

  // Records every announcement and finish, or hands them to m_onAnnounce / m_onFinish when a
  // test sets them (a copy runs: the test may replace it from inside).
  AgentRequestStore::Hooks hooks() {
    AgentRequestStore::Hooks hooks;
    hooks.newPendingRequest.push_back([this](const NormalizedAgentRequest& r) {
      if (const auto onAnnounce = m_onAnnounce) return onAnnounce(r);
      m_announced.push_back(r.id);
    });
    hooks.finished.push_back([this](const NormalizedAgentRequest& r,
                                    const std::optional<AgentDecision>& d, const std::string& s) {
      if (const auto onFinish = m_onFinish) return onFinish(r, d, s);
      m_finished.push_back({r, d, s});
    });
    return hooks;
  }

  // A pending hook request, classified already (so the classifier plays no part).
  NormalizedAgentRequest request(std::string id, RequestRisk risk = RequestRisk::low) const {
    // The state is left at its default, pending, and no expiry is set, so the request is
    // actionable until a test changes it.
    NormalizedAgentRequest r;
    r.id = id;
    // Derived from the id, so a test can withdraw by provider id without setting one.
    r.providerRequestID = "provider-" + id;
    r.origin = AgentRequestOrigin::claudeHook;
    r.requestType = AgentRequestType::bashCommand;
    r.summary = "ls";
    r.risk = risk;
    r.createdAt = m_clock.now() - 1min;
    // Only these two decisions are offered, so beginning any other is refused.
    r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
    return r;
  }
  // The reference points into the store's own list, so use it before the store changes again. A
  // missing id throws, which fails the test instead of giving it an empty request.
  const NormalizedAgentRequest& stored(const std::string& id) const {
    for (const auto& r : m_store.requests()) {
      if (r.id == id) return r;
    }
    throw std::logic_error("no request " + id);
  }
  std::vector<std::string> actionableIDs() const {
    std::vector<std::string> ids;
    for (const auto& r : m_store.actionableRequests()) ids.push_back(r.id);
    return ids;
  }
  static AgentEvent event(std::string id) {
    AgentEvent e;
    e.id = std::move(id);
    e.eventName = "PreToolUse";
    return e;
  }
  // Gives the error so that a table of cases can compare it. If nothing is thrown, the failure is
  // recorded first, so the test fails even where the returned filler happens to equal the expected
  // error.
  static AgentRequestStoreError beginAnsweringError(AgentRequestStore& store, const std::string& id,
                                                    const AgentDecision& decision) {
    try {
      store.beginAnswering(id, decision);
    } catch (const AgentRequestStoreException& e) {
      return e.error();
    }
    ADD_FAILURE() << "beginAnswering(" << id << ") did not throw";
    return AgentRequestStoreError::duplicateDecision;
  }

  testing::ManualClock m_clock;
  std::function<void(const NormalizedAgentRequest&)> m_onAnnounce;
  OnFinish m_onFinish;
  // The clock has to be declared before the store that is given it. The hooks are built before the
  // two lists below exist, which works because they only capture this and touch the lists when
  // they are called.
  AgentRequestStore m_store{m_clock, hooks()};
  std::vector<Finished> m_finished;
  std::vector<std::string> m_announced;
};

TEST_F(AgentRequestStoreTest, NewPendingRequestIsAnnouncedOnce) {
  m_store.upsert(request("a"));
  EXPECT_EQ(m_announced, std::vector<std::string>{"a"});

  // The same id replaces the held request in place: the title changes, but the list does not grow
  // and nothing is announced again.
  NormalizedAgentRequest again = request("a");
  again.title = "updated";
  m_store.upsert(again);
  EXPECT_EQ(m_announced.size(), 1u);
  ASSERT_EQ(m_store.requests().size(), 1u);
  EXPECT_EQ(m_store.requests()[0].title, "updated");

  // Neither a preview nor a request that arrives already answered is news for the user. Both are
  // stored, which makes three requests, but the announcement count stays at one.
  NormalizedAgentRequest preview = request("p", RequestRisk::unknown);
  preview.origin = AgentRequestOrigin::preview;
  m_store.upsert(preview);
  NormalizedAgentRequest settled = request("s");
  settled.state = AgentRequestState::answered;
  m_store.upsert(settled);
  EXPECT_EQ(m_announced.size(), 1u);
  EXPECT_TRUE(m_finished.empty());  // an upsert never reports a finish
  EXPECT_EQ(m_store.requests().size(), 3u);
}

TEST_F(AgentRequestStoreTest, UpsertNeverRevivesASettledRequest) {
  NormalizedAgentRequest answered = request("a");
  answered.state = AgentRequestState::answered;
  answered.title = "settled";
  m_store.upsert(answered);

  NormalizedAgentRequest pendingAgain = request("a");
  pendingAgain.title = "again";
  m_store.upsert(pendingAgain);
  // The whole request is compared, so even the new title has to be ignored once the request is
  // settled.
  EXPECT_EQ(stored("a"), answered);
  EXPECT_TRUE(m_announced.empty());

  // A non-pending request replaces an answering one whole, and reports nothing.
  m_store.upsert(request("b"));
  m_store.beginAnswering("b", AgentDecision::allowOnce());
  NormalizedAgentRequest done = request("b");
  done.state = AgentRequestState::answered;
  done.deliveryStatus = DecisionDeliveryState::providerResolved;
  m_store.upsert(done);
  EXPECT_EQ(stored("b"), done);
  EXPECT_TRUE(m_finished.empty());
  // The id is not noted as finished either, which leaves room for a later state update to report
  // it.
  EXPECT_TRUE(m_store.finishedIDs().empty());
}

TEST_F(AgentRequestStoreTest, UnknownRiskIsClassifiedExceptForPreviews) {
  // Unknown risk is what triggers the classifier, and this summary is one it rates destructive.
  // The second check compares with the classifier's own result, so the store has to pass on its
  // verdict unchanged.
  NormalizedAgentRequest hook = request("hook", RequestRisk::unknown);
  hook.origin = AgentRequestOrigin::codexHook;
  hook.summary = "rm -rf /";
  m_store.upsert(hook);
  EXPECT_EQ(stored("hook").risk, RequestRisk::destructive);
  EXPECT_EQ(stored("hook").risk, RiskClassifier::classify(hook).risk);

  NormalizedAgentRequest preview = hook;
  preview.id = "preview";
  preview.origin = AgentRequestOrigin::preview;
  m_store.upsert(preview);
  // A preview keeps the risk it was made with, even though its summary is the same dangerous
  // command.
  EXPECT_EQ(stored("preview").risk, RequestRisk::unknown);

  // A risk already set is kept as given.
  NormalizedAgentRequest given = hook;
  given.id = "given";
  given.risk = RequestRisk::low;
  m_store.upsert(given);
  EXPECT_EQ(stored("given").risk, RequestRisk::low);
  // The preview is missing from the announcements; classifying a request does not keep it from
  // being announced.
  EXPECT_EQ(m_announced, (std::vector<std::string>{"hook", "given"}));
}

// Higher risk comes first, then the older request, then the smaller id. The destructive entry is
// created five minutes after the low one and still precedes it. high-b goes in before high-a at
// the same time and risk, so only the id can put high-a first.
TEST_F(AgentRequestStoreTest, ActionableOrder) {
  const Date t0 = m_clock.now() - 10min;
  struct Entry {
    const char* id;
    RequestRisk risk;
    Date createdAt;
  };
  // Inserted out of order on purpose.
  const Entry entries[] = {
      {"low", RequestRisk::low, t0},
      {"medium", RequestRisk::medium, t0},
      {"unknown", RequestRisk::unknown, t0},
      {"high-late", RequestRisk::high, t0 + 2min},
      {"high-b", RequestRisk::high, t0},
      {"high-a", RequestRisk::high, t0},
      {"destructive", RequestRisk::destructive, t0 + 5min},
  };
  for (const Entry& e : entries) {
    NormalizedAgentRequest r = request(e.id, e.risk);
    r.createdAt = e.createdAt;
    // Previews keep an unknown risk as given; others would be classified.
    if (e.risk == RequestRisk::unknown) r.origin = AgentRequestOrigin::preview;
    m_store.upsert(r);
  }
  NormalizedAgentRequest expiring = request("expiring", RequestRisk::destructive);
  expiring.createdAt = t0 - 1min;
  expiring.expiresAt = m_clock.now() + 30s;
  m_store.upsert(expiring);
  NormalizedAgentRequest expired = request("expired", RequestRisk::destructive);
  // Expiring exactly now already counts as expired, so this one is stored but not listed.
  expired.expiresAt = m_clock.now();
  m_store.upsert(expired);
  // Its risk would put it near the top, but a request being answered is no longer offered.
  m_store.upsert(request("answering", RequestRisk::destructive));
  m_store.beginAnswering("answering", AgentDecision::allowOnce());

  EXPECT_EQ(actionableIDs(),
            (std::vector<std::string>{"expiring", "destructive", "high-a", "high-b", "high-late",
                                      "unknown", "medium", "low"}));
  // The clock now stands exactly at the expiry of the first request, so it leaves the list without
  // any call to the store. All ten stay stored: seven from the table and three added after it.
  m_clock.advance(30s);
  EXPECT_EQ(actionableIDs().front(), "destructive");
  EXPECT_EQ(m_store.requests().size(), 10u);  // expiry lists, it never removes
}

TEST_F(AgentRequestStoreTest, ActionableByProviderInProviderOrder) {
  // openCode goes in first and the low risk before the high one, so neither the order of the
  // groups nor the order inside them can come from insertion.
  NormalizedAgentRequest open = request("open", RequestRisk::high);
  open.provider = AgentProvider::openCode;
  NormalizedAgentRequest claudeLow = request("claude-low", RequestRisk::low);
  NormalizedAgentRequest claudeHigh = request("claude-high", RequestRisk::high);
  NormalizedAgentRequest codexDone = request("codex-done");
  codexDone.provider = AgentProvider::codex;
  codexDone.state = AgentRequestState::answered;
  for (const auto& r : {open, claudeLow, claudeHigh, codexDone}) m_store.upsert(r);

  const auto groups = m_store.actionableRequestsByProvider();
  // Codex has just an answered request, and a provider with nothing actionable gets no group, not
  // an empty one.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, AgentProvider::claudeCode);
  ASSERT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(groups[0].second[0].id, "claude-high");
  EXPECT_EQ(groups[0].second[1].id, "claude-low");
  EXPECT_EQ(groups[1].first, AgentProvider::openCode);
  ASSERT_EQ(groups[1].second.size(), 1u);
  EXPECT_EQ(groups[1].second[0], stored("open"));
}

TEST_F(AgentRequestStoreTest, BeginAnsweringRefusals) {
  m_store.upsert(request("plain"));
  m_store.upsert(request("busy"));
  m_store.beginAnswering("busy", AgentDecision::allowOnce());
  NormalizedAgentRequest done = request("done");
  done.state = AgentRequestState::answered;
  m_store.upsert(done);
  NormalizedAgentRequest grant = request("grant");
  // This request offers a permission grant with the flag off. The last case in the table asks for
  // the same permissions with the flag on, which counts as a decision that was not offered.
  grant.availableDecisions = {
      AgentDecision::grantPermissions(JSONValue::Object{{"network", true}}, false)};
  m_store.upsert(grant);
  // Holds the decision for the busy request already, so the comparison at the end also shows that
  // the refused second attempt did not replace it.
  const auto decisionsBefore = m_store.chosenDecisions();

  struct Case {
    const char* id;
    AgentDecision decision;
    AgentRequestStoreError error;
  };
  // An unknown id, a request already in hand and a decision not on offer each have their own
  // error. Being answered and being settled count alike as a duplicate.
  const Case cases[] = {
      {"missing", AgentDecision::allowOnce(), AgentRequestStoreError::requestNotActionable},
      {"busy", AgentDecision::allowOnce(), AgentRequestStoreError::duplicateDecision},
      {"done", AgentDecision::allowOnce(), AgentRequestStoreError::duplicateDecision},
      {"plain", AgentDecision::allowForSession(), AgentRequestStoreError::decisionUnavailable},
      {"plain", AgentDecision::answer({{"q", JSONValue::Object{}}}),
       AgentRequestStoreError::decisionUnavailable},
      {"grant", AgentDecision::grantPermissions(JSONValue::Object{{"network", true}}, true),
       AgentRequestStoreError::decisionUnavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(beginAnsweringError(m_store, c.id, c.decision), c.error)
        << c.id << " " << rawValue(c.decision.kind());
  }
  // A refused call leaves no trace: the request can still be answered, and no decision is noted
  // for it.
  EXPECT_EQ(stored("plain").state, AgentRequestState::pending);
  EXPECT_EQ(m_store.chosenDecisions(), decisionsBefore);
}

TEST_F(AgentRequestStoreTest, BeginAnsweringAcceptsOfferedDecisions) {
  NormalizedAgentRequest question = request("q");
  question.requestType = AgentRequestType::freeText;
  question.availableDecisions = {AgentDecision::typedAnswerTemplate("name"),
                                 AgentDecision::cancel()};
  m_store.upsert(question);
  // Any answer fits a question that offers one, even for another key.
  const AgentDecision typed = AgentDecision::answer(
      {{"other", JSONValue::Object{{"answers", JSONValue::Array{JSONValue("Ada")}}}}});

  // The returned request is the updated one, already marked as sending, and equals what the store
  // holds. The caller can deliver it without looking it up again.
  const NormalizedAgentRequest answering = m_store.beginAnswering("q", typed);
  EXPECT_EQ(answering.state, AgentRequestState::answering);
  EXPECT_EQ(answering.deliveryStatus, DecisionDeliveryState::sending);
  EXPECT_EQ(answering, stored("q"));
  EXPECT_EQ(m_store.chosenDecisions().at("q"), typed);
  EXPECT_TRUE(m_store.actionableRequests().empty());

  // Expiry plays no part once the id is known.
  NormalizedAgentRequest late = request("late");
  // Expired a second ago, so it would not be listed as actionable, yet an answer is still
  // accepted.
  late.expiresAt = m_clock.now() - 1s;
  m_store.upsert(late);
  EXPECT_EQ(m_store.beginAnswering("late", AgentDecision::deny()).state,
            AgentRequestState::answering);
}

TEST_F(AgentRequestStoreTest, FinishedIsReportedOnceWithDecisionAndSource) {
  m_store.upsert(request("a"));
  m_store.beginAnswering("a", AgentDecision::deny());
  m_store.updateState("a", AgentRequestState::answered, DecisionDeliveryState::providerResolved);
  // Repeating the update, and withdrawing afterwards, must not report the finish again.
  m_store.updateState("a", AgentRequestState::answered, DecisionDeliveryState::providerResolved);
  m_store.withdraw("a");

  // The withdrawal still changes the stored state but leaves the delivery status alone. The report
  // below keeps the answered state, because it was copied when the request first finished.
  EXPECT_EQ(stored("a").state, AgentRequestState::withdrawn);
  EXPECT_EQ(stored("a").deliveryStatus, DecisionDeliveryState::providerResolved);
  ASSERT_EQ(m_finished.size(), 1u);
  EXPECT_EQ(m_finished[0].request.state, AgentRequestState::answered);
  EXPECT_EQ(m_finished[0].decision, AgentDecision::deny());
  // No source was recorded for this id, so the default is reported.
  EXPECT_EQ(m_finished[0].source, "mac");
  EXPECT_TRUE(m_store.finishedIDs().contains("a"));
}

TEST_F(AgentRequestStoreTest, WithdrawalReportsNoDecisionAndTheRecordedSource) {
  m_store.upsert(request("mine"));
  m_store.upsert(request("phone"));
  // Sources are kept by request id, not by provider id. They have to be set before the withdrawal,
  // because the report takes the source at that moment.
  m_store.setDecisionSources({{"phone", "iphone"}});
  m_store.withdraw("mine");
  m_store.withdrawByProviderRequestID("provider-phone");

  ASSERT_EQ(m_finished.size(), 2u);
  EXPECT_EQ(m_finished[0].request.id, "mine");
  // No answer was begun, so there is no decision to report, which is different from a denial.
  EXPECT_EQ(m_finished[0].decision, std::nullopt);
  EXPECT_EQ(m_finished[0].source, "mac");
  EXPECT_EQ(m_finished[1].request.id, "phone");
  EXPECT_EQ(m_finished[1].request.state, AgentRequestState::withdrawn);
  EXPECT_EQ(m_finished[1].source, "iphone");
}

// Two requests can carry the same provider id. One call withdraws only the one that comes first in
// the list, so the second keeps waiting.
TEST_F(AgentRequestStoreTest, WithdrawByProviderRequestIDTakesTheFirstMatch) {
  NormalizedAgentRequest first = request("first");
  first.providerRequestID = "shared";
  NormalizedAgentRequest second = request("second");
  second.providerRequestID = "shared";
  m_store.upsert(first);
  m_store.upsert(second);
  m_store.withdrawByProviderRequestID("shared");
  EXPECT_EQ(stored("first").state, AgentRequestState::withdrawn);
  EXPECT_EQ(stored("second").state, AgentRequestState::pending);
}

TEST_F(AgentRequestStoreTest, FinishOnlyForRealRequestsReachingATerminalState) {
  NormalizedAgentRequest preview = request("preview");
  preview.origin = AgentRequestOrigin::preview;
  m_store.upsert(preview);
  // A preview changes state like any other request, but neither of these calls may report a
  // finish.
  m_store.updateState("preview", AgentRequestState::answered,
                      DecisionDeliveryState::providerResolved);
  m_store.withdraw("preview");

  // Delivery failed: back to pending, not finished; a later time-out is.
  m_store.upsert(request("retry"));
  m_store.beginAnswering("retry", AgentDecision::allowOnce());
  m_store.updateState("retry", AgentRequestState::pending, DecisionDeliveryState::notSent);
  EXPECT_TRUE(m_finished.empty());
  EXPECT_TRUE(m_store.finishedIDs().empty());
  // Going back to pending did not erase the decision, so the time-out is reported with the
  // allowOnce chosen earlier.
  m_store.updateState("retry", AgentRequestState::timedOut, DecisionDeliveryState::failed);
  ASSERT_EQ(m_finished.size(), 1u);
  EXPECT_EQ(m_finished[0].request.id, "retry");
  EXPECT_EQ(m_finished[0].decision, AgentDecision::allowOnce());

  // Upserted as answered: not reported then, but the first state update that sees it is.
  NormalizedAgentRequest arrivedDone = request("arrived-done");
  arrivedDone.state = AgentRequestState::answered;
  m_store.upsert(arrivedDone);
  EXPECT_EQ(m_finished.size(), 1u);
  // The update moves it from one terminal state to another. What counts is that this id has not
  // been reported yet, not that it was open before.
  m_store.updateState("arrived-done", AgentRequestState::uncertain,
                      DecisionDeliveryState::uncertain);
  ASSERT_EQ(m_finished.size(), 2u);
  EXPECT_EQ(m_finished[1].request.state, AgentRequestState::uncertain);
}

TEST_F(AgentRequestStoreTest, UnknownIDsChangeNothing) {
  m_store.upsert(request("a"));
  const auto before = m_store.requests();
  // These calls quietly ignore an unknown id, unlike beginAnswering, which throws.
  m_store.updateState("zzz", AgentRequestState::answered, DecisionDeliveryState::failed);
  m_store.withdraw("zzz");
  m_store.withdrawByProviderRequestID("zzz");
  EXPECT_EQ(m_store.requests(), before);
  EXPECT_TRUE(m_finished.empty());
}

TEST_F(AgentRequestStoreTest, RemovesOnlyDesktopChatRequestsNotKept) {
  for (const char* id : {"chat-1", "hook", "chat-2", "chat-3"}) {
    NormalizedAgentRequest r = request(id);
    if (std::string_view(id).starts_with("chat")) r.origin = AgentRequestOrigin::desktopChat;
    m_store.upsert(r);
  }
  // The hook request stays because of its origin, not because it is named here, as the call with
  // an empty set below shows.
  m_store.removeDesktopChatRequests({"chat-2", "hook"});
  ASSERT_EQ(m_store.requests().size(), 2u);
  EXPECT_EQ(m_store.requests()[0].id, "hook");
  EXPECT_EQ(m_store.requests()[1].id, "chat-2");

  m_store.removeDesktopChatRequests({});
  ASSERT_EQ(m_store.requests().size(), 1u);
  EXPECT_EQ(m_store.requests()[0].id, "hook");
  // Removing a request is not finishing it, so no finish is reported.
  EXPECT_TRUE(m_finished.empty());

  // Finished ones removed no longer count toward the finished requests' memory.
  const std::size_t alone = m_store.finishedRequestBytes();
  NormalizedAgentRequest answered = request("chat-answered");
  answered.origin = AgentRequestOrigin::desktopChat;
  // The size sits in the summary because a finished request gives up its payload but keeps its
  // summary, so these bytes stay counted.
  answered.summary = std::string(64 * 1024, 's');
  m_store.upsert(answered);
  m_store.beginAnswering("chat-answered", AgentDecision::allowOnce());
  m_store.updateState("chat-answered", AgentRequestState::answered,
                      DecisionDeliveryState::providerResolved);
  // Strictly more than the text alone, because the rest of the request is counted as well.
  ASSERT_GT(m_store.finishedRequestBytes(), alone + 64 * 1024);
  m_store.removeDesktopChatRequests({});
  EXPECT_EQ(m_store.finishedRequestBytes(), alone);
}

TEST_F(AgentRequestStoreTest, EventsKeepTheLast500AndRecordEachIDOnce) {
  // Runs one past the limit: 501 events go in, so e0 falls out and e1 becomes the oldest.
  for (int i = 0; i <= 500; ++i) m_store.record(event("e" + std::to_string(i)));
  ASSERT_EQ(m_store.events().size(), 500u);
  EXPECT_EQ(m_store.events().front().id, "e1");
  EXPECT_EQ(m_store.events().back().id, "e500");

  // Both ids are refused. If e0 were taken as new, it would become the last event and push e1 out.
  m_store.record(event("e0"));    // dropped from the list, still remembered
  m_store.record(event("e250"));  // still held
  EXPECT_EQ(m_store.events().size(), 500u);
  EXPECT_EQ(m_store.events().front().id, "e1");
  EXPECT_EQ(m_store.events().back().id, "e500");
}

// The last event date per provider is kept apart from the event list, so a busy agent cannot push
// out what is known about a quiet one.
TEST_F(AgentRequestStoreTest, EachAgentsLastEventOutlivesTheHistory) {
  const Date start = m_clock.now();
  const auto at = [&](std::string id, AgentProvider provider, Date when,
                      std::string session = "s") {
    AgentEvent e = event(std::move(id));
    e.provider = provider;
    e.occurredAt = when;
    e.sessionID = std::move(session);
    return e;
  };
  EXPECT_FALSE(m_store.lastEventDate(AgentProvider::codex));
  m_store.record(at("codex", AgentProvider::codex, start));
  // The newest date counts, not the latest arrival, so an older event coming in late must not move
  // the date back.
  m_store.record(at("codex-older", AgentProvider::codex, start - 1h));  // arrives late
  for (int i = 0; i < 600; ++i) {
    m_store.record(at("claude" + std::to_string(i), AgentProvider::claudeCode, start + 1s * i));
  }
  // The event is stored like the others, but its session prefix keeps it out of the dates.
  // Otherwise the last date for claudeCode would be an hour after the start.
  m_store.record(at("self-test", AgentProvider::claudeCode, start + 1h,
                    std::string(kSelfTestSessionPrefix) + "-abc"));
  ASSERT_EQ(m_store.events().size(), kMaxStoredEvents);
  // 603 events went in and 500 stay. The 103 dropped are the two from codex and claude0 to
  // claude100.
  EXPECT_EQ(m_store.events().front().id, "claude101");
  EXPECT_EQ(m_store.lastEventDate(AgentProvider::codex), start);
  // The last of the 600 regular events came at second 599.
  EXPECT_EQ(m_store.lastEventDate(AgentProvider::claudeCode), start + 599s);
  EXPECT_FALSE(m_store.lastEventDate(AgentProvider::openCode));
}

TEST_F(AgentRequestStoreTest, EventIDMemoryIsBoundedButCoversHeldEvents) {
  // A thousand more than the memory holds, so the oldest ids have to be forgotten.
  const int total = static_cast<int>(kRememberedEventIDs) + 1000;
  for (int i = 0; i < total; ++i) m_store.record(event("e" + std::to_string(i)));

  EXPECT_EQ(m_store.eventIDs().size(), kRememberedEventIDs);
  for (const AgentEvent& held : m_store.events()) {
    // If a held event's id were forgotten, the same event could be recorded twice.
    EXPECT_TRUE(m_store.eventIDs().contains(held.id)) << held.id;
  }
  const std::string lastHeld = m_store.events().back().id;
  // The oldest held event is the first whose id would go missing, so it is the one tried again.
  // The last event stays the same, which shows that it was refused.
  m_store.record(event(m_store.events().front().id));
  EXPECT_EQ(m_store.events().back().id, lastHeld);

  // Only ids far older than anything held are forgotten, and may then be recorded again.
  EXPECT_FALSE(m_store.eventIDs().contains("e0"));
  m_store.record(event("e0"));
  EXPECT_EQ(m_store.events().back().id, "e0");
}

TEST_F(AgentRequestStoreTest, EventHistoryIsBoundedByMemoryOldestFirst) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const auto large = [](int i, std::size_t size) {
    AgentEvent e = event("big" + std::to_string(i));
    e.payload = JSONValue(JSONValue::Object{
        {"tool_input", JSONValue(JSONValue::Object{{"content", std::string(size, 'c')}})}});
    return e;
  };
  for (int i = 0; i < 600; ++i) {
    m_store.record(large(i, kMiB));
    // Checked after each event, because the budget has to hold at any time and not just at the
    // end.
    ASSERT_LE(m_store.eventBytes(), kMaxStoredEventBytes) << i;
  }
  const std::size_t held = m_store.events().size();
  // Each event is a little larger than its 1 MiB of content, so one fewer may fit than the plain
  // division gives.
  EXPECT_GE(held, kMaxStoredEventBytes / kMiB - 1) << "as many as fit are kept";
  EXPECT_LT(held, kMaxStoredEventBytes / kMiB + 1);
  EXPECT_GE(m_store.eventBytes(), held * kMiB) << "the payloads are counted";
  EXPECT_EQ(m_store.events().back().id, "big599");
  // The held events are the newest ones without a gap: with h held, the oldest is number 600 - h.
  EXPECT_EQ(m_store.events().front().id, "big" + std::to_string(600 - held));

  // Small events after them push the large ones out; a dropped id is still refused.
  for (int i = 0; i < 500; ++i) m_store.record(event("small" + std::to_string(i)));
  EXPECT_EQ(m_store.events().size(), kMaxStoredEvents);
  EXPECT_LT(m_store.eventBytes(), kMiB);
  // The payload is tiny this time, so only the remembered id can be the reason for refusing it.
  m_store.record(large(599, 10));
  EXPECT_EQ(m_store.events().back().id, "small499");

  // One event larger than the whole budget is still kept, alone, as the newest.
  m_store.record(large(1000, kMaxStoredEventBytes + kMiB));
  ASSERT_EQ(m_store.events().size(), 1u);
  EXPECT_EQ(m_store.events().back().id, "big1000");
  // The oversized event is no longer the newest, so the budget applies to it again and it goes.
  m_store.record(event("after"));
  ASSERT_EQ(m_store.events().size(), 1u);
  EXPECT_EQ(m_store.events().back().id, "after");
}

TEST_F(AgentRequestStoreTest, FinishedRequestsKeepTheNewest500AndNeverAnUnfinishedOne) {
  // These two come first and are never finished. They keep the first two places in the list while
  // 10,000 others pass through behind them.
  m_store.upsert(request("waiting"));
  m_store.upsert(request("being-answered"));
  m_store.beginAnswering("being-answered", AgentDecision::allowOnce());

  std::size_t sizeAfterFirst500 = 0;
  constexpr int kRequests = 10'000;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "r" + std::to_string(i);
    m_store.upsert(request(id));
    m_store.beginAnswering(id, AgentDecision::allowOnce());
    m_store.updateState(id, AgentRequestState::answered, DecisionDeliveryState::providerResolved);
    // The 500th request has just finished, so the list is full from here on and must not grow.
    if (i == 499) sizeAfterFirst500 = m_store.requests().size();
    if (i >= 499) {
      ASSERT_EQ(m_store.requests().size(), sizeAfterFirst500)
          << "flat after the first 500, at " << i;
      // One more than the finished requests, for the decision of the request still being answered.
      // Decisions have to go when their requests go.
      ASSERT_LE(m_store.chosenDecisions().size(), kMaxFinishedRequests + 1);
    }
  }
  EXPECT_EQ(sizeAfterFirst500, kMaxFinishedRequests + 2);
  // Dropping a request from the list does not lose its report.
  EXPECT_EQ(m_finished.size(), static_cast<std::size_t>(kRequests)) << "each reported once";
  EXPECT_EQ(stored("waiting").state, AgentRequestState::pending);
  EXPECT_EQ(stored("being-answered").state, AgentRequestState::answering);
  EXPECT_EQ(m_store.requests().back().id, "r9999");
  // Index 2 is the first place after the two unfinished requests, so it holds the oldest finished
  // one kept: 10,000 - 500 gives r9500.
  EXPECT_EQ(m_store.requests()[2].id, "r" + std::to_string(kRequests - kMaxFinishedRequests));
  // Ids are remembered far longer than requests, but this memory has a limit as well.
  EXPECT_EQ(m_store.finishedIDs().size(), kRememberedRequestIDs);
  EXPECT_TRUE(m_store.finishedIDs().contains("r9999"));

  // An agent listing an old finished request again does not bring it back as pending.
  m_announced.clear();
  // None of these is in the list any more, so the remembered ids alone stop them from being
  // announced as new.
  for (const char* id : {"r0", "r5000", "r9000"}) m_store.upsert(request(id));
  EXPECT_TRUE(m_announced.empty());
  EXPECT_EQ(actionableIDs(), std::vector<std::string>{"waiting"});
  m_store.upsert(request("r9999"));  // still held: the usual rule
  EXPECT_EQ(stored("r9999").state, AgentRequestState::answered);
}

// A day of approved file writes: each request carries the whole file. Once answered, the store
// keeps what the lists show and lets the content go; a waiting request keeps it for its card.
TEST_F(AgentRequestStoreTest, FinishedRequestsLetTheirPayloadGoAndStayWithinTheirMemory) {
  constexpr std::size_t kContent = 512 * 1024;
  const auto write = [&](const std::string& id) {
    NormalizedAgentRequest r = request(id);
    r.requestType = AgentRequestType::fileWrite;
    r.summary = "/tmp/project/" + id + ".txt";
    // The large content goes in the payload, which is the part given up on finishing, and the
    // summary stays short.
    r.providerPayload = JSONValue(JSONValue::Object{
        {"tool_name", "Write"},
        {"tool_input", JSONValue(JSONValue::Object{{"content", std::string(kContent, 'w')}})}});
    return r;
  };
  m_store.upsert(write("waiting"));
  for (int i = 0; i < 600; ++i) {
    const std::string id = "w" + std::to_string(i);
    m_store.upsert(write(id));
    m_store.beginAnswering(id, AgentDecision::allowOnce());
    m_store.updateState(id, AgentRequestState::answered, DecisionDeliveryState::providerResolved);
    ASSERT_LE(m_store.finishedRequestBytes(), kMaxFinishedRequestBytes) << i;
  }
  ASSERT_EQ(m_finished.size(), 600u);
  // The report has to be made before the payload is let go, or listeners would lose the content.
  EXPECT_NE(m_finished.back().request.providerPayload.find("tool_input"), nullptr)
      << "reported as it stood when it finished";
  // With the payloads gone, it is the count of 500 that limits the list and not the memory. The
  // one extra is the waiting request.
  EXPECT_EQ(m_store.requests().size(), kMaxFinishedRequests + 1) << "small once answered";
  for (const NormalizedAgentRequest& r : m_store.requests()) {
    if (r.id == "waiting") continue;
    ASSERT_TRUE(r.providerPayload.isNull()) << r.id;
    EXPECT_EQ(r.summary, "/tmp/project/" + r.id + ".txt") << "what the lists show stays";
    EXPECT_EQ(r.state, AgentRequestState::answered);
  }
  // An average below 4 KiB per request, while a single kept payload would add 512 KiB.
  EXPECT_LT(m_store.finishedRequestBytes(), kMaxFinishedRequests * 4096);
  const JSONValue* input = stored("waiting").providerPayload.find("tool_input");
  ASSERT_NE(input, nullptr) << "a waiting request's card still shows the content";
  EXPECT_EQ(input->findString("content")->size(), kContent);

  // Withdrawn, and settled through upsert as well as through the store's own calls.
  m_store.upsert(write("withdrawn"));
  m_store.withdraw("withdrawn");
  EXPECT_TRUE(stored("withdrawn").providerPayload.isNull());
  NormalizedAgentRequest settled = write("settled-elsewhere");
  // This one never passes through a state update, so upsert itself has to let the payload go.
  settled.state = AgentRequestState::answered;
  m_store.upsert(settled);
  EXPECT_TRUE(stored("settled-elsewhere").providerPayload.isNull());

  // A preview shows its payload whatever its state: it keeps it when it ends.
  NormalizedAgentRequest preview = write("preview");
  preview.origin = AgentRequestOrigin::preview;
  m_store.upsert(preview);
  m_store.updateState("preview", AgentRequestState::answered,
                      DecisionDeliveryState::providerResolved);
  // The whole payload is compared after each of the two endings, because either path could have
  // cleared it.
  EXPECT_EQ(stored("preview").providerPayload, preview.providerPayload) << "answered";
  m_store.withdraw("preview");
  EXPECT_EQ(stored("preview").providerPayload, preview.providerPayload) << "withdrawn";
}

// Commands of 900 KB show in full while they wait; finished, they are bounded by memory too.
TEST_F(AgentRequestStoreTest, FinishedRequestsAreBoundedByMemoryNewestKept) {
  constexpr std::size_t kCommand = 900 * 1024;
  m_store.upsert(request("waiting"));
  for (int i = 0; i < 50; ++i) {
    NormalizedAgentRequest r = request("c" + std::to_string(i));
    // The text is in the summary, which a finished request keeps, so here only dropping whole
    // requests can save memory.
    r.summary = std::string(kCommand, 'x');
    m_store.upsert(r);
    m_store.withdraw(r.id);
    ASSERT_LE(m_store.finishedRequestBytes(), kMaxFinishedRequestBytes) << i;
  }
  // Leaves out the waiting request, which is held in addition to the finished ones.
  const std::size_t held = m_store.requests().size() - 1;
  EXPECT_GE(held, kMaxFinishedRequestBytes / kCommand - 1) << "as many as fit are kept";
  // Each request costs at least its command, so no more than the plain division can fit. One fewer
  // is allowed for the rest of each request.
  EXPECT_LE(held, kMaxFinishedRequestBytes / kCommand);
  EXPECT_EQ(m_store.requests().front().id, "waiting") << "a waiting request is never dropped";
  EXPECT_EQ(m_store.requests().back().id, "c49");
  // Index 0 is the waiting request, so index 1 is the oldest finished one kept. With h held it is
  // number 50 - h.
  EXPECT_EQ(m_store.requests()[1].id, "c" + std::to_string(50 - held));

  // Dropped by memory is dropped as by count: not revived, its decision forgotten.
  m_announced.clear();
  m_store.upsert(request("c0"));
  EXPECT_TRUE(m_announced.empty());
  EXPECT_EQ(actionableIDs(), std::vector<std::string>{"waiting"});

  // One finished request larger than the whole budget is still kept, alone, as the newest.
  NormalizedAgentRequest huge = request("huge");
  huge.summary = std::string(kMaxFinishedRequestBytes + 1024, 'h');
  m_store.upsert(huge);
  // Finishing brings the request under the budget. The older finished ones all go, while huge
  // stays as the newest and waiting stays because it is unfinished.
  m_store.withdraw("huge");
  ASSERT_EQ(m_store.requests().size(), 2u);
  EXPECT_EQ(m_store.requests().back().id, "huge");
}

TEST_F(AgentRequestStoreTest, DroppingOldFinishedRequestsForgetsTheirDecisionsAndSources) {
  m_store.setDecisionSources({{"r0", "phone"}});
  // Runs to the limit and one past it, so finishing the last request drops r0 and nothing else.
  for (std::size_t i = 0; i <= kMaxFinishedRequests; ++i) {
    const std::string id = "r" + std::to_string(i);
    m_store.upsert(request(id));
    m_store.beginAnswering(id, AgentDecision::deny());
    m_store.withdraw(id);
  }
  // The source is deleted along with the request, so the report has to read it before that
  // happens.
  EXPECT_EQ(m_finished.front().source, "phone") << "reported before it was dropped";
  EXPECT_FALSE(m_store.chosenDecisions().contains("r0"));
  EXPECT_FALSE(m_store.decisionSources().contains("r0"));
  // r1 is now the oldest one kept. Its decision shows that only the dropped request was forgotten.
  EXPECT_TRUE(m_store.chosenDecisions().contains("r1"));
  EXPECT_EQ(m_store.requests().size(), kMaxFinishedRequests);
}

TEST_F(AgentRequestStoreTest, AssignmentsStoreTheirValues) {
  AgentSession session;
  session.id = "s";
  m_store.setSessions({session});
  // The second call replaces the list and does not append to it, so there is still one session.
  m_store.setSessions({session});
  m_store.setDecisionSources({{"a", "phone"}});
  m_store.setDecisionSources({{"a", "phone"}});
  EXPECT_EQ(m_store.sessions().size(), 1u);
  EXPECT_EQ(m_store.decisionSources().at("a"), "phone");
}

TEST_F(AgentRequestStoreTest, CallbacksRunAfterTheStoreHasChanged) {
  // Each listener sees its operation complete.
  std::vector<std::string> seen;
  // Reads the store from inside the callback. If the hook ran before the request was added,
  // stored() would throw.
  m_onAnnounce = [&](const NormalizedAgentRequest& r) {
    seen.push_back(std::string(rawValue(stored(r.id).state)) +
                   (m_store.actionableRequests().size() == 1 ? "+actionable" : ""));
  };
  m_onFinish = [&](const NormalizedAgentRequest& r, const auto&, const auto&) {
    // State, delivery status and finished id all have to be in place by the time listeners hear of
    // the finish.
    EXPECT_EQ(stored(r.id).deliveryStatus, DecisionDeliveryState::transportAccepted);
    EXPECT_TRUE(m_store.finishedIDs().contains(r.id));
    seen.push_back(std::string(rawValue(stored(r.id).state)) + "+finished");
  };
  m_store.upsert(request("a"));
  // The update goes straight from pending to answered, so a finish does not need an answer begun
  // first.
  m_store.updateState("a", AgentRequestState::answered, DecisionDeliveryState::transportAccepted);
  EXPECT_EQ(seen, (std::vector<std::string>{"pending+actionable", "answered+finished"}));
}

TEST_F(AgentRequestStoreTest, EveryListenerHearsEachEventInTheOrderGiven) {
  // Two parts listen to each event: neither unhooks the other.
  std::vector<std::string> heard;
  AgentRequestStore::Hooks hooks;
  for (const char* who : {"sound", "badge"}) {
    hooks.newPendingRequest.push_back([&heard, who](const NormalizedAgentRequest& r) {
      // The inner sum has to come first: it makes a std::string, to which the plain text pointer
      // can then be joined. Two plain texts cannot be added.
      heard.push_back(who + (":new " + r.id));
    });
  }
  for (const char* who : {"phones", "log"}) {
    hooks.finished.push_back(
        [&heard, who](const NormalizedAgentRequest& r, const auto&, const std::string& source) {
          heard.push_back(who + (":done " + r.id + " " + source));
        });
  }
  // A store of its own, because the fixture's store already has its hooks; the clock can be
  // shared.
  AgentRequestStore store(m_clock, std::move(hooks));
  store.upsert(request("a"));
  store.setDecisionSources({{"a", "phone"}});
  store.withdraw("a");
  store.withdraw("a");  // once per request
  // Listeners for one event run in the order they were added, and both hear the same source.
  EXPECT_EQ(heard, (std::vector<std::string>{"sound:new a", "badge:new a", "phones:done a phone",
                                             "log:done a phone"}));

  // Without listeners nothing is heard and nothing fails.
  AgentRequestStore quiet(m_clock);
  quiet.upsert(request("b"));
  quiet.withdraw("b");
  // The finish is noted even when no one listens, so it does not depend on the hooks.
  EXPECT_EQ(quiet.finishedIDs().size(), 1u);
}

TEST_F(AgentRequestStoreTest, CallbacksMayReenterTheStore) {
  // Auto-answer every new request from inside the announcement.
  m_onAnnounce = [this](const NormalizedAgentRequest& r) {
    m_announced.push_back(r.id);
    // The announced request is already in the store, so answering it from here works. By the time
    // upsert returns, it is in the answering state.
    m_store.beginAnswering(r.id, AgentDecision::allowOnce());
  };
  // A finish withdraws the next request in line, which finishes in turn, and replaces the
  // callback that is running.
  int calls = 0;
  m_onFinish = [this, &calls](const NormalizedAgentRequest& r,
                              const std::optional<AgentDecision>& d, const std::string& s) {
    ++calls;
    // Logged before the withdrawal below. That call runs this callback again for b, and the order
    // of the list would otherwise be turned round.
    m_finished.push_back({r, d, s});
    if (r.id == "a") m_store.withdraw("b");
    if (r.id == "b") {
      // Replaces the function that is running now. The hook calls a copy, so the captured values
      // used after this line stay alive.
      m_onFinish = [this](const NormalizedAgentRequest& r2, const auto& d2, const auto& s2) {
        m_finished.push_back({r2, d2, s2 + "!"});
      };
      m_store.record(event("from-callback"));
    }
  };

  m_store.upsert(request("a"));
  m_store.upsert(request("b"));
  EXPECT_EQ(stored("a").state, AgentRequestState::answering);
  EXPECT_EQ(stored("b").state, AgentRequestState::answering);

  m_store.updateState("a", AgentRequestState::answered, DecisionDeliveryState::providerResolved);
  // One update leads to two finishes: a directly, and b from inside the callback for a.
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(m_finished.size(), 2u);
  EXPECT_EQ(m_finished[0].request.id, "a");
  EXPECT_EQ(m_finished[1].request.id, "b");
  EXPECT_EQ(m_finished[1].request.state, AgentRequestState::withdrawn);
  // The decision comes from the automatic answer given during the announcement, although b ended
  // by being withdrawn.
  EXPECT_EQ(m_finished[1].decision, AgentDecision::allowOnce());
  EXPECT_EQ(m_store.events().size(), 1u);

  m_store.upsert(request("c"));
  m_store.withdraw("c");
  ASSERT_EQ(m_finished.size(), 3u);
  // The exclamation mark shows that the replacement callback handled this finish. The first one
  // would have reported the plain source.
  EXPECT_EQ(m_finished[2].source, "mac!");
}

}  // namespace
}  // namespace zembrol
