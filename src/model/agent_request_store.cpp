/*
 * Holds the agents' requests and events in memory and bounds how much of both is kept. A request
 * enters through upsert, is claimed by beginAnswering and ends through updateState or a
 * withdrawal. Those endings share one order: change the state, build the report, trim the finished
 * requests, then call the hooks with copies, because trimming may move or erase the record.
 * Nothing here takes a lock, so calls must not overlap between threads.
 */
#include "model/agent_request_store.h"

#include <algorithm>

#include "model/memory_release.h"
#include "model/raw_enum.h"
#include "model/risk_classifier.h"

namespace zembrol {

AgentRequestStoreException::AgentRequestStoreException(AgentRequestStoreError error)
    : std::runtime_error(std::string(rawValue(error))), m_error(error) {}

namespace {

// Counts capacity rather than length, because the unused tail is allocated too, plus one byte for
// the terminator: a capacity of 30 counts as 31, a capacity of 15 as 0.
std::size_t heapBytes(const std::string& text) {
  // Short texts live inside the string object itself.
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

// What a JSON value takes beyond its own object: texts, members and elements.
std::size_t heapBytes(const JSONValue& value) {
  constexpr std::size_t kMapNodeOverhead = 32;  // a tree node's links and colour
  std::size_t bytes = 0;
  if (const std::string* text = value.asString()) {
    bytes += heapBytes(*text);
  } else if (const JSONValue::Object* object = value.asObject()) {
    // Each member costs its node, its key and value objects, and whatever those two hold beyond
    // themselves, found by recursion.
    for (const auto& [key, member] : *object) {
      bytes += kMapNodeOverhead + sizeof(std::string) + sizeof(JSONValue) + heapBytes(key) +
               heapBytes(member);
    }
  } else if (const JSONValue::Array* array = value.asArray()) {
    // The array's buffer already contains the element objects, so the recursion adds only what
    // lies outside them.
    bytes += array->capacity() * sizeof(JSONValue);
    for (const JSONValue& element : *array) bytes += heapBytes(element);
  }
  return bytes;
}

std::size_t accountedBytes(const AgentEvent& event) {
  return sizeof(AgentEvent) + heapBytes(event.id) + heapBytes(event.sessionID) +
         heapBytes(event.eventName) + heapBytes(event.payload);
}

// Includes the decision object itself, unlike the overloads above: decisions sit in a vector's
// buffer, which sizeof(NormalizedAgentRequest) does not cover.
std::size_t heapBytes(const AgentDecision& decision) {
  constexpr std::size_t kMapNodeOverhead = 32;
  std::size_t bytes = sizeof(AgentDecision) + heapBytes(decision.permissions());
  for (const auto& [key, answer] : decision.answers()) {
    bytes += kMapNodeOverhead + sizeof(std::string) + sizeof(JSONValue) + heapBytes(key) +
             heapBytes(answer);
  }
  return bytes;
}

std::size_t accountedBytes(const NormalizedAgentRequest& request) {
  std::size_t bytes = sizeof(NormalizedAgentRequest) + heapBytes(request.id) +
                      heapBytes(request.providerRequestID) + heapBytes(request.sessionID) +
                      heapBytes(request.projectName) + heapBytes(request.title) +
                      heapBytes(request.summary) + heapBytes(request.details) +
                      heapBytes(request.scope) + heapBytes(request.providerPayload);
  if (request.turnID) bytes += heapBytes(*request.turnID);
  for (const AgentDecision& decision : request.availableDecisions) bytes += heapBytes(decision);
  return bytes;
}

// Past this much released at once, the allocator is asked to give free memory back.
constexpr std::size_t kReleaseToSystemBytes = 1024 * 1024;

}  // namespace

AgentRequestStore::AgentRequestStore(const Clock& clock, Hooks hooks)
    : m_clock(clock), m_hooks(std::move(hooks)) {}

// Highest risk first, then the oldest, then the smaller id: a high request created at 10 precedes
// a medium one created at 5. The pointers lead into m_requests and hold only until it next
// changes, so callers copy the records straight away.
std::vector<const NormalizedAgentRequest*> AgentRequestStore::actionableInOrder() const {
  // Read once, so that all requests are judged against the same moment.
  const Date now = m_clock.now();
  // Sort pointers and copy once: the requests are large records.
  std::vector<const NormalizedAgentRequest*> actionable;
  for (const NormalizedAgentRequest& request : m_requests) {
    if (request.isActionable(now)) actionable.push_back(&request);
  }
  // Ids are unique, so this is a total order.
  std::sort(actionable.begin(), actionable.end(),
            [](const NormalizedAgentRequest* a, const NormalizedAgentRequest* b) {
              const int rankA = sortRank(a->risk);
              const int rankB = sortRank(b->risk);
              if (rankA != rankB) return rankA > rankB;
              if (a->createdAt != b->createdAt) return a->createdAt < b->createdAt;
              return a->id < b->id;
            });
  return actionable;
}

std::vector<NormalizedAgentRequest> AgentRequestStore::actionableRequests() const {
  const auto actionable = actionableInOrder();
  std::vector<NormalizedAgentRequest> result;
  result.reserve(actionable.size());
  for (const NormalizedAgentRequest* request : actionable) result.push_back(*request);
  return result;
}

// Groups follow the declaration order of AgentProvider, and providers with nothing actionable are
// left out. Picking from the sorted list keeps that order inside each group.
std::vector<AgentRequestStore::ProviderRequests> AgentRequestStore::actionableRequestsByProvider()
    const {
  const auto actionable = actionableInOrder();
  std::vector<ProviderRequests> groups;
  for (AgentProvider provider : allCases<AgentProvider>()) {
    std::vector<NormalizedAgentRequest> mine;
    for (const NormalizedAgentRequest* request : actionable) {
      if (request->provider == provider) mine.push_back(*request);
    }
    if (!mine.empty()) groups.emplace_back(provider, std::move(mine));
  }
  return groups;
}

void AgentRequestStore::setSessions(std::vector<AgentSession> sessions) {
  m_sessions = std::move(sessions);
}

// Replaces the whole map. finishIfTerminal looks a source up by request id, so it must be set
// before the request ends to appear in the report.
void AgentRequestStore::setDecisionSources(std::map<std::string, std::string> sources) {
  m_decisionSources = std::move(sources);
}

void AgentRequestStore::upsert(NormalizedAgentRequest request) {
  // Classified before the lookup, also when the request is then ignored.
  if (request.risk == RequestRisk::unknown && request.origin != AgentRequestOrigin::preview) {
    request.risk = RiskClassifier::classify(request).risk;
  }

  if (const auto index = indexOf(request.id)) {
    NormalizedAgentRequest& stored = m_requests[*index];
    // Never back to pending: an agent re-sending its list must not revive a settled request.
    if (stored.state != AgentRequestState::pending && request.state == AgentRequestState::pending) {
      return;
    }
    // Replaces the whole record without calling a hook: newPendingRequest is for requests being
    // added, and finished reports come from updateState and the withdrawals. The reference must
    // not be used after the trimming below, which may shift elements.
    stored = std::move(request);
    dropOldFinished();
    return;
  }
  // Settled and since dropped: still not revived.
  if (request.state == AgentRequestState::pending && m_droppedIDs.contains(request.id)) return;

  m_requests.push_back(std::move(request));
  const NormalizedAgentRequest& added = m_requests.back();
  std::optional<NormalizedAgentRequest> announce;
  // Copied before trimming, which can move the new element. The copy also stays valid if a
  // callback changes the store, and it is made only when somebody listens.
  if (added.state == AgentRequestState::pending && added.origin != AgentRequestOrigin::preview &&
      !m_hooks.newPendingRequest.empty()) {
    announce = added;
  }
  dropOldFinished();
  if (!announce) return;
  for (const NewPendingRequestCallback& callback : m_hooks.newPendingRequest) callback(*announce);
}

// Removes them whatever their state, without a finished report and without noting them in
// m_droppedIDs, so this removal does not stop the same id from being added again later.
void AgentRequestStore::removeDesktopChatRequests(const std::unordered_set<std::string>& keep) {
  std::erase_if(m_requests, [&keep](const NormalizedAgentRequest& request) {
    return request.origin == AgentRequestOrigin::desktopChat && !keep.contains(request.id);
  });
  dropOldFinished();  // recounts what the finished ones left hold
}

// All checks come before the first change, so a throw leaves the request as it was. The returned
// copy already shows the answering and sending states.
NormalizedAgentRequest AgentRequestStore::beginAnswering(const std::string& id,
                                                         const AgentDecision& decision) {
  const auto index = indexOf(id);
  if (!index) throw AgentRequestStoreException(AgentRequestStoreError::requestNotActionable);
  NormalizedAgentRequest& request = m_requests[*index];
  // Any state but pending gives duplicateDecision, including withdrawn and timedOut.
  if (request.state != AgentRequestState::pending) {
    throw AgentRequestStoreException(AgentRequestStoreError::duplicateDecision);
  }
  // Any answer fits a question that offers one: the offered answer is only a template.
  const bool offered = std::any_of(
      request.availableDecisions.begin(), request.availableDecisions.end(),
      [&decision](const AgentDecision& available) {
        // Other kinds must match with their payload: a permission grant for the session is refused
        // if only the one without it was offered. A typed text could not equal its template, whose
        // answer is empty, hence the comparison by kind alone.
        return available == decision || (decision.kind() == AgentDecision::Kind::answer &&
                                         available.kind() == AgentDecision::Kind::answer);
      });
  if (!offered) throw AgentRequestStoreException(AgentRequestStoreError::decisionUnavailable);

  request.state = AgentRequestState::answering;
  request.deliveryStatus = DecisionDeliveryState::sending;
  // Kept for finishIfTerminal, which puts the decision into the report when the request ends.
  m_chosenDecisions.insert_or_assign(id, decision);
  return request;
}

// An unknown id is ignored, so an update may arrive after its request has been dropped.
void AgentRequestStore::updateState(const std::string& id, AgentRequestState state,
                                    DecisionDeliveryState deliveryStatus) {
  const auto index = indexOf(id);
  if (!index) return;
  m_requests[*index].state = state;
  m_requests[*index].deliveryStatus = deliveryStatus;
  // Must precede dropOldFinished, which clears the payload and may erase the request together with
  // its decision and source. The index is stale afterwards.
  const auto report = finishIfTerminal(*index);
  dropOldFinished();
  deliver(report);
}

void AgentRequestStore::withdraw(const std::string& id) { withdrawAt(indexOf(id)); }

void AgentRequestStore::withdrawByProviderRequestID(const std::string& providerRequestID) {
  const auto found = std::find_if(m_requests.begin(), m_requests.end(),
                                  [&providerRequestID](const NormalizedAgentRequest& request) {
                                    return request.providerRequestID == providerRequestID;
                                  });
  if (found == m_requests.end()) return;
  withdrawAt(static_cast<std::size_t>(found - m_requests.begin()));
}

// Overwrites the state whatever it was and leaves the delivery status alone. A request already
// reported as finished is not reported a second time.
void AgentRequestStore::withdrawAt(std::optional<std::size_t> index) {
  if (!index) return;
  m_requests[*index].state = AgentRequestState::withdrawn;
  const auto report = finishIfTerminal(*index);
  dropOldFinished();
  deliver(report);
}

// An event whose id is already known changes nothing, not even the last event date.
void AgentRequestStore::record(AgentEvent event) {
  if (!m_eventIDs.insert(event.id)) return;
  // Self-test events are stored like others but do not count as a sign of life from the provider.
  if (!event.sessionID.starts_with(kSelfTestSessionPrefix)) {
    const auto [latest, added] = m_lastEventDates.try_emplace(event.provider, event.occurredAt);
    // Events may arrive out of order; an older one does not move the date back.
    if (!added && event.occurredAt > latest->second) latest->second = event.occurredAt;
  }
  // Measured before the move, which may leave the event without its contents.
  const std::size_t bytes = accountedBytes(event);
  m_events.push_back(std::move(event));
  // m_eventSizes runs parallel to m_events, and m_eventBytes is its sum. All three must change
  // together, or eviction would subtract the wrong sizes.
  m_eventSizes.push_back(bytes);
  m_eventBytes += bytes;
  // Oldest first, by count and by memory; the newest stays whatever its size.
  std::size_t drop = 0;
  std::size_t remaining = m_eventBytes;
  // Only counts here, so the survivors are shifted once by a single erase. With sizes 5, 3 and 4
  // and a memory limit of 8, the total of 12 falls to 7 after one step and the loop stops with
  // drop at 1.
  while (m_events.size() - drop > 1 &&
         (m_events.size() - drop > kMaxStoredEvents || remaining > kMaxStoredEventBytes)) {
    remaining -= m_eventSizes[drop];
    ++drop;
  }
  if (drop > 0) {
    const auto count = static_cast<std::ptrdiff_t>(drop);
    const std::size_t released = m_eventBytes - remaining;
    m_events.erase(m_events.begin(), m_events.begin() + count);
    m_eventSizes.erase(m_eventSizes.begin(), m_eventSizes.begin() + count);
    m_eventBytes = remaining;
    if (released >= kReleaseToSystemBytes) releaseFreedMemory();
  }
}

std::optional<Date> AgentRequestStore::lastEventDate(AgentProvider provider) const {
  const auto it = m_lastEventDates.find(provider);
  if (it == m_lastEventDates.end()) return std::nullopt;
  return it->second;
}

// Recounts the finished requests from scratch on each call, so callers need not adjust
// m_finishedBytes. Oldest means the place in m_requests, not the time of finishing.
void AgentRequestStore::dropOldFinished() {
  std::size_t released = 0;
  std::size_t bytes = 0;
  std::vector<std::size_t> sizes;  // of the finished requests, oldest first
  for (NormalizedAgentRequest& request : m_requests) {
    if (!isTerminal(request.state)) continue;
    // What the agent sent is read only while the request waits: its card, its answer.
    if (request.origin != AgentRequestOrigin::preview && !request.providerPayload.isNull()) {
      released += heapBytes(request.providerPayload);
      request.providerPayload = JSONValue();
    }
    sizes.push_back(accountedBytes(request));
    bytes += sizes.back();
  }
  const std::size_t finished = sizes.size();
  // Oldest first, by count and by memory; the newest finished one stays whatever its size.
  std::size_t excess = 0;
  while (finished - excess > 1 &&
         (finished - excess > kMaxFinishedRequests || bytes > kMaxFinishedRequestBytes)) {
    bytes -= sizes[excess];
    released += sizes[excess];
    ++excess;
  }
  m_finishedBytes = bytes;
  if (excess > 0) {
    // Relies on visiting the requests front to back, as the counting loop did, so the ones erased
    // are those whose sizes were subtracted. The counter is captured by reference and shared by
    // any copies of the predicate.
    std::erase_if(m_requests, [&](const NormalizedAgentRequest& request) {
      if (excess == 0 || !isTerminal(request.state)) return false;
      --excess;
      // Remembering the id lets upsert refuse a pending copy sent later; the decision and source
      // go with the request, as nothing would look them up again.
      m_droppedIDs.insert(request.id);
      m_chosenDecisions.erase(request.id);
      m_decisionSources.erase(request.id);
      return true;
    });
  }
  if (released >= kReleaseToSystemBytes) releaseFreedMemory();
}

// A linear search. The index is good only until m_requests gains or loses elements.
std::optional<std::size_t> AgentRequestStore::indexOf(const std::string& id) const {
  for (std::size_t i = 0; i < m_requests.size(); ++i) {
    if (m_requests[i].id == id) return i;
  }
  return std::nullopt;
}

// Gives a report at most once for an id while m_finishedIDs remembers it: a request that ends as
// uncertain and is later updated to answered yields nothing the second time. Previews are not
// reported.
std::optional<AgentRequestStore::FinishedReport> AgentRequestStore::finishIfTerminal(
    std::size_t index) {
  const NormalizedAgentRequest& request = m_requests[index];
  if (request.origin == AgentRequestOrigin::preview) return std::nullopt;
  if (!isTerminal(request.state)) return std::nullopt;
  // Marked before the hooks are checked, so the id counts as finished even when nobody listens.
  const bool first = m_finishedIDs.insert(request.id);
  if (!first || m_hooks.finished.empty()) return std::nullopt;

  // Copies the request. The decision stays empty when it ended without passing through
  // beginAnswering, for example when withdrawn while pending.
  FinishedReport report{request, std::nullopt, kDefaultDecisionSource};
  if (const auto decision = m_chosenDecisions.find(request.id);
      decision != m_chosenDecisions.end()) {
    report.decision = decision->second;
  }
  if (const auto source = m_decisionSources.find(request.id); source != m_decisionSources.end()) {
    report.source = source->second;
  }
  return report;
}

// Runs last, when the store is consistent again, and reads from the report alone, so a callback
// may change m_requests without affecting what the next one receives.
void AgentRequestStore::deliver(const std::optional<FinishedReport>& report) const {
  if (!report) return;
  for (const FinishedCallback& callback : m_hooks.finished) {
    callback(report->request, report->decision, report->source);
  }
}

}  // namespace zembrol
