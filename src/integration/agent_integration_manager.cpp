/*
 * Builds the collaborators around one request store, decision router, activity tracker and work
 * pool, then hands calls on to them and keeps the two connection statuses. Work that finishes
 * elsewhere comes back through the lifeline, whose get() gives null once the manager has ended, so
 * callbacks ask it before they touch anything. A broker failure is remembered in m_brokerFailure
 * and outranks what detection finds until a later start succeeds. A decision enters through submit
 * and is answered either by the desktop chat presses or by the delivery object, whose sinks carry
 * it on. Starting may follow stopping, because startBroker resumes the work pool that stop shut
 * down.
 */
#include "integration/agent_integration_manager.h"

#include <cassert>

#include "integration/hook_protocol.h"
#include "model/host_app_resolver.h"
#include "model/log.h"

namespace zembrol {

// Services must carry a scheduler, since it is dereferenced already in the initialisers. The store
// and turnFinished hooks are moved out here, so later code may use only the remaining members of
// m_appHooks.
AgentIntegrationManager::AgentIntegrationManager(Services services, Hooks hooks)
    : m_services(std::move(services)),
      m_appHooks(std::move(hooks)),
      m_life(Life::make(*m_services.scheduler, *this)),
      m_store(*m_services.clock, std::move(m_appHooks.store)),
      m_router(*m_services.scheduler),
      m_liveActivity(std::move(m_appHooks.turnFinished)),
      m_work(*m_services.scheduler) {
  // This has to come before the collaborators are built: several of them are handed the home
  // directory, and the Codex socket path below is derived from it.
  if (m_services.homeDirectory.empty()) m_services.homeDirectory = m_services.agentSearch.home;
  Scheduler& scheduler = *m_services.scheduler;
  const Clock& clock = *m_services.clock;
  // These callbacks hold a bare pointer to the manager, so they belong only in objects that the
  // manager owns and that call back on its own thread.
  const auto requests = [this] { notifyRequestsChanged(); };
  const auto activity = [this] { notifyActivityChanged(); };
  const auto message = [this](std::string text) { setLastActionMessage(std::move(text)); };

  m_hooks = std::make_unique<HookRequests>(
      scheduler, clock, m_store, m_router, m_liveActivity, *m_services.processes,
      m_services.decisionTimeout,
      HookRequests::Reports{requests, activity, [this](std::optional<ClaudeLimitsSnapshot> limits) {
                              setClaudeLimits(std::move(limits));
                            }});
  m_observation = std::make_unique<SessionObservation>(
      scheduler, clock, m_store, m_liveActivity, *m_services.processes, m_services.homeDirectory,
      SessionObservation::Observers{
          m_services.rolloutObserverFactory, m_services.transcriptMonitorFactory,
          m_services.desktopBridgeFactory, m_services.openCodeMonitorFactory,
          m_services.openCodeBridgeFactory, m_services.loadRolloutOffsets,
          m_services.storeRolloutOffsets},
      SessionObservation::Reports{requests, activity});
  m_chatPresses = std::make_unique<DesktopChatPresses>(
      scheduler, clock, m_store, m_services.workspace, m_appHooks.pressDesktopChatOption,
      DesktopChatPresses::Reports{requests, message, m_services.playAlertSound});
  m_setup = std::make_unique<AgentSetup>(
      scheduler, clock, m_store, m_liveActivity, m_work,
      AgentSetup::Places{m_services.homeDirectory, m_services.broker.applicationSupportDirectory,
                         "", m_services.agentSearch, m_services.loginShell, m_services.defaults},
      message);
  // Detection and broker failures write m_codexStatus too, so ManagedCodex gets a getter for the
  // current value beside the setter.
  m_managedCodex = std::make_unique<ManagedCodex>(
      scheduler, clock, m_store, m_liveActivity, m_work, managedCodex, m_services.agentSearch,
      m_services.homeDirectory,
      ManagedCodex::Reports{
          [this](IntegrationConnectionStatus status) { setCodexStatus(std::move(status)); },
          [this]() -> const IntegrationConnectionStatus& { return m_codexStatus; }, message,
          requests, activity});

  m_codexMessageSender = ObservedCodexSink::daemonSender(
      m_work, m_services.codexDaemon,
      m_services.homeDirectory + "/.codex/app-server-control/app-server-control.sock");
  // The bridge is set only while sessions are observed. The sink therefore gets a way to ask for
  // it at delivery, not the pointer of this moment, which would be empty before observation
  // starts.
  m_desktopSink = std::make_unique<CodexDesktopSink>(
      scheduler, m_store, [this] { return m_observation->desktopBridge(); }, requests);
  m_openCodeSink = std::make_unique<OpenCodeSink>(
      scheduler, m_store, [this] { return m_observation->openCodeBridge(); },
      [this](const std::string& session) { m_observation->rejectOpenCodeTurn(session); }, requests);
  m_observedCodexSink = std::make_unique<ObservedCodexSink>(
      scheduler, m_store, m_codexMessageSender, m_services.workspace, requests);
  // Wraps a collaborator as a delivery function around a raw pointer. The targets must exist
  // before m_delivery is built and outlive it, which the declaration order in the class ensures.
  const auto sink = [](auto* target) {
    return [target](const NormalizedAgentRequest& request, const AgentDecision& decision) {
      target->deliver(request, decision);
    };
  };
  // The sinks are matched by position and take the same arguments, so a swapped pair would still
  // compile and send decisions to the wrong agent. The first one answers hook requests, which wait
  // in the router under the request's id.
  m_delivery = std::make_unique<DecisionDelivery>(
      scheduler, m_store, m_services.workspace,
      DecisionDelivery::Sinks{
          [this](const NormalizedAgentRequest& request, const AgentDecision& decision) {
            m_router.resolve(request.id, decision);
          },
          sink(m_managedCodex.get()), sink(m_desktopSink.get()), sink(m_openCodeSink.get()),
          sink(m_observedCodexSink.get())},
      requests);
}

AgentIntegrationManager::~AgentIntegrationManager() {
  // No worker may outlive us or deliver into a half-destroyed manager.
  m_work.stop();
  // Parked helpers get their fallback now, and queued ones are closed: the brokers destroyed
  // below wait for their connections, and nothing else could answer them once we are gone.
  m_hooks->stopReceiving();
  m_router.cancelAll();
  // Tasks already posted through the lifeline find no manager from here on and return without
  // effect.
  m_life->end();
}

// ---------------------------------------------------------------------------------------------
// State

void AgentIntegrationManager::notifyRequestsChanged() {
  // The application may leave this hook unset, and calling an empty std::function would throw.
  if (m_appHooks.requestsChanged) m_appHooks.requestsChanged();
}

void AgentIntegrationManager::notifyActivityChanged() {
  if (m_appHooks.activityChanged) m_appHooks.activityChanged();
}

void AgentIntegrationManager::setClaudeStatus(IntegrationConnectionStatus status) {
  m_claudeStatus = std::move(status);
}

void AgentIntegrationManager::setCodexStatus(IntegrationConnectionStatus status) {
  m_codexStatus = std::move(status);
}

// The stored text is also the flag that detect checks before it writes a status. A reason of
// "address in use" shows as "Local broker failed: address in use" for both agents.
void AgentIntegrationManager::brokerFailed(const std::string& reason) {
  m_brokerFailure = "Local broker failed: " + reason;
  setClaudeStatus(IntegrationConnectionStatus::degraded(*m_brokerFailure));
  setCodexStatus(IntegrationConnectionStatus::degraded(*m_brokerFailure));
}

void AgentIntegrationManager::setClaudeLimits(std::optional<ClaudeLimitsSnapshot> limits) {
  m_claudeLimits = std::move(limits);
}

void AgentIntegrationManager::setLastActionMessage(std::string message) {
  m_lastActionMessage = std::move(message);
}

// ---------------------------------------------------------------------------------------------
// Operations

void AgentIntegrationManager::startBroker() {
  assert(m_life->onOwnerThread());
  // Starting again after stop() (a relaunch that failed): the blocking work runs again too.
  m_work.resume();
  // Works on a copy so that m_services.broker keeps the application's own onFailure. Wrapping the
  // stored options would nest one more wrapper at each restart.
  BrokerOptions options = m_services.broker;
  // A broker that stops serving on its own (its accept loop failed) shows in both statuses, as
  // a failed start does; told on the broker's thread, shown on this one.
  options.onFailure = [life = m_life,
                       also = m_services.broker.onFailure](const AgentBrokerError& error) {
    if (also) also(error);
    // The text is copied now because the error is only borrowed for this call, while the task runs
    // later.
    life->post([life, reason = std::string(error.what())] {
      if (AgentIntegrationManager* manager = life->get()) manager->brokerFailed(reason);
    });
  };
  try {
    auto broker = std::make_unique<LocalAgentBroker>(
        std::string(hookprotocol::kBrokerDirectoryName),
        // On the connection's thread: answered or queued at once, never waiting for this one.
        [receive = hookReceiver()](BrokerEnvelope envelope, BrokerReply reply,
                                   CancellationToken cancelled) {
          // The reply is move-only; the queued one must be copyable.
          auto shared = std::make_shared<BrokerReply>(std::move(reply));
          receive(
              std::move(envelope),
              [shared](std::optional<BrokerEnvelope> answer) { (*shared)(std::move(answer)); },
              std::move(cancelled));
        },
        options);
    broker->start();
    m_brokerPath = broker->socketPath();
    logInfo("broker", "zembrol.broker started path=" + m_brokerPath);
    // Taken over only after start() has returned, since brokerRunning() tests this pointer; a
    // start that throws leaves the member as it was.
    m_broker = std::move(broker);
    // Clearing the failure lets the detection below write both statuses again.
    m_brokerFailure.reset();
  } catch (const std::exception& error) {
    logWarning("broker", "zembrol.broker start failed reason=" + std::string(error.what()));
    brokerFailed(error.what());
  }
  refreshDetection();
}

void AgentIntegrationManager::submit(const AgentDecision& decision, const std::string& id) {
  assert(m_life->onOwnerThread());
  // An id that mirrors a desktop chat question is answered by a press and stops here; other ids go
  // on to delivery.
  if (m_chatPresses->owns(id)) return m_chatPresses->answer(id, decision);
  m_delivery->submit(decision, id);
}

void AgentIntegrationManager::refreshDetection() { detect(false); }

void AgentIntegrationManager::refreshDetectionAndCodexReadiness() { detect(true); }

void AgentIntegrationManager::detect(bool thenCodexReadiness) {
  m_setup->detectAgents([life = m_life, thenCodexReadiness](IntegrationConnectionStatus claude,
                                                            IntegrationConnectionStatus codex) {
    AgentIntegrationManager* manager = life->get();
    if (!manager) return;
    // A broker that does not serve outweighs what detection finds.
    if (!manager->m_brokerFailure) {
      manager->setClaudeStatus(std::move(claude));
      manager->setCodexStatus(std::move(codex));
    }
    // Runs even when the statuses above were left alone, so a failed broker does not hold back the
    // sign-in check.
    if (thenCodexReadiness) manager->refreshCodexReadiness();
  });
}

void AgentIntegrationManager::stop() {
  assert(m_life->onOwnerThread());
  m_observation->stop();
  if (m_broker) {
    m_broker->stop();
    // Kept until the manager goes: its parked connections still answer their helpers.
    m_stoppedBrokers.push_back(std::move(m_broker));
  }
  // Cancels and joins every blocking job; their results are dropped.
  m_work.stop();
  // The capture calls release() now, so the manager gives up its client at once, while the client
  // is stopped later in the posted task. The task holds the client itself and needs the manager
  // only for the router.
  m_life->post([life = m_life, client = m_managedCodex->release()] {
    if (client) client->stop();
    if (AgentIntegrationManager* manager = life->get()) manager->m_router.cancelAll();
  });
}

void AgentIntegrationManager::openCodexApp() {
  openApplication(m_services.workspace, "com.openai.codex");
}

}  // namespace zembrol
