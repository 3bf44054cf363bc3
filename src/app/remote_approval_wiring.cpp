#include "app/remote_approval_wiring.h"

#include <QPointer>
#include <QUrl>

#include "app/phone_enrollment.h"
#include "app/required_part.h"
#include "model/background_work.h"
#include "platform/in_memory_cloud_database.h"
#include "remote/remote_bridge.h"
#include "shell/zembrol_settings.h"

namespace zembrol {

RemoteApprovalWiring::RemoteApprovalWiring(Agents agents, ZembrolSettings& settings,
                                           Environment environment, QObject* parent)
    : QObject(parent),
      m_agents(std::move(agents)),
      m_settings(settings),
      m_env(std::move(environment)) {
  requirePart(m_env.scheduler, "RemoteApprovalWiring::Environment::scheduler");
  requirePart(m_env.clock, "RemoteApprovalWiring::Environment::clock");
  requirePart(bool(m_env.confirmPhone), "RemoteApprovalWiring::Environment::confirmPhone");
  requirePart(bool(m_env.findCodexExecutable),
              "RemoteApprovalWiring::Environment::findCodexExecutable");
  m_limitsWork = std::make_unique<BackgroundWork>(*m_env.scheduler);
  // The paired phones; a pairing of the earlier single-phone format is folded into the list.
  SecretStore* secrets = m_env.secrets;
  if (!secrets) {
    m_ownSecrets = std::make_unique<InMemorySecretStore>();
    secrets = m_ownSecrets.get();
  }
  RemoteDeviceStorage storage = m_env.makeDeviceStorage ? m_env.makeDeviceStorage(*secrets)
                                                        : RemoteDeviceStorage::over(*secrets);
  // Read before the keyring's list: a forget the keyring never took stays a forget.
  if (!storage.forgotten && !m_ownSecrets) {
    storage.forgotten = std::make_shared<ForgottenPhones>(ForgottenPhones::defaultPath());
  }
  // A keyring may hold a call for as long as its prompt is open: never on this thread.
  if (!storage.run && secrets->waitsOnOutside()) {
    storage = RemoteDeviceStorage::offThread(storage, *secrets, *m_env.scheduler);
  }
  m_model = std::make_unique<RemoteApprovalModel>(storage, *m_env.scheduler, *m_env.clock);
  RemoteDeviceStorage blocking = storage;
  blocking.run = nullptr;  // the worker's own copy must not keep the worker
  m_model->loadStoredDevices([blocking, secrets]() mutable {
    return migrateLegacyPairing(blocking, *secrets, RemoteDate(systemClock().now()));
  });
  // Relay phones pair through the relay of the settings; a phone's keys wait for the user.
  m_model->relayURL = [self = QPointer(this)]() -> std::optional<std::string> {
    if (!self) return std::nullopt;
    const auto url = self->m_settings.relayURL();
    // The built-in address is a stand-in under ".invalid", a name that never resolves: until
    // the user sets a relay there is none, and pairing says so rather than failing to reach it.
    if (!url || url->host().endsWith(QStringLiteral(".invalid"), Qt::CaseInsensitive)) {
      return std::nullopt;
    }
    return url->toString(QUrl::FullyEncoded).toStdString();
  };
  m_model->relayProblem = [self = QPointer(this)]() -> std::optional<std::string> {
    if (!self) return std::nullopt;
    return ZembrolSettings::relayAddressProblem(self->m_settings.relayURLString());
  };
  m_enrollment = std::make_unique<PhoneEnrollment>(*m_model, *m_env.scheduler, *m_env.clock,
                                                   m_env.confirmPhone);
  m_model->onEnrollmentRequest =
      [self = QPointer(this)](const RemoteApprovalModel::PendingEnrollment& enrollment) {
        if (self) self->m_enrollment->handleEnrollmentRequest(enrollment);
      };
}

RemoteApprovalWiring::~RemoteApprovalWiring() = default;

void RemoteApprovalWiring::stop() { m_limitsWork->stop(); }

void RemoteApprovalWiring::followPairing() {
  m_model->onChange = [self = QPointer(this)] {
    if (self) self->configureBridge();
  };
}

void RemoteApprovalWiring::reconcileRequests() {
  if (m_bridge) m_bridge->reconcileRequests();
}

std::optional<EscalationInfo> RemoteApprovalWiring::escalation(const std::string& id) const {
  if (!m_bridge) return std::nullopt;
  return m_bridge->escalation(id);
}

void RemoteApprovalWiring::forgetInactiveDevices() {
  m_model->forgetInactiveDevices(RemoteDate(m_env.clock->now()));
}

void RemoteApprovalWiring::stopShowingCode() { m_model->stopShowingCode(); }

void RemoteApprovalWiring::requestFinished(const NormalizedAgentRequest& request,
                                           const std::optional<AgentDecision>& decision,
                                           const std::string& source) {
  if (m_bridge) m_bridge->recordFinished(request, decision, source);
}

void RemoteApprovalWiring::configureBridge() {
  const QPointer<RemoteApprovalWiring> self(this);
  if (!m_bridge) {
    ZembrolSettings* settings = &m_settings;
    RemoteBridge::Environment environment;
    environment.scheduler = m_env.scheduler;
    environment.clock = m_env.clock;
    // No phone can reach a cloud database from Linux: the stand-in keeps iCloud pairings
    // working within this computer.
    Scheduler* scheduler = m_env.scheduler;
    environment.cloudDatabase = [scheduler] {
      return std::make_shared<InMemoryCloudDatabase>(*scheduler);
    };
    m_bridge = std::make_unique<RemoteBridge>(
        m_agents.store, [settings] { return settings->remoteApprovalEnabled(); },
        [settings] { return settings->remoteEscalationSeconds(); },
        // A phone's answer is applied exactly like a click on the card.
        [self](const std::string& id, const AgentDecision& decision) {
          if (self && self->m_agents.submit) self->m_agents.submit(decision, id);
        },
        [self](std::shared_ptr<RemoteTransport> transport,
               const RemoteDevice& device) -> std::unique_ptr<RemoteLimitsPublisher> {
          if (!self) return nullptr;
          return self->makeLimitsPublisher(std::move(transport), device);
        },
        std::move(environment));
    m_bridge->attach(*m_model);
    if (m_env.adjustBridge) m_env.adjustBridge(*m_bridge);
  }
  m_bridge->reconcileRoutes(m_model->devices(), m_settings.relayURL(),
                            m_settings.remoteApprovalEnabled());
}

std::unique_ptr<RemoteLimitsPublisher> RemoteApprovalWiring::makeLimitsPublisher(
    std::shared_ptr<RemoteTransport> transport, const RemoteDevice& device) {
  ZembrolSettings* settings = &m_settings;
  auto publisher = std::make_unique<RemoteLimitsPublisher>(
      std::move(transport), [settings] { return settings->remoteApprovalEnabled(); },
      [pairing = device.pairing] { return std::optional(pairing); }, codexLimitsFetcher(),
      kLimitsPublishInterval, *m_env.scheduler, *m_env.clock);
  publisher->claudeSnapshot = [source = claudeLimitsSource()] { return source().first; };
  return publisher;
}

RemoteLimitsPublisher::CodexFetch RemoteApprovalWiring::codexLimitsFetcher() {
  return [self = QPointer(this)](
             std::function<void(std::optional<RemoteLimitsPayload::Item>)> answer) {
    std::optional<std::string> executable;
    if (self) executable = self->m_env.findCodexExecutable();
    if (!executable) return answer(std::nullopt);
    // The exchange blocks for up to the time-out: on the wiring's worker, which quitting
    // stops, the answer back on the main thread.
    self->m_limitsWork->run(
        [executable = *executable,
         timeout = self->m_env.codexLimitsTimeout](const CancellationToken& cancelled) {
          return fetchCodexLimits(executable, timeout, cancelled);
        },
        std::move(answer));
  };
}

std::function<std::pair<std::optional<ClaudeLimitsSnapshot>, bool>()>
RemoteApprovalWiring::claudeLimitsSource() {
  return [self = QPointer(this)]() -> std::pair<std::optional<ClaudeLimitsSnapshot>, bool> {
    if (!self || !self->m_agents.claudeLimits) return {std::nullopt, false};
    return self->m_agents.claudeLimits();
  };
}

}  // namespace zembrol
