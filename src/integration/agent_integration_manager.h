#pragma once
// AgentIntegrationManager: the one object through which the application reaches every coding
// agent. It owns the request store, the pending decision router, the live activity tracker,
// the broker, the blocking-work pool and the collaborators that do the work: HookRequests
// (envelopes from the helpers), DecisionDelivery and its sinks (the one door every decision
// goes through), SessionObservation, DesktopChatPresses, AgentSetup and ManagedCodex. Its own
// operations hand on to them and keep the statuses. The windows see it only as AgentConnections.
//
// Threading: a main-thread object. Every member is called on the thread that runs the
// Scheduler it is given; work from other threads (the broker's connection threads, workers,
// observers) comes home through Scheduler::post. It links no Qt, so tests drive it with a
// manual scheduler and clock.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "activity/desktop_chat_question.h"
#include "activity/live_activity_tracker.h"
#include "connectors/codex_app_server_client.h"
#include "connectors/codex_daemon_client.h"
#include "integration/agent_connections.h"
#include "integration/agent_detection.h"
#include "integration/agent_setup.h"
#include "integration/decision_delivery.h"
#include "integration/desktop_chat_presses.h"
#include "integration/hook_requests.h"
#include "integration/integration_status.h"
#include "integration/lifeline.h"
#include "integration/local_agent_broker.h"
#include "integration/managed_codex.h"
#include "integration/pending_decision_router.h"
#include "integration/session_observation.h"
#include "model/agent_request_store.h"
#include "model/background_work.h"
#include "model/process_info.h"
#include "model/scheduler.h"
#include "model/user_defaults.h"
#include "model/workspace.h"
#include "model/claude_limits_snapshot.h"

namespace zembrol {

class AgentIntegrationManager final : public AgentConnections {
 public:
  // What the manager runs on and talks to; the defaults are the real machine.
  struct Services {
    Scheduler* scheduler = nullptr;  // required; its thread is the manager's thread
    const Clock* clock = &systemClock();
    BrokerOptions broker;  // folder, clock and limits of the hook socket
    std::chrono::nanoseconds decisionTimeout = PendingDecisionRouter::kDefaultTimeout;
    const ProcessInfo* processes = &systemProcessInfo();
    Workspace* workspace = nullptr;                  // none: nothing is brought forward or opened
    std::shared_ptr<CodexDaemonClient> codexDaemon;  // none: the Codex sender fails "noDaemon"
    std::string homeDirectory;                       // "" = the current user's
    std::function<void()> playAlertSound;            // the system's alert sound; none: silent
    // The session observers; an observer without a factory is left out.
    CodexRolloutObserver::Factory rolloutObserverFactory;
    TranscriptActivityMonitor::Factory transcriptMonitorFactory;
    CodexDesktopBridge::Factory desktopBridgeFactory;
    OpenCodeActivityMonitor::Factory openCodeMonitorFactory;
    OpenCodeBridge::Factory openCodeBridgeFactory;
    // Where the rollout observer resumes reading, kept in a file of its own by the app; both are
    // called on the observer's thread.
    std::function<CodexRolloutObserver::Offsets()> loadRolloutOffsets;
    std::function<void(const CodexRolloutObserver::Offsets&)> storeRolloutOffsets;
    AgentSearchLocations agentSearch = AgentSearchLocations::forCurrentUser();
    LoginShellOptions loginShell;
    // Keeps what OpenCode's rules had before enabling, to give it back; none: kept nowhere,
    // and disabling then leaves the rules alone.
    UserDefaults* defaults = nullptr;
  };

  // Presses one option in a desktop chat app; `done` may run on any thread.
  using PressDesktopChatOption = DesktopChatPresses::PressOption;

