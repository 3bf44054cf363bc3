#pragma once
// RemoteApprovalService: the engine behind one paired phone. Whenever asked to reconcile, it
// schedules every pending request the phone can answer and, once the request has stayed
// unanswered for the escalation delay, seals it and publishes it through the phone's
// transport; it withdraws what stopped being pending, opens and checks the phone's answers,
// enrollments and unpair requests, applies a verified answer through `decide` exactly like a
// click on the card, remembers the nonces of applied answers (persisted through the
// configuration) and publishes a sealed history entry for each finished request.
//
// Main thread only: the store, the timers (a Scheduler on the continuous clock), the
// transport's completions and the decision stream all run there.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "model/agent_models.h"
#include "model/clock.h"
#include "model/continuous_timer.h"
#include "model/escalation_info.h"
#include "model/scheduler.h"
#include "remote/remote_answer_checks.h"
#include "remote/remote_pairing.h"
#include "remote/remote_transport.h"
#include "remote/replay_nonce_store.h"

namespace zembrol {

class AgentRequestStore;

// How long an applied answer's nonce is remembered across restarts.
inline constexpr std::chrono::seconds kReplayNonceLifetime{3600};
// Characters of a phone's name kept from its enrollment.
inline constexpr std::size_t kEnrollmentNameCharacters = 60;
// The longest escalation delay taken from the setting; a larger one (or infinity) is cut to
// it so that the deadline stays a representable time.
inline constexpr double kMaxEscalationDelaySeconds = 365.0 * 24 * 3600;
// A failed publish is tried again after this, doubled after each further failure up to the
// longest, for as long as its request waits.
inline constexpr std::chrono::seconds kPublishRetryFirst{2};
inline constexpr std::chrono::seconds kPublishRetryLongest{60};

class RemoteApprovalService {
 public:
  // Supplied by the remote bridge. An empty closure reads as false, absent or nothing.
  struct Configuration {
    std::function<bool()> isEnabled;
    std::function<double()> escalationDelay;  // seconds
    std::function<std::optional<RemotePairing>()> pairing;
    std::function<std::optional<DeviceKeys>()> keys;
    // Hands new keys and the phone's name on for confirmation; false refuses them.
    std::function<bool(const DeviceKeys&, const std::string& name)> enroll;
    std::function<void()> unpair;
    std::function<ReplayNonces()> loadNonces;
    std::function<void(const ReplayNonces&)> saveNonces;
  };
  // Applies a verified phone answer to the request.
  using Decide = std::function<void(const std::string& requestID, const AgentDecision&)>;

  // Loads the saved nonces younger than an hour; starts nothing.
  RemoteApprovalService(AgentRequestStore& store, std::shared_ptr<RemoteTransport> transport,
                        Configuration configuration, Decide decide, Scheduler& scheduler,
                        const Clock& clock = systemClock());
  // Only releases its state: timers and the stream go with it, nothing is withdrawn.
  ~RemoteApprovalService();
  RemoteApprovalService(const RemoteApprovalService&) = delete;
  RemoteApprovalService& operator=(const RemoteApprovalService&) = delete;

  // Starts listening to the transport's decision stream; nothing when already listening.
  void start();
  // Stops listening and cancels every escalation timer; nothing is published from then on, a
  // failed publish is not tried again. What is published stays published.
  void stop();
  // Brings timers, deadlines and published copies in line with the store's pending requests.
  void reconcile();
  // Publishes the sealed history entry of a finished request. `source`: "mac", "iphone" or
  // "android".
  void recordHistory(const NormalizedAgentRequest& request,
                     const std::optional<AgentDecision>& decision, const std::string& source);
  // Seals and publishes a scheduled request; run by its timer.
  void escalate(const std::string& id);
  // One message from the phone; run by the listener, one at a time.
  void handleEnvelope(const RemoteDecisionEnvelope& envelope);

  // Outcome of the last envelope: absent after an applied answer, an accepted enrollment or
  // unpair request, else why it was refused.
  const std::optional<RemoteRejection>& lastRejection() const { return m_lastRejection; }
  // Requests handed to publish and not since withdrawn, answered from the phone or failed.
  const std::set<std::string>& published() const { return m_published; }
  // Requests whose escalation timer runs.
  std::set<std::string> scheduled() const;
  // When each scheduled request goes to the phone; only for delays above zero.
  const std::map<std::string, EscalationInfo>& deadlines() const { return m_deadlines; }
  std::optional<EscalationInfo> escalation(const std::string& id) const;
  const std::set<std::string>& seenNonces() const { return m_seenNonces; }
  bool listening() const { return m_listener != nullptr; }

 private:
  bool enabled() const;
  std::optional<RemotePairing> pairing() const;
  std::optional<DeviceKeys> keys() const;
  double escalationDelay() const;
  RemoteDate now() const { return m_clock.now(); }

  void handleAnswer(const RemoteDecisionEnvelope& envelope);
  void handleUnpair(const RemoteDecisionEnvelope& envelope, const RemotePairing& pairing);
  void handleEnrollment(const RemoteDecisionEnvelope& envelope, const RemotePairing& pairing);
  // Keeps the nonce dates younger than kReplayNonceLifetime.
  void pruneNonces();
  void withdrawLater(const std::string& id);
  // A publish failed: tried again, after a pause, while the request waits.
  void retryPublish(const std::string& id, const std::string& reason);

  AgentRequestStore& m_store;
  std::shared_ptr<RemoteTransport> m_transport;
  Configuration m_configuration;
  Decide m_decide;
  Scheduler& m_scheduler;
  const Clock& m_clock;

  std::optional<RemoteRejection> m_lastRejection;
  std::set<std::string> m_published;
  std::map<std::string, std::unique_ptr<ContinuousTimer>> m_timers;
  std::map<std::string, EscalationInfo> m_deadlines;
  // The pause before the next try of each request whose publish failed.
  std::map<std::string, std::chrono::seconds> m_retryPauses;
  // Requests whose publish was refused for good; not published again while they wait.
  std::set<std::string> m_refused;
  bool m_stopped = false;
  std::set<std::string> m_seenNonces;
  ReplayNonces m_nonceDates;
  std::unique_ptr<RemoteDecisionStream> m_listener;
  // Callbacks hold it weakly: gone with the service.
  std::shared_ptr<RemoteApprovalService*> m_self;
};

}  // namespace zembrol
