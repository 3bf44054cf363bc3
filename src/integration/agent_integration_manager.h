#pragma once
// AgentIntegrationManager: the one object through which the application reaches every coding
// agent. It owns the request store, the pending decision router, the live activity tracker and
// the broker; turns each hook envelope into events and requests; parks permission requests
// until the user decides; and is the one door (submit) through which every decision goes.
//
// Threading: a main-thread object. Every member is called on the thread that runs the
// Scheduler it is given; work from other threads (the broker's connection threads, detection)
// comes home through Scheduler::post. It links no Qt, so tests drive it with a manual
// scheduler and clock.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <map>
#include <set>

#include "activity/desktop_chat_question.h"
#include "activity/live_activity_tracker.h"
#include "connectors/codex_desktop_bridge.h"
#include "connectors/codex_rollout_observer.h"
#include "connectors/opencode_activity_monitor.h"
#include "connectors/opencode_bridge.h"
#include "connectors/transcript_activity_monitor.h"
#include "connectors/codex_app_server_client.h"
#include "connectors/codex_daemon_client.h"
#include "integration/agent_detection.h"
#include "integration/integration_status.h"
#include "integration/local_agent_broker.h"
#include "integration/pending_decision_router.h"
#include "integration/question_group.h"
#include "model/agent_request_store.h"
#include "model/process_info.h"
#include "model/scheduler.h"
#include "model/user_defaults.h"
#include "model/workspace.h"
#include "remote/claude_limits_snapshot.h"

namespace zembrol {

class AgentIntegrationManager {
 public:
  // What the manager runs on and talks to; the defaults are the real machine.
  struct Services {
    Scheduler* scheduler = nullptr;  // required; its thread is the manager's thread
    const Clock* clock = &systemClock();
    BrokerOptions broker;            // folder, clock and limits of the hook socket
    std::chrono::nanoseconds decisionTimeout = PendingDecisionRouter::kDefaultTimeout;
    const ProcessInfo* processes = &systemProcessInfo();
    Workspace* workspace = nullptr;  // none: nothing is brought forward or opened
    std::shared_ptr<CodexDaemonClient> codexDaemon;  // none: the Codex sender fails "noDaemon"
    std::string homeDirectory;       // "" = the current user's
    std::function<void()> playAlertSound;  // the system's alert sound; none: silent
    // The session observers; an observer without a factory is left out.
    CodexRolloutObserver::Factory rolloutObserverFactory;
    TranscriptActivityMonitor::Factory transcriptMonitorFactory;
    CodexDesktopBridge::Factory desktopBridgeFactory;
    OpenCodeActivityMonitor::Factory openCodeMonitorFactory;
    OpenCodeBridge::Factory openCodeBridgeFactory;
    // Where the rollout observer resumes reading; kept in the user defaults by the app.
    std::function<CodexRolloutObserver::Offsets()> loadRolloutOffsets;
    std::function<void(const CodexRolloutObserver::Offsets&)> storeRolloutOffsets;
    AgentSearchLocations agentSearch = AgentSearchLocations::forCurrentUser();
    LoginShellOptions loginShell;
    // Keeps what OpenCode's rules had before enabling, to give it back; none: kept nowhere,
    // and disabling then leaves the rules alone.
    UserDefaults* defaults = nullptr;
  };

  // The observed properties, named in change notifications.
  enum class Property {
    claudeStatus,
    codexStatus,
    brokerPath,
    claudeLimits,
    lastActionMessage,
    codexReadiness,
    pressingDesktopChat,
  };

  using Reply = std::function<void(std::optional<BrokerEnvelope>)>;
  // Sends `text` as a new message to the Codex thread; `done` gets the error text, if any.
  using CodexMessageSender = std::function<void(
      const std::string& text, const std::string& threadID,
      std::function<void(std::optional<std::string> error)> done)>;

