#pragma once
// DecisionDelivery: the way every decision goes back to the agent that asked. submit() marks
// the request answering and hands it to the sink of its origin; each sink writes the outcome.
// The sinks of the Codex desktop app, the OpenCode server and Codex questions seen in session
// files are here; the hook sink (the router) and the managed Codex are their owners'.
//
// Threading: main-thread objects. Transports report from any thread; outcomes are written on
// the scheduler's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connectors/codex_desktop_bridge.h"
#include "connectors/opencode_bridge.h"
#include "integration/lifeline.h"
#include "model/agent_request_store.h"
#include "model/background_work.h"
#include "model/scheduler.h"
#include "model/workspace.h"

namespace zembrol {

// Opens the installed application `identifier` (the Codex app, OpenCode's desktop app), if any.
void openApplication(Workspace* workspace, const std::string& identifier);

// Takes a request marked answering (or, for Codex questions seen in session files, the request
// as stored) with the user's decision, and writes the outcome when it is known.
using DecisionSink = std::function<void(const NormalizedAgentRequest&, const AgentDecision&)>;

class DecisionDelivery {
 public:
  // One sink per origin that is delivered somewhere; previews settle at once and desktop chat
  // questions never come here.
  struct Sinks {
    DecisionSink hook;  // claudeHook and codexHook: the helper waiting in the broker
    DecisionSink codexAppServer;
    DecisionSink codexDesktop;
    DecisionSink openCodeServer;
    DecisionSink codexObserved;  // not marked answering first: it settles its own way
  };

  DecisionDelivery(Scheduler& scheduler, AgentRequestStore& store, Workspace* workspace,
                   Sinks sinks, std::function<void()> requestsChanged);
  ~DecisionDelivery();
  DecisionDelivery(const DecisionDelivery&) = delete;
  DecisionDelivery& operator=(const DecisionDelivery&) = delete;

  // The user's decision on request `id`. A second decision on the same request leaves the
  // first and its outcome alone; anything else the store refuses ends failed.
  void submit(const AgentDecision& decision, const std::string& id);

 private:
  AgentRequestStore& m_store;
  Workspace* m_workspace;
  Sinks m_sinks;
  std::function<void()> m_requestsChanged;
  std::shared_ptr<Lifeline<DecisionDelivery>> m_life;
};

// Sends a decision to the Codex desktop app as the follower message of its request type.
class CodexDesktopSink {
 public:
  CodexDesktopSink(Scheduler& scheduler, AgentRequestStore& store,
                   std::function<std::shared_ptr<CodexDesktopBridge>()> bridge,
                   std::function<void()> requestsChanged);
  ~CodexDesktopSink();
  void deliver(const NormalizedAgentRequest& request, const AgentDecision& decision);

 private:
  void settle(const std::string& id, bool accepted);

  AgentRequestStore& m_store;
  std::function<std::shared_ptr<CodexDesktopBridge>()> m_bridge;
  std::function<void()> m_requestsChanged;
  std::shared_ptr<Lifeline<CodexDesktopSink>> m_life;
};

// Replies to OpenCode's server with its own words ("once", "reject").
class OpenCodeSink {
 public:
  OpenCodeSink(Scheduler& scheduler, AgentRequestStore& store,
               std::function<std::shared_ptr<OpenCodeBridge>()> bridge,
               std::function<void(const std::string& sessionID)> turnRejected,
               std::function<void()> requestsChanged);
  ~OpenCodeSink();
  void deliver(const NormalizedAgentRequest& request, const AgentDecision& decision);

 private:
  void settle(const std::string& id, const std::string& session, bool rejected, bool accepted);

  AgentRequestStore& m_store;
  std::function<std::shared_ptr<OpenCodeBridge>()> m_bridge;
  std::function<void(const std::string&)> m_turnRejected;
  std::function<void()> m_requestsChanged;
  std::shared_ptr<Lifeline<OpenCodeSink>> m_life;
};

// A Codex question seen in a session file: an asynchronous question is answered as the
// session's next message; anything else is settled in Codex itself.
class ObservedCodexSink {
 public:
  // Sends `text` as a new message to the Codex thread; `done` gets the error text, if any, on
  // the scheduler's thread.
  using MessageSender =
      std::function<void(const std::string& text, const std::string& threadID,
                         std::function<void(std::optional<std::string> error)> done)>;
  // `sender` is read at each use and must outlive this object.
  // `workspace` (may be null) opens the Codex app for "open in agent".
  ObservedCodexSink(Scheduler& scheduler, AgentRequestStore& store, const MessageSender& sender,
                    Workspace* workspace, std::function<void()> requestsChanged);
  ~ObservedCodexSink();
  void deliver(const NormalizedAgentRequest& request, const AgentDecision& decision);

  // The sender used unless replaced: a turn through the Codex daemon's control socket, run on
  // `work` because the exchange blocks for up to 8 s.
  static MessageSender daemonSender(BackgroundWork& work,
                                    std::shared_ptr<class CodexDaemonClient> daemon,
                                    std::string socketPath);

 private:
  void send(const NormalizedAgentRequest& request, const AgentDecision& decision);
  void updateOutcome(const std::string& id, AgentRequestState state,
                     DecisionDeliveryState delivery);

  AgentRequestStore& m_store;
  const MessageSender& m_sender;
  Workspace* m_workspace;
  std::function<void()> m_requestsChanged;
  std::shared_ptr<Lifeline<ObservedCodexSink>> m_life;
};

}  // namespace zembrol
