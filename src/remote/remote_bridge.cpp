#include "remote/remote_bridge.h"

#include <QPointer>

#include <exception>
#include <utility>

#include "model/agent_request_store.h"
#include "model/log.h"
#include "model/raw_enum.h"
#include "remote/cloudkit_remote_transport.h"
#include "remote/crypto.h"
#include "remote/relay_remote_transport.h"
#include "remote/remote_approval_model.h"
#include "remote/remote_approval_service.h"
#include "remote/remote_payloads.h"
#include "remote/replay_nonce_store.h"

namespace zembrol {

namespace {

using Self = std::weak_ptr<RemoteBridge*>;

RemoteBridge* alive(const Self& self) {
  const auto locked = self.lock();
  return locked ? *locked : nullptr;
}

std::chrono::seconds controlLifetime(const std::string& kind) {
  return kind == "enrolled" ? kEnrolledControlLifetime : kUnpairControlLifetime;
}

}  // namespace

struct RemoteBridge::Route {
  RemoteDevice device;
  std::shared_ptr<RemoteTransport> transport;
  std::unique_ptr<RemoteApprovalService> service;
  std::unique_ptr<RemoteLimitsPublisher> limits;
  std::string signature;
};

RemoteBridge::RemoteBridge(AgentRequestStore& store, std::function<bool()> isEnabled,
                           std::function<double()> escalationDelay, Decide decide,
                           MakeLimits makeLimits, Environment environment)
    : m_store(store),
      m_isEnabled(std::move(isEnabled)),
      m_escalationDelay(std::move(escalationDelay)),
      m_decide(std::move(decide)),
      m_makeLimits(std::move(makeLimits)),
      m_environment(std::move(environment)),
      m_clock(m_environment.clock ? *m_environment.clock : systemClock()),
      m_self(std::make_shared<RemoteBridge*>(this)) {}

RemoteBridge::~RemoteBridge() { *m_self = nullptr; }

std::string RemoteBridge::routeSignature(const RemoteDevice& device,
                                         const std::optional<QUrl>& relayURL) {
  std::string signature = device.pairing.id + "|" + std::string(rawValue(device.transport)) + "|";
  if (device.transport == RemoteTransportKind::relay && relayURL) {
    signature += relayURL->toString(QUrl::FullyEncoded).toStdString();
  }
  return signature;
}

std::shared_ptr<RemoteTransport> RemoteBridge::makeTransport(const RemoteDevice& device,
                                                             const std::optional<QUrl>& relayURL) {
  if (transportFactory) return transportFactory(device, relayURL);
  if (device.transport == RemoteTransportKind::icloud) {
    if (!m_cloudKit && m_environment.cloudDatabase) {
      if (auto database = m_environment.cloudDatabase()) {
        m_cloudKit = CloudKitRemoteTransport::make(std::move(database), *m_environment.scheduler,
                                                   m_clock);
      }
    }
    return m_cloudKit;
  }
  if (!relayURL) return nullptr;
  return std::make_shared<RelayRemoteTransport>(*relayURL, device.pairing,
                                                *m_environment.scheduler);
}

void RemoteBridge::reconcileRoutes(const std::vector<RemoteDevice>& listed,
                                   const std::optional<QUrl>& relayURL, bool enabled) {
  const std::vector<RemoteDevice> none;
  const std::vector<RemoteDevice>& devices = enabled ? listed : none;
  if (relayURL) m_lastRelayURL = relayURL;

  std::vector<std::string> stale;
  for (const auto& [id, route] : m_routes) {
    bool keep = false;
    for (const RemoteDevice& device : devices) {
      if (device.pairing.id == id && routeSignature(device, relayURL) == route->signature) {
        keep = true;
        break;
      }
    }
    if (!keep) stale.push_back(id);
  }
  for (const std::string& id : stale) dropRoute(id);

  for (const RemoteDevice& device : devices) {
    if (m_routes.contains(device.pairing.id)) continue;
    std::shared_ptr<RemoteTransport> transport = makeTransport(device, relayURL);
    if (!transport) continue;  // tried again at the next reconciliation
    addRoute(device, std::move(transport), relayURL);
  }
  installFinishedCallback();
}

void RemoteBridge::addRoute(const RemoteDevice& device, std::shared_ptr<RemoteTransport> transport,
                            const std::optional<QUrl>& relayURL) {
  const Self self = m_self;
  const std::string id = device.pairing.id;
  const RemotePairing pairing = device.pairing;

  RemoteApprovalService::Configuration configuration;
  configuration.isEnabled = m_isEnabled;
  configuration.escalationDelay = m_escalationDelay;
  configuration.pairing = [pairing] { return std::optional(pairing); };
  // Read live: a phone that enrolled after its route was made is checked with its keys.
  configuration.keys = [self, id]() -> std::optional<DeviceKeys> {
    RemoteBridge* bridge = alive(self);
    if (!bridge || !bridge->deviceLookup) return std::nullopt;
    const auto device = bridge->deviceLookup(id);
    return device ? device->keys : std::nullopt;
  };
  configuration.enroll = [self, id](const DeviceKeys& keys, const std::string& name) {
    RemoteBridge* bridge = alive(self);
    if (!bridge) return false;
    if (bridge->recordContact) bridge->recordContact(id);
    bridge = alive(self);
    if (!bridge || !bridge->enrollDevice) return false;
    const auto enroll = bridge->enrollDevice;
    return enroll(id, keys, name);
  };
  const std::weak_ptr<RemoteTransport> weakTransport = transport;
  configuration.unpair = [self, id, transport] {
    RemoteBridge* bridge = alive(self);
    if (!bridge) return;
    if (const auto unpair = bridge->unpairDevice) unpair(id);
    if (RemoteBridge* still = alive(self)) {
      still->m_environment.scheduler->post([transport] { transport->closeChannel({}); });
    } else {
      transport->closeChannel({});
    }
  };
  configuration.loadNonces = [id] { return loadReplayNonces(id); };
  configuration.saveNonces = [id](const ReplayNonces& nonces) { saveReplayNonces(nonces, id); };

  const bool android = device.platform == RemotePlatform::android;
  auto decide = [self, id, android](const std::string& requestID, const AgentDecision& decision) {
    RemoteBridge* bridge = alive(self);
    if (!bridge) return;
    auto sources = bridge->m_store.decisionSources();
    sources[requestID] = android ? "android" : "iphone";
    bridge->m_store.setDecisionSources(std::move(sources));
    if (const auto record = bridge->recordContact) record(id);
    bridge = alive(self);
    if (!bridge) return;
    if (const Decide apply = bridge->m_decide) apply(requestID, decision);
  };

  auto route = std::make_unique<Route>();
  route->device = device;
  route->transport = transport;
  route->service = std::make_unique<RemoteApprovalService>(
      m_store, transport, std::move(configuration), std::move(decide), *m_environment.scheduler,
      m_clock);
  route->limits = m_makeLimits ? m_makeLimits(transport, device) : nullptr;
  route->signature = routeSignature(device, relayURL);
  Route& added = *route;
  m_routes[id] = std::move(route);
  if (added.limits) added.limits->start();
  added.service->start();
  added.service->reconcile();
}

void RemoteBridge::dropRoute(const std::string& pairingID) {
  const auto it = m_routes.find(pairingID);
  if (it == m_routes.end()) return;
  std::unique_ptr<Route> route = std::move(it->second);
  m_routes.erase(it);
  route->service->stop();
  if (route->limits) route->limits->stop();
  m_dropped.push_back(std::move(route));
  const Self self = m_self;
  m_environment.scheduler->post([self] {
    if (RemoteBridge* bridge = alive(self)) bridge->m_dropped.clear();
  });
}

void RemoteBridge::installFinishedCallback() {
  if (m_routes.empty()) {
    m_store.setOnFinished(nullptr);
    return;
  }
  const Self self = m_self;
  m_store.setOnFinished([self](const NormalizedAgentRequest& request,
                               const std::optional<AgentDecision>& decision,
                               const std::string& source) {
    RemoteBridge* bridge = alive(self);
    if (!bridge) return;
    for (const std::string& id : bridge->routeIDs()) {
      bridge = alive(self);
      if (!bridge) return;
      if (RemoteApprovalService* service = bridge->routeService(id)) {
        service->recordHistory(request, decision, source);
      }
    }
  });
}

std::optional<EscalationInfo> RemoteBridge::escalation(const std::string& requestID) const {
  std::optional<EscalationInfo> earliest;
  const Date now = m_clock.now();
  for (const auto& [id, route] : m_routes) {
    const auto& deadlines = route->service->deadlines();
    const auto it = deadlines.find(requestID);
    if (it == deadlines.end() || !(it->second.deadline > now)) continue;
    if (!earliest || it->second.deadline < earliest->deadline) earliest = it->second;
  }
  return earliest;
}

void RemoteBridge::reconcileRequests() {
  const Self self = m_self;
  for (const std::string& id : routeIDs()) {
    RemoteBridge* bridge = alive(self);
    if (!bridge) return;
    if (RemoteApprovalService* service = bridge->routeService(id)) service->reconcile();
  }
}

void RemoteBridge::sendControl(const std::string& kind, const RemoteDevice& device) {
  std::shared_ptr<RemoteTransport> transport = routeTransport(device.pairing.id);
  if (!transport) transport = makeTransport(device, m_lastRelayURL);
  if (!transport) return;
  const std::string id = "control:" + kind;
  RemoteBytes sealed;
  try {
    sealed = RemoteCrypto::seal(makeControlPayload(kind, m_clock.now()), device.pairing.key, id);
  } catch (const std::exception&) {
    return;
  }
  const Clock* clock = &m_clock;
  const auto lifetime = controlLifetime(kind);
  m_environment.scheduler->post([transport, id, sealed = std::move(sealed), clock, lifetime] {
    transport->publish(id, sealed, RemoteDate(clock->now()) + lifetime, std::nullopt,
                       std::nullopt, [id](const RemoteTransport::Result& result) {
                         if (!result.ok()) logInfo("remote", "zembrol.remote control not sent id=" + id);
                       });
  });
}

void RemoteBridge::attach(RemoteApprovalModel& attached) {
  const QPointer<RemoteApprovalModel> model(&attached);
  const Clock* clock = &m_clock;
  deviceLookup = [model](const std::string& id) -> std::optional<RemoteDevice> {
    if (!model) return std::nullopt;
    for (const RemoteDevice& device : model->devices()) {
      if (device.pairing.id == id) return device;
    }
    return std::nullopt;
  };
  enrollDevice = [model, clock](const std::string& id, const DeviceKeys& keys,
                                const std::string& name) {
    return model && model->requestEnrollment(id, keys, name, clock->now());
  };
  // The phone that asked is not sent an "unpair" back.
  unpairDevice = [model](const std::string& id) {
    if (!model) return;
    for (const RemoteDevice& device : model->devices()) {
      if (device.pairing.id == id) {
        const RemoteDevice forgotten = device;  // the list changes under the call
        model->forget(forgotten, /*notifyPhone=*/false);
        return;
      }
    }
  };
  recordContact = [model, clock](const std::string& id) {
    if (model) model->recordContact(id, clock->now());
  };
  const Self self = m_self;
  attached.onWillForget = [self](const RemoteDevice& device) {
    if (RemoteBridge* bridge = alive(self)) bridge->sendControl("unpair", device);
  };
  attached.onEnrolled = [self](const RemoteDevice& device) {
    if (RemoteBridge* bridge = alive(self)) bridge->sendControl("enrolled", device);
  };
}

std::vector<std::string> RemoteBridge::routeIDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, route] : m_routes) ids.push_back(id);
  return ids;
}

std::shared_ptr<RemoteTransport> RemoteBridge::routeTransport(const std::string& pairingID) const {
  const auto it = m_routes.find(pairingID);
  return it == m_routes.end() ? nullptr : it->second->transport;
}

RemoteApprovalService* RemoteBridge::routeService(const std::string& pairingID) const {
  const auto it = m_routes.find(pairingID);
  return it == m_routes.end() ? nullptr : it->second->service.get();
}

RemoteLimitsPublisher* RemoteBridge::routeLimits(const std::string& pairingID) const {
  const auto it = m_routes.find(pairingID);
  return it == m_routes.end() ? nullptr : it->second->limits.get();
}

}  // namespace zembrol
