// Decisions go back the way their request came: the hook router, the managed Codex, the Codex
// desktop app, OpenCode's server or a new message to a Codex thread. Connectors are fakes that
// record what was sent and fail on demand.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/decision_delivery.h"
#include "model/log.h"
#include "support/fake_connectors.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/recording_workspace.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using State = std::pair<AgentRequestState, DecisionDeliveryState>;

// The one door with the three sinks of this file; the hook and the managed Codex sinks record
// what reached them (their own tests follow them further).
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() : m_scheduler(m_clock), m_store(m_clock) {
    const auto changed = [this] { ++m_requestsChanged; };
    m_desktopSink = std::make_unique<CodexDesktopSink>(
        m_scheduler, m_store, [this] { return m_desktop; }, changed);
    m_openCodeSink = std::make_unique<OpenCodeSink>(
        m_scheduler, m_store, [this] { return m_openCode; },
        [this](const std::string& session) { m_rejectedTurns.push_back(session); }, changed);
    m_observedSink =
        std::make_unique<ObservedCodexSink>(m_scheduler, m_store, m_sender, &m_workspace, changed);
    const auto record = [this](const char* sink) {
      return [this, sink](const NormalizedAgentRequest& r, const AgentDecision& d) {
        m_recorded.push_back({sink, r.id, d});
      };
    };
    const auto to = [](auto* target) {
      return [target](const NormalizedAgentRequest& r, const AgentDecision& d) {
        target->deliver(r, d);
      };
    };
    m_delivery = std::make_unique<DecisionDelivery>(
        m_scheduler, m_store, &m_workspace,
        DecisionDelivery::Sinks{record("hook"), record("appServer"), to(m_desktopSink.get()),
                                to(m_openCodeSink.get()), to(m_observedSink.get())},
        changed);
  }

  NormalizedAgentRequest request(std::string id, AgentRequestOrigin origin,
                                 AgentRequestType type = AgentRequestType::bashCommand) {
    NormalizedAgentRequest r;
    r.id = std::move(id);
    r.providerRequestID = r.id.substr(r.id.find(':') + 1);
    r.sessionID = "session-1";
    r.origin = origin;
    r.requestType = type;
    r.title = "Run a command";
    r.summary = "ls";
    r.risk = RequestRisk::low;
    r.createdAt = m_clock.now();
    r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny(),
                            AgentDecision::cancel(), AgentDecision::openInAgent()};
    return r;
  }
  void add(NormalizedAgentRequest r) { m_store.upsert(std::move(r)); }
  State stateOf(const std::string& id) {
    for (const auto& r : m_store.requests()) {
      if (r.id == id) return {r.state, r.deliveryStatus};
    }
    ADD_FAILURE() << "no request " << id;
    return {};
  }
  void submit(const AgentDecision& decision, const std::string& id) {
    m_delivery->submit(decision, id);
    m_scheduler.runPending();
  }

  struct Recorded {
    std::string sink;
    std::string id;
    AgentDecision decision;
  };
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  AgentRequestStore m_store;
  testing::RecordingWorkspace m_workspace;
  std::shared_ptr<testing::FakeCodexDesktopBridge> m_desktop =
      std::make_shared<testing::FakeCodexDesktopBridge>("ipc.sock", [](const auto&) {});
  std::shared_ptr<testing::FakeOpenCodeBridge> m_openCode =
      std::make_shared<testing::FakeOpenCodeBridge>([](const auto&) {});
  ObservedCodexSink::MessageSender m_sender;
  std::vector<std::string> m_rejectedTurns;
  std::vector<Recorded> m_recorded;
  int m_requestsChanged = 0;
  std::unique_ptr<CodexDesktopSink> m_desktopSink;
  std::unique_ptr<OpenCodeSink> m_openCodeSink;
  std::unique_ptr<ObservedCodexSink> m_observedSink;
  std::unique_ptr<DecisionDelivery> m_delivery;
};

