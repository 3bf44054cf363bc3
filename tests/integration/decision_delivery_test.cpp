// Decisions go back the way their request came: the hook router, the Codex desktop app, OpenCode's
// server, a new message to a Codex thread, or a press in a desktop chat app. Connectors are fakes
// that record what was sent and fail on demand.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/agent_integration_manager.h"
#include "model/log.h"
#include "support/fake_chat_app_watcher.h"
#include "support/fake_connectors.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/recording_workspace.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using State = std::pair<AgentRequestState, DecisionDeliveryState>;

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() : m_scheduler(m_clock) {
    AgentIntegrationManager::Services services;
    services.scheduler = &m_scheduler;
    services.clock = &m_clock;
    services.workspace = &m_workspace;
    services.homeDirectory = m_home.str();
    services.playAlertSound = [this] { ++m_beeps; };
    m_manager = std::make_unique<AgentIntegrationManager>(std::move(services));
    m_manager->setDesktopBridge(m_desktop);
    m_manager->setOpenCodeBridge(m_openCode);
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
    r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny(), AgentDecision::cancel(),
                            AgentDecision::openInAgent()};
    return r;
  }
  void add(NormalizedAgentRequest r) { m_manager->store().upsert(std::move(r)); }
  State stateOf(const std::string& id) {
    for (const auto& r : m_manager->store().requests()) {
      if (r.id == id) return {r.state, r.deliveryStatus};
    }
    ADD_FAILURE() << "no request " << id;
    return {};
  }
  void submit(const AgentDecision& decision, const std::string& id) {
    m_manager->submit(decision, id);
    m_scheduler.runPending();
  }

  testing::TempDir m_home;
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  testing::RecordingWorkspace m_workspace;
  std::shared_ptr<testing::FakeCodexDesktopBridge> m_desktop =
      std::make_shared<testing::FakeCodexDesktopBridge>("ipc.sock", [](const auto&) {});
  std::shared_ptr<testing::FakeOpenCodeBridge> m_openCode =
      std::make_shared<testing::FakeOpenCodeBridge>([](const auto&) {});
  std::unique_ptr<AgentIntegrationManager> m_manager;
  int m_beeps = 0;
};

