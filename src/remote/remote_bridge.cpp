/*
 * Keeps one route for each enabled paired device: a transport, the approval service that uses it
 * and, where supplied, a limits publisher. reconcileRoutes() drops routes whose signature no
 * longer fits and builds the missing ones, while addRoute() ties each service to the bridge's
 * hooks, which attach() fills from the model. Store changes and finished requests are passed to
 * the routes in turn. A dropped route is stopped but kept in m_dropped until its counted transport
 * has no call in flight. Hooks may destroy the bridge or change its routes, so callers look both
 * up again after running one.
 */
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
  // Every kind other than "enrolled" gets the unpair lifetime.
  return kind == "enrolled" ? kEnrolledControlLifetime : kUnpairControlLifetime;
}

}  // namespace

// A route's transport as its service, its publisher and the bridge use it: every call counts
// as in flight until its completion, so that a dropped route outlives its last call. The
// phone's decisions stream is no call: a stopped service has let go of it. Main thread, as the
// completions are.
class RemoteBridge::CountedTransport final : public RemoteTransport,
                                             public std::enable_shared_from_this<CountedTransport> {
 public:
  // One call in flight. It ends once: when it finishes, or when it is dropped unfinished (a
  // transport that is destroyed, or a task that never runs, calls nothing back).
  class Call {
   public:
    explicit Call(std::weak_ptr<CountedTransport> transport) : m_transport(std::move(transport)) {
      // The transport is held weakly because a pending completion owns this object and may itself
      // be stored inside the inner transport, which the counted one owns; a strong pointer could
      // close a cycle.
      if (const auto counted = m_transport.lock()) ++counted->m_inFlight;
    }
    ~Call() { end(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    void end() {
      // The pointer is emptied before ended() runs, so the destructor, or a second end(), finds
      // nothing and the count drops once per call.
      if (const auto counted = std::exchange(m_transport, {}).lock()) counted->ended();
    }

   private:
    std::weak_ptr<CountedTransport> m_transport;
  };

  explicit CountedTransport(std::shared_ptr<RemoteTransport> inner) : m_inner(std::move(inner)) {}

  // Shared, so that copies of a completion stand for a single call. The transport itself must
  // already be owned by a shared_ptr, otherwise weak_from_this() is empty and nothing is counted.
  std::shared_ptr<Call> begin() { return std::make_shared<Call>(weak_from_this()); }
  int callsInFlight() const { return m_inFlight; }
  // Runs each time no call is left in flight.
  void onIdle(std::function<void()> handler) { m_onIdle = std::move(handler); }
  // Starts `call` once every other call has ended, those begun meanwhile included; until then
  // it counts as one in flight.
  void last(std::function<void(RemoteTransport&)> call) {
    // The waiting call takes a place in the count, which keeps the route from being released
    // before it has started.
    ++m_inFlight;
    m_last.push_back(std::move(call));
    startLast();
  }

  void publish(const std::string& id, RemoteBytes sealed, RemoteDate expiresAt,
               std::optional<std::string> provider, std::optional<RemoteBytes> liveActivity,
               PublishCompletion done) override {
    m_inner->publish(id, std::move(sealed), expiresAt, std::move(provider), std::move(liveActivity),
                     [call = begin(), done = std::move(done)](Result result) {
                       // The caller's completion runs before the call ends. If it starts another
                       // call, that one is counted first and the count does not touch zero in
                       // between.
                       if (done) done(std::move(result));
                       call->end();
                     });
  }
  void withdraw(const std::string& id, Completion done) override {
    m_inner->withdraw(id, counted(std::move(done)));
  }
  std::unique_ptr<RemoteDecisionStream> decisions() override { return m_inner->decisions(); }
  void acknowledge(const std::string& requestID, Completion done) override {
    m_inner->acknowledge(requestID, counted(std::move(done)));
  }
  void publishHistory(const std::string& id, RemoteBytes sealed, RemoteDate decidedAt,
                      Completion done) override {
    m_inner->publishHistory(id, std::move(sealed), decidedAt, counted(std::move(done)));
  }
  void publishLimits(RemoteBytes sealed, RemoteDate updatedAt, Completion done) override {
    m_inner->publishLimits(std::move(sealed), updatedAt, counted(std::move(done)));
  }
  void closeChannel(Completion done) override { m_inner->closeChannel(counted(std::move(done))); }

 private:
  // Wraps a plain completion in the same way as publish() does: the call begins here, when the
  // wrapper is made, and ends after `done` has run.
  Completion counted(Completion done) {
    return [call = begin(), done = std::move(done)] {
      if (done) done();
      call->end();
    };
  }
  void ended() {
    --m_inFlight;
    // Runs before the test for zero, because the calls it starts raise the count again and the
    // route is then not idle yet.
    startLast();
    if (m_inFlight == 0 && m_onIdle) {
      // Copied so that the handler may replace m_onIdle while it runs.
      const auto idle = m_onIdle;
      idle();
    }
  }
  void startLast() {
    // Each waiting call is included in the count, so equal numbers mean that only waiting calls
    // are left. With two calls in flight and one waiting, 3 > 1 holds it back; once both have
    // ended, 1 > 1 is false and it starts.
    if (m_last.empty() || m_inFlight > static_cast<int>(m_last.size())) return;
    // One of the calls may let go of the last other reference to this object while the loop still
    // runs.
    const auto keep = shared_from_this();
    // Taken out of the member first, so that a nested startLast() finds an empty list and starts
    // nothing twice.
    auto calls = std::exchange(m_last, {});
    // Gives back the places held while waiting; whatever the calls start through this transport
    // counts itself anew.
    m_inFlight -= static_cast<int>(calls.size());
    for (const auto& call : calls) call(*this);
  }

  std::shared_ptr<RemoteTransport> m_inner;
  int m_inFlight = 0;
  std::vector<std::function<void(RemoteTransport&)>> m_last;
  std::function<void()> m_onIdle;
};

// Members are destroyed from the bottom up, so the limits publisher and the service go before the
// transports they call. Routes in m_routes have a service; one made by sendControl() has none and
// goes straight to retire().
struct RemoteBridge::Route {
  RemoteDevice device;
  std::shared_ptr<RemoteTransport> transport;      // as made
  std::shared_ptr<CountedTransport> counted;       // what the route's parts call
  std::unique_ptr<RemoteApprovalService> service;  // none for a control message's own route
  std::unique_ptr<RemoteLimitsPublisher> limits;
  std::string signature;
};

// m_clock is set from m_environment, not from the moved parameter, so m_environment has to stay
// declared before it in the class.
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

// Nulling the cell first makes callbacks that run while the members are torn down see no bridge.
RemoteBridge::~RemoteBridge() { *m_self = nullptr; }

// Tells whether an existing route still fits its device. The relay address enters only for relay
// devices, so changing it rebuilds their routes and leaves iCloud ones alone. Keys and names are
// not part of it: an enrollment does not cost the route.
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
    // One iCloud transport is made on first need and shared by the iCloud devices. If no database
    // can be had, m_cloudKit stays null and the next call tries again.
    if (!m_cloudKit && m_environment.cloudDatabase) {
      if (auto database = m_environment.cloudDatabase()) {
        m_cloudKit =
            CloudKitRemoteTransport::make(std::move(database), *m_environment.scheduler, m_clock);
      }
    }
    return m_cloudKit;
  }
  // A relay device without an address gets no transport, and so no route until an address is
  // given.
  if (!relayURL) return nullptr;
  return std::make_shared<RelayRemoteTransport>(*relayURL, device.pairing,
                                                *m_environment.scheduler);
}

