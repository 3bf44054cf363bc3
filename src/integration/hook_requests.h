#pragma once
// HookRequests: what arrives from the hook helpers through the broker. An event is recorded
// and answered with a receipt at once; a permission request goes into the store and waits in
// the router for the user's decision, which goes back to the helper as the hook output its
// agent reads. Several questions of one hook become one request each and one combined answer.
// A turn that ends withdraws the session's waiting requests. A session whose agent process
// exits ends as its "SessionEnd" would end it (AgentExitWatch).
//
// Threading: a main-thread object. The broker's connection threads hand envelopes to
// receiver(), which answers at once what needs no more than a receipt and queues the rest for
// this thread in one bounded HookInbox; a helper that hangs up cancels from the broker's
// thread, through the router.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "activity/live_activity_tracker.h"
#include "integration/agent_exit_watch.h"
#include "integration/broker_envelope.h"
#include "integration/claude_hook_adapter.h"
#include "integration/hook_inbox.h"
#include "integration/question_group.h"
#include "integration/lifeline.h"
#include "integration/pending_decision_router.h"
#include "model/agent_request_store.h"
#include "model/cancellation.h"
#include "model/clock.h"
#include "model/process_info.h"
#include "model/scheduler.h"
#include "model/claude_limits_snapshot.h"

namespace zembrol {

class HookRequests {
 public:
  using Reply = std::function<void(std::optional<BrokerEnvelope>)>;
  struct Reports {
    std::function<void()> requestsChanged;
    std::function<void()> activityChanged;
    // A Claude Code status line brought the usage limits (or their absence).
    std::function<void(std::optional<ClaudeLimitsSnapshot>)> claudeLimits;
  };

  HookRequests(Scheduler& scheduler, const Clock& clock, AgentRequestStore& store,
               PendingDecisionRouter& router, LiveActivityTracker& activity,
               const ProcessInfo& processes, std::chrono::nanoseconds decisionTimeout,
               Reports reports);
  ~HookRequests();
  HookRequests(const HookRequests&) = delete;
  HookRequests& operator=(const HookRequests&) = delete;

  // The door for envelopes from the broker, for any thread (the broker's connection threads),
  // never waiting for this one; `reply` is called exactly once, now or later. An event, a handshake
  // or a stray decision or receipt gets its receipt at once, and an event is then recorded here; a
  // request waits here, with its reply, to be parked. Both go through the one inbox, in order. It
  // may outlive this object, and then drops what comes.
  using Receiver = std::function<void(BrokerEnvelope, Reply, CancellationToken)>;
  Receiver receiver() const;
  // Drops what waits in the inbox and all that comes later: their helpers are closed at once.
  void stopReceiving() { m_inbox->close(); }
  // What an event ends for the requests of its session: a Claude Code turn, or only the wait
  // of its questions (a finished question tool).
  enum class Ending { nothing, turn, questions };
  static Ending endingOf(const AgentEvent& event);
  // After a recorded event: withdraws the pending hook requests of `sessionID` that `ending`
  // ends.
  void withdrawEndedRequests(AgentProvider provider, const std::string& sessionID, Ending ending);
  // Several questions of one hook: one request each, one combined answer.
  void handleQuestionGroup(ClaudeHookAdapter::QuestionGroup group, const BrokerEnvelope& envelope,
                           CancellationToken cancelled, Reply reply,
                           std::optional<AgentProcess> agent = std::nullopt);
  // The agent processes that hook sessions run in.
  const AgentExitWatch& agentExits() const { return m_agentExits; }

 private:
  Date now() const { return m_clock.now(); }
  void requestsChanged();
  // Takes the payload: the store keeps it as it came, not a copy.
  void recordEvent(JSONValue payload, std::optional<AgentProcess> agent);
  // Handles the inbox's next slice.
  void drainInbox();
  void handleRequest(const BrokerEnvelope& envelope, const Reply& reply,
                     CancellationToken cancelled, std::optional<AgentProcess> agent);
  // The agent process a hook's helper runs under, while the helper waits for its answer.
  static std::optional<AgentProcess> agentOf(const JSONValue& payload);
  // The session runs in `agent` from now on.
  void watchAgent(AgentProvider provider, const std::string& sessionID,
                  std::optional<AgentProcess> agent);
  void agentExited(AgentProvider provider, const std::string& sessionID);
  void finishHookRequest(const NormalizedAgentRequest& request, const std::string& nonce,
                         const std::optional<AgentDecision>& decision, bool cancelled,
                         const Reply& reply);
  std::optional<HostApp> hostAppFor(const JSONValue& payload) const;

  const Clock& m_clock;
  AgentRequestStore& m_store;
  PendingDecisionRouter& m_router;
  LiveActivityTracker& m_activity;
  const ProcessInfo& m_processes;
  std::chrono::nanoseconds m_decisionTimeout;
  Reports m_reports;
  std::shared_ptr<Lifeline<HookRequests>> m_life;
  std::shared_ptr<HookInbox> m_inbox;  // after m_life, which its drains go through
  AgentExitWatch m_agentExits;
};

}  // namespace zembrol