  // What the manager tells the application, given once at construction.
  struct Hooks {
    // Called after this object changed requests in the store.
    std::function<void()> requestsChanged;
    // Called after a hook event reached the live activity tracker.
    std::function<void()> activityChanged;
    // Answers a desktop chat app's question in the app; none: no press is made.
    PressDesktopChatOption pressDesktopChatOption;
    // The store's listeners: new pending requests and finished ones.
    AgentRequestStore::Hooks store;
    // Hears each turn the live activity tracker sees finish.
    LiveActivityTracker::TurnFinishedHandler turnFinished;
  };

  explicit AgentIntegrationManager(Services services, Hooks hooks = {});
  // Stops its blocking work and releases what it holds; a running manager should be stopped
  // first. Parked hook requests still waiting are closed without a reply.
  ~AgentIntegrationManager() override;
  AgentIntegrationManager(const AgentIntegrationManager&) = delete;
  AgentIntegrationManager& operator=(const AgentIntegrationManager&) = delete;

  AgentRequestStore& store() { return m_store; }
  PendingDecisionRouter& pendingDecisions() { return m_router; }
  LiveActivityTracker& liveActivity() { return m_liveActivity; }

  const IntegrationConnectionStatus& claudeStatus() const override { return m_claudeStatus; }
  const IntegrationConnectionStatus& codexStatus() const { return m_codexStatus; }
  const std::string& brokerPath() const { return m_brokerPath; }
  const std::optional<ClaudeLimitsSnapshot>& claudeLimits() const { return m_claudeLimits; }
  const std::string& lastActionMessage() const override { return m_lastActionMessage; }
  const CodexReadiness& codexReadiness() const override { return m_managedCodex->readiness(); }
  bool brokerRunning() const { return m_broker != nullptr; }

  // The connectors that carry decisions of other origins; set while session observation runs.
  const std::shared_ptr<CodexDesktopBridge>& desktopBridge() const {
    return m_observation->desktopBridge();
  }
  const std::shared_ptr<OpenCodeBridge>& openCodeBridge() const {
    return m_observation->openCodeBridge();
  }

  // Creates and starts the broker (a failure degrades both statuses with "Local broker
  // failed: ...", which detection leaves in place until a broker serves again), then refreshes
  // agent detection either way. Also starts the blocking work again after stop().
  void startBroker();
  // Where the broker hands its envelopes, from any thread (HookRequests::receiver).
  HookRequests::Receiver hookReceiver() const { return m_hooks->receiver(); }
  // The user's decision on request `id`, from a card or a phone: the one door every decision
  // goes through. The request is marked answering, then delivered the way it came.
  void submit(const AgentDecision& decision, const std::string& id);

  // Starts (true) or stops (false) the five session observers; repeated calls change nothing.
  void setObservingSessions(bool observing) { m_observation->setObserving(observing); }
  bool observingSessions() const { return m_observation->observing(); }
  bool desktopBridgeConnected() const { return m_observation->desktopBridgeConnected(); }
  const std::optional<Date>& openCodeServerSeen() const {
    return m_observation->openCodeServerSeen();
  }
  bool openCodeRequestListTooLong() const override {
    return m_observation->openCodeRequestListTooLong();
  }

  // The desktop chat apps' current questions, mirrored into the store.
  void syncDesktopChatQuestions(const std::vector<DesktopChatQuestion>& questions) {
    m_chatPresses->sync(questions);
  }
  // Answers a desktop chat question by pressing the chosen option (3 s to land). Kept for a
  // caller holding the question itself; nothing calls it yet (cards answer through submit).
  void answerDesktopChatQuestion(const DesktopChatQuestion& question,
                                 const AgentDecision& decision) {
    m_chatPresses->answer(question, decision);
  }
  // Kept for a view of the mirrored questions; nothing calls it yet.
  const std::map<std::string, DesktopChatQuestion>& desktopChatQuestions() const {
    return m_chatPresses->questions();
  }
  const std::set<std::string>& pressingDesktopChat() const { return m_chatPresses->pressing(); }
  // Finds the agents' tools and versions off this thread; sets both statuses when done.
  void refreshDetection();
  // The same, then reads Codex's sign-in: the login shell's paths are in by then, so a codex
  // only they know of is asked too.
  void refreshDetectionAndCodexReadiness() override;
  // Stops every integration and joins every blocking job (results not yet delivered are
  // dropped); parked hook requests are released (fallback) soon after.
  void stop();
  void openCodexApp() override;

