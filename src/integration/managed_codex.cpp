// The manager's Codex side: whether the Codex tool is signed in, Zembrol's own Codex
// app-server with its thread and test prompt, and decisions sent back to that app-server.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "connectors/codex_app_server_adapter.h"
#include "connectors/codex_app_server_process.h"
#include "integration/agent_integration_manager.h"
#include "integration/agent_integration_manager_life.h"
#include "integration/process_runner.h"
#include "model/log.h"

namespace zembrol {
namespace {

constexpr const char* kCannotLaunchCLI = "cannot launch CLI";
// Cocoa's description of its fileReadUnknown error, shown when the app-server never became
// ready.
constexpr const char* kNotReadyText = "The file couldn’t be opened.";

bool containsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > text.size()) return false;
  for (std::size_t start = 0; start + lowerNeedle.size() <= text.size(); ++start) {
    std::size_t i = 0;
    while (i < lowerNeedle.size() &&
           std::tolower(static_cast<unsigned char>(text[start + i])) == lowerNeedle[i]) {
      ++i;
    }
    if (i == lowerNeedle.size()) return true;
  }
  return false;
}

// `codex login status` exits 0 only with credentials. A ChatGPT sign-in says "Logged in ...";
// Codex 0.177 says "API key configured" for an API key.
bool reportsSignedIn(std::string_view output) {
  return containsIgnoringCase(output, "logged in") ||
         containsIgnoringCase(output, "api key configured");
}

CodexReadiness readinessFrom(const ProcessResult& probe, bool connected) {
  // A probe that hangs until its deadline tells as little as one that cannot start.
  if (!probe.started || probe.timedOut) return CodexReadiness::degraded(kCannotLaunchCLI);
  if (probe.exitStatus != 0) return CodexReadiness::of(CodexReadiness::Kind::authenticationRequired);
  if (!reportsSignedIn(probe.decodedOutput().value_or(""))) {
    return CodexReadiness::of(CodexReadiness::Kind::authenticationRequired);
  }
  return CodexReadiness::of(connected ? CodexReadiness::Kind::connected
                                      : CodexReadiness::Kind::ready);
}

JSONRPCMessage clientRequest(std::int64_t id, std::string method, JSONValue::Object params) {
  JSONRPCMessage message;
  message.id.emplace(static_cast<double>(id));
  message.method = std::move(method);
  message.params.emplace(std::move(params));
  return message;
}

// A JSON-RPC id in the text form the adapter gives providerRequestID: a string as it is, a
// number with "%.0f".
std::optional<std::string> requestIDText(const JSONValue& id) {
  if (const std::string* text = id.asString()) return *text;
  if (const double* number = id.asNumber()) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.0f", *number);
    return std::string(buffer);
  }
  return std::nullopt;
}

// Every app-server numbers its requests from 0, so the launch keeps store ids apart.
std::string storeID(std::uint64_t launch, const std::string& requestNumber) {
  return "codex:" + std::to_string(launch) + ":" + requestNumber;
}

// The response id: providerRequestID as a number when the whole text reads as one (integral
// numbers are written as integers), else the text itself.
JSONValue responseID(const std::string& text) {
  double number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  if (!text.empty() && error == std::errc() && stop == end && std::isfinite(number)) {
    return JSONValue(number);
  }
  return JSONValue(text);
}

// The test folder, made private to this user. One that exists but is not this user's own
// folder (another user can create it first in a shared temporary folder) is not used: a fresh
// private folder beside it is.
std::string prepareTestFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
  ::mkdir(folder.c_str(), 0700);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()) {
    return folder;
  }
  std::string pattern = folder + "-XXXXXX";
  if (::mkdtemp(pattern.data())) {
    logWarning("codex", "zembrol.codex test folder not ours path=" + folder + " using=" + pattern);
    return pattern;
  }
  logWarning("codex", "zembrol.codex test folder not ours path=" + folder);
  return folder;
}

}  // namespace

std::string AgentIntegrationManager::codexTestFolder() const {
  if (!managedCodex.testFolder.empty()) return managedCodex.testFolder;
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return (temp / "zembrol-codex-test").string();
}

void AgentIntegrationManager::setCodexReadiness(CodexReadiness readiness) {
  if (readiness == m_codexReadiness) return;
  m_codexReadiness = std::move(readiness);
  notify(Property::codexReadiness);
}

// ---------------------------------------------------------------------------------------------
// Readiness

