#pragma once
// Fakes of the session observers and connectors. Each records what it was asked to do, can be
// told to fail, and lets the test play the other side: emit() calls the handler the fake was
// made with, on the test's thread. FakeConnectors hands out factories that keep every fake
// they make, so a test can reach the fakes the code under test created (and still look at
// them after that code let them go).
//
// Single-threaded, except FakeCodexDaemonClient and FakeOpenCodeBridge::listenerPID(), which
// the code under test may call from another thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connectors/codex_app_server_client.h"
#include "connectors/codex_daemon_client.h"
#include "connectors/codex_desktop_bridge.h"
#include "connectors/codex_rollout_observer.h"
#include "connectors/opencode_activity_monitor.h"
#include "connectors/opencode_bridge.h"
#include "connectors/transcript_activity_monitor.h"
#include "support/deferred_results.h"

namespace zembrol::testing {

class FakeCodexAppServerClient final : public CodexAppServerClient {
 public:
  explicit FakeCodexAppServerClient(MessageHandler onMessage) : m_onMessage(std::move(onMessage)) {}

  // Set by the test.
  State currentState = State::stopped;
  State stateAfterStart = State::ready;   // where a successful start() leaves the client
  std::optional<std::string> startError;  // start() throws a launch failure with this text
  std::optional<std::string> sendError;   // send() throws a write failure with this text
  std::int64_t next = 1;

  // Recorded.
  std::vector<std::string> starts;  // executable paths, including starts that did nothing
  std::vector<JSONRPCMessage> sent;
  int stops = 0;

  State state() const override { return currentState; }
  std::int64_t nextID() const override { return next; }
  std::int64_t takeNextID() override { return next++; }

  void start(const std::string& executablePath) override {
    starts.push_back(executablePath);
    if (m_running) return;
    currentState = State::starting;
    if (startError) throw CodexAppServerError(Failure::launch, *startError);
    m_running = true;
    currentState = stateAfterStart;
  }
  void send(const JSONRPCMessage& message) override {
    if (!m_running)
      throw CodexAppServerError(Failure::notRunning, "The Codex app-server is not running.");
    if (sendError) throw CodexAppServerError(Failure::write, *sendError);
    sent.push_back(message);
  }
  // Like the real client: the first reply with the request's id goes to `onReply`.
  std::int64_t request(std::string method, std::optional<JSONValue> params,
                       ReplyHandler onReply) override {
    const std::int64_t id = next++;
    send({JSONValue(static_cast<double>(id)), std::move(method), std::move(params), std::nullopt,
          std::nullopt});
    if (onReply) m_awaiting[id] = std::move(onReply);
    return id;
  }
  void stop() noexcept override {
    ++stops;
    m_running = false;
    currentState = State::stopped;
    m_awaiting.clear();
  }

  void setExitHandler(ExitHandler handler) override { m_onExit = std::move(handler); }

  bool running() const { return m_running; }
  // A message from the app-server: a reply awaited goes to its request's handler.
  void emit(const JSONRPCMessage& message) {
    if (const auto id = JsonRpcChild::replyID(message)) {
      if (const auto awaited = m_awaiting.find(*id); awaited != m_awaiting.end()) {
        const ReplyHandler onReply = std::move(awaited->second);
        m_awaiting.erase(awaited);
        onReply(message);
        return;
      }
    }
    m_onMessage(message);
  }
  // The app-server ends by itself.
  void exitByItself(const std::string& description = "exited with status 1") {
    m_running = false;
    currentState = State::stopped;
    if (m_onExit) m_onExit(description);
  }

 private:
  MessageHandler m_onMessage;
  ExitHandler m_onExit;
  std::map<std::int64_t, ReplyHandler> m_awaiting;
  bool m_running = false;
};

class FakeCodexDaemonClient final : public CodexDaemonClient {
 public:
  struct Call {
    std::string threadID;
    std::string text;
    std::string socketPath;
    std::chrono::milliseconds timeout{0};
  };

