/*
 * Carries pending agent requests to one paired phone and brings the phone's messages back.
 * reconcile() compares the store with the identifiers already published, scheduled or refused, and
 * sets timers for the rest; a timer runs escalate(), which seals and publishes, and a failed
 * publish comes back through retryPublish() as another timer on escalate(). In the other direction
 * handleEnvelope() sends each message to the unpair, enrollment or answer handler and then
 * acknowledges it. The closures called on the way may destroy the service, so callbacks reach it
 * through a weak pointer and look it up again after such a call.
 */
#include "remote/remote_approval_service.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "model/agent_request_store.h"
#include "model/base64.h"
#include "model/log.h"
#include "model/raw_enum.h"
#include "model/text.h"
#include "remote/crypto.h"
#include "remote/remote_payloads.h"

namespace zembrol {

namespace {

constexpr std::string_view kUnpairPrefix = "unpair:";
constexpr std::string_view kEnrollPrefix = "enroll:";
// A history entry for request "r1" is sealed with "hist-r1" as additional data, the request itself
// with plain "r1". Both use the pairing key, so the prefix keeps one from being opened as the
// other.
constexpr std::string_view kHistoryAADPrefix = "hist-";

using Self = std::weak_ptr<RemoteApprovalService*>;

// The service, or nothing once it is gone.
RemoteApprovalService* alive(const Self& self) {
  // The lock fails once the cell is freed; during destruction the cell still exists but already
  // holds null. Both cases end as nullptr.
  const auto locked = self.lock();
  return locked ? *locked : nullptr;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr() cuts the count to the text's length, so a text shorter than the prefix compares
  // unequal instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// A phone's public key: strict Base64 of a P-256 DER key.
std::optional<RemoteBytes> readPublicKey(const std::string& text) {
  auto der = base64::decode(text);
  if (!der || !RemoteCrypto::isP256PublicKey(*der)) return std::nullopt;
  return der;
}

// Opens a record the phone sealed under the pairing key with the envelope's identifier as
// additional data; nothing for whatever fails (key, box, authentication, record).
template <class Record>
std::optional<Record> openFromPhone(const RemoteDecisionEnvelope& envelope,
                                    const RemotePairing& pairing) {
  try {
    return RemoteCrypto::open<Record>(envelope.ciphertext, pairing.key, envelope.requestID);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

RemoteApprovalService::RemoteApprovalService(AgentRequestStore& store,
                                             std::shared_ptr<RemoteTransport> transport,
                                             Configuration configuration, Decide decide,
                                             Scheduler& scheduler, const Clock& clock)
    : m_store(store),
      m_transport(std::move(transport)),
      m_configuration(std::move(configuration)),
      m_decide(std::move(decide)),
      m_scheduler(scheduler),
      m_clock(clock),
      m_self(std::make_shared<RemoteApprovalService*>(this)) {
  if (m_configuration.loadNonces) m_nonceDates = m_configuration.loadNonces();
  // Pruned before the set is filled, so expired nonces from the last run are not taken over. Later
  // pruning trims only the dates: a nonce in m_seenNonces stays there for the life of the service,
  // even after its hour.
  pruneNonces();
  for (const auto& [nonce, date] : m_nonceDates) m_seenNonces.insert(nonce);
}

RemoteApprovalService::~RemoteApprovalService() {
  *m_self = nullptr;
  // The cell is already null here, so a callback set off by releasing the timers or the listener
  // finds no service.
  m_timers.clear();
  m_listener.reset();
}

bool RemoteApprovalService::enabled() const {
  return m_configuration.isEnabled && m_configuration.isEnabled();
}

std::optional<RemotePairing> RemoteApprovalService::pairing() const {
  if (!m_configuration.pairing) return std::nullopt;
  return m_configuration.pairing();
}

std::optional<DeviceKeys> RemoteApprovalService::keys() const {
  if (!m_configuration.keys) return std::nullopt;
  return m_configuration.keys();
}

double RemoteApprovalService::escalationDelay() const {
  // A missing closure, -5 and NaN all give 0; infinity gives 31,536,000 s, which is 365 days.
  double delay = m_configuration.escalationDelay ? m_configuration.escalationDelay() : 0.0;
  if (!(delay >= 0.0)) delay = 0.0;  // negative or not a number
  return std::min(delay, kMaxEscalationDelaySeconds);
}

void RemoteApprovalService::start() {
  // Cleared before the early return, so a service that already listens or has no transport also
  // leaves the stopped state.
  m_stopped = false;
  if (m_listener || !m_transport) return;
  m_listener = m_transport->decisions();
  const Self self = m_self;
  // The stream stays as it is when it ends: listening again takes a stop() first.
  m_listener->listen(
      [self](const RemoteDecisionEnvelope& envelope) {
        if (RemoteApprovalService* service = alive(self)) service->handleEnvelope(envelope);
      },
      [] { logInfo("remote", "zembrol.remote decision stream ended"); });
}

void RemoteApprovalService::stop() {
  // Completions of publishes still under way can arrive after this; the flag makes retryPublish()
  // give up on them. m_published and m_refused are kept, so a reconcile() after a new start() does
  // not send those requests again.
  m_stopped = true;
  m_listener.reset();
  m_timers.clear();
  m_retryPauses.clear();
  m_deadlines.clear();
}

std::set<std::string> RemoteApprovalService::scheduled() const {
  std::set<std::string> ids;
  for (const auto& [id, timer] : m_timers) ids.insert(id);
  return ids;
}

std::optional<EscalationInfo> RemoteApprovalService::escalation(const std::string& id) const {
  // A request waiting for a retry, or scheduled with no delay, has a timer but no deadline, and so
  // yields nothing here.
  const auto it = m_deadlines.find(id);
  if (it == m_deadlines.end()) return std::nullopt;
  return it->second;
}

void RemoteApprovalService::withdrawLater(const std::string& id) {
  if (m_transport) m_transport->withdraw(id, {});
}

// Works in two steps: first it removes what belongs to requests that are no longer candidates,
// then it schedules candidates that have no state yet. Calling it again with an unchanged store
// changes nothing for requests already scheduled, published or refused.
void RemoteApprovalService::reconcile() {
  std::vector<NormalizedAgentRequest> candidates;
  std::set<std::string> candidateIDs;
  for (NormalizedAgentRequest& request : m_store.actionableRequests()) {
    if (request.origin == AgentRequestOrigin::preview) continue;
    // With no option to offer, the phone could not answer, so the request is treated as if it were
    // not pending.
    if (offeredOptions(request).empty()) continue;
    candidateIDs.insert(request.id);
    candidates.push_back(std::move(request));
  }

  for (auto it = m_published.begin(); it != m_published.end();) {
    if (candidateIDs.contains(*it)) {
      ++it;
      continue;
    }
    // Copied because erase() destroys the string that the iterator refers to, and the withdrawal
    // still needs it.
    const std::string id = *it;
    it = m_published.erase(it);
    withdrawLater(id);
  }
  for (auto it = m_timers.begin(); it != m_timers.end();) {
    if (candidateIDs.contains(it->first)) {
      ++it;
      continue;
    }
    // The deadline goes first: its key is read from the timer's entry, which the next line
    // destroys.
    m_deadlines.erase(it->first);
    it = m_timers.erase(it);
  }
  // Forgetting the pause and the refusal gives an identifier that becomes pending again a fresh
  // start, with the first retry pause and a new try.
  std::erase_if(m_retryPauses,
                [&](const auto& entry) { return !candidateIDs.contains(entry.first); });
  std::erase_if(m_refused, [&](const std::string& id) { return !candidateIDs.contains(id); });

  // Checked only after the clean-up above, so a stopped, disabled or unpaired service still
  // withdraws copies of requests that have ended.
  if (m_stopped || !enabled() || !pairing()) return;

  for (const NormalizedAgentRequest& request : candidates) {
    // A publish under way already counts as published, and a retry waits in m_timers, so neither
    // is doubled or hurried by a reconciliation that comes in between.
    if (m_published.contains(request.id) || m_timers.contains(request.id) ||
        m_refused.contains(request.id)) {
      continue;
    }
    const double delay = escalationDelay();
    const std::chrono::duration<double> seconds(delay);
    if (delay > 0) {
      m_deadlines[request.id] = EscalationInfo{
          m_clock.now() + std::chrono::duration_cast<Date::duration>(seconds), seconds};
    }
    auto timer = std::make_unique<ContinuousTimer>(m_scheduler, m_clock);
    const Self self = m_self;
    timer->start(std::chrono::duration_cast<std::chrono::nanoseconds>(seconds),
                 [self, id = request.id] {
                   if (RemoteApprovalService* service = alive(self)) service->escalate(id);
                 });
    m_timers[request.id] = std::move(timer);
  }
}

void RemoteApprovalService::escalate(const std::string& id) {
  m_timers.erase(id);
  m_deadlines.erase(id);
  // The conditions may have changed during the delay, so each is checked again. The timer entry is
  // already gone, which leaves the request free to be scheduled by a later reconcile() when one of
  // these returns is taken.
  if (m_stopped || !enabled()) return;
  const auto pairing = this->pairing();
  if (!pairing) return;

  std::optional<NormalizedAgentRequest> request;
  for (NormalizedAgentRequest& candidate : m_store.actionableRequests()) {
    if (candidate.id == id) {
      request = std::move(candidate);
      break;
    }
  }
  if (!request || !request->isActionable(m_clock.now())) return;

  const RemoteRequestPayload payload =
      makeRequestPayload(*request, offeredOptions(*request), now());
  RemoteBytes sealed;
  try {
    sealed = RemoteCrypto::seal(payload, pairing->key, id);
  } catch (const std::exception&) {
    return;  // the next reconciliation schedules it again
  }
  std::optional<RemoteBytes> card;
  try {
    // The card is sealed under a key derived from the pairing key, not under the pairing key
    // itself. It is optional: if sealing it fails, the request is still published without it.
    card = RemoteCrypto::seal(makeLiveActivityCard(payload),
                              RemoteCrypto::liveActivityDisplayKey(pairing->key), id);
  } catch (const std::exception&) {
    card.reset();
  }

  // Entered before the call, because the completion erases it on failure. Were it entered
  // afterwards, a completion that runs at once would leave a failed request marked as published.
  m_published.insert(id);
  const Self self = m_self;
  m_transport->publish(
      id, std::move(sealed), payload.expiresAt, std::string(rawValue(request->provider)),
      std::move(card), [self, id](const RemoteTransport::Result& result) {
        RemoteApprovalService* service = alive(self);
        if (result.ok()) {
          if (service) service->m_retryPauses.erase(id);
          return;
        }
        const std::string reason = result.error.value_or("unknown");
        if (!service) {
          logInfo("remote", "zembrol.remote publish failed id=" + id + " reason=" + reason);
          return;
        }
        service->m_published.erase(id);
        if (result.refused) {
          // Sent again it would be refused again: not before the request ends.
          service->m_retryPauses.erase(id);
          // reconcile() skips identifiers in this set and drops them once the request is no longer
          // a candidate.
          service->m_refused.insert(id);
          logInfo("remote", "zembrol.remote publish refused id=" + id + " reason=" + reason);
          return;
        }
        service->retryPublish(id, reason);
      });
}

void RemoteApprovalService::retryPublish(const std::string& id, const std::string& reason) {
  const std::vector<NormalizedAgentRequest> pending = m_store.actionableRequests();
  // A stopped service (its phone forgotten, its relay changed) sends nothing more.
  const bool waits = !m_stopped && enabled() && !m_timers.contains(id) &&
                     std::any_of(pending.begin(), pending.end(), [&](const auto& request) {
                       return request.id == id && request.isActionable(m_clock.now());
                     });
  if (!waits) {
    m_retryPauses.erase(id);
    logInfo("remote", "zembrol.remote publish failed id=" + id + " reason=" + reason);
    return;
  }
  // try_emplace() keeps a pause left by an earlier failure. The waits run 2, 4, 8, 16, 32 and then
  // 60 s, since doubling 32 gives 64, which is cut to the longest.
  auto& pause = m_retryPauses.try_emplace(id, kPublishRetryFirst).first->second;
  // Copied before the next line changes the stored pause through the reference; this try uses the
  // old value.
  const std::chrono::seconds wait = pause;
  pause = std::min(2 * pause, std::chrono::seconds(kPublishRetryLongest));
  logInfo("remote", "zembrol.remote publish failed id=" + id + " reason=" + reason +
                        ", tried again in " + std::to_string(wait.count()) + " s");
  auto timer = std::make_unique<ContinuousTimer>(m_scheduler, m_clock);
  const Self self = m_self;
  timer->start(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), [self, id] {
    if (RemoteApprovalService* service = alive(self)) service->escalate(id);
  });
  // Stored with the escalation timers, so stop() and reconcile() cancel a retry in the same way.
  m_timers[id] = std::move(timer);
}

void RemoteApprovalService::handleEnvelope(const RemoteDecisionEnvelope& envelope) {
  // The handlers may end the service (an accepted unpair drops the route): the transport and
  // the identifier are kept here for the acknowledgement that always follows.
  const std::shared_ptr<RemoteTransport> transport = m_transport;
  const std::string requestID = envelope.requestID;
  const auto pairing = this->pairing();
  // Without a pairing there is no key to open a control message, so it falls through to
  // handleAnswer(), which records unknownRequest.
  if (pairing && startsWith(requestID, kUnpairPrefix)) {
    handleUnpair(envelope, *pairing);
  } else if (pairing && startsWith(requestID, kEnrollPrefix)) {
    handleEnrollment(envelope, *pairing);
  } else {
    handleAnswer(envelope);
  }
  // Refused messages are acknowledged too; the reason remains in m_lastRejection. Only locals are
  // used here, since the service may be gone.
  if (transport) transport->acknowledge(requestID, {});
}

void RemoteApprovalService::handleAnswer(const RemoteDecisionEnvelope& envelope) {
  const auto pairing = this->pairing();
  if (!pairing) {
    m_lastRejection = RemoteRejection::unknownRequest;
    return;
  }
  std::optional<NormalizedAgentRequest> request;
  for (NormalizedAgentRequest& candidate : m_store.actionableRequests()) {
    if (candidate.id == envelope.requestID) {
      request = std::move(candidate);
      break;
    }
  }
  if (!request) {
    m_lastRejection = RemoteRejection::unknownRequest;
    return;
  }
  // The envelope's identifier is part of what is authenticated: an answer sealed for request "a"
  // but delivered under "b" does not open and counts as unreadable.
  const auto payload = openFromPhone<RemoteDecisionPayload>(envelope, *pairing);
  if (!payload) {
    m_lastRejection = RemoteRejection::unreadable;
    return;
  }
  const DecisionVerdict verdict =
      verifyDecision(*payload, *request, m_seenNonces, m_clock.now(), keys());
  if (const auto* rejection = std::get_if<RemoteRejection>(&verdict)) {
    m_lastRejection = *rejection;
    return;
  }
  const AgentDecision decision = std::get<AgentDecision>(verdict);

  // Recorded and saved before the answer is applied, because the closure below may destroy the
  // service and nothing could be saved afterwards. The same answer sent again then meets its nonce
  // in m_seenNonces.
  m_seenNonces.insert(payload->nonce);
  m_nonceDates[payload->nonce] = now();
  pruneNonces();
  if (m_configuration.saveNonces) m_configuration.saveNonces(m_nonceDates);
  m_lastRejection.reset();

  const Self self = m_self;
  const std::string id = request->id;
  // Copied: the closure may end this service.
  if (const Decide decide = m_decide) decide(id, decision);
  // From here on members are reached only through this pointer. Erasing the identifier before the
  // withdrawal keeps a later reconcile() from withdrawing it once more.
  RemoteApprovalService* service = alive(self);
  if (!service) return;
  service->m_published.erase(id);
  service->withdrawLater(id);
}

void RemoteApprovalService::handleUnpair(const RemoteDecisionEnvelope& envelope,
                                         const RemotePairing& pairing) {
  const auto payload = openFromPhone<RemoteControlPayload>(envelope, pairing);
  // The identifier must name this pairing as well: for pairing "p1" only "unpair:p1" is accepted.
  if (!payload || payload->kind != "unpair" ||
      envelope.requestID != std::string(kUnpairPrefix) + pairing.id) {
    m_lastRejection = RemoteRejection::unreadable;
    return;
  }
  // The signature is checked against the stored device key. For a phone whose keys are not stored
  // yet, opening the payload with the pairing key is what identifies it.
  if (const auto stored = keys()) {
    if (!RemoteCrypto::verifySignature(payload->deviceSignature, stored->deviceKey,
                                       RemoteCrypto::unpairSigningMessage(pairing.id))) {
      m_lastRejection = RemoteRejection::badSignature;
      return;
    }
  }
  m_lastRejection.reset();
  // Copied: the bridge may drop this service's route at once.
  if (const auto unpair = m_configuration.unpair) unpair();
}

void RemoteApprovalService::handleEnrollment(const RemoteDecisionEnvelope& envelope,
                                             const RemotePairing& pairing) {
  const auto payload = openFromPhone<RemoteEnrollmentPayload>(envelope, pairing);
  if (!payload) {
    m_lastRejection = RemoteRejection::unreadable;
    return;
  }
  const auto deviceKey = readPublicKey(payload->deviceKey);
  const auto riskKey = readPublicKey(payload->riskKey);
  if (!deviceKey || !riskKey) {
    m_lastRejection = RemoteRejection::unreadable;
    return;
  }
  DeviceKeys offered{*deviceKey, *riskKey};
  // Both keys must match to count as a repeat; one changed key leads to a new confirmation.
  if (const auto stored = keys(); stored && *stored == offered) {
    m_lastRejection.reset();  // a phone repeating its enrollment is not asked about again
    return;
  }
  const std::string name = text::prefixGraphemes(payload->name, kEnrollmentNameCharacters);
  const Self self = m_self;
  // Copied, and the outcome is written through alive(), since the confirmation may end this
  // service. A missing closure counts as a refusal.
  const auto enroll = m_configuration.enroll;
  const bool accepted = enroll && enroll(offered, name);
  if (RemoteApprovalService* service = alive(self)) {
    service->m_lastRejection =
        accepted ? std::nullopt : std::optional(RemoteRejection::enrollmentRefused);
  }
}

void RemoteApprovalService::pruneNonces() {
  const RemoteDate oldest = now() - kReplayNonceLifetime;
  // The comparison is strict: a nonce exactly 3600 s old is dropped, one of 3599 s is kept.
  std::erase_if(m_nonceDates, [&](const auto& entry) { return !(entry.second > oldest); });
}

void RemoteApprovalService::recordHistory(const NormalizedAgentRequest& request,
                                          const std::optional<AgentDecision>& decision,
                                          const std::string& source) {
  if (request.origin == AgentRequestOrigin::desktopChat ||
      request.origin == AgentRequestOrigin::preview) {
    return;
  }
  if (!enabled()) return;
  const auto pairing = this->pairing();
  if (!pairing) return;
  const RemoteHistoryPayload payload = makeHistoryPayload(request, decision, source, now());
  RemoteBytes sealed;
  try {
    sealed = RemoteCrypto::seal(payload, pairing->key, std::string(kHistoryAADPrefix) + request.id);
  } catch (const std::exception&) {
    return;
  }
  m_transport->publishHistory(request.id, std::move(sealed), payload.decidedAt, {});
}

}  // namespace zembrol