  // --- Setup actions, OpenCode rules and the connection self-test (AgentSetup) -----------------

  // Each action reports its outcome in lastActionMessage and never throws.
  void installClaudeHooks() override { m_setup->installClaudeHooks(); }
  void installCodexHooks() override { m_setup->installCodexHooks(); }
  void removeClaudeHooks() override { m_setup->removeClaudeHooks(); }
  void removeCodexHooks() override { m_setup->removeCodexHooks(); }
  // Claude Code's usage-limits status line on, and off.
  void enableClaudeLimits() override { m_setup->enableClaudeLimits(); }
  void disableClaudeLimits() override { m_setup->disableClaudeLimits(); }
  bool claudeLimitsStatusLineInstalled() override {
    return m_setup->claudeLimitsStatusLineInstalled();
  }
  bool hooksInstalled(AgentProvider provider) const override {
    return m_setup->hooksInstalled(provider);
  }
  bool codexHooksInstalled() const { return m_setup->codexHooksInstalled(); }
  // At launch, after refreshInstalledHelper(): reinstalls hooks whose helper no longer runs.
  void repairInstalledHooks() { m_setup->repairInstalledHooks(); }
  bool installedHookNeedsRepair(const std::string& settingsPath) const {
    return m_setup->installedHookNeedsRepair(settingsPath);
  }
  // At launch: brings an existing per-user helper copy up to date; never makes the first one.
  void refreshInstalledHelper() const { m_setup->refreshInstalledHelper(); }
  // The helper path hooks get (may make or refresh the per-user copy); none when unusable.
  std::optional<std::string> hookHelperPath() const { return m_setup->hookHelperPath(); }
  std::string helperUnavailableMessage() const { return m_setup->helperUnavailableMessage(); }
  // The folder of the running program, where the helper is looked for; "" = this process's.
  void setApplicationDirectory(std::string directory) {
    m_setup->setApplicationDirectory(std::move(directory));
  }

  // OpenCode's two "ask" rules in <home>/.config/opencode/opencode.json.
  bool openCodePermissionRulesEnabled() const override {
    return m_setup->openCodePermissionRulesEnabled();
  }
  void enableOpenCodePermissionRules() override { m_setup->enableOpenCodePermissionRules(); }
  void disableOpenCodePermissionRules() override { m_setup->disableOpenCodePermissionRules(); }
  std::string openCodeConfigDirectory() const { return m_setup->openCodeConfigDirectory(); }

  // Runs the real helper with a synthetic SessionStart and waits (20 polls, 0.1 s apart on the
  // scheduler) for it to reach the store. `done` gets the outcome on this thread.
  static constexpr std::chrono::milliseconds kConnectionCheckPollInterval =
      AgentSetup::kConnectionCheckPollInterval;
  static constexpr int kConnectionCheckPolls = AgentSetup::kConnectionCheckPolls;
  void runConnectionCheck(std::function<void(bool passed, std::string message)> done) override {
    m_setup->runConnectionCheck(m_brokerPath, std::move(done));
  }
  // Latest hook event of the provider, self-test events left out; kept apart from the event
  // history, which another agent may fill.
  std::optional<Date> lastHookEventDate(AgentProvider provider) const override {
    return m_setup->lastHookEventDate(provider);
  }
  // The later of that and the live activity tracker's last sighting.
  std::optional<Date> lastActivityDate(AgentProvider provider) const override {
    return m_setup->lastActivityDate(provider);
  }

  // --- Codex readiness and the managed Codex app-server (ManagedCodex) ---------------------------

