/*
 * Turns what hook helpers send into stored requests and session activity, and sends the waiting
 * helpers their replies. The function from receiver() looks up the agent process and queues the
 * envelope; drainInbox then passes events to recordEvent and requests to handleRequest on the
 * owner's thread. Each request enters the store before the router waits for its decision, and the
 * router's callback settles the stored state and replies. Callbacks given to the router or posted
 * for later hold m_life and ask it for the object again, since the object may be gone by then.
 */
#include "integration/hook_requests.h"

#include <cassert>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "integration/hook_protocol.h"
#include "integration/stored_request.h"
#include "model/agent_request_store.h"
#include "model/host_app_resolver.h"
#include "model/log.h"

namespace zembrol {
namespace {

// Claude Code hook events after which the agent no longer waits for its open requests.
const std::set<std::string, std::less<>>& turnEndEvents() {
  static const std::set<std::string, std::less<>> names{"Stop", "SessionEnd", "UserPromptSubmit",
                                                        "Interrupt"};
  return names;
}

std::string describe(const std::optional<AgentDecision>& decision) {
  return decision ? std::string(rawValue(decision->kind())) : "nil";
}

BrokerEnvelope decisionEnvelope(const std::string& nonce, JSONValue output) {
  return {hookprotocol::kEnvelopeVersion, BrokerEnvelope::Kind::decision, nonce, std::move(output)};
}

// The process id the helper put in the payload.
std::optional<ProcessID> helperProcessID(const JSONValue& payload) {
  const JSONValue* value = payload.find("zembrol_pid");
  if (!value || !value->asNumber()) return std::nullopt;
  const double number = *value->asNumber();
  // JSON numbers arrive as doubles, and converting one that does not fit the integer type is
  // undefined behaviour, so fractions and out-of-range values are refused first. 4211 passes;
  // 4211.5 does not. NaN fails the first test because it never equals itself.
  if (std::trunc(number) != number || number < std::numeric_limits<ProcessID>::min() ||
      number > std::numeric_limits<ProcessID>::max()) {
    return std::nullopt;
  }
  return static_cast<ProcessID>(number);
}

}  // namespace

HookRequests::HookRequests(Scheduler& scheduler, const Clock& clock, AgentRequestStore& store,
                           PendingDecisionRouter& router, LiveActivityTracker& activity,
                           const ProcessInfo& processes, std::chrono::nanoseconds decisionTimeout,
                           Reports reports)
    : m_clock(clock),
      m_store(store),
      m_router(router),
      m_activity(activity),
      m_processes(processes),
      m_decisionTimeout(decisionTimeout),
      m_reports(std::move(reports)),
      m_life(Lifeline<HookRequests>::make(scheduler, *this)),
      m_inbox(std::make_shared<HookInbox>([life = m_life] {
        // push may call this on a connection thread, so it only posts. The object is looked up
        // inside the posted task, on the owner's thread, because it may end between the two.
        life->post([life] {
          if (HookRequests* hooks = life->get()) hooks->drainInbox();
        });
      })),
      m_agentExits(scheduler, [this](AgentProvider provider, const std::string& sessionID) {
        agentExited(provider, sessionID);
      }) {}

HookRequests::~HookRequests() {
  stopReceiving();
  // Callbacks that still run after this find no object and reply with std::nullopt instead of
  // touching freed members.
  m_life->end();
}

void HookRequests::requestsChanged() {
  if (m_reports.requestsChanged) m_reports.requestsChanged();
}

HookRequests::Receiver HookRequests::receiver() const {
  // Captures the shared inbox and not `this`, so a connection thread can call it without reaching
  // into the object, even after the object is gone.
  return [inbox = m_inbox](BrokerEnvelope envelope, Reply reply, CancellationToken cancelled) {
    switch (envelope.kind) {
      case BrokerEnvelope::Kind::request: {
        // Dropped when the inbox is full: its reply goes with it and closes the connection.
        std::optional<AgentProcess> agent = agentOf(envelope.payload);
        // The agent was found in a separate step because braces initialise from left to right: by
        // the last member, the payload would already have been moved away.
        inbox->push(
            {std::move(envelope), std::move(reply), std::move(cancelled), std::move(agent)});
        return;
      }
      case BrokerEnvelope::Kind::event: {
        // Found before the receipt lets the helper, and perhaps the shell that ran it, exit.
        std::optional<AgentProcess> agent = agentOf(envelope.payload);
        // Replying before queueing keeps the helper from waiting on the main thread. The receipt
        // is therefore sent even if push then drops the event, and the queued item carries an
        // empty reply that must not be called.
        reply(BrokerEnvelope::acceptedReceipt(envelope.nonce));
        inbox->push({std::move(envelope), {}, {}, std::move(agent)});
        return;
      }
      // These kinds are acknowledged and never queued, which is why drainInbox can treat whatever
      // is not a request as an event.
      case BrokerEnvelope::Kind::handshake:
      case BrokerEnvelope::Kind::decision:
      case BrokerEnvelope::Kind::receipt:
        reply(BrokerEnvelope::acceptedReceipt(envelope.nonce));
        return;
    }
  };
}

void HookRequests::drainInbox() {
  assert(m_life->onOwnerThread());
  for (HookInbox::Item& item : m_inbox->takeSlice()) {
    if (item.envelope.kind != BrokerEnvelope::Kind::request) {
      // Answered when it came.
      recordEvent(std::move(item.envelope.payload), std::move(item.agent));
      continue;
    }
    // The helper left while its request waited in the queue: nothing to show or answer.
    if (item.cancelled.isCancelled()) {
      item.reply(std::nullopt);
      continue;
    }
    // The envelope and reply are passed by reference into this slice, which is gone once the loop
    // ends, so handleRequest must copy whatever its router callback needs later.
    handleRequest(item.envelope, item.reply, std::move(item.cancelled), std::move(item.agent));
  }
}

void HookRequests::recordEvent(JSONValue payload, std::optional<AgentProcess> agent) {
  auto event = ClaudeHookAdapter::hookEvent(std::move(payload), now());
  if (!event) return;
  // Everything else is read before the event moves into the store, so a payload of a megabyte
  // is never copied here.
  const AgentProvider provider = event->provider;
  const std::string sessionID = event->sessionID;
  const std::string eventName = event->eventName;
  const Ending ending = endingOf(*event);
  const bool statusLine = eventName == "StatusLine";
  std::optional<JSONValue> rateLimits;
  std::optional<std::string> project;
  if (statusLine) {
    if (const JSONValue* limits = event->payload.find("rate_limits")) rateLimits = *limits;
  } else if (const std::string* cwd = event->payload.findString("cwd"); cwd && !cwd->empty()) {
    project = ClaudeHookAdapter::projectName(*cwd);
  }
  m_store.record(std::move(*event));
  withdrawEndedRequests(provider, sessionID, ending);

  // A status line only reports limits. It returns before the activity and agent-watch steps, so it
  // never counts as work in the session. Missing limits are still reported, as an empty value.
  if (statusLine) {
    if (m_reports.claudeLimits)
      m_reports.claudeLimits(ClaudeLimitsSnapshot::fromStatusLine(rateLimits, now()));
    return;
  }
  m_activity.recordHookEvent(eventName, provider, sessionID, project, now());
  if (sessionID.starts_with(kSelfTestSessionPrefix) && eventName != "SessionEnd") {
    // The connection check's session is one helper that Zembrol ran itself and that exits with
    // its receipt: no agent process stays behind it to end the session.
    m_activity.recordHookEvent("SessionEnd", provider, sessionID, std::nullopt, now());
  }
  // A session that ended by itself gives up its watch, as there is nothing left for the process
  // exit to report. Other events hand over the agent found on arrival, if there was one.
  if (eventName == "SessionEnd") {
    m_agentExits.release(provider, sessionID);
  } else {
    watchAgent(provider, sessionID, std::move(agent));
  }
  if (m_reports.activityChanged) m_reports.activityChanged();
}

// Called from the receiver before any reply, because the search starts from the helper's process
// id and the helper may exit once it is answered.
std::optional<AgentProcess> HookRequests::agentOf(const JSONValue& payload) {
  if (!payload.isObject()) return std::nullopt;
  // A status line's helper does not wait for an answer, and an ending session needs no watch.
  if (const std::string* event = payload.findString("hook_event_name");
      event && (*event == "StatusLine" || *event == "SessionEnd")) {
    return std::nullopt;
  }
  const std::optional<ProcessID> pid = helperProcessID(payload);
  if (!pid) return std::nullopt;
  return AgentProcess::find(*pid);
}

void HookRequests::watchAgent(AgentProvider provider, const std::string& sessionID,
                              std::optional<AgentProcess> agent) {
  if (agent && !sessionID.empty()) m_agentExits.watch(provider, sessionID, std::move(*agent));
}

// Stands in for the "SessionEnd" the agent did not send: the session's activity ends, and its open
// requests are withdrawn as at the end of a turn. withdrawEndedRequests acts for Claude Code only,
// so for another provider just the activity changes.
void HookRequests::agentExited(AgentProvider provider, const std::string& sessionID) {
  logInfo("broker", "zembrol.broker session ended with its agent process provider=" +
                        std::string(rawValue(provider)));
  m_activity.recordHookEvent("SessionEnd", provider, sessionID, std::nullopt, now());
  withdrawEndedRequests(provider, sessionID, Ending::turn);
  if (m_reports.activityChanged) m_reports.activityChanged();
}

// The process id and the transcript path are each optional; the resolver gets whichever the
// payload holds.
std::optional<HostApp> HookRequests::hostAppFor(const JSONValue& payload) const {
  if (!payload.isObject()) return std::nullopt;
  const std::optional<ProcessID> pid = helperProcessID(payload);
  std::optional<std::string> transcript;
  if (const std::string* path = payload.findString("transcript_path")) transcript = *path;
  return HostAppResolver(m_processes).resolve(pid, transcript);
}

void HookRequests::handleRequest(const BrokerEnvelope& envelope, const Reply& reply,
                                 CancellationToken cancelled, std::optional<AgentProcess> agent) {
  // Question groups are tried first because they need one reply for several stored requests. A
  // payload that is neither a group nor a usable request gets a plain receipt at once, so its
  // helper is not left waiting.
  if (auto group = ClaudeHookAdapter::questionGroup(envelope.payload, now())) {
    handleQuestionGroup(std::move(*group), envelope, std::move(cancelled), reply, std::move(agent));
    return;
  }
  auto request = ClaudeHookAdapter::normalizeHookPayload(envelope.payload, now());
  if (!request) {
    reply(BrokerEnvelope::acceptedReceipt(envelope.nonce));
    return;
  }
  request->hostApp = hostAppFor(envelope.payload);
  m_activity.recordHookEvent("PermissionRequest", request->provider, request->sessionID,
                             request->projectName, now());
  watchAgent(request->provider, request->sessionID, std::move(agent));
  // The request must be stored before the wait begins, since finishHookRequest later finds and
  // updates it by its id.
  m_store.upsert(*request);
  requestsChanged();
  logInfo("broker", "zembrol.broker request pending id=" + request->id);

  // The callback keeps its own copies of the request, nonce and reply, because the envelope is
  // gone when a decision arrives. It asks the token again at that moment, so a hang-up during the
  // wait is noticed.
  m_router.wait(request->id, m_decisionTimeout, cancelled,
                [life = m_life, request = *request, nonce = envelope.nonce, reply,
                 cancelled](std::optional<AgentDecision> decision) {
                  HookRequests* manager = life->get();
                  if (!manager) return reply(std::nullopt);
                  manager->finishHookRequest(request, nonce, decision, cancelled.isCancelled(),
                                             reply);
                });
}

void HookRequests::finishHookRequest(const NormalizedAgentRequest& request,
                                     const std::string& nonce,
                                     const std::optional<AgentDecision>& decision, bool cancelled,
                                     const Reply& reply) {
  logInfo("broker",
          "zembrol.broker request resolved id=" + request.id + " decision=" + describe(decision));
  // Another helper still waits for this request (the same hook installed twice): the request
  // stays as it is for that one to settle.
  const bool stillAwaited = m_router.isWaiting(request.id);
  // The helper hung up: whatever was decided never reached the agent, even a decision that
  // arrived in the same moment.
  if (cancelled) {
    if (!stillAwaited) m_store.withdraw(request.id);
    requestsChanged();
    reply(std::nullopt);
    return;
  }
  if (decision) {
    // The conversion may yield nothing for a decision the hook format has no place for; control
    // then falls through to the fallback below.
    if (auto output = ClaudeHookAdapter::hookDecisionOutput(*decision, &request)) {
      m_store.updateState(request.id, AgentRequestState::answered,
                          DecisionDeliveryState::providerResolved);
      requestsChanged();
      reply(decisionEnvelope(nonce, std::move(*output)));
      return;
    }
  }
  // Timed out, withdrawn, stopped, or a decision the hook cannot carry: the agent asks itself.
  const NormalizedAgentRequest* stored = storedRequest(m_store, request.id);
  // withdrawEndedRequests marks a request withdrawn before it cancels the wait, so this callback
  // can arrive without a decision for a request already settled. The test keeps "withdrawn" from
  // being overwritten with "uncertain".
  if (!stillAwaited && (!stored || stored->state != AgentRequestState::withdrawn)) {
    m_store.updateState(request.id, AgentRequestState::uncertain, DecisionDeliveryState::uncertain);
  }
  requestsChanged();
  reply(BrokerEnvelope::fallbackReceipt(nonce));
}

// One hook call may ask several questions but takes a single reply. Each question becomes its own
// stored request with its own wait, and the reply is put together only when the last wait has
// ended.
void HookRequests::handleQuestionGroup(ClaudeHookAdapter::QuestionGroup group,
                                       const BrokerEnvelope& envelope, CancellationToken cancelled,
                                       Reply reply, std::optional<AgentProcess> agent) {
  const std::optional<HostApp> hostApp = hostAppFor(envelope.payload);
  for (auto& item : group.items) {
    item.request.hostApp = hostApp;
    m_activity.recordHookEvent("PermissionRequest", item.request.provider, item.request.sessionID,
                               item.request.projectName, now());
    m_store.upsert(item.request);
  }
  if (!group.items.empty()) {
    // All items come from one envelope, so the first one's provider and session serve for the
    // whole group.
    watchAgent(group.items.front().request.provider, group.items.front().request.sessionID,
               std::move(agent));
  }
  requestsChanged();

  struct Result {
    std::string question;
    std::string requestID;
    std::optional<AgentDecision> decision;
  };
  struct Wait {
    std::size_t remaining;
    std::vector<Result> results;  // in arrival order
    JSONValue questions;
  };
  // Shared ownership keeps the collected results alive after this function returns, until the last
  // callback has run. `remaining` starts at the full count, so an early callback cannot bring it
  // to zero before the other questions are in.
  auto wait = std::make_shared<Wait>(Wait{group.items.size(), {}, group.questions});

  const auto finish = [life = m_life, wait, nonce = envelope.nonce, reply, cancelled] {
    HookRequests* manager = life->get();
    if (!manager) return reply(std::nullopt);
    std::map<std::string, std::string> answers;
    bool missingAnswer = false;
    bool undecided = false;
    for (const Result& result : wait->results) {
      // `undecided` means a question got no decision at all; `missingAnswer` also covers a
      // decision that carries no answer text. The first therefore implies the second.
      undecided = undecided || !result.decision;
      const auto text =
          result.decision ? ClaudeHookAdapter::answerText(*result.decision) : std::nullopt;
      if (text)
        answers[result.question] = *text;
      else
        missingAnswer = true;
    }
    // After a hang-up no answer reached the agent: decided questions end withdrawn as well.
    const bool hungUp = cancelled.isCancelled();
    for (const Result& result : wait->results) {
      const NormalizedAgentRequest* stored = storedRequest(manager->m_store, result.requestID);
      // Each question is settled on its own: one withdrawn while waiting stays withdrawn, a
      // decided one becomes answered, and one that merely ran out of time becomes uncertain. A
      // hang-up overrides all three.
      if (hungUp || (!result.decision && stored && stored->state == AgentRequestState::withdrawn)) {
        manager->m_store.withdraw(result.requestID);
      } else if (result.decision) {
        manager->m_store.updateState(result.requestID, AgentRequestState::answered,
                                     DecisionDeliveryState::providerResolved);
      } else {
        manager->m_store.updateState(result.requestID, AgentRequestState::uncertain,
                                     DecisionDeliveryState::uncertain);
      }
    }
    manager->requestsChanged();

    // Must be tested before missingAnswer, which is also true here. With three questions, two
    // answers and a timeout give the fallback receipt, so the agent asks for itself; two answers
    // and a decision without text cancel the whole group. Only three answers produce the combined
    // output.
    if (undecided || hungUp) {
      reply(BrokerEnvelope::fallbackReceipt(nonce));
    } else if (missingAnswer) {
      reply(
          decisionEnvelope(nonce, *ClaudeHookAdapter::hookDecisionOutput(AgentDecision::cancel())));
    } else {
      reply(decisionEnvelope(nonce,
                             ClaudeHookAdapter::questionGroupOutput(wait->questions, answers)));
    }
  };

  for (const auto& item : group.items) {
    m_router.wait(item.request.id, m_decisionTimeout, cancelled,
                  [wait, finish, question = item.question,
                   id = item.request.id](std::optional<AgentDecision> decision) {
                    wait->results.push_back({question, id, std::move(decision)});
                    // Whichever callback comes last sends the reply: with three questions the
                    // count runs 2, 1, 0.
                    if (--wait->remaining == 0) finish();
                  });
  }
}

// Decides how much an event closes. A finished "AskUserQuestion" tool closes only the session's
// questions, other finished tools close nothing, and a turn-ending event closes every kind of
// request. Other providers' events always give `nothing`.
HookRequests::Ending HookRequests::endingOf(const AgentEvent& event) {
  if (event.provider != AgentProvider::claudeCode) return Ending::nothing;
  if (event.eventName == "PostToolUse") {
    const std::string* tool = event.payload.findString("tool_name");
    return tool && *tool == "AskUserQuestion" ? Ending::questions : Ending::nothing;
  }
  return turnEndEvents().contains(event.eventName) ? Ending::turn : Ending::nothing;
}

void HookRequests::withdrawEndedRequests(AgentProvider provider, const std::string& sessionID,
                                         Ending ending) {
  if (ending == Ending::nothing || provider != AgentProvider::claudeCode) return;
  const bool questionToolDone = ending == Ending::questions;
  // The ids are copied out first because withdrawing changes the store that the listed pointers
  // lead into.
  std::vector<std::string> ended;
  for (const NormalizedAgentRequest* request : m_store.actionableInOrder()) {
    // Previews are skipped, as are other sessions' requests: an event speaks only for its own
    // session.
    if (request->provider != AgentProvider::claudeCode || request->sessionID != sessionID ||
        request->origin == AgentRequestOrigin::preview) {
      continue;
    }
    if (questionToolDone &&
        !ClaudeHookAdapter::questionRequestTypes().contains(request->requestType)) {
      continue;
    }
    ended.push_back(request->id);
  }
  if (ended.empty()) return;
  for (const auto& id : ended) {
    m_store.withdraw(id);
    // The cancel is posted, not called here, so the router's callback does not run in the middle
    // of this loop. By the time it does run, the store already says withdrawn, and the waiting
    // helper gets its fallback receipt.
    m_life->post([life = m_life, id] {
      if (HookRequests* manager = life->get()) manager->m_router.cancel(id);
    });
  }
  requestsChanged();
}

}  // namespace zembrol
