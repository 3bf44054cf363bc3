#include "integration/managed_codex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "connectors/codex_app_server_adapter.h"
#include "connectors/codex_app_server_process.h"
#include "model/process_runner.h"
#include "integration/stored_request.h"
#include "model/file_checks.h"
#include "model/log.h"

namespace zembrol {
namespace {

constexpr const char* kCannotLaunchCLI = "cannot launch CLI";
// Shown in the Codex status when the app-server never became ready.
constexpr const char* kNotReadyText = "The Codex app-server did not become ready.";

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
  if (probe.exitStatus != 0)
    return CodexReadiness::of(CodexReadiness::Kind::authenticationRequired);
  if (!reportsSignedIn(probe.decodedOutput().value_or(""))) {
    return CodexReadiness::of(CodexReadiness::Kind::authenticationRequired);
  }
  return CodexReadiness::of(connected ? CodexReadiness::Kind::connected
                                      : CodexReadiness::Kind::ready);
}

// What the Codex status shows for a failed start or send: the system's reason, or ours when the
// client has no child (the client's own text for that is another platform's file error).
std::string failureText(const std::exception& error) {
  if (const auto* codex = dynamic_cast<const CodexAppServerError*>(&error);
      codex && codex->failure() == CodexAppServerClient::Failure::notRunning) {
    return "The Codex app-server is not running.";
  }
  return error.what();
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
  fileio::createFolders(std::filesystem::path(folder).parent_path().string(), 0700);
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

ManagedCodex::ManagedCodex(Scheduler& scheduler, const Clock& clock, AgentRequestStore& store,
                           LiveActivityTracker& activity, BackgroundWork& work,
                           const Options& options, AgentSearchLocations search,
                           std::string homeDirectory, Reports reports)
    : m_scheduler(scheduler),
      m_clock(clock),
      m_store(store),
      m_activity(activity),
      m_work(work),
      m_options(options),
      m_search(std::move(search)),
      m_home(std::move(homeDirectory)),
      m_reports(std::move(reports)),
      m_life(Lifeline<ManagedCodex>::make(scheduler, *this)) {}

ManagedCodex::~ManagedCodex() {
  if (m_readyTimer) m_scheduler.cancel(*m_readyTimer);
  m_life->end();
}

std::string ManagedCodex::testFolder() const {
  if (!m_options.testFolder.empty()) return m_options.testFolder;
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return (temp / "zembrol-codex-test").string();
}

// ---------------------------------------------------------------------------------------------
// Readiness

void ManagedCodex::refreshReadiness() {
  assert(m_life->onOwnerThread());
  const std::optional<std::string> codex = findAgentExecutable(kCodexToolName, {}, m_search);
  if (!codex) {
    m_readiness = CodexReadiness::of(CodexReadiness::Kind::notInstalled);
    return;
  }
  ProcessRequest probe;
  probe.argv = {*codex, "login", "status"};
  probe.standardError = StandardErrorMode::joinedWithOutput;
  probe.deadline = m_options.loginStatusDeadline;
  m_work.run(
      [probe = std::move(probe)](const CancellationToken& cancelled) mutable {
        probe.cancelled = cancelled;
        ProcessResult result = runProcess(probe);
        if (result.timedOut) {
          logWarning("codex", "zembrol.codex login status killed at its deadline");
        }
        return result;
      },
      [life = m_life](ProcessResult result) {
        ManagedCodex* codex = life->get();
        if (!codex) return;
        const bool connected =
            codex->m_reports.codexStatus().kind() == IntegrationConnectionStatus::Kind::connected;
        codex->m_readiness = readinessFrom(result, connected);
      });
}

// ---------------------------------------------------------------------------------------------
// The app-server

void ManagedCodex::start(std::optional<std::string> prompt) {
  assert(m_life->onOwnerThread());
  const std::optional<std::string> codex = findAgentExecutable(kCodexToolName, {}, m_search);
  if (!codex) {
    m_reports.setCodexStatus(IntegrationConnectionStatus::notDetected());
    return;
  }
  if (m_client) {
    m_client->stop();
    m_client.reset();
  }
  if (m_readyTimer) {
    m_scheduler.cancel(*m_readyTimer);
    m_readyTimer.reset();
  }
  m_threadRequestID.reset();
  m_pendingPrompt = std::move(prompt);

  const std::uint64_t launch = ++m_launch;
  const CodexAppServerClient::Factory factory =
      m_options.clientFactory ? m_options.clientFactory : CodexAppServerProcess::factory();
  // Messages and the exit come on the client's reading thread; each is handled here, in order.
  m_client = factory([life = m_life, launch](const JSONRPCMessage& message) {
    life->post([life, launch, message] {
      if (ManagedCodex* codex = life->get()) codex->receive(launch, message);
    });
  });
  m_client->setExitHandler([life = m_life, launch](const std::string& description) {
    life->post([life, launch, description] {
      if (ManagedCodex* codex = life->get()) codex->handleExit(launch, description);
    });
  });
  try {
    m_client->start(*codex);
  } catch (const std::exception& error) {
    m_reports.setCodexStatus(IntegrationConnectionStatus::failed(failureText(error)));
    return;
  }
  logInfo("codex", "zembrol.codex managed app-server started path=" + *codex +
                       " launch=" + std::to_string(launch));
  checkReady(launch, 0);
}

std::shared_ptr<CodexAppServerClient> ManagedCodex::release() {
  if (m_readyTimer) {
    m_scheduler.cancel(*m_readyTimer);
    m_readyTimer.reset();
  }
  return std::exchange(m_client, nullptr);
}

void ManagedCodex::checkReady(std::uint64_t launch, int reading) {
  m_readyTimer.reset();
  if (launch != m_launch || !m_client) return;  // replaced or stopped meanwhile
  if (m_client->state() == CodexAppServerClient::State::ready) {
    openThread();
    return;
  }
  if (reading >= m_options.readyPolls) {
    logWarning("codex", "zembrol.codex managed app-server not ready state=" +
                            std::string(rawValue(m_client->state())));
    m_reports.setCodexStatus(IntegrationConnectionStatus::failed(kNotReadyText));
    return;
  }
  m_readyTimer =
      m_scheduler.scheduleAfter(m_options.readyPollInterval, [life = m_life, launch, reading] {
        if (ManagedCodex* codex = life->get()) codex->checkReady(launch, reading + 1);
      });
}

void ManagedCodex::openThread() {
  m_reports.setCodexStatus(IntegrationConnectionStatus::connected());
  const std::string folder = prepareTestFolder(testFolder());
  const bool withPrompt = m_pendingPrompt.has_value();
  JSONValue::Object params;
  params.emplace("cwd", withPrompt ? folder : m_home);
  params.emplace("approvalPolicy", withPrompt ? "on-request" : "untrusted");
  params.emplace("sandbox", "read-only");
  params.emplace("ephemeral", true);
  // Its reply comes on the client's reading thread, and is handled here in the messages' order.
  auto onReply = [life = m_life, launch = m_launch](const JSONRPCMessage& reply) {
    life->post([life, launch, reply] {
      if (ManagedCodex* codex = life->get()) codex->handleThreadStartResponse(launch, reply);
    });
  };
  try {
    m_threadRequestID =
        m_client->request("thread/start", JSONValue(std::move(params)), std::move(onReply));
  } catch (const std::exception& error) {
    m_reports.setCodexStatus(IntegrationConnectionStatus::failed(failureText(error)));
  }
}

void ManagedCodex::receive(std::uint64_t launch, const JSONRPCMessage& message) {
  // From an app-server that was replaced or stopped since: nobody can answer its requests.
  if (launch != m_launch || !m_client) return;
  // The initialize response has just made the client ready: no need to wait for the next
  // reading.
  if (m_readyTimer && m_client->state() == CodexAppServerClient::State::ready) {
    m_scheduler.cancel(*m_readyTimer);
    m_readyTimer.reset();
    openThread();
  }
  handleMessage(message);
}

void ManagedCodex::handleExit(std::uint64_t launch, const std::string& description) {
  // A client replaced or stopped since was ended on purpose.
  if (launch != m_launch || !m_client) return;
  logWarning("codex", "zembrol.codex managed app-server ended launch=" + std::to_string(launch) +
                          " how=" + description);
  release();
  m_threadRequestID.reset();
  m_threadID.reset();
  m_pendingPrompt.reset();
  // Its requests can no longer be answered: they leave the queue, and the card with them.
  const std::string prefix = storeID(launch, "");
  std::vector<std::string> ended;
  for (const auto& request : m_store.actionableRequests()) {
    if (request.origin == AgentRequestOrigin::codexAppServer && request.id.starts_with(prefix)) {
      ended.push_back(request.id);
    }
  }
  for (const auto& id : ended) m_store.withdraw(id);
  if (!ended.empty() && m_reports.requestsChanged) m_reports.requestsChanged();

  const std::string text = "The Codex app-server stopped (" + description + ").";
  m_reports.setCodexStatus(IntegrationConnectionStatus::failed(text));
  if (m_readiness.kind() == CodexReadiness::Kind::connected) {
    m_readiness = CodexReadiness::of(CodexReadiness::Kind::disconnected);
  }
  if (m_reports.setLastActionMessage) m_reports.setLastActionMessage(text);
}

void ManagedCodex::handleThreadStartResponse(std::uint64_t launch, const JSONRPCMessage& message) {
  // From an app-server that was replaced or stopped since.
  if (launch != m_launch || !m_client || !m_threadRequestID || !message.result) return;
  const JSONValue* thread = message.result->find("thread");
  const std::string* threadID = thread ? thread->findString("id") : nullptr;
  if (!thread || !thread->isObject() || !threadID) return;

  m_threadRequestID.reset();
  m_threadID = *threadID;
  if (!m_pendingPrompt || !m_client) return;  // the prompt waits for a client
  const std::string prompt = std::exchange(m_pendingPrompt, std::nullopt).value();
  JSONValue::Object text;
  text.emplace("type", "text");
  text.emplace("text", prompt);
  JSONValue::Object params;
  params.emplace("threadId", *threadID);
  params.emplace("input", JSONValue::Array{JSONValue(std::move(text))});
  try {
    m_client->request("turn/start", JSONValue(std::move(params)), nullptr);
  } catch (const std::exception& error) {
    logWarning("codex", std::string("zembrol.codex test turn not sent error=") + error.what());
  }
}

void ManagedCodex::handleMessage(const JSONRPCMessage& message) {
  assert(m_life->onOwnerThread());

  if (message.method) {
    std::optional<std::string> threadID;
    if (const std::string* id = message.params ? message.params->findString("threadId") : nullptr) {
      threadID = *id;
    }
    m_activity.recordCodexEvent(*message.method, threadID, now());
    if (m_reports.activityChanged) m_reports.activityChanged();

    // Codex says this after every answer too: only a request still waiting is withdrawn.
    const JSONValue* resolved = *message.method == "serverRequest/resolved" && message.params
                                    ? message.params->find("requestId")
                                    : nullptr;
    if (const std::optional<std::string> number =
            resolved ? requestIDText(*resolved) : std::nullopt) {
      const std::string id = storeID(m_launch, *number);
      const NormalizedAgentRequest* stored = storedRequest(m_store, id);
      if (stored && stored->state == AgentRequestState::pending) m_store.withdraw(id);
      if (m_reports.requestsChanged) m_reports.requestsChanged();
      return;
    }
  }

  std::optional<NormalizedAgentRequest> request = CodexAppServerAdapter::request(message, now());
  if (!request) return;
  request->id = storeID(m_launch, request->providerRequestID);
  logInfo("codex", "zembrol.codex request pending id=" + request->id);
  m_store.upsert(std::move(*request));
  if (m_reports.requestsChanged) m_reports.requestsChanged();
}

// ---------------------------------------------------------------------------------------------
// Decisions

void ManagedCodex::deliver(const NormalizedAgentRequest& request, const AgentDecision& decision) {
  assert(m_life->onOwnerThread());
  const auto settle = [&](AgentRequestState state, DecisionDeliveryState delivery) {
    m_store.updateState(request.id, state, delivery);
    if (m_reports.requestsChanged) m_reports.requestsChanged();
  };
  const std::optional<JSONValue> result = CodexAppServerAdapter::result(decision, request);
  // A request of an earlier app-server: its id would answer an unrelated request of this one.
  const bool askedByThisServer =
      m_client && request.id == storeID(m_launch, request.providerRequestID);
  if (!result || !askedByThisServer) {
    return settle(AgentRequestState::uncertain, DecisionDeliveryState::uncertain);
  }
  JSONRPCMessage response;
  response.id = responseID(request.providerRequestID);
  response.result = *result;
  try {
    m_client->send(response);
  } catch (const std::exception& error) {
    logWarning("codex",
               "zembrol.codex answer not sent id=" + request.id + " error=" + error.what());
    return settle(AgentRequestState::uncertain, DecisionDeliveryState::uncertain);
  }
  logInfo("codex", "zembrol.codex request answered id=" + request.id +
                       " decision=" + std::string(rawValue(decision.kind())));
  settle(AgentRequestState::answered, DecisionDeliveryState::transportAccepted);
}

}  // namespace zembrol