void AgentIntegrationManager::refreshCodexReadiness() {
  const std::optional<std::string> codex =
      findAgentExecutable(kCodexToolName, {}, m_services.agentSearch);
  if (!codex) {
    setCodexReadiness(CodexReadiness::of(CodexReadiness::Kind::notInstalled));
    return;
  }
  ProcessRequest probe;
  probe.argv = {*codex, "login", "status"};
  probe.standardError = StandardErrorMode::joinedWithOutput;
  probe.deadline = managedCodex.loginStatusDeadline;
  std::thread([life = m_life, probe = std::move(probe)] {
    ProcessResult result = runProcess(probe);
    if (result.timedOut) {
      logWarning("codex", "zembrol.codex login status killed at its deadline");
    }
    life->post([life, result = std::move(result)] {
      AgentIntegrationManager* manager = life->get();
      if (!manager) return;
      const bool connected =
          manager->m_codexStatus.kind() == IntegrationConnectionStatus::Kind::connected;
      manager->setCodexReadiness(readinessFrom(result, connected));
    });
  }).detach();
}

// ---------------------------------------------------------------------------------------------
// The managed app-server

void AgentIntegrationManager::startManagedCodex(std::optional<std::string> prompt) {
  const std::optional<std::string> codex =
      findAgentExecutable(kCodexToolName, {}, m_services.agentSearch);
  if (!codex) {
    setCodexStatus(IntegrationConnectionStatus::notDetected());
    return;
  }
  if (m_codexClient) {
    m_codexClient->stop();
    m_codexClient.reset();
  }
  if (m_codexReadyTimer) {
    m_services.scheduler->cancel(*m_codexReadyTimer);
    m_codexReadyTimer.reset();
  }
  m_codexThreadRequestID.reset();
  m_pendingCodexPrompt = std::move(prompt);

  const std::uint64_t launch = ++m_codexLaunch;
  const CodexAppServerClient::Factory factory =
      managedCodex.clientFactory ? managedCodex.clientFactory : CodexAppServerProcess::factory();
  // Messages come on the client's reading thread; each is handled here, in line order.
  m_codexClient = factory([life = m_life, launch](const JSONRPCMessage& message) {
    life->post([life, launch, message] {
      if (AgentIntegrationManager* manager = life->get()) manager->receiveCodexMessage(launch, message);
    });
  });
  try {
    m_codexClient->start(*codex);
  } catch (const std::exception& error) {
    setCodexStatus(IntegrationConnectionStatus::failed(error.what()));
    return;
  }
  logInfo("codex", "zembrol.codex managed app-server started path=" + *codex +
                       " launch=" + std::to_string(launch));
  checkCodexReady(launch, 0);
}

void AgentIntegrationManager::checkCodexReady(std::uint64_t launch, int reading) {
  m_codexReadyTimer.reset();
  if (launch != m_codexLaunch || !m_codexClient) return;  // replaced or stopped meanwhile
  if (m_codexClient->state() == CodexAppServerClient::State::ready) {
    openCodexThread();
    return;
  }
  if (reading >= managedCodex.readyPolls) {
    logWarning("codex", "zembrol.codex managed app-server not ready state=" +
                            std::string(rawValue(m_codexClient->state())));
    setCodexStatus(IntegrationConnectionStatus::failed(kNotReadyText));
    return;
  }
  m_codexReadyTimer = m_services.scheduler->scheduleAfter(
      managedCodex.readyPollInterval, [life = m_life, launch, reading] {
        if (AgentIntegrationManager* manager = life->get()) manager->checkCodexReady(launch, reading + 1);
      });
}

void AgentIntegrationManager::openCodexThread() {
  setCodexStatus(IntegrationConnectionStatus::connected());
  const std::string testFolder = prepareTestFolder(codexTestFolder());
  const bool withPrompt = m_pendingCodexPrompt.has_value();
  JSONValue::Object params;
  params.emplace("cwd", withPrompt ? testFolder : m_services.homeDirectory);
  params.emplace("approvalPolicy", withPrompt ? "on-request" : "untrusted");
  params.emplace("sandbox", "read-only");
  params.emplace("ephemeral", true);
  const std::int64_t id = m_codexClient->takeNextID();
  try {
    m_codexClient->send(clientRequest(id, "thread/start", std::move(params)));
  } catch (const std::exception& error) {
    setCodexStatus(IntegrationConnectionStatus::failed(error.what()));
    return;
  }
  m_codexThreadRequestID = id;
}

