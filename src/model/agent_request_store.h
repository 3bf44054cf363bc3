#pragma once
// AgentRequestStore: the single place where requests change state. Integrations upsert what
// their agents ask, every decision passes through beginAnswering/updateState, and every view
// reads the same ordered list of actionable requests from here.
//
// Threading: the store belongs to the main thread. It takes no locks; every call, and every
// read of what it returns by reference, must happen on that one thread.
//
// Its listeners are given at construction (Hooks), each event to every listener in turn. They run
// synchronously as the last step of the operation that triggers them, after the store's own
// changes are complete, so they may call the store again.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/agent_models.h"
#include "model/agent_session.h"
#include "model/bounded_ids.h"
#include "model/clock.h"

namespace zembrol {

// Most recent agent events the store keeps, by count and by the memory they take: a few large
// payloads must not hold hundreds of megabytes. The newest event is always kept.
inline constexpr std::size_t kMaxStoredEvents = 500;
inline constexpr std::size_t kMaxStoredEventBytes = 16 * 1024 * 1024;
// Finished requests (in a terminal state) the store keeps, by count and by the memory they
// take; older ones are dropped, the newest first kept. Pending and answering requests are never
// dropped. A finished request no longer holds its agent's payload (a whole file write, say):
// only a waiting request is shown or answered from it.
inline constexpr std::size_t kMaxFinishedRequests = 500;
inline constexpr std::size_t kMaxFinishedRequestBytes = 4 * 1024 * 1024;
// How many finished ids, and ids of dropped requests, the store remembers; like the event ids
// these come with every request, so the memory is bounded.
inline constexpr std::size_t kRememberedRequestIDs = 10'000;
static_assert(kRememberedRequestIDs >= kMaxFinishedRequests);
// How many recorded event ids the store remembers to refuse a repeated event. A new id comes
// with every hook invocation (several a second from status-line runs), so the memory is
// bounded; it always covers the ids of the events still held.
inline constexpr std::size_t kRememberedEventIDs = 10'000;
static_assert(kRememberedEventIDs >= kMaxStoredEvents);

// The session ids of the connection self-test's events begin with this: no agent's activity.
inline constexpr std::string_view kSelfTestSessionPrefix = "zembrol-self-test";

// Thrown by AgentRequestStore::beginAnswering.
class AgentRequestStoreException : public std::runtime_error {
 public:
  explicit AgentRequestStoreException(AgentRequestStoreError error);
  AgentRequestStoreError error() const { return m_error; }

 private:
  AgentRequestStoreError m_error;
};

class AgentRequestStore {
 public:
  // (request as it now stands, the accepted decision if any, where the decision came from).
  using FinishedCallback = std::function<void(
      const NormalizedAgentRequest&, const std::optional<AgentDecision>&, const std::string&)>;
  using NewPendingRequestCallback = std::function<void(const NormalizedAgentRequest&)>;
  using ProviderRequests = std::pair<AgentProvider, std::vector<NormalizedAgentRequest>>;

  // Source reported for a finished request when nobody recorded one.
  static constexpr const char* kDefaultDecisionSource = "mac";

  // Who hears a request's life; several may listen to each event, called in the order given.
  struct Hooks {
    // A request inserted as pending (previews aside).
    std::vector<NewPendingRequestCallback> newPendingRequest;
    // A request reaching a terminal state, once per request.
    std::vector<FinishedCallback> finished;
  };

  explicit AgentRequestStore(const Clock& clock = systemClock(), Hooks hooks = {});
  AgentRequestStore(const AgentRequestStore&) = delete;
  AgentRequestStore& operator=(const AgentRequestStore&) = delete;

