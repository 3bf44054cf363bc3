// The real OpenCode server, found through lsof, asks before a shell command; its request shows
// in Zembrol's store and the user's answer goes back through the bridge: allowed once the
// command runs, rejected it does not. Offline against a scripted model server on 127.0.0.1.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <filesystem>
#include <set>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "agent_install.h"
#include "claude_code_harness.h"
#include "connectors/opencode_database_monitor.h"
#include "connectors/opencode_server_bridge.h"
#include "fake_model_server.h"
#include "integration/agent_integration_manager.h"
#include "model/base64.h"
#include "model/user_defaults.h"
#include "platform/http_session.h"
#include "support/child_process.h"
#include "support/fake_connectors.h"
#include "support/files_and_processes.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ChildProcess;
using testing::FakeModelServer;

// Qt allows one application object per process and keeps referring to argc and argv, so these are
// static and live as long as the application. Repeated calls from SetUp find it already built.
void ensureQtCore() {
  static int argc = 1;
  static char name[] = "e2e-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Runs a real server, a scripted model and the manager under one temporary folder. A test writes
// the configuration, calls serve, then startZembrol, and prompts a session. From then on the
// manager moves forward only while pumpUntil runs its scheduler.
class OpenCodeBridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once, so TearDown can find no manager and no server.
    if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
    ASSERT_TRUE(testing::openCodeInstall().path) << testing::openCodeInstall().failure;
    ensureQtCore();
    // Must exist before serve, whose shell changes into it.
    fs::create_directories(m_project);
  }
  void TearDown() override {
    // Work left on the scheduler after stop runs while the manager still exists; it may refer to
    // it. The server goes last, so the bridge does not lose its peer before it has stopped.
    if (m_manager) {
      m_manager->stop();
      m_scheduler.runPending();
      m_manager.reset();
    }
    m_server.reset();
  }

  // OpenCode asks before bash; its model is `model`.
  void writeConfig(const FakeModelServer& model) {
    // "ask" is what makes OpenCode hold the shell command and raise a request. The provider points
    // at the scripted model, so the key can be any text.
    const json config = {{"autoupdate", false},
                         {"model", "fake/fake-model"},
                         {"permission", {{"bash", "ask"}}},
                         {"provider",
                          {{"fake",
                            {{"npm", "@ai-sdk/openai-compatible"},
                             {"options", {{"baseURL", model.baseUrl()}, {"apiKey", "dummy"}}},
                             {"models", {{"fake-model", {{"tool_call", true}}}}}}}}}};
    testing::writeFile(m_home / ".config/opencode/opencode.json", config.dump(2));
  }

  // `opencode serve` in the project folder; its port, once it listens.
  int serve(const std::optional<std::string>& password = std::nullopt) {
    auto environment = testing::isolatedEnvironment(m_home);
    for (const char* name : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_MODELS_FETCH",
                             "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_DEFAULT_PLUGINS"}) {
      environment[name] = "1";
    }
    if (password) environment["OPENCODE_SERVER_PASSWORD"] = *password;
    // The variable has to agree with the directory the shell changes to below.
    environment["PWD"] = m_project.string();
    // The shell gets the log path as $0, the project as $1 and "--" as $2, so shift 2 leaves just
    // the command in $@. With exec the server takes the shell's place, and ending the child
    // process ends the server itself.
    const fs::path log = m_root.path() / "serve.log";
    // Its output goes to a file, read below; OpenCode takes its folder from PWD.
    m_server = std::make_unique<ChildProcess>(
        *testing::openCodeInstall().path,
        std::vector<std::string>{"serve", "--port", "0", "--hostname", "127.0.0.1"}, environment,
        std::vector<std::string>{"/bin/sh", "-c",
                                 "cd \"$1\" && shift 2 && exec \"$@\" >\"$0\" 2>&1", log.string(),
                                 m_project.string(), "--"});
    std::smatch match;
    const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)");
    // The match holds iterators into this string, so it must outlive the lambda and stay unchanged
    // after the successful search; a string local to the lambda would leave them dangling.
    std::string text;
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          text = testing::readFile(log);
          return std::regex_search(text, match, listening);
        },
        120s))
        << text;
    // 0 stands for a server that did not report its port in time; the tests check for it before
    // they go on.
    return match.empty() ? 0 : std::stoi(match[1].str());
  }

  // Zembrol observing sessions, with the real bridge and monitor under the temporary home.
  void startZembrol() {
    AgentIntegrationManager::Services services;
    services.defaults = &m_defaults;
    services.scheduler = &m_scheduler;
    services.clock = &m_clock;
    services.broker.applicationSupportDirectory = (m_home / ".local/share").string();
    services.agentSearch.home = m_home.string();
    // Together with the temporary home, this keeps agents installed on the machine out of the
    // search.
    services.agentSearch.systemDirectories = {};
    // Exits at once without output, so nothing from the developer's own shell profile gets into
    // the run.
    services.loginShell.shell = "/bin/true";
    services.homeDirectory = m_home.string();
    // Sessions are observed while the Codex session observer exists; Codex stays out of this.
    services.rolloutObserverFactory = m_fakes.rolloutObserverFactory();
    // Wraps the real monitor to note the database path it is given and to count its reports. The
    // original handler is moved out before it is replaced, so the wrapper can pass the sessions on
    // to it.
    services.openCodeMonitorFactory = [this](OpenCodeActivityMonitor::Configuration configuration) {
      m_monitorPath = configuration.databasePath;
      auto onSessions = std::move(configuration.onSessions);
      configuration.onSessions = [this, onSessions](const auto& sessions) {
        ++m_monitorReports;
        onSessions(sessions);
      };
      return OpenCodeDatabaseMonitor::factory()(std::move(configuration));
    };
    OpenCodeServerBridge::Options options;
    options.homeDirectory = m_home.string();
    // Wraps the real bridge to remember which sessions it has reported as working. The event is
    // passed on unchanged, after the lock has been released, so the manager's handler does not run
    // under the test's mutex.
    services.openCodeBridgeFactory = [this, options](OpenCodeBridge::EventHandler onEvent) {
      return OpenCodeServerBridge::factory(options)(
          [this, onEvent](const OpenCodeBridge::Event& e) {
            if (const auto* sessions = std::get_if<OpenCodeBridge::Event::Sessions>(&e.value)) {
              std::lock_guard lock(m_mutex);
              for (const auto& session : sessions->sessions) {
                if (session.working) m_seenWorking.insert(session.id);
              }
            }
            onEvent(e);
          });
    };
    m_manager = std::make_unique<AgentIntegrationManager>(std::move(services));
    m_manager->setObservingSessions(true);
  }

  // Serves the manager until `done` holds.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    // The scheduler is a manual one, so its tasks run only in this call. A plain waitUntil would
    // wait in vain for anything the manager has yet to do; it fits conditions such as a file that
    // OpenCode creates.
    return testing::waitUntil(
        [&] {
          m_scheduler.runPending();
          return done();
        },
        limit);
  }

  // OpenCode's own routes, as its clients call them.
  HttpAnswer call(int port, const std::string& method, const std::string& path, const json& body,
                  const std::optional<std::string>& password = std::nullopt) {
    HttpSession http(60s);
    HttpCall request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.headers.emplace_back("Content-Type", "application/json");
    // HTTP Basic authentication with the fixed user name "opencode". Base64 carries the space in
    // the test's password without further escaping.
    if (password) {
      const std::string credential = "opencode:" + *password;
      request.headers.emplace_back(
          "Authorization",
          "Basic " + base64::encode(reinterpret_cast<const std::uint8_t*>(credential.data()),
                                    credential.size()));
    }
    // A GET made through here also carries a body, the "{}" of an empty object.
    request.body = body.dump();
    return http.send(request);
  }
  std::string projectQuery() const {
    return "?directory=" + OpenCodeServerBridge::encodeQueryValue(m_project.string());
  }
  // A session made through the routes OpenCode's own TUI uses, prompted.
  std::string promptListedSession(int port, const std::optional<std::string>& password = {}) {
    const HttpAnswer made =
        call(port, "POST", "/session" + projectQuery(), json::object(), password);
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = json::parse(made.body, nullptr, false).value("id", "");
    // The route replies 204 without waiting for the model, so the caller has to wait for the
    // permission request separately.
    const HttpAnswer prompted =
        call(port, "POST", "/session/" + id + "/prompt_async" + projectQuery(),
             {{"parts", {{{"type", "text"}, {"text", "Create the marker file."}}}}}, password);
    EXPECT_EQ(prompted.status, 204) << prompted.body;
    return id;
  }

  // The store's pending OpenCode request of the project, once there is one.
  std::optional<NormalizedAgentRequest> waitForRequest(const std::string& session,
                                                       std::chrono::seconds limit = 120s) {
    std::optional<NormalizedAgentRequest> found;
    pumpUntil(
        [&] {
          // Matching the session id matters because one test prompts two sessions in the same
          // project. The request is copied out, so it stays usable after the store changes; on
          // timeout the result is empty.
          for (const auto& request : m_manager->store().actionableRequests()) {
            if (request.origin == AgentRequestOrigin::openCodeServer &&
                request.scope == m_project.string() && request.sessionID == session &&
                request.state == AgentRequestState::pending) {
              found = request;
            }
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  std::optional<NormalizedAgentRequest> stored(const std::string& id) {
    // Searches all requests, not just the actionable ones as above, because answered needs to find
    // a request after its decision.
    for (const auto& request : m_manager->store().requests()) {
      if (request.id == id) return request;
    }
    return std::nullopt;
  }
  bool answered(const std::string& id) {
    return pumpUntil([&] {
      const auto request = stored(id);
      // Both conditions are needed: the state shows that the store took the decision, the delivery
      // status that the transport accepted it for OpenCode.
      return request && request->state == AgentRequestState::answered &&
             request->deliveryStatus == DecisionDeliveryState::transportAccepted;
    });
  }
  bool seenWorking(const std::string& session) {
    // The set is filled from the bridge's event handler, hence the lock. Ids are not removed, so a
    // session that worked briefly and is idle by now still counts.
    std::lock_guard lock(m_mutex);
    return m_seenWorking.contains(session);
  }
  // OpenCode has finished the session's turn.
  bool idle(int port, const std::string& session,
            const std::optional<std::string>& password = std::nullopt) {
    // The status route lists sessions with a turn in progress, so a missing id means the turn is
    // over. This asks OpenCode directly and does not run the manager's scheduler.
    return testing::waitUntil(
        [&] {
          const HttpAnswer status =
              call(port, "GET", "/session/status" + projectQuery(), json::object(), password);
          return status.status == 200 &&
                 !json::parse(status.body, nullptr, false).contains(session);
        },
        60s);
  }

  // Declared first because the paths below are initialized from it; being destroyed last, it also
  // keeps the folder in place for the other members.
  testing::TempDir m_root;
  fs::path m_home = m_root.path() / "home";
  fs::path m_project = m_root.path() / "project";
  fs::path m_marker = m_project / "zembrol-marker";
  testing::ManualClock m_clock;
  // Needs the clock, which therefore has to be declared before it.
  testing::ManualScheduler m_scheduler{m_clock};
  JsonFileUserDefaults m_defaults{(m_home / ".config/Zembrol/defaults.json").string()};
  std::unique_ptr<ChildProcess> m_server;
  testing::FakeConnectors m_fakes;
  // Uses the defaults, clock, scheduler and fakes through pointers or factories, so it stands
  // after them. Its callbacks also touch the members below, which are destroyed before it;
  // TearDown must therefore reset it explicitly.
  std::unique_ptr<AgentIntegrationManager> m_manager;
  std::mutex m_mutex;
  std::set<std::string> m_seenWorking;
  std::atomic<int> m_monitorReports{0};
  std::string m_monitorPath;
};

// The command leaves a file behind, so its presence shows whether OpenCode really ran it. With one
// scripted call, the request that brings back a tool result gets the closing text.
FakeModelServer::Script markerScript(const fs::path& marker) {
  return {
      {{"bash", {{"command", "touch " + marker.string()}, {"description", "Create the marker"}}}},
      "All done."};
}

TEST_F(OpenCodeBridgeE2E, ShowsTheServersRequestAndAnswersItOnceOrNot) {
  FakeModelServer model(markerScript(m_marker));
  writeConfig(model);
  const int port = serve();
  ASSERT_GT(port, 0);
  startZembrol();

  const std::string allowed = promptListedSession(port);
  const auto request = waitForRequest(allowed);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->requestType, AgentRequestType::bashCommand);
  EXPECT_EQ(request->summary, "touch " + m_marker.string());
  EXPECT_EQ(request->projectName, "project");
  // Waits, because the working state arrives as a bridge event of its own, independent of the
  // permission request.
  EXPECT_TRUE(pumpUntil([&] { return seenWorking(allowed); }));
  // The command must still be held back at this point; otherwise the marker found later would say
  // nothing about the user's answer.
  EXPECT_FALSE(fs::exists(m_marker));

  m_manager->submit(AgentDecision::allowOnce(), request->id);
  EXPECT_TRUE(answered(request->id));
  EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(m_marker); }, 60s))
      << "OpenCode ran the command once allowed";
  // The first turn must be over before the marker is removed, so that nothing from it can recreate
  // the file during the second half.
  ASSERT_TRUE(idle(port, allowed));

  fs::remove(m_marker);
  // A new session starts with no tool results in its history, so the model server hands out the
  // scripted bash call again, not the final text.
  const std::string refused = promptListedSession(port);
  const auto second = waitForRequest(refused);
  ASSERT_TRUE(second.has_value());
  m_manager->submit(AgentDecision::deny(), second->id);
  EXPECT_TRUE(answered(second->id));
  // The absence of the file proves something only once the turn has ended; checked earlier, it
  // could pass just because the command had not run yet.
  ASSERT_TRUE(idle(port, refused));
  EXPECT_FALSE(fs::exists(m_marker)) << "OpenCode ran a command the user rejected";
}

