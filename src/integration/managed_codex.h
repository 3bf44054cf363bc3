#pragma once
// ManagedCodex: Zembrol's own Codex app-server. Asks `codex login status` whether the tool is
// signed in, starts the app-server child (stopping the one that runs), opens a thread in it,
// sends the test prompt as that thread's first turn, turns the server's requests into store
// requests and sends the user's decisions back as their JSON-RPC results. An app-server that
// ends by itself withdraws its requests and shows as no longer running.
//
// Threading: a main-thread object. The client's messages and exit come from its reading thread
// and the login probe runs on the owner's BackgroundWork; all of them are handled here, on the
// scheduler's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activity/live_activity_tracker.h"
#include "connectors/codex_app_server_client.h"
#include "integration/agent_detection.h"
#include "integration/integration_status.h"
#include "integration/lifeline.h"
#include "model/agent_request_store.h"
#include "model/background_work.h"
#include "model/clock.h"
#include "model/scheduler.h"

namespace zembrol {

class ManagedCodex {
 public:
  // The app-server's knobs; the defaults are the product's values.
  struct Options {
    // How the app-server client is made; none: the real `codex app-server` child.
    CodexAppServerClient::Factory clientFactory;
    // The wait for the new app-server's readiness: this many readings this far apart.
    std::chrono::milliseconds readyPollInterval{100};
    int readyPolls = 50;
    // Working folder of the test prompt's thread; "" = "zembrol-codex-test" in the system's
    // temporary folder.
    std::string testFolder;
    // `codex login status` is killed after this long.
    std::chrono::milliseconds loginStatusDeadline{15000};
  };
  // What it reports to its owner, on the owner's thread.
  struct Reports {
    std::function<void(IntegrationConnectionStatus)> setCodexStatus;
    std::function<const IntegrationConnectionStatus&()> codexStatus;
    std::function<void(std::string)> setLastActionMessage;
    std::function<void()> requestsChanged;
    std::function<void()> activityChanged;
  };

  // `options` is read at each use and must outlive this object.
  ManagedCodex(Scheduler& scheduler, const Clock& clock, AgentRequestStore& store,
               LiveActivityTracker& activity, BackgroundWork& work, const Options& options,
               AgentSearchLocations search, std::string homeDirectory, Reports reports);
  ~ManagedCodex();
  ManagedCodex(const ManagedCodex&) = delete;
  ManagedCodex& operator=(const ManagedCodex&) = delete;

  const CodexReadiness& readiness() const { return m_readiness; }
  // Asks `codex login status` off this thread and sets the readiness from its answer.
  void refreshReadiness();
  // Starts the app-server (stopping the one that runs), opens a thread in it and, with a
  // prompt, sends the prompt as that thread's first turn.
  void start(std::optional<std::string> prompt);
  // Forgets the running client and hands it over, for the caller to stop.
  std::shared_ptr<CodexAppServerClient> release();
  // One message of the current app-server; its requests go into the store.
  void handleMessage(const JSONRPCMessage& message);
  // Sends the decision on an app-server request back as its JSON-RPC result: answered and
  // transportAccepted, or uncertain when there is no result, no client or the send fails.
  void deliver(const NormalizedAgentRequest& request, const AgentDecision& decision);

  const std::shared_ptr<CodexAppServerClient>& client() const { return m_client; }
  const std::optional<std::int64_t>& threadRequestID() const { return m_threadRequestID; }
  const std::optional<std::string>& threadID() const { return m_threadID; }
  const std::optional<std::string>& pendingPrompt() const { return m_pendingPrompt; }
  // The folder the test prompt's thread works in.
  std::string testFolder() const;

 private:
  Date now() const { return m_clock.now(); }
  // Reading number `reading` of the client of launch `launch`, until it is ready.
  void checkReady(std::uint64_t launch, int reading);
  void openThread();
  // The reply to this launch's thread/start.
  void handleThreadStartResponse(std::uint64_t launch, const JSONRPCMessage& message);
  // A message of launch `launch`, posted from the client's reading thread.
  void receive(std::uint64_t launch, const JSONRPCMessage& message);
  // The app-server of launch `launch` ended by itself.
  void handleExit(std::uint64_t launch, const std::string& description);

  Scheduler& m_scheduler;
  const Clock& m_clock;
  AgentRequestStore& m_store;
  LiveActivityTracker& m_activity;
  BackgroundWork& m_work;
  const Options& m_options;
  AgentSearchLocations m_search;
  std::string m_home;
  Reports m_reports;
  std::shared_ptr<Lifeline<ManagedCodex>> m_life;
  CodexReadiness m_readiness = CodexReadiness::of(CodexReadiness::Kind::notInstalled);
  std::shared_ptr<CodexAppServerClient> m_client;
  std::optional<std::int64_t> m_threadRequestID;
  std::optional<std::string> m_threadID;
  std::optional<std::string> m_pendingPrompt;
  // Counts the clients made; it is part of their requests' store ids, since every new
  // app-server numbers its requests from 0 again.
  std::uint64_t m_launch = 0;
  std::optional<Scheduler::TimerId> m_readyTimer;
};

}  // namespace zembrol