  // Reads.
  const std::vector<AgentSession>& sessions() const { return m_sessions; }
  // The requests received, in arrival order: every unfinished one and the newest finished ones,
  // at most kMaxFinishedRequests and kMaxFinishedRequestBytes. A finished request (previews
  // aside) has no providerPayload.
  const std::vector<NormalizedAgentRequest>& requests() const { return m_requests; }
  // The memory accounted to the finished requests held: their records and texts.
  std::size_t finishedRequestBytes() const { return m_finishedBytes; }
  // The most recent events, oldest first, at most kMaxStoredEvents and kMaxStoredEventBytes.
  const std::vector<AgentEvent>& events() const { return m_events; }
  // The memory accounted to events(): their records, texts and payloads.
  std::size_t eventBytes() const { return m_eventBytes; }
  // The latest time among every event of `provider` ever recorded, self-test events left out;
  // kept apart from events(), which one busy agent fills.
  std::optional<Date> lastEventDate(AgentProvider provider) const;
  const std::unordered_set<std::string>& eventIDs() const { return m_eventIDs.ids(); }
  const std::map<std::string, AgentDecision>& chosenDecisions() const { return m_chosenDecisions; }
  const std::unordered_set<std::string>& finishedIDs() const { return m_finishedIDs.ids(); }
  const std::map<std::string, std::string>& decisionSources() const { return m_decisionSources; }

  // Pending, unexpired requests: most dangerous first, then oldest, then by id. Computed anew
  // at each call.
  std::vector<NormalizedAgentRequest> actionableRequests() const;
  // The same requests in the same order without copying them (their payloads can be large):
  // pointers into the store, valid until it next changes.
  std::vector<const NormalizedAgentRequest*> actionableInOrder() const;
  // actionableRequests() grouped by provider, in provider order; providers with none are left out.
  std::vector<ProviderRequests> actionableRequestsByProvider() const;

  // Whole-value assignments.
  void setSessions(std::vector<AgentSession> sessions);
  void setDecisionSources(std::map<std::string, std::string> sources);

  // Classifies a request without a risk (previews excepted), then inserts it or replaces the
  // stored one with the same id. A request that has left pending is never made pending again,
  // also once it has been dropped as an old finished one.
  void upsert(NormalizedAgentRequest request);
  // Removes desktop-chat requests whose id is not in `keep`; nothing is reported for them.
  void removeDesktopChatRequests(const std::unordered_set<std::string>& keep);
  // Accepts `decision` for the pending request `id`: the request becomes answering/sending.
  // Returns the updated request. Throws AgentRequestStoreException.
  NormalizedAgentRequest beginAnswering(const std::string& id, const AgentDecision& decision);
  // Writes the state and delivery status as given; unknown ids are ignored.
  void updateState(const std::string& id, AgentRequestState state,
                   DecisionDeliveryState deliveryStatus);
  // Ends a request from any state; unknown ids are ignored.
  void withdraw(const std::string& id);
  void withdrawByProviderRequestID(const std::string& providerRequestID);
  // Records an event once; a repeated id is ignored.
  void record(AgentEvent event);

 private:
  struct FinishedReport {
    NormalizedAgentRequest request;
    std::optional<AgentDecision> decision;
    std::string source;
  };

  std::optional<std::size_t> indexOf(const std::string& id) const;
  void withdrawAt(std::optional<std::size_t> index);
  // Marks the request at `index` finished when it first reaches a terminal state; returns the
  // report to deliver once the operation is complete.
  std::optional<FinishedReport> finishIfTerminal(std::size_t index);
  // Releases what finished requests no longer need and drops the oldest finished ones beyond
  // kMaxFinishedRequests or kMaxFinishedRequestBytes.
  void dropOldFinished();
  void deliver(const std::optional<FinishedReport>& report) const;

  const Clock& m_clock;
  const Hooks m_hooks;
  std::vector<AgentSession> m_sessions;
  std::vector<NormalizedAgentRequest> m_requests;
  std::size_t m_finishedBytes = 0;  // accounted bytes of the finished ones of m_requests
  std::vector<AgentEvent> m_events;
  std::vector<std::size_t> m_eventSizes;  // accounted bytes of each of m_events
  std::size_t m_eventBytes = 0;
  std::map<AgentProvider, Date> m_lastEventDates;  // one entry per provider at most
  BoundedIDs m_eventIDs{kRememberedEventIDs};
  std::map<std::string, AgentDecision> m_chosenDecisions;
  BoundedIDs m_finishedIDs{kRememberedRequestIDs};
  BoundedIDs m_droppedIDs{kRememberedRequestIDs};  // finished requests no longer held
  std::map<std::string, std::string> m_decisionSources;
};

}  // namespace zembrol