void RemoteBridge::reconcileRoutes(const std::vector<RemoteDevice>& listed,
                                   const std::optional<QUrl>& relayURL, bool enabled) {
  const std::vector<RemoteDevice> none;
  // Disabled is treated as an empty device list, which makes every route stale.
  const std::vector<RemoteDevice>& devices = enabled ? listed : none;
  // The last known address is kept when the setting becomes empty, so that sendControl() can still
  // reach a relay phone that has no route.
  if (relayURL) m_lastRelayURL = relayURL;

  // Collected first, because dropRoute() erases from the map that this loop walks. Dropping comes
  // before adding, so a device whose signature changed gets its new route in the same pass.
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
}

void RemoteBridge::addRoute(const RemoteDevice& device, std::shared_ptr<RemoteTransport> transport,
                            const std::optional<QUrl>& relayURL) {
  const Self self = m_self;
  const std::string id = device.pairing.id;
  const RemotePairing pairing = device.pairing;

  RemoteApprovalService::Configuration configuration;
  configuration.isEnabled = m_isEnabled;
  configuration.escalationDelay = m_escalationDelay;
  // A copy taken when the route is made; the keys below are looked up at each use instead.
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
    // recordContact may have ended the bridge, so it is looked up again before the next hook is
    // read.
    bridge = alive(self);
    if (!bridge || !bridge->enrollDevice) return false;
    const auto enroll = bridge->enrollDevice;
    return enroll(id, keys, name);
  };
  const auto counted = std::make_shared<CountedTransport>(transport);
  configuration.unpair = [self, id, counted] {
    RemoteBridge* bridge = alive(self);
    if (!bridge) return;
    if (const auto unpair = bridge->unpairDevice) unpair(id);
    if (RemoteBridge* still = alive(self)) {
      // The route's last call, after the acknowledgement and every other: nothing in flight
      // can make the channel again once it is deleted.
      still->callLater(counted, [](CountedTransport& route) {
        // The service acknowledges the unpair message only after this closure returns. Posting
        // lets that acknowledgement start first, and last() then waits until it and the other
        // calls have ended before the channel is closed.
        route.last([](RemoteTransport& transport) { transport.closeChannel({}); });
      });
    } else {
      // The hook ended the bridge, so callLater() is no longer there to use and the channel is
      // closed directly.
      counted->closeChannel({});
    }
  };
  // Nonces are stored by pairing, so a route rebuilt for the same phone, for example after a new
  // relay address, loads what the earlier one saved.
  configuration.loadNonces = [id] { return loadReplayNonces(id); };
  configuration.saveNonces = [id](const ReplayNonces& nonces) { saveReplayNonces(nonces, id); };

  const bool android = device.platform == RemotePlatform::android;
  auto decide = [self, id, android](const std::string& requestID, const AgentDecision& decision) {
    RemoteBridge* bridge = alive(self);
    if (!bridge) return;
    auto sources = bridge->m_store.decisionSources();
    // Set before the decision is applied, so that the source can already be read from the store
    // while the request is being finished.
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
  route->counted = counted;
  route->service =
      std::make_unique<RemoteApprovalService>(m_store, counted, std::move(configuration),
                                              std::move(decide), *m_environment.scheduler, m_clock);
  route->limits = m_makeLimits ? m_makeLimits(counted, device) : nullptr;
  route->signature = routeSignature(device, relayURL);
  // The route is entered in the map before its parts start, so a callback during start() or
  // reconcile() can find it. The reference remains good after the move because the map holds a
  // pointer to the same object.
  Route& added = *route;
  m_routes[id] = std::move(route);
  if (added.limits) added.limits->start();
  added.service->start();
  // Requests that were pending before this route existed are scheduled now, without waiting for
  // the next change in the store.
  added.service->reconcile();
}

