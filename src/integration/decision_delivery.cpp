/*
 * Carries the user's decision on a stored request back to the agent that asked. submit is the
 * entrance: it deals with opening apps, passes observed Codex requests straight to their sink, and
 * otherwise marks the request as being answered before it posts delivery to the sink chosen by
 * origin. The desktop, OpenCode and observed sinks translate the decision, send it and write the
 * outcome; a failed send puts the request back to pending. Tasks and callbacks that may outlive
 * their object hold its lifeline and ask it for the object before using it.
 */
#include "integration/decision_delivery.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "connectors/codex_app_server_adapter.h"
#include "connectors/codex_daemon_client.h"
#include "integration/claude_hook_adapter.h"
#include "integration/stored_request.h"
#include "model/host_app_resolver.h"
#include "model/log.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// The Codex desktop app's follower message for a decision: method and parameters.
std::pair<std::string, nlohmann::json> desktopMessage(const NormalizedAgentRequest& request,
                                                      const JSONValue& result,
                                                      const nlohmann::json& requestID) {
  // A result without a string "decision" goes out as "decline", so an unclear result can never
  // approve anything.
  const auto decisionText = [&] {
    const std::string* text = result.findString("decision");
    return text ? *text : std::string("decline");
  };
  const auto response = [&](const char* method) {
    return std::pair{std::string(method),
                     nlohmann::json{{"requestId", requestID},
                                    {"response", CodexDesktopBridge::foundationObject(result)}}};
  };
  switch (request.requestType) {
    case AgentRequestType::singleChoice:
    case AgentRequestType::freeText:
      return response("thread-follower-submit-user-input");
    case AgentRequestType::bashCommand:
    case AgentRequestType::networkAccess:
      // Command and network requests share types with permission requests and are told apart by
      // this exact title. Changing the title where such requests are made would send them down the
      // wrong route here.
      if (request.title == "Permission request") {
        return response("thread-follower-permissions-request-approval-response");
      }
      return {"thread-follower-command-approval-decision",
              nlohmann::json{{"requestId", requestID}, {"decision", decisionText()}}};
    case AgentRequestType::fileWrite:
      return {"thread-follower-file-approval-decision",
              nlohmann::json{{"requestId", requestID}, {"decision", decisionText()}}};
    case AgentRequestType::filesystemPermission:
    case AgentRequestType::mcpTool:
    case AgentRequestType::planApproval:
    case AgentRequestType::multipleChoice:
    case AgentRequestType::unknown:
      return response("thread-follower-permissions-request-approval-response");
  }
  return response("thread-follower-permissions-request-approval-response");
}