  static constexpr std::string_view kBrokerDirectoryName = "dev.zembrol.Zembrol";
  // How work on other threads reaches the manager (agent_integration_manager_life.h); opaque
  // outside the manager's own files.
  struct Life;

  explicit AgentIntegrationManager(Services services);
  // Releases what it holds; a running manager should be stopped first. Parked hook requests
  // still waiting are closed without a reply.
  ~AgentIntegrationManager();
  AgentIntegrationManager(const AgentIntegrationManager&) = delete;
  AgentIntegrationManager& operator=(const AgentIntegrationManager&) = delete;

  AgentRequestStore& store() { return m_store; }
  PendingDecisionRouter& pendingDecisions() { return m_router; }
  LiveActivityTracker& liveActivity() { return m_liveActivity; }

  const IntegrationConnectionStatus& claudeStatus() const { return m_claudeStatus; }
  const IntegrationConnectionStatus& codexStatus() const { return m_codexStatus; }
  const std::string& brokerPath() const { return m_brokerPath; }
  const std::optional<ClaudeLimitsSnapshot>& claudeLimits() const { return m_claudeLimits; }
  const std::string& lastActionMessage() const { return m_lastActionMessage; }
  const CodexReadiness& codexReadiness() const { return m_codexReadiness; }
  bool brokerRunning() const { return m_broker != nullptr; }

  // Told once per changed property; an assignment of the value already held tells nobody.
  void setChangeHandler(std::function<void(Property)> handler) { m_changeHandler = std::move(handler); }
  // Called after this object changed requests in the store.
  std::function<void()> requestsChanged;
  // Called after a hook event reached the live activity tracker.
  std::function<void()> activityChanged;
  // Used to answer a Codex question seen in a session file; replaceable for tests.
  CodexMessageSender codexMessageSender;
  // Presses one option in a desktop chat app; `done` may run on any thread.
  using PressDesktopChatOption = std::function<void(
      const DesktopChatQuestion&, const DesktopChatQuestion::Option&, std::function<void(bool)> done)>;
  PressDesktopChatOption pressDesktopChatOption;

  // The connectors that carry decisions of other origins; set while session observation runs.
  const std::shared_ptr<CodexDesktopBridge>& desktopBridge() const { return m_desktopBridge; }
  void setDesktopBridge(std::shared_ptr<CodexDesktopBridge> bridge) { m_desktopBridge = std::move(bridge); }
  const std::shared_ptr<OpenCodeBridge>& openCodeBridge() const { return m_openCodeBridge; }
  void setOpenCodeBridge(std::shared_ptr<OpenCodeBridge> bridge) { m_openCodeBridge = std::move(bridge); }
  // OpenCode session id -> working flag, busy-since stamp (ms) and the turn the user refused.
  std::map<std::string, bool>& openCodeStates() { return m_openCodeStates; }
  std::map<std::string, std::int64_t>& openCodeBusySince() { return m_openCodeBusySince; }
  std::map<std::string, std::int64_t>& openCodeRejectedTurns() { return m_openCodeRejectedTurns; }

  // Creates and starts the broker (a failure degrades both statuses with "Local broker
  // failed: ..."), then refreshes agent detection either way.
  void startBroker();
  // One envelope from the broker; `reply` is called exactly once, now or later.
  void handleEnvelope(BrokerEnvelope envelope, Reply reply, CancellationToken cancelled);
  // After a recorded event: a Claude Code turn end (or a finished question tool) withdraws
  // that session's pending hook requests.
  void withdrawEndedRequests(const AgentEvent& event);
  // Several questions of one hook: one request each, one combined answer.
  void handleQuestionGroup(ClaudeHookAdapter::QuestionGroup group, const BrokerEnvelope& envelope,
                           CancellationToken cancelled, Reply reply);
  // The user's decision on request `id`, from a card or a phone: the one door every decision
  // goes through. The request is marked answering, then delivered the way it came.
  void submit(const AgentDecision& decision, const std::string& id);