void RemoteBridge::dropRoute(const std::string& pairingID) {
  const auto it = m_routes.find(pairingID);
  if (it == m_routes.end()) return;
  // Taken out of the map before its parts are stopped, so that code reached from stop() no longer
  // finds the route.
  std::unique_ptr<Route> route = std::move(it->second);
  m_routes.erase(it);
  route->service->stop();
  if (route->limits) route->limits->stop();
  retire(std::move(route));
}

void RemoteBridge::retire(std::unique_ptr<Route> route) {
  // A running number rather than the pairing identifier: several dropped routes of one phone can
  // be waiting at the same time.
  const std::uint64_t key = ++m_lastDropped;
  const Self self = m_self;
  Scheduler* scheduler = m_environment.scheduler;
  // Released on a later turn: the last call may end inside its transport's own callback. No
  // grace of its own: a control message on a slow link takes two calls in a row, and each call
  // ends by its own deadline.
  route->counted->onIdle([self, key, scheduler] {
    scheduler->post([self, key] {
      if (RemoteBridge* bridge = alive(self)) bridge->release(key);
    });
  });
  m_dropped[key] = std::move(route);
  // A route with nothing in flight would get no idle callback, so one release is posted in any
  // case. If calls are still open it does nothing, and the idle callback posts the next.
  scheduler->post([self, key] {
    if (RemoteBridge* bridge = alive(self)) bridge->release(key);
  });
}

void RemoteBridge::release(std::uint64_t key) {
  // Runs possibly more than once for a key: a route already released is ignored, and one that has
  // become busy since the post stays until it is idle again.
  const auto it = m_dropped.find(key);
  if (it == m_dropped.end()) return;
  if (it->second->counted->callsInFlight() > 0) return;
  m_dropped.erase(it);
}

void RemoteBridge::callLater(const std::shared_ptr<CountedTransport>& transport,
                             std::function<void(CountedTransport&)> call) {
  // The call is counted from now, before the task runs, so a route retired in the meantime is
  // kept. It ends only after `call` has begun its own calls; if the task is dropped unrun, its
  // destruction ends the count.
  m_environment.scheduler->post([transport, pending = transport->begin(), call = std::move(call)] {
    call(*transport);
    pending->end();
  });
}