void AgentIntegrationManager::receiveCodexMessage(std::uint64_t launch, const JSONRPCMessage& message) {
  // From an app-server that was replaced or stopped since: nobody can answer its requests.
  if (launch != m_codexLaunch || !m_codexClient) return;
  // The initialize response has just made the client ready: no need to wait for the next
  // reading.
  if (m_codexReadyTimer && m_codexClient->state() == CodexAppServerClient::State::ready) {
    m_services.scheduler->cancel(*m_codexReadyTimer);
    m_codexReadyTimer.reset();
    openCodexThread();
  }
  handleCodexMessage(message);
}

void AgentIntegrationManager::handleThreadStartResponse(const JSONRPCMessage& message) {
  if (!m_codexThreadRequestID || message.method || !message.id || !message.result) return;
  const double* id = message.id->asNumber();
  if (!id || *id != static_cast<double>(*m_codexThreadRequestID)) return;
  const JSONValue* thread = message.result->find("thread");
  const std::string* threadID = thread ? thread->findString("id") : nullptr;
  if (!thread || !thread->isObject() || !threadID) return;

  m_codexThreadRequestID.reset();
  m_codexThreadID = *threadID;
  if (!m_pendingCodexPrompt || !m_codexClient) return;  // the prompt waits for a client
  const std::string prompt = std::exchange(m_pendingCodexPrompt, std::nullopt).value();
  JSONValue::Object text;
  text.emplace("type", "text");
  text.emplace("text", prompt);
  JSONValue::Object params;
  params.emplace("threadId", *threadID);
  params.emplace("input", JSONValue::Array{JSONValue(std::move(text))});
  try {
    m_codexClient->send(
        clientRequest(m_codexClient->takeNextID(), "turn/start", std::move(params)));
  } catch (const std::exception& error) {
    logWarning("codex", std::string("zembrol.codex test turn not sent error=") + error.what());
  }
}

void AgentIntegrationManager::handleCodexMessage(const JSONRPCMessage& message) {
  handleThreadStartResponse(message);

  if (message.method) {
    std::optional<std::string> threadID;
    if (const std::string* id = message.params ? message.params->findString("threadId") : nullptr) {
      threadID = *id;
    }
    m_liveActivity.recordCodexEvent(*message.method, threadID, now());
    if (activityChanged) activityChanged();

    // Codex says this after every answer too: only a request still waiting is withdrawn.
    const JSONValue* resolved =
        *message.method == "serverRequest/resolved" && message.params
            ? message.params->find("requestId")
            : nullptr;
    if (const std::optional<std::string> number = resolved ? requestIDText(*resolved) : std::nullopt) {
      const std::string id = storeID(m_codexLaunch, *number);
      const NormalizedAgentRequest* stored = storedRequest(id);
      if (stored && stored->state == AgentRequestState::pending) m_store.withdraw(id);
      notifyRequestsChanged();
      return;
    }
  }

  std::optional<NormalizedAgentRequest> request = CodexAppServerAdapter::request(message, now());
  if (!request) return;
  request->id = storeID(m_codexLaunch, request->providerRequestID);
  logInfo("codex", "zembrol.codex request pending id=" + request->id);
  m_store.upsert(std::move(*request));
  notifyRequestsChanged();
}

// ---------------------------------------------------------------------------------------------
// Decisions

void AgentIntegrationManager::deliverToCodexAppServer(const NormalizedAgentRequest& request,
                                                      const AgentDecision& decision) {
  const auto settle = [&](AgentRequestState state, DecisionDeliveryState delivery) {
    m_store.updateState(request.id, state, delivery);
    notifyRequestsChanged();
  };
  const std::optional<JSONValue> result = CodexAppServerAdapter::result(decision, request);
  // A request of an earlier app-server: its id would answer an unrelated request of this one.
  const bool askedByThisServer =
      m_codexClient && request.id == storeID(m_codexLaunch, request.providerRequestID);
  if (!result || !askedByThisServer) {
    return settle(AgentRequestState::uncertain, DecisionDeliveryState::uncertain);
  }
  JSONRPCMessage response;
  response.id = responseID(request.providerRequestID);
  response.result = *result;
  try {
    m_codexClient->send(response);
  } catch (const std::exception& error) {
    logWarning("codex", "zembrol.codex answer not sent id=" + request.id + " error=" + error.what());
    return settle(AgentRequestState::uncertain, DecisionDeliveryState::uncertain);
  }
  logInfo("codex", "zembrol.codex request answered id=" + request.id +
                       " decision=" + std::string(rawValue(decision.kind())));
  settle(AgentRequestState::answered, DecisionDeliveryState::transportAccepted);
}

}  // namespace zembrol