  // The prompt of the "Codex Test Prompt (work, then approval)" command.
  static constexpr std::string_view kCodexTestPrompt =
      "Do exactly this, in order. 1) Run `sleep 5 && echo step` six times, each as its own "
      "separate command, one after another. 2) Then run `touch zembrol-codex-test.txt` in the "
      "working directory; it needs write access, so ask for approval. Do nothing else.";
  // The managed app-server's knobs, read at each use.
  using ManagedCodexOptions = ManagedCodex::Options;
  ManagedCodexOptions managedCodex;

  // Asks `codex login status` off this thread and sets codexReadiness from its answer.
  void refreshCodexReadiness() override { m_managedCodex->refreshReadiness(); }
  // Starts Zembrol's own Codex app-server (stopping the one that runs), opens a thread in it
  // and, with a prompt, sends the prompt as that thread's first turn.
  void startManagedCodex(std::optional<std::string> prompt = std::nullopt) {
    m_managedCodex->start(std::move(prompt));
  }
  // One message of the managed app-server; its requests go into the store. Kept for a message
  // that comes another way than the client's own; nothing calls it yet.
  void handleCodexMessage(const JSONRPCMessage& message) { m_managedCodex->handleMessage(message); }
  const std::shared_ptr<CodexAppServerClient>& codexClient() const {
    return m_managedCodex->client();
  }
  const std::optional<std::int64_t>& codexThreadRequestID() const {
    return m_managedCodex->threadRequestID();
  }
  const std::optional<std::string>& codexThreadID() const { return m_managedCodex->threadID(); }
  const std::optional<std::string>& pendingCodexPrompt() const {
    return m_managedCodex->pendingPrompt();
  }

 private:
  // How work on other threads reaches the manager.
  using Life = Lifeline<AgentIntegrationManager>;

  void notifyRequestsChanged();
  void notifyActivityChanged();
  // Both statuses say the broker failed, until a broker serves again.
  void brokerFailed(const std::string& reason);
  void detect(bool thenCodexReadiness);
  void setClaudeStatus(IntegrationConnectionStatus status);
  void setCodexStatus(IntegrationConnectionStatus status);
  void setClaudeLimits(std::optional<ClaudeLimitsSnapshot> limits);
  void setLastActionMessage(std::string message);

  Services m_services;
  Hooks m_appHooks;
  std::shared_ptr<Life> m_life;
  AgentRequestStore m_store;
  PendingDecisionRouter m_router;
  LiveActivityTracker m_liveActivity;
  IntegrationConnectionStatus m_claudeStatus = IntegrationConnectionStatus::notDetected();
  IntegrationConnectionStatus m_codexStatus = IntegrationConnectionStatus::notDetected();
  std::string m_brokerPath;
  std::optional<std::string> m_brokerFailure;  // the status text while no broker serves
  std::optional<ClaudeLimitsSnapshot> m_claudeLimits;
  std::string m_lastActionMessage;
  // Blocking work (detection, the self-test, the Codex sender, the login probe); stop() joins it.
  BackgroundWork m_work;
  std::unique_ptr<HookRequests> m_hooks;
  std::unique_ptr<SessionObservation> m_observation;
  std::unique_ptr<DesktopChatPresses> m_chatPresses;
  std::unique_ptr<AgentSetup> m_setup;
  std::unique_ptr<ManagedCodex> m_managedCodex;
  // Answers a Codex question seen in a session file; the observed Codex sink reads it at each use.
  ObservedCodexSink::MessageSender m_codexMessageSender;
  std::unique_ptr<CodexDesktopSink> m_desktopSink;
  std::unique_ptr<OpenCodeSink> m_openCodeSink;
  std::unique_ptr<ObservedCodexSink> m_observedCodexSink;
  std::unique_ptr<DecisionDelivery> m_delivery;
  // Destroyed first: a broker's destructor waits for its connections, which the manager's
  // destructor has answered by then.
  std::vector<std::unique_ptr<LocalAgentBroker>> m_stoppedBrokers;
  std::unique_ptr<LocalAgentBroker> m_broker;
};

}  // namespace zembrol