void RemoteBridge::recordFinished(const NormalizedAgentRequest& request,
                                  const std::optional<AgentDecision>& decision,
                                  const std::string& source) {
  // A history call may reach the bridge again: read the routes afresh for each.
  const Self self = m_self;
  for (const std::string& id : routeIDs()) {
    RemoteBridge* bridge = alive(self);
    if (!bridge) return;
    if (RemoteApprovalService* service = bridge->routeService(id)) {
      service->recordHistory(request, decision, source);
    }
  }
}

std::optional<EscalationInfo> RemoteBridge::escalation(const std::string& requestID) const {
  std::optional<EscalationInfo> earliest;
  const Date now = m_clock.now();
  for (const auto& [id, route] : m_routes) {
    const auto& deadlines = route->service->deadlines();
    const auto it = deadlines.find(requestID);
    // Deadlines already reached, including one equal to now, are passed over. With routes due 5 s
    // ago, in 10 s and in 30 s, the result is the one in 10 s.
    if (it == deadlines.end() || !(it->second.deadline > now)) continue;
    if (!earliest || it->second.deadline < earliest->deadline) earliest = it->second;
  }
  return earliest;
}

void RemoteBridge::reconcileRequests() {
  const Self self = m_self;
  // Walks a copy of the identifiers, because a service's work may change the routes; one that has
  // gone meanwhile is skipped.
  for (const std::string& id : routeIDs()) {
    RemoteBridge* bridge = alive(self);
    if (!bridge) return;
    if (RemoteApprovalService* service = bridge->routeService(id)) service->reconcile();
  }
}

void RemoteBridge::sendControl(const std::string& kind, const RemoteDevice& device) {
  std::shared_ptr<CountedTransport> transport;
  std::unique_ptr<Route> own;  // a phone with no route gets one for this message alone
  if (const auto it = m_routes.find(device.pairing.id); it != m_routes.end()) {
    transport = it->second->counted;
  } else if (auto made = makeTransport(device, m_lastRelayURL)) {
    own = std::make_unique<Route>();
    own->device = device;
    own->transport = made;
    own->counted = transport = std::make_shared<CountedTransport>(std::move(made));
  } else {
    return;
  }
  // Serves both as the message's identifier and as its additional data, "control:unpair" for
  // example, so the receiver needs the same text to open it.
  const std::string id = "control:" + kind;
  RemoteBytes sealed;
  try {
    sealed = RemoteCrypto::seal(makeControlPayload(kind, m_clock.now()), device.pairing.key, id);
  } catch (const std::exception&) {
    return;
  }
  // The task holds the clock and the transport instead of the bridge, so the message still goes
  // out if the bridge ends first. The clock has to outlive it. The expiry is counted from the
  // moment of sending.
  const Clock* clock = &m_clock;
  const auto lifetime = controlLifetime(kind);
  callLater(transport, [id, sealed = std::move(sealed), clock, lifetime](CountedTransport& route) {
    route.publish(id, sealed, RemoteDate(clock->now()) + lifetime, std::nullopt, std::nullopt,
                  [id](const RemoteTransport::Result& result) {
                    if (!result.ok()) {
                      logInfo("remote", "zembrol.remote control not sent id=" + id +
                                            " reason=" + result.error.value_or("unknown"));
                    }
                  });
  });
  // callLater() has already counted a call, so the route made for this message is kept until the
  // publish completes.
  if (own) retire(std::move(own));
}

void RemoteBridge::attach(RemoteApprovalModel& attached) {
  // The hooks hold the model through a QPointer, which turns null when the model is destroyed, and
  // the model's callbacks hold the bridge weakly. Either side can go first; the hooks then answer
  // with nothing or a refusal.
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
        // Leaves the loop at once, since its iterators may no longer be valid after forget().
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
  // Returns the transport as made, not the counted one: a call made on it does not hold a dropped
  // route back from release.
  return it == m_routes.end() ? nullptr : it->second->transport;
}

RemoteApprovalService* RemoteBridge::routeService(const std::string& pairingID) const {
  const auto it = m_routes.find(pairingID);
  // The route keeps ownership; the pointer is good only until that route is released, so callers
  // fetch it anew instead of storing it.
  return it == m_routes.end() ? nullptr : it->second->service.get();
}

RemoteLimitsPublisher* RemoteBridge::routeLimits(const std::string& pairingID) const {
  const auto it = m_routes.find(pairingID);
  // Null both for an unknown pairing and for a route that was made without a limits publisher.
  return it == m_routes.end() ? nullptr : it->second->limits.get();
}

}  // namespace zembrol
