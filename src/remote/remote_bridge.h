#pragma once
// RemoteBridge: ties remote approval to the rest of the application. It keeps one route per
// paired phone (the phone's transport, a RemoteApprovalService that escalates pending requests
// to it and applies its answers, a RemoteLimitsPublisher), rebuilds the routes when the phones
// or the settings change, tells the approval card when a request goes to a phone, feeds the
// finished requests to every phone's history, hands a phone's verified answer on with the
// phone recorded as its source, and sends a phone its control messages.
//
// Relay phones get a relay transport each; every iCloud phone shares the one iCloud transport,
// made on first use and kept for the bridge's life. Main thread only. Every closure the bridge
// hands out holds it weakly and does nothing (or answers absent or false) once it is gone.

#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/agent_models.h"
#include "model/clock.h"
#include "model/cloud_record_database.h"
#include "model/escalation_info.h"
#include "model/scheduler.h"
#include "remote/remote_devices.h"
#include "remote/remote_limits_publisher.h"
#include "remote/remote_transport.h"

namespace zembrol {

class AgentRequestStore;
class RemoteApprovalModel;
class RemoteApprovalService;

// How long a control message stays on the relay or in the cloud zone.
inline constexpr std::chrono::seconds kUnpairControlLifetime{86400};
inline constexpr std::chrono::seconds kEnrolledControlLifetime{1800};

class RemoteBridge {
 public:
  using Decide = std::function<void(const std::string& requestID, const AgentDecision&)>;
  using MakeLimits = std::function<std::unique_ptr<RemoteLimitsPublisher>(
      std::shared_ptr<RemoteTransport>, const RemoteDevice&)>;
  using TransportFactory = std::function<std::shared_ptr<RemoteTransport>(
      const RemoteDevice&, const std::optional<QUrl>& relayURL)>;

  struct Environment {
    Scheduler* scheduler = nullptr;  // required
    const Clock* clock = nullptr;    // none: the system clock
    // The private cloud database behind the shared iCloud transport; asked once, on first use.
    // None: iCloud phones get no transport.
    std::function<std::shared_ptr<CloudRecordDatabase>()> cloudDatabase;
  };

  RemoteBridge(AgentRequestStore& store, std::function<bool()> isEnabled,
               std::function<double()> escalationDelay, Decide decide, MakeLimits makeLimits,
               Environment environment);
  // Releases the routes; stops nothing and withdraws nothing.
  ~RemoteBridge();
  RemoteBridge(const RemoteBridge&) = delete;
  RemoteBridge& operator=(const RemoteBridge&) = delete;

  // Keeps the routes whose device is still listed with an unchanged signature, drops the rest
  // (service and publisher stopped; nothing withdrawn, no transport closed; the route is released
  // once its calls in flight have ended, each by its answer or its own deadline) and adds a route
  // for every listed device that can have a transport. `enabled` false drops every route.
  void reconcileRoutes(const std::vector<RemoteDevice>& devices,
                       const std::optional<QUrl>& relayURL, bool enabled);
  // The earliest escalation still to come for the request, over every route.
  std::optional<EscalationInfo> escalation(const std::string& requestID) const;
  // Each route's service reconciles with the store's pending requests.
  void reconcileRequests();
  // A request the store has finished goes into every route's history.
  void recordFinished(const NormalizedAgentRequest& request,
                      const std::optional<AgentDecision>& decision, const std::string& source);

  // Wires the pairing model in: the four device callbacks below answer from it and act on it,
  // and its forgotten and newly enrolled phones are sent their control messages. Once.
  void attach(RemoteApprovalModel& model);

  // "<pairing id>|relay|<relay URL>" or "<pairing id>|icloud|".
  static std::string routeSignature(const RemoteDevice& device,
                                    const std::optional<QUrl>& relayURL);
  // The factory's answer when one is set; else the shared iCloud transport for an iCloud
  // phone, a new relay transport for a relay phone with a relay URL, and otherwise none.
  std::shared_ptr<RemoteTransport> makeTransport(const RemoteDevice& device,
                                                 const std::optional<QUrl>& relayURL);
  // Seals a control message ("unpair" or "enrolled") for the phone and publishes it through
  // its route's transport, or one made for the last relay URL when it has no route (kept, as a
  // dropped route, until the publish has ended).
  void sendControl(const std::string& kind, const RemoteDevice& device);

  // The phone's current record; set by attach() in the application.
  std::function<std::optional<RemoteDevice>(const std::string& pairingID)> deviceLookup;
  // Hands a phone's enrollment on for confirmation; false refuses it.
  std::function<bool(const std::string& pairingID, const DeviceKeys&, const std::string& name)>
      enrollDevice;
  // Forgets a phone that asked to be unpaired.
  std::function<void(const std::string& pairingID)> unpairDevice;
  // Notes that a phone was heard from.
  std::function<void(const std::string& pairingID)> recordContact;
  // When set, decides every transport (tests); the application leaves it unset.
  TransportFactory transportFactory;

  const std::optional<QUrl>& lastRelayURL() const { return m_lastRelayURL; }
  // Pairing identifiers with a route, in key order.
  std::vector<std::string> routeIDs() const;
  // The route's parts; none without a route (a dropped route has none).
  std::shared_ptr<RemoteTransport> routeTransport(const std::string& pairingID) const;
  RemoteApprovalService* routeService(const std::string& pairingID) const;
  RemoteLimitsPublisher* routeLimits(const std::string& pairingID) const;

 private:
  class CountedTransport;
  struct Route;
  void addRoute(const RemoteDevice& device, std::shared_ptr<RemoteTransport> transport,
                const std::optional<QUrl>& relayURL);
  void dropRoute(const std::string& pairingID);
  // Keeps a route that is no longer in use until its calls have ended.
  void retire(std::unique_ptr<Route> route);
  void release(std::uint64_t key);
  // Starts `call` on the next turn; its route counts it as in flight from now on.
  void callLater(const std::shared_ptr<CountedTransport>& transport,
                 std::function<void(CountedTransport&)> call);

  AgentRequestStore& m_store;
  std::function<bool()> m_isEnabled;
  std::function<double()> m_escalationDelay;
  Decide m_decide;
  MakeLimits m_makeLimits;
  Environment m_environment;
  const Clock& m_clock;
  std::map<std::string, std::unique_ptr<Route>> m_routes;
  // Dropped routes by the order they were dropped in; never released within the turn they were
  // dropped in: a route may be dropped from inside its own service's handler.
  std::map<std::uint64_t, std::unique_ptr<Route>> m_dropped;
  std::uint64_t m_lastDropped = 0;
  std::optional<QUrl> m_lastRelayURL;
  std::shared_ptr<RemoteTransport> m_cloudKit;
  std::shared_ptr<RemoteBridge*> m_self;  // closures hold it weakly
};

}  // namespace zembrol