  // Starts (true) or stops (false) the five session observers; repeated calls change nothing.
  void setObservingSessions(bool observing);
  bool observingSessions() const { return m_rolloutObserver != nullptr; }
  bool desktopBridgeConnected() const { return m_desktopBridgeConnected; }
  const std::optional<Date>& openCodeServerSeen() const { return m_openCodeServerSeen; }
  // Observer events, each handled on this thread at the time it is handled.
  void handleRolloutSignal(const CodexRolloutSignal& signal, Date at);
  void handleDesktopBridgeEvent(const CodexDesktopBridge::Event& event);
  void syncDesktopRequests(const std::string& conversationID, const std::vector<JSONValue>& requests,
                           Date at);
  void handleOpenCodeMonitorSessions(const std::vector<OpenCodeActivityMonitor::Session>& sessions);
  void handleOpenCodeBridgeEvent(const OpenCodeBridge::Event& event);
  void applyOpenCodeSessions(const std::vector<OpenCodeActivityMonitor::Session>& sessions, Date at);
  // OpenCode's pending permission requests of one project directory.
  void syncOpenCodeRequests(const std::string& directory, const std::vector<JSONValue>& requests,
                            Date at);

  // The desktop chat apps' current questions, mirrored into the store.
  void syncDesktopChatQuestions(const std::vector<DesktopChatQuestion>& questions);
  // Answers a desktop chat question by pressing the chosen option (3 s to land).
  void answerDesktopChatQuestion(const DesktopChatQuestion& question, const AgentDecision& decision);
  const std::map<std::string, DesktopChatQuestion>& desktopChatQuestions() const {
    return m_desktopChatQuestions;
  }
  const std::set<std::string>& pressingDesktopChat() const { return m_pressingDesktopChat; }
  // Finds the agents' tools and versions off this thread; sets both statuses when done.
  void refreshDetection();
  // Stops every integration; parked hook requests are released (fallback) soon after.
  void stop();
  void openCodexApp();

  // --- Setup actions, OpenCode rules and the connection self-test ------------------------------
  // (agent_integration_manager_setup.cpp)

  // Each action reports its outcome in lastActionMessage and never throws.
  void installClaudeHooks();
  void installCodexHooks();
  void removeClaudeHooks();
  void removeCodexHooks();
  void enableClaudeLimits();   // Claude usage-limits status line on
  void disableClaudeLimits();  // and off
  bool claudeLimitsStatusLineInstalled();
  bool hooksInstalled(AgentProvider provider) const;
  bool codexHooksInstalled() const;
  // At launch, after refreshInstalledHelper(): reinstalls hooks whose helper no longer runs.
  void repairInstalledHooks();
  bool installedHookNeedsRepair(const std::string& settingsPath) const;
  // At launch: brings an existing per-user helper copy up to date; never makes the first one.
  void refreshInstalledHelper() const;
  // The helper path hooks get (may make or refresh the per-user copy); none when unusable.
  std::optional<std::string> hookHelperPath() const;
  std::string helperUnavailableMessage() const;
  // The folder of the running program, where the helper is looked for; "" = this process's.
  void setApplicationDirectory(std::string directory) {
    m_applicationDirectory = std::move(directory);
  }

  // OpenCode's two "ask" rules in <home>/.config/opencode/opencode.json.
  bool openCodePermissionRulesEnabled() const;
  void enableOpenCodePermissionRules();
  void disableOpenCodePermissionRules();
  std::string openCodeConfigDirectory() const;

  // Runs the real helper with a synthetic SessionStart and waits (20 polls, 0.1 s apart on the
  // scheduler) for it to reach the store. `done` gets the outcome on this thread.
  static constexpr std::chrono::milliseconds kConnectionCheckPollInterval{100};
  static constexpr int kConnectionCheckPolls = 20;
  void runConnectionCheck(std::function<void(bool passed, std::string message)> done);
  // Latest hook event of the provider, self-test events left out.
  std::optional<Date> lastHookEventDate(AgentProvider provider) const;
  // The later of that and the live activity tracker's last sighting.
  std::optional<Date> lastActivityDate(AgentProvider provider) const;