TEST_F(OpenCodeBridgeE2E, AnswersANewerSessionAtItsOwnRouteAlsoBehindAPassword) {
  FakeModelServer model(markerScript(m_marker));
  writeConfig(model);
  const std::string password = "s3cret pass";
  // The server gets the password through its environment, while startZembrol is told nothing of
  // it; the bridge is expected to find it in this file under its home.
  testing::writeFile(m_home / ".config/opencode/service.json",
                     json({{"password", password}}).dump());
  const int port = serve(password);
  ASSERT_GT(port, 0);
  startZembrol();

  // OpenCode 1.19.5 loads the models of these routes on first use, and a prompt that comes
  // first finds its model "unavailable": the next session's prompt runs.
  std::string session;
  std::optional<NormalizedAgentRequest> request;
  // Up to three sessions with 30 s each. The loop ends at the first request, so `session` then
  // holds the id it belongs to.
  for (int attempt = 0; attempt < 3 && !request; ++attempt) {
    const HttpAnswer made = call(port, "POST", "/api/session",
                                 {{"location", {{"directory", m_project.string()}}},
                                  {"agent", "build"},
                                  {"model", {{"id", "fake-model"}, {"providerID", "fake"}}}},
                                 password);
    ASSERT_EQ(made.status, 200) << made.body;
    // This route wraps its answer in "data", whereas the older one used by promptListedSession has
    // the id at the top level.
    session = json::parse(made.body)["data"].value("id", "");
    const HttpAnswer prompted = call(port, "POST", "/api/session/" + session + "/prompt",
                                     {{"prompt", {{"text", "Create the marker file."}}}}, password);
    ASSERT_EQ(prompted.status, 200) << prompted.body;
    request = waitForRequest(session, 30s);
  }
  // Fatal, since the lines below dereference the request; it is empty if all three attempts ran
  // out.
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->requestType, AgentRequestType::bashCommand);
  EXPECT_EQ(request->summary, "touch " + m_marker.string());
  EXPECT_TRUE(pumpUntil([&] { return seenWorking(session); }));
  m_manager->submit(AgentDecision::allowOnce(), request->id);
  EXPECT_TRUE(answered(request->id));
  EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(m_marker); }, 60s));
}

