// Session observation starts and stops its observers and turns their events into requests and
// live activity. The observers are fakes that the test speaks for.

#include <gtest/gtest.h>

#include "integration/session_observation.h"
#include "support/fake_connectors.h"
#include "support/fake_process_tree.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Session = OpenCodeActivityMonitor::Session;

class ObservationTest : public ::testing::Test {
 protected:
  ObservationTest() : m_scheduler(m_clock), m_store(m_clock) {
    SessionObservation::Observers observers;
    observers.rolloutObserverFactory = m_fakes.rolloutObserverFactory();
    observers.transcriptMonitorFactory = m_fakes.transcriptMonitorFactory();
    observers.desktopBridgeFactory = m_fakes.desktopBridgeFactory();
    observers.openCodeMonitorFactory = m_fakes.openCodeMonitorFactory();
    observers.openCodeBridgeFactory = m_fakes.openCodeBridgeFactory();
    observers.loadRolloutOffsets = [] { return CodexRolloutObserver::Offsets{{"/r.jsonl", 42}}; };
    observers.storeRolloutOffsets = [this](const auto& offsets) { m_storedOffsets = offsets; };
    m_observation = std::make_unique<SessionObservation>(
        m_scheduler, m_clock, m_store, m_activity, m_processes, m_home.str(), std::move(observers),
        SessionObservation::Reports{[this] { ++m_requestsChanged; },
                                    [this] { ++m_activityChanged; }});
  }

  void observe() {
    m_observation->setObserving(true);
    ASSERT_EQ(m_fakes.rolloutObservers.size(), 1u);
  }
  // Observer events arrive from the observers' threads and are handled on the manager's.
  void deliver() { m_scheduler.runPending(); }