  // --- Codex readiness and the managed Codex app-server -----------------------------------------
  // (managed_codex.cpp)

  // The prompt of the "Codex Test Prompt (work, then approval)" command.
  static constexpr std::string_view kCodexTestPrompt =
      "Do exactly this, in order. 1) Run `sleep 5 && echo step` six times, each as its own "
      "separate command, one after another. 2) Then run `touch zembrol-codex-test.txt` in the "
      "working directory; it needs write access, so ask for approval. Do nothing else.";
  // The managed app-server's knobs; the defaults are the designed values.
  struct ManagedCodexOptions {
    // How the app-server client is made; none: the real `codex app-server` child.
    CodexAppServerClient::Factory clientFactory;
    // The wait for the new app-server's readiness: this many readings this far apart.
    std::chrono::milliseconds readyPollInterval{100};
    int readyPolls = 50;
    // Working folder of the test prompt's thread; "" = "zembrol-codex-test" in the system's
    // temporary folder.
    std::string testFolder;
    // `codex login status` is killed after this long.
    std::chrono::milliseconds loginStatusDeadline{15000};
  };
  ManagedCodexOptions managedCodex;

  // Asks `codex login status` off this thread and sets codexReadiness from its answer.
  void refreshCodexReadiness();
  // Starts Zembrol's own Codex app-server (stopping the one that runs), opens a thread in it
  // and, with a prompt, sends the prompt as that thread's first turn.
  void startManagedCodex(std::optional<std::string> prompt = std::nullopt);
  // One message of the managed app-server; its requests go into the store.
  void handleCodexMessage(const JSONRPCMessage& message);
  const std::shared_ptr<CodexAppServerClient>& codexClient() const { return m_codexClient; }
  const std::optional<std::int64_t>& codexThreadRequestID() const { return m_codexThreadRequestID; }
  const std::optional<std::string>& codexThreadID() const { return m_codexThreadID; }
  const std::optional<std::string>& pendingCodexPrompt() const { return m_pendingCodexPrompt; }
  // The folder the test prompt's thread works in.
  std::string codexTestFolder() const;

 private:

  Date now() const { return m_services.clock->now(); }
  void notifyRequestsChanged();
  void notify(Property property);
  void setClaudeStatus(IntegrationConnectionStatus status);
  void setCodexStatus(IntegrationConnectionStatus status);
  void setClaudeLimits(std::optional<ClaudeLimitsSnapshot> limits);
  void handleEvent(const BrokerEnvelope& envelope, const Reply& reply);
  void handleRequest(const BrokerEnvelope& envelope, const Reply& reply, CancellationToken cancelled);
  void finishHookRequest(const NormalizedAgentRequest& request, const std::string& nonce,
                         const std::optional<AgentDecision>& decision, bool cancelled,
                         const Reply& reply);
  std::optional<HostApp> hostAppFor(const JSONValue& payload) const;
  const NormalizedAgentRequest* storedRequest(const std::string& id) const;
  CodexMessageSender defaultCodexMessageSender() const;
  void setLastActionMessage(std::string message);
  void updateOutcome(const std::string& id, AgentRequestState state, DecisionDeliveryState delivery);
  void submitObservedCodex(const AgentDecision& decision, const NormalizedAgentRequest& request);
  void deliverToCodexDesktop(const NormalizedAgentRequest& request, const AgentDecision& decision);
  void deliverToOpenCode(const NormalizedAgentRequest& request, const AgentDecision& decision);
  void sendCodexAnswer(const NormalizedAgentRequest& request, const AgentDecision& decision);
  void pressDesktopChat(const DesktopChatQuestion& question, const DesktopChatQuestion::Option& option);
  void stopObservers();
  void settleVanished(AgentRequestOrigin origin, const std::function<bool(const NormalizedAgentRequest&)>& mine,
                      const std::set<std::string>& seen);
  void withdrawActionable(AgentRequestOrigin origin);
  void endOpenCodeSession(const std::string& sessionID, Date at);

