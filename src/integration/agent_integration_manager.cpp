#include "integration/agent_integration_manager.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "integration/agent_integration_manager_life.h"
#include "integration/claude_hook_adapter.h"
#include "integration/hook_protocol.h"
#include "connectors/codex_app_server_adapter.h"
#include "model/host_app_resolver.h"
#include "model/localization.h"
#include "model/log.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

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

}  // namespace

AgentIntegrationManager::AgentIntegrationManager(Services services)
    : m_services(std::move(services)),
      m_life(std::make_shared<Life>()),
      m_store(*m_services.clock),
      m_router(*m_services.scheduler) {
  m_life->scheduler = m_services.scheduler;
  m_life->manager = this;
  if (m_services.homeDirectory.empty()) m_services.homeDirectory = m_services.agentSearch.home;
  codexMessageSender = defaultCodexMessageSender();
}

AgentIntegrationManager::~AgentIntegrationManager() {
  // Parked helpers get their fallback now: the brokers destroyed below wait for their
  // connections, and nothing else could answer them once we are gone.
  m_router.cancelAll();
  m_life->end();
}

// ---------------------------------------------------------------------------------------------
// Observed state

void AgentIntegrationManager::notify(Property property) {
  if (m_changeHandler) m_changeHandler(property);
}

void AgentIntegrationManager::notifyRequestsChanged() {
  if (requestsChanged) requestsChanged();
}

void AgentIntegrationManager::setClaudeStatus(IntegrationConnectionStatus status) {
  if (status == m_claudeStatus) return;
  m_claudeStatus = std::move(status);
  notify(Property::claudeStatus);
}

void AgentIntegrationManager::setCodexStatus(IntegrationConnectionStatus status) {
  if (status == m_codexStatus) return;
  m_codexStatus = std::move(status);
  notify(Property::codexStatus);
}

void AgentIntegrationManager::setClaudeLimits(std::optional<ClaudeLimitsSnapshot> limits) {
  if (limits == m_claudeLimits) return;
  m_claudeLimits = std::move(limits);
  notify(Property::claudeLimits);
}