  // Every later startTurn() throws this.
  void failWith(CodexDaemonError error) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  void startTurn(const std::string& threadID, const std::string& text,
                 const std::string& socketPath, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({threadID, text, socketPath, timeout});
    if (m_failure) throw *m_failure;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  std::optional<CodexDaemonError> m_failure;
};

class FakeCodexDesktopBridge final : public CodexDesktopBridge {
 public:
  struct Sent {
    std::string conversationID;
    std::string method;
    nlohmann::json params;
  };

  FakeCodexDesktopBridge(std::string socketPath, EventHandler onEvent)
      : socketPath(std::move(socketPath)), m_onEvent(std::move(onEvent)) {}

  const std::string socketPath;
  int starts = 0;
  int stops = 0;
  std::vector<Sent> sent;
  DeferredResults sendResults;  // accepted at once unless told otherwise

  void start() override { ++starts; }
  void stop() noexcept override { ++stops; }
  void sendToOwner(const std::string& conversationID, const std::string& method,
                   const nlohmann::json& params, SendCompletion done) override {
    sent.push_back({conversationID, method, params});
    sendResults.add(std::move(done));
  }

  void emit(const Event& event) { m_onEvent(event); }

 private:
  EventHandler m_onEvent;
};

class FakeCodexRolloutObserver final : public CodexRolloutObserver {
 public:
  explicit FakeCodexRolloutObserver(Configuration configuration)
      : configuration(std::move(configuration)) {}

  const Configuration configuration;
  int starts = 0;
  int stops = 0;

  void start() override { ++starts; }
  void stop() noexcept override { ++stops; }

  void emit(const CodexRolloutSignal& signal) { configuration.onSignals({signal}); }
  // The signals of one pass.
  void emit(std::vector<CodexRolloutSignal> batch) { configuration.onSignals(std::move(batch)); }
};

class FakeTranscriptActivityMonitor final : public TranscriptActivityMonitor {
 public:
  explicit FakeTranscriptActivityMonitor(Configuration configuration)
      : configuration(std::move(configuration)) {}

  const Configuration configuration;
  int starts = 0;
  int stops = 0;

  void start() override { ++starts; }
  void stop() noexcept override { ++stops; }

  void emitActive(AgentProvider provider, const std::string& sessionID) {
    configuration.onSightings({{provider, sessionID, false}});
  }
  void emitEnded(AgentProvider provider, const std::string& sessionID) {
    configuration.onSightings({{provider, sessionID, true}});
  }
  // The sightings of one pass.
  void emit(std::vector<Sighting> sightings) { configuration.onSightings(std::move(sightings)); }
};

class FakeOpenCodeActivityMonitor final : public OpenCodeActivityMonitor {
 public:
  explicit FakeOpenCodeActivityMonitor(Configuration configuration)
      : configuration(std::move(configuration)) {}

  const Configuration configuration;
  int starts = 0;
  int stops = 0;

  void start() override { ++starts; }
  void stop() noexcept override { ++stops; }

  void emit(const std::vector<Session>& sessions) { configuration.onSessions(sessions); }
};

class FakeOpenCodeBridge final : public OpenCodeBridge {
 public:
  struct Reply {
    std::string sessionID;
    std::string requestID;
    std::string decision;
  };

  explicit FakeOpenCodeBridge(EventHandler onEvent) : m_onEvent(std::move(onEvent)) {}

  int starts = 0;
  int stops = 0;
  std::vector<Reply> replies;
  DeferredResults replyResults;  // accepted at once unless told otherwise
  bool openCodeRunning = true;
  mutable int runningChecks = 0;