  // --- private: setup actions (agent_integration_manager_setup.cpp) ---------------------------
  std::string homeFolder() const;
  std::string helperCopyDirectory() const;
  bool writeOpenCodeConfig(const std::string& text, const std::string& successMessage);
  void pollConnectionCheck(std::string sessionID, int polls,
                           std::function<void(bool, std::string)> done);

  // --- private: managed Codex (managed_codex.cpp) -----------------------------------------------
  void setCodexReadiness(CodexReadiness readiness);
  // Reading number `reading` of the client of launch `launch`, until it is ready.
  void checkCodexReady(std::uint64_t launch, int reading);
  void openCodexThread();
  void handleThreadStartResponse(const JSONRPCMessage& message);
  // A message of launch `launch`, posted from the client's reading thread.
  void receiveCodexMessage(std::uint64_t launch, const JSONRPCMessage& message);
  // Sends the decision on an app-server request back as its JSON-RPC result: answered and
  // transportAccepted, or uncertain when there is no result, no client or the send fails.
  void deliverToCodexAppServer(const NormalizedAgentRequest& request, const AgentDecision& decision);

  Services m_services;
  std::shared_ptr<Life> m_life;
  AgentRequestStore m_store;
  PendingDecisionRouter m_router;
  LiveActivityTracker m_liveActivity;
  IntegrationConnectionStatus m_claudeStatus = IntegrationConnectionStatus::notDetected();
  IntegrationConnectionStatus m_codexStatus = IntegrationConnectionStatus::notDetected();
  std::string m_brokerPath;
  std::optional<ClaudeLimitsSnapshot> m_claudeLimits;
  std::string m_lastActionMessage;
  CodexReadiness m_codexReadiness = CodexReadiness::of(CodexReadiness::Kind::notInstalled);
  std::shared_ptr<CodexAppServerClient> m_codexClient;
  std::shared_ptr<CodexRolloutObserver> m_rolloutObserver;
  std::shared_ptr<TranscriptActivityMonitor> m_activityMonitor;
  std::shared_ptr<OpenCodeActivityMonitor> m_openCodeMonitor;
  bool m_desktopBridgeConnected = false;
  std::optional<Date> m_openCodeServerSeen;
  std::shared_ptr<CodexDesktopBridge> m_desktopBridge;
  std::shared_ptr<OpenCodeBridge> m_openCodeBridge;
  std::map<std::string, bool> m_openCodeStates;
  std::map<std::string, std::int64_t> m_openCodeBusySince;
  std::map<std::string, std::int64_t> m_openCodeRejectedTurns;
  std::map<std::string, DesktopChatQuestion> m_desktopChatQuestions;
  std::set<std::string> m_pressingDesktopChat;
  // --- state of setup actions ---
  std::string m_applicationDirectory;
  // --- state of the managed Codex ---
  std::optional<std::int64_t> m_codexThreadRequestID;
  std::optional<std::string> m_codexThreadID;
  std::optional<std::string> m_pendingCodexPrompt;
  // Counts the clients made; it is part of their requests' store ids, since every new
  // app-server numbers its requests from 0 again.
  std::uint64_t m_codexLaunch = 0;
  std::optional<Scheduler::TimerId> m_codexReadyTimer;
  std::function<void(Property)> m_changeHandler;
  // Destroyed first: a broker's destructor waits for its connections, which the manager's
  // destructor has answered by then.
  std::vector<std::unique_ptr<LocalAgentBroker>> m_stoppedBrokers;
  std::unique_ptr<LocalAgentBroker> m_broker;
};

}  // namespace zembrol