const NormalizedAgentRequest* AgentIntegrationManager::storedRequest(const std::string& id) const {
  for (const auto& request : m_store.requests()) {
    if (request.id == id) return &request;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Broker and envelopes

void AgentIntegrationManager::startBroker() {
  try {
    BrokerOptions options = m_services.broker;
    auto broker = std::make_unique<LocalAgentBroker>(
        std::string(kBrokerDirectoryName),
        [life = m_life](BrokerEnvelope envelope, BrokerReply reply, CancellationToken cancelled) {
          // The reply is move-only; the posted task must be copyable.
          auto shared = std::make_shared<BrokerReply>(std::move(reply));
          life->post([life, envelope = std::move(envelope), shared, cancelled]() mutable {
            AgentIntegrationManager* manager = life->get();
            if (!manager) return;  // the reply closes the connection as it goes
            manager->handleEnvelope(
                std::move(envelope),
                [shared](std::optional<BrokerEnvelope> answer) { (*shared)(std::move(answer)); },
                cancelled);
          });
        },
        std::move(options));
    broker->start();
    m_brokerPath = broker->socketPath();
    logInfo("broker", "zembrol.broker started path=" + m_brokerPath);
    notify(Property::brokerPath);
    m_broker = std::move(broker);
  } catch (const std::exception& error) {
    const std::string message = std::string("Local broker failed: ") + error.what();
    logWarning("broker", "zembrol.broker start failed reason=" + std::string(error.what()));
    setClaudeStatus(IntegrationConnectionStatus::degraded(message));
    setCodexStatus(IntegrationConnectionStatus::degraded(message));
  }
  refreshDetection();
}

void AgentIntegrationManager::handleEnvelope(BrokerEnvelope envelope, Reply reply,
                                             CancellationToken cancelled) {
  switch (envelope.kind) {
    case BrokerEnvelope::Kind::event: handleEvent(envelope, reply); return;
    case BrokerEnvelope::Kind::request: handleRequest(envelope, reply, std::move(cancelled)); return;
    case BrokerEnvelope::Kind::handshake:
    case BrokerEnvelope::Kind::decision:
    case BrokerEnvelope::Kind::receipt: reply(BrokerEnvelope::acceptedReceipt(envelope.nonce)); return;
  }
}

void AgentIntegrationManager::handleEvent(const BrokerEnvelope& envelope, const Reply& reply) {
  const auto event = ClaudeHookAdapter::hookEvent(envelope.payload, now());
  if (!event) {
    reply(BrokerEnvelope::acceptedReceipt(envelope.nonce));
    return;
  }
  m_store.record(*event);
  withdrawEndedRequests(*event);

  if (event->eventName == "StatusLine") {
    const JSONValue* rateLimits = envelope.payload.find("rate_limits");
    setClaudeLimits(ClaudeLimitsSnapshot::fromStatusLine(
        rateLimits ? std::optional<JSONValue>(*rateLimits) : std::nullopt, now()));
    reply(BrokerEnvelope::acceptedReceipt(envelope.nonce));
    return;
  }

  std::optional<std::string> project;
  if (const std::string* cwd = envelope.payload.findString("cwd"); cwd && !cwd->empty()) {
    project = ClaudeHookAdapter::projectName(*cwd);
  }
  m_liveActivity.recordHookEvent(event->eventName, event->provider, event->sessionID, project, now());
  if (activityChanged) activityChanged();
  reply(BrokerEnvelope::acceptedReceipt(envelope.nonce));
}

std::optional<HostApp> AgentIntegrationManager::hostAppFor(const JSONValue& payload) const {
  if (!payload.isObject()) return std::nullopt;
  std::optional<ProcessID> pid;
  if (const JSONValue* value = payload.find("zembrol_pid"); value && value->asNumber()) {
    const double number = *value->asNumber();
    if (std::trunc(number) == number && number >= std::numeric_limits<ProcessID>::min() &&
        number <= std::numeric_limits<ProcessID>::max()) {
      pid = static_cast<ProcessID>(number);
    }
  }
  std::optional<std::string> transcript;
  if (const std::string* path = payload.findString("transcript_path")) transcript = *path;
  return HostAppResolver(*m_services.processes).resolve(pid, transcript);
}

void AgentIntegrationManager::handleRequest(const BrokerEnvelope& envelope, const Reply& reply,
                                            CancellationToken cancelled) {
  if (auto group = ClaudeHookAdapter::questionGroup(envelope.payload, now())) {
    handleQuestionGroup(std::move(*group), envelope, std::move(cancelled), reply);
    return;
  }
  auto request = ClaudeHookAdapter::normalizeHookPayload(envelope.payload, now());
  if (!request) {
    reply(BrokerEnvelope::acceptedReceipt(envelope.nonce));
    return;
  }
  request->hostApp = hostAppFor(envelope.payload);
  m_liveActivity.recordHookEvent("PermissionRequest", request->provider, request->sessionID,
                                 request->projectName, now());
  m_store.upsert(*request);
  notifyRequestsChanged();
  logInfo("broker", "zembrol.broker request pending id=" + request->id);

  m_router.wait(request->id, m_services.decisionTimeout, cancelled,
                [life = m_life, request = *request, nonce = envelope.nonce, reply,
                 cancelled](std::optional<AgentDecision> decision) {
                  AgentIntegrationManager* manager = life->get();
                  if (!manager) return reply(std::nullopt);
                  manager->finishHookRequest(request, nonce, decision, cancelled.isCancelled(),
                                             reply);
                });
}

void AgentIntegrationManager::finishHookRequest(const NormalizedAgentRequest& request,
                                                const std::string& nonce,
                                                const std::optional<AgentDecision>& decision,
                                                bool cancelled, const Reply& reply) {
  logInfo("broker",
          "zembrol.broker request resolved id=" + request.id + " decision=" + describe(decision));
  // Another helper still waits for this request (the same hook installed twice): the request
  // stays as it is for that one to settle.
  const bool stillAwaited = m_router.isWaiting(request.id);
  // The helper hung up: whatever was decided never reached the agent, even a decision that
  // arrived in the same moment.
  if (cancelled) {
    if (!stillAwaited) m_store.withdraw(request.id);
    notifyRequestsChanged();
    reply(std::nullopt);
    return;
  }
  if (decision) {
    if (auto output = ClaudeHookAdapter::hookDecisionOutput(*decision, &request)) {
      m_store.updateState(request.id, AgentRequestState::answered,
                          DecisionDeliveryState::providerResolved);
      notifyRequestsChanged();
      reply(decisionEnvelope(nonce, std::move(*output)));
      return;
    }
  }
  // Timed out, withdrawn, stopped, or a decision the hook cannot carry: the agent asks itself.
  const NormalizedAgentRequest* stored = storedRequest(request.id);
  if (!stillAwaited && (!stored || stored->state != AgentRequestState::withdrawn)) {
    m_store.updateState(request.id, AgentRequestState::uncertain, DecisionDeliveryState::uncertain);
  }
  notifyRequestsChanged();
  reply(BrokerEnvelope::fallbackReceipt(nonce));
}

void AgentIntegrationManager::handleQuestionGroup(ClaudeHookAdapter::QuestionGroup group,
                                                  const BrokerEnvelope& envelope,
                                                  CancellationToken cancelled, Reply reply) {
  const std::optional<HostApp> hostApp = hostAppFor(envelope.payload);
  for (auto& item : group.items) {
    item.request.hostApp = hostApp;
    m_liveActivity.recordHookEvent("PermissionRequest", item.request.provider,
                                   item.request.sessionID, item.request.projectName, now());
    m_store.upsert(item.request);
  }
  notifyRequestsChanged();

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
  auto wait = std::make_shared<Wait>(Wait{group.items.size(), {}, group.questions});

  const auto finish = [life = m_life, wait, nonce = envelope.nonce, reply, cancelled] {
    AgentIntegrationManager* manager = life->get();
    if (!manager) return reply(std::nullopt);
    std::map<std::string, std::string> answers;
    bool missingAnswer = false;
    bool undecided = false;
    for (const Result& result : wait->results) {
      undecided = undecided || !result.decision;
      const auto text =
          result.decision ? ClaudeHookAdapter::answerText(*result.decision) : std::nullopt;
      if (text) answers[result.question] = *text;
      else missingAnswer = true;
    }
    // After a hang-up no answer reached the agent: decided questions end withdrawn as well.
    const bool hungUp = cancelled.isCancelled();
    for (const Result& result : wait->results) {
      const NormalizedAgentRequest* stored = manager->storedRequest(result.requestID);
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
    manager->notifyRequestsChanged();

    if (undecided || hungUp) {
      reply(BrokerEnvelope::fallbackReceipt(nonce));
    } else if (missingAnswer) {
      reply(decisionEnvelope(nonce, *ClaudeHookAdapter::hookDecisionOutput(AgentDecision::cancel())));
    } else {
      reply(decisionEnvelope(nonce, ClaudeHookAdapter::questionGroupOutput(wait->questions, answers)));
    }
  };

  for (const auto& item : group.items) {
    m_router.wait(item.request.id, m_services.decisionTimeout, cancelled,
                  [wait, finish, question = item.question,
                   id = item.request.id](std::optional<AgentDecision> decision) {
                    wait->results.push_back({question, id, std::move(decision)});
                    if (--wait->remaining == 0) finish();
                  });
  }
}

void AgentIntegrationManager::withdrawEndedRequests(const AgentEvent& event) {
  if (event.provider != AgentProvider::claudeCode) return;
  const bool questionToolDone = event.eventName == "PostToolUse" && [&] {
    const std::string* tool = event.payload.findString("tool_name");
    return tool && *tool == "AskUserQuestion";
  }();
  if (!questionToolDone && !turnEndEvents().contains(event.eventName)) return;

  std::vector<std::string> ended;
  for (const auto& request : m_store.actionableRequests()) {
    if (request.provider != AgentProvider::claudeCode || request.sessionID != event.sessionID ||
        request.origin == AgentRequestOrigin::preview) {
      continue;
    }
    if (questionToolDone && !ClaudeHookAdapter::questionRequestTypes().contains(request.requestType)) {
      continue;
    }
    ended.push_back(request.id);
  }
  if (ended.empty()) return;
  for (const auto& id : ended) {
    m_store.withdraw(id);
    m_life->post([life = m_life, id] {
      if (AgentIntegrationManager* manager = life->get()) manager->m_router.cancel(id);
    });
  }
  notifyRequestsChanged();
}

// ---------------------------------------------------------------------------------------------
// Decisions

void AgentIntegrationManager::submit(const AgentDecision& decision, const std::string& id) {
  if (auto question = m_desktopChatQuestions.find(id); question != m_desktopChatQuestions.end()) {
    answerDesktopChatQuestion(question->second, decision);
    return;
  }
  if (decision.kind() == AgentDecision::Kind::openInAgent) {
    const NormalizedAgentRequest* request = storedRequest(id);
    if (request && request->hostApp && m_services.workspace) {
      activateHostApp(*m_services.workspace, request->hostApp->bundleID);
    }
    if (request && request->origin == AgentRequestOrigin::openCodeServer) {
      if (m_services.workspace) {
        if (auto url = m_services.workspace->applicationURL("ai.opencode.desktop")) {
          m_services.workspace->openApplication(*url);
        }
      }
      return;
    }
  }
  if (const NormalizedAgentRequest* request = storedRequest(id);
      request && request->origin == AgentRequestOrigin::codexObserved) {
    submitObservedCodex(decision, NormalizedAgentRequest(*request));
    return;
  }

  NormalizedAgentRequest request;
  try {
    request = m_store.beginAnswering(id, decision);
  } catch (const AgentRequestStoreException& refused) {
    // A second decision (a double click, or the phone and the desk at once) leaves the first
    // one and its outcome alone; anything else the store refuses ends failed.
    if (refused.error() == AgentRequestStoreError::duplicateDecision) return;
    m_store.updateState(id, AgentRequestState::failed, DecisionDeliveryState::failed);
    notifyRequestsChanged();
    return;
  }
  const auto deliverLater = [this, request, decision](auto deliver) {
    m_life->post([life = m_life, request, decision, deliver] {
      if (AgentIntegrationManager* manager = life->get()) (manager->*deliver)(request, decision);
    });
  };
  switch (request.origin) {
    case AgentRequestOrigin::preview:
      m_store.updateState(id, AgentRequestState::answered, DecisionDeliveryState::providerResolved);
      break;
    case AgentRequestOrigin::claudeHook:
    case AgentRequestOrigin::codexHook:
      // The envelope handler parked on this id writes the outcome and answers the helper.
      m_life->post([life = m_life, id, decision] {
        if (AgentIntegrationManager* manager = life->get()) manager->m_router.resolve(id, decision);
      });
      break;
    case AgentRequestOrigin::codexAppServer:
      deliverLater(&AgentIntegrationManager::deliverToCodexAppServer);
      break;
    case AgentRequestOrigin::codexDesktop:
      deliverLater(&AgentIntegrationManager::deliverToCodexDesktop);
      break;
    case AgentRequestOrigin::openCodeServer:
      deliverLater(&AgentIntegrationManager::deliverToOpenCode);
      break;
    case AgentRequestOrigin::codexObserved:
    case AgentRequestOrigin::desktopChat:
      break;
  }
  notifyRequestsChanged();
}

void AgentIntegrationManager::updateOutcome(const std::string& id, AgentRequestState state,
                                            DecisionDeliveryState delivery) {
  m_store.updateState(id, state, delivery);
  notifyRequestsChanged();
}

void AgentIntegrationManager::submitObservedCodex(const AgentDecision& decision,
                                                  const NormalizedAgentRequest& request) {
  if (decision.kind() == AgentDecision::Kind::openInAgent) {
    openCodexApp();
    return;
  }
  // An asynchronous question waits for a new message to its thread.
  if (decision.kind() == AgentDecision::Kind::answer && request.providerPayload.find("asyncQuestion")) {
    try {
      const NormalizedAgentRequest answering = m_store.beginAnswering(request.id, decision);
      notifyRequestsChanged();
      m_life->post([life = m_life, answering, decision] {
        if (AgentIntegrationManager* manager = life->get()) manager->sendCodexAnswer(answering, decision);
      });
      return;
    } catch (const AgentRequestStoreException&) {
    }
  }
  // Otherwise Codex settles it in its own interface; nothing is sent.
  try {
    m_store.beginAnswering(request.id, decision);
    m_store.updateState(request.id, AgentRequestState::answered, DecisionDeliveryState::providerResolved);
  } catch (const AgentRequestStoreException&) {
  }
  notifyRequestsChanged();
}

void AgentIntegrationManager::sendCodexAnswer(const NormalizedAgentRequest& request,
                                              const AgentDecision& decision) {
  const auto text = ClaudeHookAdapter::answerText(decision);
  if (!text || text->empty()) {
    updateOutcome(request.id, AgentRequestState::pending, DecisionDeliveryState::notSent);
    return;
  }
  codexMessageSender(*text, request.sessionID, [life = m_life, id = request.id](std::optional<std::string> error) {
    AgentIntegrationManager* manager = life->get();
    if (!manager) return;
    if (error) {
      logWarning("codex", "zembrol.codex answer failed: " + *error);
      manager->updateOutcome(id, AgentRequestState::pending, DecisionDeliveryState::notSent);
    } else {
      manager->updateOutcome(id, AgentRequestState::answered, DecisionDeliveryState::transportAccepted);
    }
  });
}

namespace {

// The Codex desktop app's follower message for a decision: method and parameters.
std::pair<std::string, nlohmann::json> desktopMessage(const NormalizedAgentRequest& request,
                                                      const JSONValue& result,
                                                      const nlohmann::json& requestID) {
  const auto decisionText = [&] {
    const std::string* text = result.findString("decision");
    return text ? *text : std::string("decline");
  };
  const auto response = [&](const char* method) {
    return std::pair{std::string(method), nlohmann::json{{"requestId", requestID},
                                                         {"response", CodexDesktopBridge::foundationObject(result)}}};
  };
  switch (request.requestType) {
    case AgentRequestType::singleChoice:
    case AgentRequestType::freeText: return response("thread-follower-submit-user-input");
    case AgentRequestType::bashCommand:
    case AgentRequestType::networkAccess:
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
    case AgentRequestType::unknown: return response("thread-follower-permissions-request-approval-response");
  }
  return response("thread-follower-permissions-request-approval-response");
}

// The whole text as a finite number, or nothing.
std::optional<double> numberFrom(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

void AgentIntegrationManager::deliverToCodexDesktop(const NormalizedAgentRequest& request,
                                                    const AgentDecision& decision) {
  const auto notDelivered = [&] {
    updateOutcome(request.id, AgentRequestState::pending, DecisionDeliveryState::notSent);
  };
  if (decision.kind() == AgentDecision::Kind::openInAgent) return notDelivered();
  const auto result = CodexAppServerAdapter::result(decision, request);
  if (!result || !m_desktopBridge) return notDelivered();
  const auto number = numberFrom(request.providerRequestID);
  if (!number) return notDelivered();
  const nlohmann::json requestID = std::trunc(*number) == *number && std::fabs(*number) < 9.0e15
                                       ? nlohmann::json(static_cast<std::int64_t>(*number))
                                       : nlohmann::json(*number);
  auto [method, params] = desktopMessage(request, *result, requestID);
  m_desktopBridge->sendToOwner(request.sessionID, method, params,
                               [life = m_life, id = request.id](bool accepted) {
                                 life->post([life, id, accepted] {
                                   AgentIntegrationManager* manager = life->get();
                                   if (!manager) return;
                                   if (accepted) {
                                     manager->updateOutcome(id, AgentRequestState::answered,
                                                            DecisionDeliveryState::transportAccepted);
                                   } else {
                                     manager->updateOutcome(id, AgentRequestState::pending,
                                                            DecisionDeliveryState::notSent);
                                   }
                                 });
                               });
}

void AgentIntegrationManager::deliverToOpenCode(const NormalizedAgentRequest& request,
                                                const AgentDecision& decision) {
  std::optional<std::string> word;
  switch (decision.kind()) {
    case AgentDecision::Kind::allowOnce: word = "once"; break;
    case AgentDecision::Kind::deny:
    case AgentDecision::Kind::cancel: word = "reject"; break;
    case AgentDecision::Kind::allowForSession:
    case AgentDecision::Kind::answer:
    case AgentDecision::Kind::grantPermissions:
    case AgentDecision::Kind::openInAgent: break;
  }
  if (!word || !m_openCodeBridge) {
    updateOutcome(request.id, AgentRequestState::pending, DecisionDeliveryState::notSent);
    return;
  }
  m_openCodeBridge->reply(
      request.sessionID, request.providerRequestID, *word,
      [life = m_life, id = request.id, session = request.sessionID, word = *word](bool accepted) {
        life->post([life, id, session, word, accepted] {
          AgentIntegrationManager* manager = life->get();
          if (!manager) return;
          if (!accepted) {
            manager->updateOutcome(id, AgentRequestState::pending, DecisionDeliveryState::notSent);
            return;
          }
          manager->m_store.updateState(id, AgentRequestState::answered,
                                       DecisionDeliveryState::transportAccepted);
          if (word == "reject") {
            // The turn the user said no to no longer counts as working.
            if (auto busy = manager->m_openCodeBusySince.find(session);
                busy != manager->m_openCodeBusySince.end()) {
              manager->m_openCodeRejectedTurns[session] = busy->second;
            }
            manager->m_openCodeStates[session] = false;
            manager->m_liveActivity.recordHookEvent("Stop", AgentProvider::openCode, session,
                                                    std::nullopt, manager->now());
            if (manager->activityChanged) manager->activityChanged();
          }
          manager->notifyRequestsChanged();
        });
      });
}

// ---------------------------------------------------------------------------------------------
// Desktop chat questions

void AgentIntegrationManager::syncDesktopChatQuestions(const std::vector<DesktopChatQuestion>& questions) {
  std::map<std::string, Date> createdAt;
  for (const auto& request : m_store.actionableRequests()) {
    if (request.origin == AgentRequestOrigin::desktopChat) createdAt.emplace(request.id, request.createdAt);
  }
  std::map<std::string, DesktopChatQuestion> table;
  for (const auto& question : questions) {
    table[question.id] = question;
    const auto previous = m_desktopChatQuestions.find(question.id);
    if (previous != m_desktopChatQuestions.end() && previous->second == question) continue;
    // A changed question keeps its place in the queue while its request is still open.
    const auto created = createdAt.find(question.id);
    m_store.upsert(question.normalizedRequest(created != createdAt.end() ? created->second : now()));
  }
  std::unordered_set<std::string> shown;
  for (const auto& [id, question] : table) shown.insert(id);
  m_store.removeDesktopChatRequests(shown);
  m_desktopChatQuestions = std::move(table);
  notifyRequestsChanged();
}

void AgentIntegrationManager::answerDesktopChatQuestion(const DesktopChatQuestion& question,
                                                        const AgentDecision& decision) {
  if (decision.kind() == AgentDecision::Kind::openInAgent) {
    for (const auto& request : m_store.actionableRequests()) {
      if (request.id != question.id) continue;
      if (request.hostApp && m_services.workspace) {
        activateHostApp(*m_services.workspace, request.hostApp->bundleID);
      }
      break;
    }
    return;
  }
  if (decision.kind() != AgentDecision::Kind::answer) return;
  // The request offers one answer per option, in option order: the chosen one equals D.
  const auto offered = question.normalizedRequest(now()).availableDecisions;
  for (std::size_t i = 0; i < question.options.size() && i < offered.size(); ++i) {
    if (offered[i] == decision) return pressDesktopChat(question, question.options[i]);
  }
}

void AgentIntegrationManager::pressDesktopChat(const DesktopChatQuestion& question,
                                               const DesktopChatQuestion::Option& option) {
  if (!pressDesktopChatOption) return;
  if (!m_pressingDesktopChat.insert(question.id).second) return;  // a press is under way
  notify(Property::pressingDesktopChat);

  // The press races a 3-second timer; a lost race is reported once the press has returned.
  struct Race {
    bool timerFired = false;
    bool reported = false;  // the press reports once, however often it calls back
    Scheduler::TimerId timer = 0;
  };
  auto race = std::make_shared<Race>();
  const auto finish = [life = m_life, id = question.id](bool pressed) {
    AgentIntegrationManager* manager = life->get();
    if (!manager) return;
    const auto release = [life, id] {
      if (AgentIntegrationManager* m = life->get(); m && m->m_pressingDesktopChat.erase(id)) {
        m->notify(Property::pressingDesktopChat);
      }
    };
    if (pressed) {
      // Hold a moment so a second click does not press again while the app updates.
      manager->m_services.scheduler->scheduleAfter(std::chrono::milliseconds(500), release);
      return;
    }
    manager->setLastActionMessage(
        localized("This chat question changed. Check its current options and try again."));
    if (manager->m_services.playAlertSound) manager->m_services.playAlertSound();
    release();
  };
  race->timer = m_services.scheduler->scheduleAfter(std::chrono::milliseconds(3000), [race] {
    race->timerFired = true;
  });
  pressDesktopChatOption(question, option, [life = m_life, race, finish](bool pressed) {
    life->post([life, race, finish, pressed] {
      if (race->reported) return;
      race->reported = true;
      if (AgentIntegrationManager* manager = life->get()) manager->m_services.scheduler->cancel(race->timer);
      finish(pressed && !race->timerFired);
    });
  });
}

void AgentIntegrationManager::setLastActionMessage(std::string message) {
  if (message == m_lastActionMessage) return;
  m_lastActionMessage = std::move(message);
  notify(Property::lastActionMessage);
}

// ---------------------------------------------------------------------------------------------
// Detection, stop, Codex

void AgentIntegrationManager::refreshDetection() {
  std::thread([life = m_life, search = m_services.agentSearch, shell = m_services.loginShell] {
    refreshFromLoginShell({"claude", "codex", "opencode"}, shell);
    const auto probe = [&](std::string_view name) {
      const auto path = findAgentExecutable(name, {}, search);
      return path ? IntegrationConnectionStatus::detected(cliVersion(*path))
                  : IntegrationConnectionStatus::notDetected();
    };
    auto claude = probe("claude");
    life->post([life, claude] {
      if (AgentIntegrationManager* manager = life->get()) manager->setClaudeStatus(claude);
    });
    auto codex = probe("codex");
    life->post([life, codex] {
      if (AgentIntegrationManager* manager = life->get()) manager->setCodexStatus(codex);
    });
  }).detach();
}

void AgentIntegrationManager::stop() {
  stopObservers();
  if (m_broker) {
    m_broker->stop();
    // Kept until the manager goes: its parked connections still answer their helpers.
    m_stoppedBrokers.push_back(std::move(m_broker));
  }
  auto client = std::exchange(m_codexClient, nullptr);
  m_life->post([life = m_life, client] {
    if (client) client->stop();
    if (AgentIntegrationManager* manager = life->get()) manager->m_router.cancelAll();
  });
}

void AgentIntegrationManager::openCodexApp() {
  if (!m_services.workspace) return;
  if (auto url = m_services.workspace->applicationURL("com.openai.codex")) {
    m_services.workspace->openApplication(*url);
  }
}

AgentIntegrationManager::CodexMessageSender AgentIntegrationManager::defaultCodexMessageSender()
    const {
  const std::string socketPath =
      m_services.homeDirectory + "/.codex/app-server-control/app-server-control.sock";
  return [life = m_life, daemon = m_services.codexDaemon, socketPath](
             const std::string& text, const std::string& threadID,
             std::function<void(std::optional<std::string>)> done) {
    // The socket exchange blocks for up to 8 s: never on the main thread.
    std::thread([life, daemon, socketPath, text, threadID, done = std::move(done)] {
      std::optional<std::string> error;
      if (!daemon) {
        error = std::string(rawValue(CodexDaemonClient::Failure::noDaemon));
      } else {
        try {
          daemon->startTurn(threadID, text, socketPath, 8s);
        } catch (const std::exception& failure) {
          error = failure.what();
        }
      }
      life->post([done, error] { done(error); });
    }).detach();
  };
}

}  // namespace zembrol