const State kAnsweredAccepted{AgentRequestState::answered,
                              DecisionDeliveryState::transportAccepted};
const State kNotSent{AgentRequestState::pending, DecisionDeliveryState::notSent};
const State kFailed{AgentRequestState::failed, DecisionDeliveryState::failed};

TEST_F(DeliveryTest, CodexDesktopMessagesByRequestType) {
  struct Case {
    AgentRequestType type;
    std::string title;
    AgentDecision decision;
    std::string method;
    nlohmann::json params;
  };
  const std::vector<Case> cases = {
      {AgentRequestType::fileWrite,
       "Edit a file",
       AgentDecision::deny(),
       "thread-follower-file-approval-decision",
       {{"requestId", 7}, {"decision", "decline"}}},
      {AgentRequestType::bashCommand,
       "Run a command",
       AgentDecision::allowOnce(),
       "thread-follower-command-approval-decision",
       {{"requestId", 7}, {"decision", "accept"}}},
      {AgentRequestType::bashCommand,
       "Permission request",
       AgentDecision::cancel(),
       "thread-follower-permissions-request-approval-response",
       {{"requestId", 7}, {"response", {{"decision", "cancel"}}}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    NormalizedAgentRequest r =
        request("codex-desktop:7", AgentRequestOrigin::codexDesktop, cases[i].type);
    r.id += "-" + std::to_string(i);
    r.providerRequestID = "7";
    r.title = cases[i].title;
    add(r);
    submit(cases[i].decision, r.id);
    ASSERT_EQ(m_desktop->sent.size(), i + 1);
    EXPECT_EQ(m_desktop->sent[i].conversationID, "session-1");
    EXPECT_EQ(m_desktop->sent[i].method, cases[i].method);
    EXPECT_EQ(m_desktop->sent[i].params, cases[i].params);
    EXPECT_EQ(m_desktop->sent[i].params.dump().find("7.0"), std::string::npos);
    EXPECT_EQ(stateOf(r.id), kAnsweredAccepted);
  }
}

TEST_F(DeliveryTest, CodexDesktopFailuresLeaveTheRequestToDecideAgain) {
  NormalizedAgentRequest nonNumeric =
      request("codex-desktop:abc", AgentRequestOrigin::codexDesktop);
  add(nonNumeric);
  submit(AgentDecision::allowOnce(), nonNumeric.id);
  EXPECT_TRUE(m_desktop->sent.empty());
  EXPECT_EQ(stateOf(nonNumeric.id), kNotSent);

  add(request("codex-desktop:9", AgentRequestOrigin::codexDesktop));
  m_desktop->sendResults.autoResult.reset();
  submit(AgentDecision::allowOnce(), "codex-desktop:9");
  EXPECT_EQ(stateOf("codex-desktop:9").first, AgentRequestState::answering) << "while it is sent";
  m_desktop->sendResults.finishNext(false);
  m_scheduler.runPending();
  EXPECT_EQ(stateOf("codex-desktop:9"), kNotSent);
  // Pending again: the user may decide once more.
  m_desktop->sendResults.autoResult = true;
  submit(AgentDecision::deny(), "codex-desktop:9");
  EXPECT_EQ(stateOf("codex-desktop:9"), kAnsweredAccepted);
}

TEST_F(DeliveryTest, OpenCodeRepliesWithItsOwnWords) {
  add(request("opencode:p1", AgentRequestOrigin::openCodeServer));
  submit(AgentDecision::allowOnce(), "opencode:p1");
  ASSERT_EQ(m_openCode->replies.size(), 1u);
  EXPECT_EQ(m_openCode->replies[0].decision, "once");
  EXPECT_EQ(m_openCode->replies[0].requestID, "p1");
  EXPECT_EQ(stateOf("opencode:p1"), kAnsweredAccepted);

  EXPECT_TRUE(m_rejectedTurns.empty());

  // A refusal also ends the turn the user said no to (what that does to the session is
  // SessionObservation's), once OpenCode took it.
  add(request("opencode:p2", AgentRequestOrigin::openCodeServer));
  m_openCode->replyResults.autoResult.reset();
  submit(AgentDecision::deny(), "opencode:p2");
  EXPECT_EQ(m_openCode->replies.back().decision, "reject");
  EXPECT_TRUE(m_rejectedTurns.empty());
  m_openCode->replyResults.finishNext(true);
  m_scheduler.runPending();
  EXPECT_EQ(stateOf("opencode:p2"), kAnsweredAccepted);
  EXPECT_EQ(m_rejectedTurns, std::vector<std::string>{"session-1"});

  // A refusal OpenCode did not take ends nothing.
  add(request("opencode:p3", AgentRequestOrigin::openCodeServer));
  submit(AgentDecision::deny(), "opencode:p3");
  m_openCode->replyResults.finishNext(false);
  m_scheduler.runPending();
  EXPECT_EQ(stateOf("opencode:p3"), kNotSent);
  EXPECT_EQ(m_rejectedTurns.size(), 1u);
}

TEST_F(DeliveryTest, OpenCodeWithoutAWordOrAServer) {
  NormalizedAgentRequest offered = request("opencode:s", AgentRequestOrigin::openCodeServer);
  offered.availableDecisions.push_back(AgentDecision::allowForSession());
  add(offered);
  submit(AgentDecision::allowForSession(), "opencode:s");
  EXPECT_TRUE(m_openCode->replies.empty());
  EXPECT_EQ(stateOf("opencode:s"), kNotSent);

  add(request("opencode:n", AgentRequestOrigin::openCodeServer));
  submit(AgentDecision::allowForSession(), "opencode:n");  // not offered
  EXPECT_EQ(stateOf("opencode:n"), kFailed);

  m_workspace.installed["ai.opencode.desktop"] = "/usr/share/applications/opencode.desktop";
  add(request("opencode:o", AgentRequestOrigin::openCodeServer));
  submit(AgentDecision::openInAgent(), "opencode:o");
  EXPECT_EQ(m_workspace.opened,
            std::vector<std::string>{"/usr/share/applications/opencode.desktop"});
  EXPECT_EQ(stateOf("opencode:o").first, AgentRequestState::pending) << "the store is not touched";

  m_openCode.reset();
  add(request("opencode:x", AgentRequestOrigin::openCodeServer));
  submit(AgentDecision::allowOnce(), "opencode:x");
  EXPECT_EQ(stateOf("opencode:x"), kNotSent);
}

TEST_F(DeliveryTest, ObservedCodexRequests) {
  std::vector<std::pair<std::string, std::string>> sent;
  std::optional<std::string> failure;
  m_sender = [&](const std::string& text, const std::string& thread, auto done) {
    sent.emplace_back(text, thread);
    done(failure);
  };
  std::vector<std::string> logged;
  setLogSink([&](LogLevel, std::string_view, const std::string& line) { logged.push_back(line); });

  m_workspace.installed["com.openai.codex"] = "/opt/codex/codex.desktop";
  add(request("codex-observed:open", AgentRequestOrigin::codexObserved));
  submit(AgentDecision::openInAgent(), "codex-observed:open");
  EXPECT_EQ(m_workspace.opened, std::vector<std::string>{"/opt/codex/codex.desktop"});

  const auto asyncQuestion = [&](const std::string& id) {
    NormalizedAgentRequest r =
        request(id, AgentRequestOrigin::codexObserved, AgentRequestType::singleChoice);
    r.providerPayload = JSONValue(JSONValue::Object{{"asyncQuestion", true}});
    r.availableDecisions = {
        AgentDecision::answer(
            {{"q", JSONValue(JSONValue::Object{{"answers", JSONValue::Array{"Yes"}}})}}),
        AgentDecision::answer(
            {{"q", JSONValue(JSONValue::Object{{"answers", JSONValue::Array{""}}})}})};
    return r;
  };
  add(asyncQuestion("codex-observed:q1"));
  submit(asyncQuestion("x").availableDecisions[0], "codex-observed:q1");
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"Yes", "session-1"}}));
  EXPECT_EQ(stateOf("codex-observed:q1"), kAnsweredAccepted);

  add(asyncQuestion("codex-observed:empty"));
  submit(asyncQuestion("x").availableDecisions[1], "codex-observed:empty");
  EXPECT_EQ(sent.size(), 1u) << "an empty answer is not sent";
  EXPECT_EQ(stateOf("codex-observed:empty"), kNotSent);

  failure = "noDaemon";
  add(asyncQuestion("codex-observed:q2"));
  submit(asyncQuestion("x").availableDecisions[0], "codex-observed:q2");
  EXPECT_EQ(stateOf("codex-observed:q2"), kNotSent);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "zembrol.codex answer failed: noDaemon"),
            logged.end());

  add(request("codex-observed:cmd", AgentRequestOrigin::codexObserved));
  submit(AgentDecision::allowOnce(), "codex-observed:cmd");
  EXPECT_EQ(stateOf("codex-observed:cmd"),
            State(AgentRequestState::answered, DecisionDeliveryState::providerResolved));
  setLogSink(nullptr);
}