  const NormalizedAgentRequest* request(const std::string& id) {
    for (const auto& r : m_store.requests()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  // The live-activity entry of an agent session, if any.
  const LiveActivityTracker::Entry* entry(const std::string& key) {
    const auto& entries = m_activity.entries();
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
  }
  NormalizedAgentRequest storedRequest(std::string id, AgentRequestOrigin origin,
                                       std::string session, std::string scope = "") {
    NormalizedAgentRequest r;
    r.id = std::move(id);
    r.origin = origin;
    r.sessionID = std::move(session);
    r.scope = std::move(scope);
    r.risk = RequestRisk::low;
    r.createdAt = m_clock.now();
    r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
    return r;
  }

  testing::TempDir m_home;
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  testing::FakeConnectors m_fakes;
  testing::FakeProcessTree m_processes;
  AgentRequestStore m_store;
  LiveActivityTracker m_activity;
  std::unique_ptr<SessionObservation> m_observation;
  CodexRolloutObserver::Offsets m_storedOffsets;
  int m_requestsChanged = 0;
  int m_activityChanged = 0;
};

TEST_F(ObservationTest, StartsOneSetOfObserversAndStopsThemInOrder) {
  observe();
  m_observation->setObserving(true);
  EXPECT_EQ(m_fakes.rolloutObservers.size(), 1u);
  EXPECT_EQ(m_fakes.transcriptMonitors.size(), 1u);
  EXPECT_EQ(m_fakes.desktopBridges.size(), 1u);
  EXPECT_EQ(m_fakes.openCodeMonitors.size(), 1u);
  EXPECT_EQ(m_fakes.openCodeBridges.size(), 1u);
  EXPECT_EQ(m_fakes.rolloutObservers[0]->starts, 1);
  EXPECT_EQ(m_fakes.desktopBridges[0]->starts, 1);

  const auto& rollout = m_fakes.rolloutObservers[0]->configuration;
  EXPECT_EQ(rollout.root, m_home.str() + "/.codex/sessions");
  // The positions are loaded and stored by the observer, on its thread: no task for ours.
  EXPECT_EQ(rollout.loadOffsets(), (CodexRolloutObserver::Offsets{{"/r.jsonl", 42}}));
  rollout.saveOffsets({{"/r.jsonl", 99}});
  EXPECT_EQ(m_scheduler.postedTasks(), 0u);
  EXPECT_EQ(m_storedOffsets, (CodexRolloutObserver::Offsets{{"/r.jsonl", 99}}));
  const auto& transcripts = m_fakes.transcriptMonitors[0]->configuration;
  ASSERT_EQ(transcripts.sources.size(), 2u);
  EXPECT_EQ(transcripts.sources[0],
            (TranscriptActivityMonitor::Source{AgentProvider::claudeCode,
                                               m_home.str() + "/.claude/projects", 2}));
  EXPECT_EQ(transcripts.sources[1],
            (TranscriptActivityMonitor::Source{AgentProvider::codex,
                                               m_home.str() + "/.codex/sessions", 4}));
  EXPECT_EQ(m_fakes.desktopBridges[0]->socketPath, m_home.str() + "/.codex/ipc/ipc.sock");
  EXPECT_EQ(m_fakes.openCodeMonitors[0]->configuration.databasePath,
            m_home.str() + "/.local/share/opencode/opencode.db");

  m_fakes.openCodeBridges[0]->emit({OpenCodeBridge::Event::Sessions{{{"s", true, 1}}}});
  deliver();
  m_observation->setObserving(false);
  EXPECT_FALSE(m_observation->observing());
  EXPECT_EQ(m_fakes.rolloutObservers[0]->stops, 1);
  EXPECT_EQ(m_fakes.transcriptMonitors[0]->stops, 1);
  EXPECT_EQ(m_fakes.desktopBridges[0]->stops, 1);
  EXPECT_EQ(m_fakes.openCodeMonitors[0]->stops, 1);
  EXPECT_EQ(m_fakes.openCodeBridges[0]->stops, 1);
  EXPECT_EQ(m_observation->openCodeStates().at("s"), true) << "the OpenCode maps survive";
  m_observation->setObserving(false);
  EXPECT_EQ(m_fakes.rolloutObservers[0]->stops, 1);

  // Events still on their way after the stop are handled normally; none after the owner goes.
  m_fakes.transcriptMonitors[0]->emitEnded(AgentProvider::claudeCode, "late");
  m_observation.reset();
  deliver();
}

TEST_F(ObservationTest, AsynchronousCodexQuestionBecomesAnAnswerableRequest) {
  observe();
  const Date handled = m_clock.now();
  m_fakes.rolloutObservers[0]->emit({CodexRolloutSignal::Pending{"call_1",
                                                                 "thread-1",
                                                                 "site",
                                                                 AgentRequestType::singleChoice,
                                                                 "Pick one",
                                                                 "Which database?",
                                                                 {"Postgres", "SQLite"},
                                                                 /*isAsync=*/true}});
  deliver();
  const auto* r = request("codex-observed:call_1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origin, AgentRequestOrigin::codexObserved);
  EXPECT_EQ(r->providerPayload, *JSONValue::parse(R"({"asyncQuestion":true})"));
  EXPECT_EQ(r->expiresAt, handled + 7200s);
  ASSERT_EQ(r->availableDecisions.size(), 5u);
  EXPECT_EQ(r->availableDecisions[0],
            AgentDecision::answer({{"call_1", *JSONValue::parse(R"({"answers":["Postgres"]})")}}));
  EXPECT_EQ(r->availableDecisions[1],
            AgentDecision::answer({{"call_1", *JSONValue::parse(R"({"answers":["SQLite"]})")}}));
  EXPECT_EQ(r->availableDecisions[2], AgentDecision::typedAnswerTemplate("call_1"));
  EXPECT_EQ(r->availableDecisions[3], AgentDecision::openInAgent());
  EXPECT_EQ(r->availableDecisions[4], AgentDecision::cancel());
  EXPECT_EQ(m_requestsChanged, 1);
  EXPECT_EQ(m_activityChanged, 1);
  ASSERT_TRUE(entry("codex:hook:thread-1"));
  EXPECT_TRUE(entry("codex:hook:thread-1")->working);

  m_fakes.rolloutObservers[0]->emit({CodexRolloutSignal::Resolved{"call_1"}});
  deliver();
  EXPECT_EQ(request("codex-observed:call_1")->state, AgentRequestState::withdrawn);
}

TEST_F(ObservationTest, CodexQuestionAlreadyMirroredByTheDesktopAppIsDropped) {
  observe();
  auto desktop =
      storedRequest("codex-desktop:thread-1:3", AgentRequestOrigin::codexDesktop, "thread-1");
  desktop.state = AgentRequestState::answered;  // in any state
  m_store.upsert(desktop);
  const CodexRolloutSignal pending{CodexRolloutSignal::Pending{
      "call_2", "thread-1", "site", AgentRequestType::bashCommand, "Run", "make", {}, false}};

  m_fakes.desktopBridges[0]->emit({CodexDesktopBridge::Event::Connection{true}});
  m_fakes.rolloutObservers[0]->emit(pending);
  deliver();
  EXPECT_FALSE(request("codex-observed:call_2"));
  EXPECT_EQ(m_requestsChanged, 0);
  EXPECT_EQ(m_activityChanged, 0);
  EXPECT_FALSE(entry("codex:hook:thread-1"));

  m_fakes.desktopBridges[0]->emit({CodexDesktopBridge::Event::Connection{false}});
  m_fakes.rolloutObservers[0]->emit(pending);
  deliver();
  const auto* observed = request("codex-observed:call_2");
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->availableDecisions,
            (std::vector<AgentDecision>{AgentDecision::openInAgent(), AgentDecision::cancel()}));
  EXPECT_FALSE(observed->expiresAt);
  EXPECT_EQ(observed->providerPayload, JSONValue(JSONValue::Object{}));
}

TEST_F(ObservationTest, TranscriptsAndTurnsFeedLiveActivity) {
  observe();
  m_fakes.transcriptMonitors[0]->emitActive(AgentProvider::claudeCode, "abc");
  m_fakes.rolloutObservers[0]->emit({CodexRolloutSignal::TurnStarted{"t1"}});
  deliver();
  EXPECT_EQ(m_activity.observed().count("claudeCode:abc"), 1u);
  ASSERT_TRUE(entry("codex:hook:t1"));
  EXPECT_TRUE(entry("codex:hook:t1")->working);
  m_fakes.rolloutObservers[0]->emit({CodexRolloutSignal::TurnEnded{"t1"}});
  deliver();
  EXPECT_FALSE(entry("codex:hook:t1")->working);
  EXPECT_EQ(m_activityChanged, 3);
}

// A pass that found thousands of things is one task for the main thread and one change.
TEST_F(ObservationTest, APassOfTheObserversIsOneTaskAndOneChangeWhateverItFound) {
  observe();
  std::vector<CodexRolloutSignal> batch;
  for (int i = 0; i < 2000; ++i) {
    batch.push_back({CodexRolloutSignal::Pending{"call_" + std::to_string(i),
                                                 "thread-" + std::to_string(i % 10),
                                                 "site",
                                                 AgentRequestType::bashCommand,
                                                 "Run",
                                                 "make",
                                                 {},
                                                 false}});
  }
  batch.push_back({CodexRolloutSignal::Resolved{"call_7"}});
  m_fakes.rolloutObservers[0]->emit(std::move(batch));
  EXPECT_EQ(m_scheduler.postedTasks(), 1u);
  deliver();
  EXPECT_EQ(m_requestsChanged, 1);
  EXPECT_EQ(m_activityChanged, 1);
  EXPECT_TRUE(request("codex-observed:call_1999"));
  EXPECT_EQ(request("codex-observed:call_7")->state, AgentRequestState::withdrawn);

  std::vector<TranscriptActivityMonitor::Sighting> sightings;
  for (int i = 0; i < 2000; ++i)
    sightings.push_back({AgentProvider::claudeCode, "s" + std::to_string(i), i == 5});
  m_fakes.transcriptMonitors[0]->emit(std::move(sightings));
  EXPECT_EQ(m_scheduler.postedTasks(), 1u);
  deliver();
  EXPECT_EQ(m_activityChanged, 2);
  EXPECT_EQ(m_activity.observed().count("claudeCode:s1999"), 1u);
  EXPECT_EQ(m_activity.observed().count("claudeCode:s5"), 0u);
}

TEST_F(ObservationTest, DesktopDisconnectWithdrawsItsPendingRequests) {
  observe();
  m_store.upsert(storedRequest("codex-desktop:c:1", AgentRequestOrigin::codexDesktop, "c"));
  auto answering = storedRequest("codex-desktop:c:2", AgentRequestOrigin::codexDesktop, "c");
  m_store.upsert(answering);
  m_store.beginAnswering("codex-desktop:c:2", AgentDecision::allowOnce());
  m_fakes.desktopBridges[0]->emit({CodexDesktopBridge::Event::Connection{true}});
  m_fakes.desktopBridges[0]->emit({CodexDesktopBridge::Event::Connection{false}});
  deliver();
  EXPECT_EQ(request("codex-desktop:c:1")->state, AgentRequestState::withdrawn);
  EXPECT_EQ(request("codex-desktop:c:2")->state, AgentRequestState::answering);
  EXPECT_FALSE(m_observation->desktopBridgeConnected());
}

// The Codex desktop app's list of a conversation's pending requests is mirrored whole: what
// the list holds is upserted, what vanishes from it is settled as the user left it.
TEST_F(ObservationTest, DesktopRequestListIsMirroredAndVanishedRequestsSettle) {
  observe();
  auto& desktop = *m_fakes.desktopBridges[0];
  const auto element = [](int id, const std::string& method) {
    return *JSONValue::parse(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method +
                             R"(","params":{"threadId":"conv","cwd":"/home/u/site",)"
                             R"("command":"make","serverName":"docs","message":"Which page?"}})");
  };
  const JSONValue command = element(1, "item/commandExecution/requestApproval");
  const JSONValue elicitation = element(2, "mcpServer/elicitation/request");
  const JSONValue fileChange = element(3, "item/fileChange/requestApproval");
  desktop.emit({CodexDesktopBridge::Event::Connection{true}});
  desktop.emit({CodexDesktopBridge::Event::Requests{
      "conv",
      {command, elicitation, fileChange, JSONValue("junk"), *JSONValue::parse(R"({"id":4})"),
       element(5, "item/tool/call")}}});
  desktop.emit({CodexDesktopBridge::Event::Requests{"other", {command}}});
  deliver();
  EXPECT_EQ(m_requestsChanged, 2);
  std::vector<std::string> mirrored;
  for (const auto& r : m_store.requests()) {
    if (r.origin == AgentRequestOrigin::codexDesktop) mirrored.push_back(r.id);
  }
  EXPECT_EQ(mirrored, (std::vector<std::string>{"codex-desktop:conv:1", "codex-desktop:conv:2",
                                                "codex-desktop:conv:3", "codex-desktop:other:1"}));
  const auto* asked = request("codex-desktop:conv:1");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->sessionID, "conv");
  EXPECT_EQ(asked->providerRequestID, "1");
  EXPECT_EQ(asked->summary, "make");
  EXPECT_EQ(asked->state, AgentRequestState::pending);
  // The desktop app's elicitation is answered there only; other requests keep their decisions.
  EXPECT_EQ(request("codex-desktop:conv:2")->availableDecisions,
            std::vector<AgentDecision>{AgentDecision::openInAgent()});
  EXPECT_NE(request("codex-desktop:conv:3")->availableDecisions,
            std::vector<AgentDecision>{AgentDecision::openInAgent()});

  // The user is answering 1; the app's next list holds only 3.
  m_store.beginAnswering("codex-desktop:conv:1", AgentDecision::allowOnce());
  desktop.emit({CodexDesktopBridge::Event::Requests{"conv", {fileChange}}});
  deliver();
  EXPECT_EQ(request("codex-desktop:conv:1")->state, AgentRequestState::answered);
  EXPECT_EQ(request("codex-desktop:conv:1")->deliveryStatus,
            DecisionDeliveryState::providerResolved);
  EXPECT_EQ(request("codex-desktop:conv:2")->state, AgentRequestState::withdrawn);
  EXPECT_EQ(request("codex-desktop:conv:3")->state, AgentRequestState::pending);
  EXPECT_EQ(request("codex-desktop:other:1")->state, AgentRequestState::pending)
      << "another conversation's list is its own";

  // An empty list sweeps the conversation; settled requests stay as they are.
  desktop.emit({CodexDesktopBridge::Event::Requests{"conv", {}}});
  deliver();
  EXPECT_EQ(request("codex-desktop:conv:3")->state, AgentRequestState::withdrawn);
  EXPECT_EQ(request("codex-desktop:conv:1")->state, AgentRequestState::answered);
  EXPECT_EQ(request("codex-desktop:other:1")->state, AgentRequestState::pending);
  EXPECT_EQ(m_requestsChanged, 4);
}

TEST_F(ObservationTest, OpenCodeDatabaseListYieldsToTheServerForFiveSeconds) {
  observe();
  auto& bridge = *m_fakes.openCodeBridges[0];
  auto& database = *m_fakes.openCodeMonitors[0];
  bridge.emit({OpenCodeBridge::Event::Sessions{{{"s1", true, 100}}}});
  deliver();
  EXPECT_TRUE(m_observation->openCodeStates().at("s1"));

  m_clock.advance(4s);
  database.emit({{"s1", false, 100}});
  deliver();
  EXPECT_TRUE(m_observation->openCodeStates().at("s1")) << "the server's list is fresher";
  m_clock.advance(1s);
  database.emit({{"s1", false, 100}});
  deliver();
  EXPECT_FALSE(m_observation->openCodeStates().at("s1"));
  EXPECT_FALSE(entry("openCode:hook:s1")->working);
}

TEST_F(ObservationTest, OpenCodeWorkingWithoutAProcessGoesIdleWithOneStop) {
  observe();
  auto& bridge = *m_fakes.openCodeBridges[0];
  bridge.openCodeRunning = false;
  m_fakes.openCodeMonitors[0]->emit({{"s1", true, 100}});
  deliver();
  EXPECT_FALSE(m_observation->openCodeStates().at("s1"));
  EXPECT_EQ(bridge.runningChecks, 1);
  EXPECT_EQ(m_activityChanged, 1);
  m_fakes.openCodeMonitors[0]->emit({{"s1", true, 100}});
  deliver();
  EXPECT_EQ(m_activityChanged, 1) << "the same list again changes nothing";

  // A rejected turn stays idle until OpenCode starts another.
  bridge.openCodeRunning = true;
  m_observation->rejectOpenCodeTurn("s1");
  m_fakes.openCodeMonitors[0]->emit({{"s1", true, 100}});
  deliver();
  EXPECT_FALSE(m_observation->openCodeStates().at("s1"));
  m_fakes.openCodeMonitors[0]->emit({{"s1", true, 200}});
  deliver();
  EXPECT_TRUE(m_observation->openCodeStates().at("s1"));
  EXPECT_FALSE(m_observation->openCodeRejectedTurns().contains("s1"));

  // Gone from the next list while working: it ends.
  m_fakes.openCodeMonitors[0]->emit({});
  deliver();
  EXPECT_FALSE(m_observation->openCodeStates().at("s1"));
  EXPECT_FALSE(entry("openCode:hook:s1")->working);
}

TEST_F(ObservationTest, OpenCodeRequestsGetTheServersHostAndAreSweptPerDirectory) {
  observe();
  auto& bridge = *m_fakes.openCodeBridges[0];
  m_processes.add(4000, 3000, "/usr/bin/opencode")
      .add(3000, 1, "/usr/libexec/gnome-terminal-server");
  bridge.setListenerPID(4000);
  const auto permission = [](const std::string& id) {
    return *JSONValue::parse(R"({"id":")" + id + R"(","sessionID":"ses_1","permission":"bash"})");
  };
  bridge.emit({OpenCodeBridge::Event::Requests{
      "/home/u/a", {permission("p1"), permission("p2"), JSONValue("junk")}}});
  bridge.emit({OpenCodeBridge::Event::Requests{"/home/u/b", {permission("p3")}}});
  deliver();
  ASSERT_TRUE(request("opencode:p1") && request("opencode:p3"));
  ASSERT_TRUE(request("opencode:p1")->hostApp);
  EXPECT_EQ(request("opencode:p1")->hostApp->bundleID, "org.gnome.Terminal");
  m_store.beginAnswering("opencode:p2", AgentDecision::allowOnce());

  bridge.emit({OpenCodeBridge::Event::Requests{"/home/u/a", {}}});
  deliver();
  EXPECT_EQ(request("opencode:p1")->state, AgentRequestState::withdrawn);
  EXPECT_EQ(request("opencode:p2")->state, AgentRequestState::answered);
  EXPECT_EQ(request("opencode:p2")->deliveryStatus, DecisionDeliveryState::providerResolved);
  EXPECT_EQ(request("opencode:p3")->state, AgentRequestState::pending) << "another directory";

  // Losing the server ends its sessions and withdraws what is still pending.
  bridge.emit({OpenCodeBridge::Event::Sessions{{{"ses_1", true, 5}}}});
  bridge.emit({OpenCodeBridge::Event::Connection{false}});
  deliver();
  EXPECT_EQ(request("opencode:p3")->state, AgentRequestState::withdrawn);
  EXPECT_FALSE(m_observation->openCodeStates().at("ses_1"));
  EXPECT_FALSE(m_observation->openCodeServerSeen());
}

// OpenCode's sessions are named by their folder in the menu, as hook sessions are by their cwd;
// a session its server names no folder for keeps the name it had.
TEST_F(ObservationTest, OpenCodeSessionsAreNamedByTheirFolder) {
  observe();
  auto& bridge = *m_fakes.openCodeBridges[0];
  const auto project = [&](const std::string& session) {
    const auto* found = entry("openCode:hook:" + session);
    return found ? found->project : std::optional<std::string>("(no entry)");
  };
  bridge.emit({OpenCodeBridge::Event::Sessions{
      {{"working", true, 5, "/home/u/shop"}, {"idle", false, 0, "/home/u/blog/"}}}});
  deliver();
  EXPECT_EQ(project("working"), "shop");
  EXPECT_EQ(project("idle"), "blog");

  bridge.emit({OpenCodeBridge::Event::Sessions{{{"working", false, 5, ""}}}});
  deliver();
  EXPECT_EQ(project("working"), "shop");

  // A session first heard through a permission request is named by the request's folder.
  bridge.emit({OpenCodeBridge::Event::Requests{
      "/home/u/api", {*JSONValue::parse(R"({"id":"p1","sessionID":"asking"})")}}});
  deliver();
  EXPECT_EQ(project("asking"), "api");
}

// Whether an OpenCode server's list of requests is being dropped as too long, as its bridge
// last told; nothing of it outlives observation, not even a word that was on its way.
TEST_F(ObservationTest, ADroppedOpenCodeRequestListIsKnownWhileTheBridgeSaysSo) {
  using TooLong = OpenCodeBridge::Event::RequestListTooLong;
  observe();
  auto& bridge = *m_fakes.openCodeBridges[0];
  EXPECT_FALSE(m_observation->openCodeRequestListTooLong());
  bridge.emit({TooLong{true}});
  EXPECT_FALSE(m_observation->openCodeRequestListTooLong()) << "handled on our thread";
  deliver();
  EXPECT_TRUE(m_observation->openCodeRequestListTooLong());
  // Losing the server is no news about its lists.
  bridge.emit({OpenCodeBridge::Event::Connection{false}});
  deliver();
  EXPECT_TRUE(m_observation->openCodeRequestListTooLong());
  bridge.emit({TooLong{false}});
  deliver();
  EXPECT_FALSE(m_observation->openCodeRequestListTooLong());

  bridge.emit({TooLong{true}});
  deliver();
  bridge.emit({TooLong{true}});
  m_observation->setObserving(false);
  EXPECT_FALSE(m_observation->openCodeRequestListTooLong());
  deliver();
  EXPECT_FALSE(m_observation->openCodeRequestListTooLong());
}

TEST_F(ObservationTest, ARefusedOpenCodeTurnEndsAndStaysIdleUntilTheNextTurn) {
  observe();
  m_fakes.openCodeBridges[0]->emit({OpenCodeBridge::Event::Sessions{{{"session-1", true, 1700}}}});
  deliver();
  ASSERT_TRUE(m_observation->openCodeStates().at("session-1"));
  const int activity = m_activityChanged;

  m_observation->rejectOpenCodeTurn("session-1");
  EXPECT_EQ(m_observation->openCodeRejectedTurns().at("session-1"), 1700);
  EXPECT_FALSE(m_observation->openCodeStates().at("session-1"));
  EXPECT_EQ(m_activityChanged, activity + 1);
  ASSERT_TRUE(entry("openCode:hook:session-1"));
  EXPECT_FALSE(entry("openCode:hook:session-1")->working);

  m_fakes.openCodeBridges[0]->emit({OpenCodeBridge::Event::Sessions{{{"session-1", true, 1700}}}});
  deliver();
  EXPECT_FALSE(m_observation->openCodeStates().at("session-1")) << "the refused turn";
}

}  // namespace
}  // namespace zembrol