const State kAnsweredAccepted{AgentRequestState::answered, DecisionDeliveryState::transportAccepted};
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
      {AgentRequestType::fileWrite, "Edit a file", AgentDecision::deny(),
       "thread-follower-file-approval-decision", {{"requestId", 7}, {"decision", "decline"}}},
      {AgentRequestType::bashCommand, "Run a command", AgentDecision::allowOnce(),
       "thread-follower-command-approval-decision", {{"requestId", 7}, {"decision", "accept"}}},
      {AgentRequestType::bashCommand, "Permission request", AgentDecision::cancel(),
       "thread-follower-permissions-request-approval-response",
       {{"requestId", 7}, {"response", {{"decision", "cancel"}}}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    NormalizedAgentRequest r = request("codex-desktop:7", AgentRequestOrigin::codexDesktop, cases[i].type);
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
  NormalizedAgentRequest nonNumeric = request("codex-desktop:abc", AgentRequestOrigin::codexDesktop);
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

  // A refusal also ends the turn the user said no to.
  int activity = 0;
  m_manager->activityChanged = [&] { ++activity; };
  m_manager->openCodeBusySince()["session-1"] = 1700;
  m_manager->openCodeStates()["session-1"] = true;
  add(request("opencode:p2", AgentRequestOrigin::openCodeServer));
  submit(AgentDecision::deny(), "opencode:p2");
  EXPECT_EQ(m_openCode->replies.back().decision, "reject");
  EXPECT_EQ(stateOf("opencode:p2"), kAnsweredAccepted);
  EXPECT_EQ(m_manager->openCodeRejectedTurns().at("session-1"), 1700);
  EXPECT_FALSE(m_manager->openCodeStates().at("session-1"));
  EXPECT_EQ(activity, 1);
  ASSERT_EQ(m_manager->liveActivity().entries().count("openCode:hook:session-1"), 1u);
  EXPECT_FALSE(m_manager->liveActivity().entries().at("openCode:hook:session-1").working);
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
  EXPECT_EQ(m_workspace.opened, std::vector<std::string>{"/usr/share/applications/opencode.desktop"});
  EXPECT_EQ(stateOf("opencode:o").first, AgentRequestState::pending) << "the store is not touched";

  m_manager->setOpenCodeBridge(nullptr);
  add(request("opencode:x", AgentRequestOrigin::openCodeServer));
  submit(AgentDecision::allowOnce(), "opencode:x");
  EXPECT_EQ(stateOf("opencode:x"), kNotSent);
}

TEST_F(DeliveryTest, ObservedCodexRequests) {
  std::vector<std::pair<std::string, std::string>> sent;
  std::optional<std::string> failure;
  m_manager->codexMessageSender = [&](const std::string& text, const std::string& thread, auto done) {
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
    NormalizedAgentRequest r = request(id, AgentRequestOrigin::codexObserved, AgentRequestType::singleChoice);
    r.providerPayload = JSONValue(JSONValue::Object{{"asyncQuestion", true}});
    r.availableDecisions = {AgentDecision::answer({{"q", JSONValue(JSONValue::Object{{"answers", JSONValue::Array{"Yes"}}})}}),
                            AgentDecision::answer({{"q", JSONValue(JSONValue::Object{{"answers", JSONValue::Array{""}}})}})};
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
  EXPECT_NE(std::find(logged.begin(), logged.end(), "zembrol.codex answer failed: noDaemon"), logged.end());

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

// --- desktop chat questions ---------------------------------------------------------------------

DesktopChatQuestion chatQuestion(std::string label = "Blue") {
  return {"desktop-chat:1", AgentProvider::claudeCode, "com.anthropic.claude", "Pick a colour",
          {{"0", "Red", false}, {"1", std::move(label), true}}};
}

TEST_F(DeliveryTest, ChatQuestionsMirrorIntoTheStore) {
  int changed = 0;
  m_manager->requestsChanged = [&] { ++changed; };
  m_manager->syncDesktopChatQuestions({chatQuestion()});
  ASSERT_EQ(m_manager->store().requests().size(), 1u);
  const Date created = m_manager->store().requests()[0].createdAt;

  int storeChanges = 0;
  m_manager->store().setChangeHandler([&](auto) { ++storeChanges; });
  m_clock.advance(10s);
  m_manager->syncDesktopChatQuestions({chatQuestion()});
  // Only the sweep of vanished questions touches the store; an unchanged one is not written.
  EXPECT_EQ(storeChanges, 1);
  EXPECT_EQ(changed, 2) << "but the callback runs on every list";

  m_manager->syncDesktopChatQuestions({chatQuestion("Green")});
  EXPECT_EQ(storeChanges, 3) << "a changed question is written again";
  ASSERT_EQ(m_manager->store().requests().size(), 1u);
  EXPECT_EQ(m_manager->store().requests()[0].summary, "Pick a colour");
  EXPECT_EQ(m_manager->store().requests()[0].createdAt, created) << "keeps its place in the queue";

  m_manager->syncDesktopChatQuestions({});
  EXPECT_TRUE(m_manager->store().requests().empty());
  EXPECT_TRUE(m_manager->desktopChatQuestions().empty());
}

TEST_F(DeliveryTest, ChatAnswerPressesTheChosenOptionOnce) {
  testing::FakeChatAppWatcher watcher;
  watcher.results.autoResult.reset();
  m_manager->pressDesktopChatOption = [&](const auto& q, const auto& o, auto done) { watcher.press(q, o, done); };
  m_manager->syncDesktopChatQuestions({chatQuestion()});
  const auto offered = m_manager->store().requests()[0].availableDecisions;

  submit(offered[1], "desktop-chat:1");  // "✓ Blue"
  submit(offered[1], "desktop-chat:1");  // a second click while the press is under way
  ASSERT_EQ(watcher.presses.size(), 1u);
  EXPECT_EQ(watcher.presses[0].option.id, "1");
  EXPECT_TRUE(m_manager->pressingDesktopChat().contains("desktop-chat:1"));

  watcher.results.finishNext(true);
  m_scheduler.runPending();
  m_scheduler.advance(499ms);
  EXPECT_TRUE(m_manager->pressingDesktopChat().contains("desktop-chat:1")) << "held a moment";
  m_scheduler.advance(1ms);
  EXPECT_TRUE(m_manager->pressingDesktopChat().empty());
  EXPECT_EQ(m_manager->store().requests()[0].state, AgentRequestState::pending) << "never decided in the store";
  EXPECT_EQ(m_beeps, 0);

  // "Blue" without the check mark of the selected option matches nothing; deny does nothing.
  submit(AgentDecision::answer({{"desktop-chat:1", JSONValue(JSONValue::Object{
      {"answers", JSONValue::Array{"Blue"}}, {"control", "1"}})}}), "desktop-chat:1");
  submit(AgentDecision::deny(), "desktop-chat:1");
  EXPECT_EQ(watcher.presses.size(), 1u);
}

TEST_F(DeliveryTest, ChatPressThatDoesNotLandInThreeSecondsBeepsOnce) {
  testing::FakeChatAppWatcher watcher;
  watcher.results.autoResult.reset();
  m_manager->pressDesktopChatOption = [&](const auto& q, const auto& o, auto done) { watcher.press(q, o, done); };
  m_manager->syncDesktopChatQuestions({chatQuestion()});
  submit(m_manager->store().requests()[0].availableDecisions[0], "desktop-chat:1");
  m_scheduler.advance(3s);
  EXPECT_EQ(m_beeps, 0) << "reported only once the press has returned";
  watcher.results.finishNext(true);  // too late: it counts as failed
  m_scheduler.runPending();
  EXPECT_EQ(m_manager->lastActionMessage(),
            "This chat question changed. Check its current options and try again.");
  EXPECT_EQ(m_beeps, 1);
  EXPECT_TRUE(m_manager->pressingDesktopChat().empty());

  watcher.results.autoResult = false;
  submit(m_manager->store().requests()[0].availableDecisions[0], "desktop-chat:1");
  EXPECT_EQ(m_beeps, 2) << "a press that fails at once";
}

}  // namespace
}  // namespace zembrol