TEST_F(DeliveryTest, SecondDecisionLeavesTheFirstOutcomeAlone) {
  add(request("preview:1", AgentRequestOrigin::preview));
  submit(AgentDecision::allowOnce(), "preview:1");
  const State first{AgentRequestState::answered, DecisionDeliveryState::providerResolved};
  EXPECT_EQ(stateOf("preview:1"), first);
  submit(AgentDecision::deny(), "preview:1");
  EXPECT_EQ(stateOf("preview:1"), first);

  add(request("opencode:busy", AgentRequestOrigin::openCodeServer));
  m_openCode->replyResults.autoResult.reset();
  submit(AgentDecision::allowOnce(), "opencode:busy");
  submit(AgentDecision::deny(), "opencode:busy");  // a double click while the first is sent
  EXPECT_EQ(m_openCode->replies.size(), 1u);
  m_openCode->replyResults.finishNext(true);
  m_scheduler.runPending();
  EXPECT_EQ(stateOf("opencode:busy"), kAnsweredAccepted);
}

TEST_F(DeliveryTest, HookAndAppServerDecisionsGoToTheirOwnSinksAfterAnswering) {
  add(request("claude:1", AgentRequestOrigin::claudeHook));
  add(request("codexhook:1", AgentRequestOrigin::codexHook));
  add(request("codex:1:0", AgentRequestOrigin::codexAppServer));
  m_delivery->submit(AgentDecision::deny(), "claude:1");
  m_delivery->submit(AgentDecision::allowOnce(), "codexhook:1");
  m_delivery->submit(AgentDecision::allowOnce(), "codex:1:0");
  EXPECT_TRUE(m_recorded.empty()) << "delivered after the answering state is shown";
  EXPECT_EQ(stateOf("codexhook:1").first, AgentRequestState::answering);
  m_scheduler.runPending();
  ASSERT_EQ(m_recorded.size(), 3u);
  EXPECT_EQ(m_recorded[0].sink, "hook");
  EXPECT_EQ(m_recorded[0].decision, AgentDecision::deny());
  EXPECT_EQ(m_recorded[1].sink, "hook") << "a Codex hook is answered through its helper";
  EXPECT_EQ(m_recorded[1].id, "codexhook:1");
  EXPECT_EQ(m_recorded[2].sink, "appServer");
  EXPECT_TRUE(m_desktop->sent.empty());
}

}  // namespace
}  // namespace zembrol