  void start() override { ++starts; }
  void stop() noexcept override { ++stops; }
  void reply(const std::string& sessionID, const std::string& requestID,
             const std::string& decision, ReplyCompletion done) override {
    replies.push_back({sessionID, requestID, decision});
    replyResults.add(std::move(done));
  }
  bool isOpenCodeRunning() const override {
    ++runningChecks;
    return openCodeRunning;
  }
  std::optional<ProcessID> listenerPID() const override {
    std::lock_guard lock(m_mutex);
    return m_listenerPID;
  }
  void setListenerPID(std::optional<ProcessID> pid) {
    std::lock_guard lock(m_mutex);
    m_listenerPID = pid;
  }

  void emit(const Event& event) { m_onEvent(event); }

 private:
  EventHandler m_onEvent;
  mutable std::mutex m_mutex;
  std::optional<ProcessID> m_listenerPID;
};

// Factories for the code under test. Must outlive every factory it hands out.
class FakeConnectors {
 public:
  std::vector<std::shared_ptr<FakeCodexAppServerClient>> appServerClients;
  std::vector<std::shared_ptr<FakeCodexDesktopBridge>> desktopBridges;
  std::vector<std::shared_ptr<FakeCodexRolloutObserver>> rolloutObservers;
  std::vector<std::shared_ptr<FakeTranscriptActivityMonitor>> transcriptMonitors;
  std::vector<std::shared_ptr<FakeOpenCodeActivityMonitor>> openCodeMonitors;
  std::vector<std::shared_ptr<FakeOpenCodeBridge>> openCodeBridges;

  // Run on each new fake before it is handed out, so that it can fail from its first call.
  std::function<void(FakeCodexAppServerClient&)> prepareAppServerClient;
  std::function<void(FakeCodexDesktopBridge&)> prepareDesktopBridge;
  std::function<void(FakeOpenCodeBridge&)> prepareOpenCodeBridge;

  CodexAppServerClient::Factory appServerClientFactory() {
    return [this](CodexAppServerClient::MessageHandler onMessage) {
      return keep(appServerClients, prepareAppServerClient,
                  std::make_shared<FakeCodexAppServerClient>(std::move(onMessage)));
    };
  }
  CodexDesktopBridge::Factory desktopBridgeFactory() {
    return [this](std::string socketPath, CodexDesktopBridge::EventHandler onEvent) {
      return keep(
          desktopBridges, prepareDesktopBridge,
          std::make_shared<FakeCodexDesktopBridge>(std::move(socketPath), std::move(onEvent)));
    };
  }
  CodexRolloutObserver::Factory rolloutObserverFactory() {
    return [this](CodexRolloutObserver::Configuration configuration) {
      return keep(rolloutObservers, {},
                  std::make_shared<FakeCodexRolloutObserver>(std::move(configuration)));
    };
  }
  TranscriptActivityMonitor::Factory transcriptMonitorFactory() {
    return [this](TranscriptActivityMonitor::Configuration configuration) {
      return keep(transcriptMonitors, {},
                  std::make_shared<FakeTranscriptActivityMonitor>(std::move(configuration)));
    };
  }
  OpenCodeActivityMonitor::Factory openCodeMonitorFactory() {
    return [this](OpenCodeActivityMonitor::Configuration configuration) {
      return keep(openCodeMonitors, {},
                  std::make_shared<FakeOpenCodeActivityMonitor>(std::move(configuration)));
    };
  }
  OpenCodeBridge::Factory openCodeBridgeFactory() {
    return [this](OpenCodeBridge::EventHandler onEvent) {
      return keep(openCodeBridges, prepareOpenCodeBridge,
                  std::make_shared<FakeOpenCodeBridge>(std::move(onEvent)));
    };
  }

 private:
  template <class Fake>
  static std::shared_ptr<Fake> keep(std::vector<std::shared_ptr<Fake>>& made,
                                    const std::function<void(Fake&)>& prepare,
                                    std::shared_ptr<Fake> fake) {
    if (prepare) prepare(*fake);
    made.push_back(fake);
    return fake;
  }
};

}  // namespace zembrol::testing