TEST_F(OpenCodeBridgeE2E, TheMonitorReadsNothingFromTheRealDatabaseAndLeavesItAlone) {
  FakeModelServer model(markerScript(m_marker));
  writeConfig(model);
  const int port = serve();
  ASSERT_GT(port, 0);
  // Creating a session makes OpenCode write to its database; no prompt is needed for that.
  ASSERT_EQ(call(port, "POST", "/session" + projectQuery(), json::object()).status, 200);
  const fs::path database = m_home / ".local/share/opencode/opencode.db";
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(database); }, 60s));
  m_server.reset();  // OpenCode has written and closed its database
  // A byte copy taken while no process of this test has the file open, for the comparison at the
  // end.
  const std::string before = testing::readFile(database);

  startZembrol();
  // The path the manager works out from its home must be the file OpenCode really uses; otherwise
  // the checks below would pass without touching the database.
  EXPECT_EQ(m_monitorPath, database.string());
  EXPECT_TRUE(OpenCodeDatabaseMonitor::readSessions(database.string(), m_clock.now()).empty());
  // The same order as in TearDown, done here so that the monitor is gone before the count and the
  // file are checked. TearDown then finds no manager and skips its part.
  m_manager->stop();
  m_scheduler.runPending();
  m_manager.reset();
  EXPECT_EQ(m_monitorReports.load(), 0);
  // Compares the contents byte for byte, so even a change that leaves the sessions alone would
  // show.
  EXPECT_EQ(testing::readFile(database), before);
}

}  // namespace
}  // namespace zembrol