// The whole text as a finite number, or nothing.
std::optional<double> numberFrom(const std::string& text) {
  double value = 0;
  // from_chars accepts no leading space or plus sign and stops at the first character it cannot
  // use. "7" is taken; "7a" stops early and is refused by the end test; "" is an error. "inf" and
  // "nan" do parse, which is why the finite test is needed.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Does nothing without a workspace or when no application is found for the identifier.
void openApplication(Workspace* workspace, const std::string& identifier) {
  if (!workspace) return;
  if (auto url = workspace->applicationURL(identifier)) workspace->openApplication(*url);
}

// ---------------------------------------------------------------------------------------------
// The one door

DecisionDelivery::DecisionDelivery(Scheduler& scheduler, AgentRequestStore& store,
                                   Workspace* workspace, Sinks sinks,
                                   std::function<void()> requestsChanged)
    : m_store(store),
      m_workspace(workspace),
      m_sinks(std::move(sinks)),
      m_requestsChanged(std::move(requestsChanged)),
      m_life(Lifeline<DecisionDelivery>::make(scheduler, *this)) {}

// Posted tasks hold a copy of m_life and test get() before use. Ending it here is what they rely
// on once this object is gone; the sinks below follow the same pattern.
DecisionDelivery::~DecisionDelivery() { m_life->end(); }

// Must run on the owner thread. The order is app opening, then the observed route, then
// beginAnswering, then delivery by origin; nothing may be posted to a sink before the store has
// accepted the decision.
void DecisionDelivery::submit(const AgentDecision& decision, const std::string& id) {
  assert(m_life->onOwnerThread());
  const auto changed = [this] {
    if (m_requestsChanged) m_requestsChanged();
  };
  // Bringing the host app forward does not end the matter: apart from OpenCode and observed
  // requests, openInAgent goes on through beginAnswering to its sink like other decisions.
  if (decision.kind() == AgentDecision::Kind::openInAgent) {
    const NormalizedAgentRequest* request = storedRequest(m_store, id);
    if (request && request->hostApp && m_workspace) {
      activateHostApp(*m_workspace, request->hostApp->bundleID);
    }
    // Returning here leaves the store untouched, so opening OpenCode does not use up the request's
    // one answer.
    if (request && request->origin == AgentRequestOrigin::openCodeServer) {
      openApplication(m_workspace, "ai.opencode.desktop");
      return;
    }
  }
  if (const NormalizedAgentRequest* request = storedRequest(m_store, id);
      request && request->origin == AgentRequestOrigin::codexObserved) {
    // The sink gets a copy because it changes the store itself while working, and the pointer
    // leads to the stored record. It also calls beginAnswering and reports the change on its own,
    // so submit must do neither.
    if (m_sinks.codexObserved) m_sinks.codexObserved(NormalizedAgentRequest(*request), decision);
    return;
  }

  NormalizedAgentRequest request;
  try {
    // The returned record is what the sinks receive, not the pointer looked up earlier.
    request = m_store.beginAnswering(id, decision);
  } catch (const AgentRequestStoreException& refused) {
    // A second decision (a double click, or the phone and the desk at once) leaves the first
    // one and its outcome alone; anything else the store refuses ends failed.
    if (refused.error() == AgentRequestStoreError::duplicateDecision) return;
    m_store.updateState(id, AgentRequestState::failed, DecisionDeliveryState::failed);
    changed();
    return;
  }
  // Delivered in a task of its own, after the answering state has been shown.
  const auto deliverLater = [&](DecisionSink DecisionDelivery::Sinks::*sink) {
    // The task runs after submit has returned, so it copies the request and the decision. The
    // pointer to member picks the sink, which lets one lambda serve all four routes; a sink left
    // unset is skipped.
    m_life->post([life = m_life, request, decision, sink] {
      DecisionDelivery* delivery = life->get();
      if (delivery && delivery->m_sinks.*sink) (delivery->m_sinks.*sink)(request, decision);
    });
  };
  switch (request.origin) {
    // A preview has no agent behind it, so it is closed at once without a sink.
    case AgentRequestOrigin::preview:
      m_store.updateState(id, AgentRequestState::answered, DecisionDeliveryState::providerResolved);
      break;
    case AgentRequestOrigin::claudeHook:
    case AgentRequestOrigin::codexHook:
      // The envelope handler parked on this id writes the outcome and answers the helper.
      deliverLater(&Sinks::hook);
      break;
    case AgentRequestOrigin::codexAppServer:
      deliverLater(&Sinks::codexAppServer);
      break;
    case AgentRequestOrigin::codexDesktop:
      deliverLater(&Sinks::codexDesktop);
      break;
    case AgentRequestOrigin::openCodeServer:
      deliverLater(&Sinks::openCodeServer);
      break;
    // Observed requests have already returned above.
    case AgentRequestOrigin::codexObserved:
    case AgentRequestOrigin::desktopChat:
      break;
  }
  changed();
}

// ---------------------------------------------------------------------------------------------
// Codex desktop app

CodexDesktopSink::CodexDesktopSink(Scheduler& scheduler, AgentRequestStore& store,
                                   std::function<std::shared_ptr<CodexDesktopBridge>()> bridge,
                                   std::function<void()> requestsChanged)
    : m_store(store),
      m_bridge(std::move(bridge)),
      m_requestsChanged(std::move(requestsChanged)),
      m_life(Lifeline<CodexDesktopSink>::make(scheduler, *this)) {}

CodexDesktopSink::~CodexDesktopSink() { m_life->end(); }

// Writes the final state after a delivery attempt. A refusal undoes the answering state that
// submit set, which would otherwise stay on a request nobody is answering.
void CodexDesktopSink::settle(const std::string& id, bool accepted) {
  if (accepted) {
    m_store.updateState(id, AgentRequestState::answered, DecisionDeliveryState::transportAccepted);
  } else {
    m_store.updateState(id, AgentRequestState::pending, DecisionDeliveryState::notSent);
  }
  if (m_requestsChanged) m_requestsChanged();
}

void CodexDesktopSink::deliver(const NormalizedAgentRequest& request,
                               const AgentDecision& decision) {
  assert(m_life->onOwnerThread());
  // There is nothing to send: submit has already tried to bring the host app forward, and the
  // request becomes pending again.
  if (decision.kind() == AgentDecision::Kind::openInAgent) return settle(request.id, false);
  const auto result = CodexAppServerAdapter::result(decision, request);
  const std::shared_ptr<CodexDesktopBridge> bridge = m_bridge ? m_bridge() : nullptr;
  if (!result || !bridge) return settle(request.id, false);
  // This route sends the id as a JSON number while the record holds it as text, so an id such as
  // "abc" cannot be delivered and the request returns to pending.
  const auto number = numberFrom(request.providerRequestID);
  if (!number) return settle(request.id, false);
  // A whole number is sent as an integer: "42" becomes 42, not 42.0, while "2.5" stays a double.
  // The bound lies just under 2^53, about 9.007e15, up to which a double holds every integer
  // exactly; it also keeps the cast within range.
  const nlohmann::json requestID = std::trunc(*number) == *number && std::fabs(*number) < 9.0e15
                                       ? nlohmann::json(static_cast<std::int64_t>(*number))
                                       : nlohmann::json(*number);
  auto [method, params] = desktopMessage(request, *result, requestID);
  // The callback only posts. Settling writes to the store, which belongs to the owner thread, so
  // the sink is looked up inside the posted task and not in the callback itself.
  bridge->sendToOwner(request.sessionID, method, params,
                      [life = m_life, id = request.id](bool accepted) {
                        life->post([life, id, accepted] {
                          if (CodexDesktopSink* sink = life->get()) sink->settle(id, accepted);
                        });
                      });
}

// ---------------------------------------------------------------------------------------------
// OpenCode

OpenCodeSink::OpenCodeSink(Scheduler& scheduler, AgentRequestStore& store,
                           std::function<std::shared_ptr<OpenCodeBridge>()> bridge,
                           std::function<void(const std::string&)> turnRejected,
                           std::function<void()> requestsChanged)
    : m_store(store),
      m_bridge(std::move(bridge)),
      m_turnRejected(std::move(turnRejected)),
      m_requestsChanged(std::move(requestsChanged)),
      m_life(Lifeline<OpenCodeSink>::make(scheduler, *this)) {}

OpenCodeSink::~OpenCodeSink() { m_life->end(); }

// Reduces the decision to one of two reply words. Deny and cancel both become "reject"; a kind
// without a word is not sent.
void OpenCodeSink::deliver(const NormalizedAgentRequest& request, const AgentDecision& decision) {
  assert(m_life->onOwnerThread());
  std::optional<std::string> word;
  switch (decision.kind()) {
    case AgentDecision::Kind::allowOnce:
      word = "once";
      break;
    case AgentDecision::Kind::deny:
    case AgentDecision::Kind::cancel:
      word = "reject";
      break;
    case AgentDecision::Kind::allowForSession:
    case AgentDecision::Kind::answer:
    case AgentDecision::Kind::grantPermissions:
    case AgentDecision::Kind::openInAgent:
      break;
  }
  const std::shared_ptr<OpenCodeBridge> bridge = m_bridge ? m_bridge() : nullptr;
  // With accepted false, settle ignores the rejected flag and just puts the request back to
  // pending.
  if (!word || !bridge) return settle(request.id, request.sessionID, false, false);
  // The reply arrives after this call has ended, so ids and the rejected flag are captured by
  // value; word is a local and will be gone by then.
  bridge->reply(request.sessionID, request.providerRequestID, *word,
                [life = m_life, id = request.id, session = request.sessionID,
                 rejected = *word == "reject"](bool accepted) {
                  life->post([life, id, session, rejected, accepted] {
                    if (OpenCodeSink* sink = life->get())
                      sink->settle(id, session, rejected, accepted);
                  });
                });
}

void OpenCodeSink::settle(const std::string& id, const std::string& session, bool rejected,
                          bool accepted) {
  if (!accepted) {
    m_store.updateState(id, AgentRequestState::pending, DecisionDeliveryState::notSent);
  } else {
    // The turn is reported as rejected only after OpenCode has accepted the reply. If the reply
    // fails, the request is pending again and its turn must keep its status.
    m_store.updateState(id, AgentRequestState::answered, DecisionDeliveryState::transportAccepted);
    // The turn the user said no to no longer counts as working.
    if (rejected && m_turnRejected) m_turnRejected(session);
  }
  // Runs last, so that listeners find both the record and the turn up to date.
  if (m_requestsChanged) m_requestsChanged();
}

// ---------------------------------------------------------------------------------------------
// Codex questions seen in session files

ObservedCodexSink::ObservedCodexSink(Scheduler& scheduler, AgentRequestStore& store,
                                     const MessageSender& sender, Workspace* workspace,
                                     std::function<void()> requestsChanged)
    : m_store(store),
      m_sender(sender),
      m_workspace(workspace),
      m_requestsChanged(std::move(requestsChanged)),
      m_life(Lifeline<ObservedCodexSink>::make(scheduler, *this)) {}

ObservedCodexSink::~ObservedCodexSink() { m_life->end(); }

void ObservedCodexSink::updateOutcome(const std::string& id, AgentRequestState state,
                                      DecisionDeliveryState delivery) {
  m_store.updateState(id, state, delivery);
  if (m_requestsChanged) m_requestsChanged();
}

// Takes one of three ways: open the app, send the answer as a message to the thread, or mark the
// request as settled elsewhere. submit has not called beginAnswering for these requests, so each
// way that changes the state does it here.
void ObservedCodexSink::deliver(const NormalizedAgentRequest& request,
                                const AgentDecision& decision) {
  assert(m_life->onOwnerThread());
  // Only opens the app; the store is not touched and the request keeps its state.
  if (decision.kind() == AgentDecision::Kind::openInAgent) {
    openApplication(m_workspace, "com.openai.codex");
    return;
  }
  // An asynchronous question waits for a new message to its thread.
  if (decision.kind() == AgentDecision::Kind::answer &&
      request.providerPayload.find("asyncQuestion")) {
    // On success the return skips the settlement below; when the store refuses, control falls
    // through to it.
    try {
      const NormalizedAgentRequest answering = m_store.beginAnswering(request.id, decision);
      if (m_requestsChanged) m_requestsChanged();
      // Sending is posted so that the answering state, announced just above, can be shown first.
      // The task holds copies because the caller's references may be gone by then.
      m_life->post([life = m_life, answering, decision] {
        if (ObservedCodexSink* sink = life->get()) sink->send(answering, decision);
      });
      return;
    } catch (const AgentRequestStoreException&) {
    }
  }
  // Otherwise Codex settles it in its own interface; nothing is sent.
  try {
    // Both calls share one try block on purpose: if beginAnswering throws, updateState is skipped
    // and a request that the store refused is not overwritten as answered.
    m_store.beginAnswering(request.id, decision);
    m_store.updateState(request.id, AgentRequestState::answered,
                        DecisionDeliveryState::providerResolved);
  } catch (const AgentRequestStoreException&) {
  }
  if (m_requestsChanged) m_requestsChanged();
}

// Sends plain text only, so an unfilled typed answer, an empty text or a missing sender returns
// the request to pending instead of posting an empty message.
void ObservedCodexSink::send(const NormalizedAgentRequest& request, const AgentDecision& decision) {
  const auto text = ClaudeHookAdapter::answerText(decision);
  if (!text || text->empty() || !m_sender) {
    updateOutcome(request.id, AgentRequestState::pending, DecisionDeliveryState::notSent);
    return;
  }
  // A callback without an error text means success. Unlike the bridge callbacks above, this one
  // changes the store directly without posting, so a sender has to call it on the owner thread.
  m_sender(*text, request.sessionID,
           [life = m_life, id = request.id](std::optional<std::string> error) {
             ObservedCodexSink* sink = life->get();
             if (!sink) return;
             if (error) {
               logWarning("codex", "zembrol.codex answer failed: " + *error);
               sink->updateOutcome(id, AgentRequestState::pending, DecisionDeliveryState::notSent);
             } else {
               sink->updateOutcome(id, AgentRequestState::answered,
                                   DecisionDeliveryState::transportAccepted);
             }
           });
}

// Builds a sender that starts a Codex turn in the background. The returned function keeps a
// reference to work, which must outlive it, but shares ownership of the daemon client.
ObservedCodexSink::MessageSender ObservedCodexSink::daemonSender(
    BackgroundWork& work, std::shared_ptr<CodexDaemonClient> daemon, std::string socketPath) {
  return [&work, daemon = std::move(daemon), socketPath = std::move(socketPath)](
             const std::string& text, const std::string& threadID,
             std::function<void(std::optional<std::string>)> done) {
    // The job gets its own copies of the text and thread id, because the references passed in need
    // not last until it runs.
    work.run(
        [daemon, socketPath, text,
         threadID](const CancellationToken&) -> std::optional<std::string> {
          // A missing daemon is reported as an ordinary error text, so the sink treats it like any
          // failed send and the question becomes pending again.
          if (!daemon) return std::string(rawValue(CodexDaemonClient::Failure::noDaemon));
          try {
            // The job reports through its return value, so an exception from startTurn is turned
            // into its message; nullopt below stands for success.
            daemon->startTurn(threadID, text, socketPath, 8s);
          } catch (const std::exception& failure) {
            return std::string(failure.what());
          }
          return std::nullopt;
        },
        std::move(done));
  };
}

}  // namespace zembrol
