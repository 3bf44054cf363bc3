// The real agents against what Zembrol's setup actions write: Claude Code and Codex run the
// hooks Zembrol installed (not written by hand) and their events reach a running Zembrol;
// OpenCode loads the configuration Zembrol edited and, with the rules on, asks before a shell
// command and an edit. Each run is offline against a scripted model server on 127.0.0.1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "agent_install.h"
#include "claude_code_harness.h"
#include "fake_model_server.h"
#include "integration/agent_integration_manager.h"
#include "model/user_defaults.h"
#include "support/files_and_processes.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/wait_until.h"

extern char** environ;

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ChildProcess;
using testing::codexInstall;
using testing::FakeModelServer;
using testing::isolatedEnvironment;
using testing::openCodeInstall;
using testing::ProcessResult;
using testing::TempDir;

// A manager serving the broker under `home`, as the application would for that user, with
// the built helper beside "the application".
class ZembrolUnderTest {
 public:
  // The services hold plain pointers to this object's members, so it has to stay where it was
  // built; its unique_ptr and its own destructor leave it neither copyable nor movable.
  explicit ZembrolUnderTest(const fs::path& home)
      : m_scheduler(m_clock), m_defaults((home / ".config/Zembrol/defaults.json").string()) {
    AgentIntegrationManager::Services services;
    services.defaults = &m_defaults;
    services.scheduler = &m_scheduler;
    services.clock = &m_clock;
    services.broker.applicationSupportDirectory = (home / ".local/share").string();
    services.agentSearch.home = home.string();
    // No system directories are searched, and /bin/true exits at once without output, so the
    // machine's own installs and shell profile do not enter the test.
    services.agentSearch.systemDirectories = {};
    services.loginShell.shell = "/bin/true";
    services.homeDirectory = home.string();
    m_manager = std::make_unique<AgentIntegrationManager>(std::move(services));
    m_manager->setApplicationDirectory(fs::path(ZEMBROL_HOOK_HELPER).parent_path());
  }
  // Work that `stop()` leaves in the queue runs while the manager and the services it points to
  // still exist.
  ~ZembrolUnderTest() {
    m_manager->stop();
    m_scheduler.runPending();
  }
  AgentIntegrationManager& operator*() { return *m_manager; }
  AgentIntegrationManager* operator->() { return m_manager.get(); }
  testing::ManualScheduler& scheduler() { return m_scheduler; }

  // Serves the manager until `run` is ready; `each` runs between pumps.
  template <class T>
  T serveUntil(
      std::future<T>& run, std::chrono::seconds limit, const std::function<void()>& each = [] {}) {
    // The agent blocks on another thread while this one runs the scheduler's queue. Without these
    // pumps, work queued for the manager would stay undone while the agent waits for its answer.
    testing::waitUntil(
        [&] {
          m_scheduler.runPending();
          each();
          return run.wait_for(0s) == std::future_status::ready;
        },
        limit);
    // Picks up what was queued between the last pump and the agent's end.
    m_scheduler.runPending();
    // If `limit` passed first, `get()` still blocks until the run ends, so the run needs a
    // time-out of its own. The future is used up afterwards.
    return run.get();
  }

  // The status menu's sessions as they stand.
  std::vector<LiveActivityTracker::SessionSnapshot> sessions() const {
    return m_manager->liveActivity().sessions(m_clock.now(), {});
  }
  // Serves the manager until the status menu lists no session; false after `limit`.
  bool serveUntilNoSessionListed(std::chrono::seconds limit = 10s) {
    return m_scheduler.runPendingUntil([&] { return sessions().empty(); }, limit);
  }

  // Names are collected in a set, so repeated events count once; callers can test for presence but
  // not for number or order.
  std::set<std::string> eventNames(AgentProvider provider) const {
    std::set<std::string> names;
    for (const auto& event : m_manager->store().events()) {
      if (event.provider == provider) names.insert(event.eventName);
    }
    return names;
  }

 private:
  // The order matters: the scheduler is built from the clock, and the manager, which points to the
  // three members above it, is declared last so that it is destroyed first.
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  JsonFileUserDefaults m_defaults;
  std::unique_ptr<AgentIntegrationManager> m_manager;
};

// Where the installed copy of the helper is expected. The start of the path has to match the
// application support directory set in the constructor above.
std::string helperCopy(const fs::path& home) {
  return (home / ".local/share/Zembrol/bin/ZembrolHookHelper").string();
}

// --- Claude Code ---------------------------------------------------------------------------------

TEST(ClaudeCodeSetupE2E, HooksWrittenByTheInstallerDeliverEventsToZembrol) {
  if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
  const auto& install = testing::installClaudeCode();
  ASSERT_TRUE(install.claude) << install.failure;

  testing::ClaudeCodeSandbox sandbox;
  // With that file gone, events that arrive can only come from hooks the installer wrote.
  fs::remove(sandbox.home() / ".claude/settings.json");  // the harness's hand-written hooks
  ZembrolUnderTest zembrol(sandbox.home());
  // The broker runs before the agent starts, so even the first hook finds a listener.
  zembrol->startBroker();
  ASSERT_TRUE(zembrol->brokerRunning());
  zembrol->installClaudeHooks();
  ASSERT_EQ(
      zembrol->lastActionMessage(),
      "Hooks installed (backup saved next to settings.json). Restart running Claude sessions.");
  ASSERT_NE(
      testing::readFile(sandbox.home() / ".claude/settings.json").find(helperCopy(sandbox.home())),
      std::string::npos);

  const fs::path marker = sandbox.project() / "zembrol-marker";
  // The model's script is one Bash call followed by a closing sentence. The marker file appears
  // only if that command is really run.
  testing::FakeAnthropicServer model(
      {"Bash",
       {{"command", "touch " + marker.string()}, {"description", "Create the marker"}},
       "Marker step finished."});
  // `std::launch::async` is required: a deferred future never reports ready, and `serveUntil`
  // would pump until its limit. The lambda borrows locals declared before `run`, whose destructor
  // waits for the thread, so they outlive it.
  auto run = std::async(std::launch::async, [&] {
    return sandbox.runPrint(*install.claude, "Create the marker file.", model);
  });
  bool decided = false;
  // The callback runs on the test's own thread after each pump, so it can use the manager
  // directly. It allows the first pending request and no other; `decided` also shows afterwards
  // that one arrived.
  const ProcessResult result = zembrol.serveUntil(run, 150s, [&] {
    for (const auto& request : zembrol->store().requests()) {
      if (!decided && request.state == AgentRequestState::pending) {
        decided = true;
        zembrol->submit(AgentDecision::allowOnce(), request.id);
      }
    }
  });
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Marker step finished."), std::string::npos)
      << result.out << result.err;
  EXPECT_TRUE(decided) << "no permission request reached Zembrol";
  EXPECT_TRUE(fs::exists(marker)) << "the allow went back through the installed hook";
  const auto names = zembrol.eventNames(AgentProvider::claudeCode);
  // Only these names are required; further events are accepted.
  for (const char* expected :
       {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"}) {
    EXPECT_TRUE(names.contains(expected)) << expected;
  }
  EXPECT_TRUE(zembrol->lastHookEventDate(AgentProvider::claudeCode).has_value());
  // The process has ended, but the list may need more pumps to catch up, so it gets up to ten
  // seconds.
  EXPECT_TRUE(zembrol.serveUntilNoSessionListed()) << "the ended run is still listed";
}

// --- OpenCode ------------------------------------------------------------------------------------

class OpenCodeSetupE2E : public ::testing::Test {
 protected:
  // A skip or failed ASSERT in SetUp keeps the test body from running, so the bodies may use the
  // install path without checking it. Home folders are not made here; writing a configuration
  // creates them.
  void SetUp() override {
    if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
    ASSERT_TRUE(openCodeInstall().path) << openCodeInstall().failure;
    fs::create_directories(m_project);
  }

  // The user's own configuration: the model server, and a rule of their own.
  void writeUserConfig(const FakeModelServer& model) {
    // The webfetch rule is one Zembrol has no reason to touch, so finding it later shows that
    // editing kept the user's own entries.
    writeUserConfig(m_home, model.baseUrl(), {{"webfetch", "deny"}});
  }
  // The same with the given "permission" (null: none) under `home`.
  static void writeUserConfig(const fs::path& home, const std::string& modelUrl,
                              const json& permission) {
    testing::writeOpenCodeConfig(home, modelUrl, permission);
  }

  std::unique_ptr<ChildProcess> startOpenCode(const std::vector<std::string>& arguments,
                                              const fs::path& home) {
    return testing::startOpenCode(arguments, home, m_project);
  }
  ProcessResult runOpenCode(const std::vector<std::string>& arguments) {
    return runOpenCode(arguments, m_home);
  }
  ProcessResult runOpenCode(const std::vector<std::string>& arguments, const fs::path& home) {
    // The temporary process object lives until the end of the full expression, so it is destroyed
    // only after `wait` has returned.
    return startOpenCode(arguments, home)->wait(120s);
  }

  fs::path configFile() const { return configFile(m_home); }
  static fs::path configFile(const fs::path& home) {
    return home / ".config/opencode/opencode.json";
  }

  // Must stay first: the two paths below are initialised from it, and the folder has to outlast
  // them.
  TempDir m_root;
  fs::path m_home = m_root.path() / "home";
  fs::path m_project = m_root.path() / "project";
};

// Three rounds with one Zembrol: a shell command is asked about, then a file edit, and with the
// rules off the command runs. Each round writes the user's file afresh and then lets Zembrol edit
// it.
TEST_F(OpenCodeSetupE2E, LoadsTheConfigurationZembrolWroteAndAsksBeforeCommandsAndEdits) {
  const fs::path marker = m_project / "zembrol-marker";
  const fs::path written = m_project / "new.txt";
  FakeModelServer shell(
      {{{"bash", {{"command", "touch " + marker.string()}, {"description", "Create the marker"}}}},
       "All done."});
  // OpenCode's `write` tool falls under its "edit" permission, which is why the request looked for
  // below names edit.
  FakeModelServer edit(
      {{{"write", {{"filePath", written.string()}, {"content", "hello\n"}}}}, "All done."});
  ZembrolUnderTest zembrol(m_home);

  // This has to come before enabling, since it replaces the whole file and would wipe out
  // Zembrol's rules.
  writeUserConfig(shell);
  zembrol->enableOpenCodePermissionRules();
  ASSERT_EQ(
      zembrol->lastActionMessage(),
      "OpenCode will now ask before running commands or editing files. Restart OpenCode to apply.");
  ASSERT_TRUE(zembrol->openCodePermissionRulesEnabled());

  // Prints the configuration as OpenCode resolved it, so the checks cover what the agent
  // understood and not just what the file says.
  const ProcessResult config = runOpenCode({"debug", "config"});
  ASSERT_TRUE(config.exited && config.exitStatus == 0) << config.out << config.err;
  // Skips text printed before the JSON. The last argument turns a parse error into a discarded
  // value, so the ASSERT below fails with the output in its message.
  const json resolved = json::parse(config.out.substr(config.out.find('{')), nullptr, false);
  ASSERT_TRUE(resolved.is_object()) << config.out;
  EXPECT_EQ(resolved["permission"]["bash"], "ask");
  EXPECT_EQ(resolved["permission"]["edit"], "ask");
  EXPECT_EQ(resolved["permission"]["webfetch"], "deny") << "the user's own rule is kept";
  EXPECT_EQ(resolved["model"], "fake/fake-model");

  // Nobody answers the request here. The test looks for it in both output streams and leaves the
  // exit status unchecked.
  ProcessResult asked = runOpenCode({"run", "Create the marker file."});
  EXPECT_NE((asked.out + asked.err).find("permission requested: bash"), std::string::npos)
      << asked.out << asked.err;
  EXPECT_FALSE(fs::exists(marker)) << "OpenCode ran the command without asking";

  // Points the file at the second model server and thereby drops the rules, so they are enabled
  // again.
  writeUserConfig(edit);
  zembrol->enableOpenCodePermissionRules();
  asked = runOpenCode({"run", "Write the file."});
  EXPECT_NE((asked.out + asked.err).find("permission requested: edit"), std::string::npos)
      << asked.out << asked.err;
  EXPECT_FALSE(fs::exists(written));

  // Switched off, OpenCode runs the command without asking again.
  writeUserConfig(shell);
  // On and then off, so that OpenCode loads a file from which Zembrol removed its rules, not one
  // it never touched.
  zembrol->enableOpenCodePermissionRules();
  zembrol->disableOpenCodePermissionRules();
  ASSERT_FALSE(zembrol->openCodePermissionRulesEnabled());
  const ProcessResult free = runOpenCode({"run", "Create the marker file."});
  EXPECT_TRUE(free.exited && free.exitStatus == 0) << free.out << free.err;
  EXPECT_EQ((free.out + free.err).find("permission requested"), std::string::npos) << free.out;
  // This proves something only because the first round left no marker behind.
  EXPECT_TRUE(fs::exists(marker)) << free.out << free.err;
}

// Whatever the user's rules were, OpenCode loads the file Zembrol enabled; the rules OpenCode
// resolves are the ones written. A user's catch-all "allow" does not override the asks, and a
// user's deny still refuses the command without asking.
TEST_F(OpenCodeSetupE2E, LoadsEveryEnabledFileAndKeepsTheUsersDeny) {
  // Null means no "permission" key, and a plain string is one rule for everything. These literals
  // do not fix the key order: nlohmann::json sorts keys, so "*" comes before "bash" and "webfetch"
  // in the file Zembrol is given, wherever it stands here.
  const std::vector<json> startingRules = {
      nullptr,
      {{"bash", "allow"}, {"edit", "allow"}},
      {{"bash", "deny"}, {"edit", "ask"}},
      {{"bash", {{"*", "allow"}, {"git *", "allow"}, {"rm *", "deny"}}}},
      {{"bash", {{"ls", "allow"}, {"*", "deny"}}}, {"edit", {{"*.md", "allow"}}}},
      "deny",
      "allow",
      {{"webfetch", "deny"}, {"*", "allow"}},
      {{"bash", "deny"}, {"*", "allow"}},
  };
  // The processes are started together and awaited in a second loop. Each has a home of its own,
  // so their configurations cannot mix; index i links a rule set, its home and its process.
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (std::size_t i = 0; i < startingRules.size(); ++i) {
    const fs::path home = m_root.path() / ("home-" + std::to_string(i));
    writeUserConfig(home, "http://127.0.0.1:9/v1", startingRules[i]);
    // Gone at the end of each pass, possibly while OpenCode is still starting; OpenCode needs just
    // the file, which is complete by then.
    ZembrolUnderTest zembrol(home);
    zembrol->enableOpenCodePermissionRules();
    EXPECT_TRUE(zembrol->openCodePermissionRulesEnabled()) << startingRules[i];
    runs.push_back(startOpenCode({"debug", "config"}, home));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(startingRules[i].dump());
    const ProcessResult result = runs[i]->wait(180s);
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
    const json resolved = json::parse(result.out.substr(result.out.find('{')), nullptr, false);
    ASSERT_TRUE(resolved.is_object()) << result.out;
    const fs::path home = m_root.path() / ("home-" + std::to_string(i));
    json written = json::parse(std::ifstream(configFile(home)))["permission"];
    // OpenCode resolves a plain string to an object, so "deny" is compared as {"*": "deny"}.
    if (written.is_string()) written = {{"*", written}};
    // This equality ignores the order in which keys were written. Whether an ask wins over a
    // catch-all in practice is shown by the runs below.
    EXPECT_EQ(resolved["permission"], written);
  }

  // Both runs below share this marker, and both expect that it is never created.
  const fs::path marker = m_project / "zembrol-marker";
  const FakeModelServer::Script touch = {
      {{"bash", {{"command", "touch " + marker.string()}, {"description", "Create the marker"}}}},
      "All done."};
  {
    // The user's catch-all allows everything: the ask still applies to commands.
    FakeModelServer model(touch);
    const fs::path home = m_root.path() / "home-wildcard";
    writeUserConfig(home, model.baseUrl(), {{"*", "allow"}});
    // The temporary Zembrol is stopped and destroyed at the end of this statement, so OpenCode
    // runs with nothing but the edited file.
    ZembrolUnderTest(home)->enableOpenCodePermissionRules();
    const ProcessResult asked = runOpenCode({"run", "Create the marker file."}, home);
    EXPECT_NE((asked.out + asked.err).find("permission requested: bash"), std::string::npos)
        << asked.out << asked.err;
    EXPECT_FALSE(fs::exists(marker)) << "OpenCode ran the command without asking";
  }
  {
    // A new server, so that the requests examined below belong to this run alone.
    FakeModelServer model(touch);
    const fs::path home = m_root.path() / "home-deny";
    writeUserConfig(home, model.baseUrl(), {{"bash", "deny"}});
    ZembrolUnderTest(home)->enableOpenCodePermissionRules();
    // Enabling the rules must not soften a deny into an ask.
    EXPECT_EQ(json::parse(std::ifstream(configFile(home)))["permission"]["bash"], "deny");
    const ProcessResult refused = runOpenCode({"run", "Create the marker file."}, home);
    EXPECT_EQ((refused.out + refused.err).find("permission requested"), std::string::npos)
        << "a denied command must not be asked about: " << refused.out << refused.err;
    // OpenCode withholds a tool its rules deny outright: the model is never offered it.
    const auto requests = model.requests();
    // Without any request the loop below would pass without having checked anything.
    ASSERT_FALSE(requests.empty()) << refused.out << refused.err;
    for (const auto& request : requests) {
      const json body = json::parse(request.body, nullptr, false);
      // A request without a "tools" list counts as offering none, and a tool without a function
      // name compares as empty text.
      for (const auto& tool : body.value("tools", json::array())) {
        EXPECT_NE(tool.value("function", json::object()).value("name", ""), "bash");
      }
    }
    EXPECT_FALSE(fs::exists(marker)) << "OpenCode ran a command the user denies";
  }
}

// --- Codex ---------------------------------------------------------------------------------------

// `codex app-server` with pipes both ways: one JSON object per line.
class AppServer {
 public:
  // `overrides` follows the form of `isolatedEnvironment`: a value sets a variable and nullopt
  // removes an inherited one.
  AppServer(const std::string& codex,
            const std::map<std::string, std::optional<std::string>>& overrides,
            const fs::path& cwd) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 as
    // descriptors 0 and 1 lose the flag and stay open. Otherwise the child would hold the write
    // end of its own input and never see it close.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Changes the folder in the child alone; the test process stays where it is.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      const char* equals = std::strchr(*entry, '=');
      if (equals)
        merged[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
    }
    // Applied after the inherited variables, so an override wins over an existing value.
    for (const auto& [name, value] : overrides) {
      if (value)
        merged[name] = *value;
      else
        merged.erase(name);
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once `envText` is complete, because a growing vector would move its
    // strings and leave them dangling. The null entry after them ends the list.
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = codex, sub = "app-server";
    char* argv[] = {program.data(), sub.data(), nullptr};
    // Does not search PATH, so `codex` has to be a path. The error number is the return value, not
    // errno.
    const int error = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has just closed the child's ends. That is what lets a read from `m_out` report
    // the end of the stream once the child is gone.
    m_in = in[1];
    m_out = out[0];
    if (error != 0) throw std::runtime_error("spawn codex app-server");
  }
  // Closing its input and sending SIGTERM ask the server to end; waitpid then blocks until it has,
  // which leaves no zombie behind.
  ~AppServer() {
    ::close(m_in);
    ::kill(m_pid, SIGTERM);
    int status;
    ::waitpid(m_pid, &status, 0);
    ::close(m_out);
  }

  void send(const json& message) {
    // `dump()` without indentation escapes line breaks inside strings, so the newline added here
    // is the only one and marks the end of the message.
    const std::string line = message.dump() + "\n";
    // A partial write counts as a failure. ASSERT leaves only this method, so the caller carries
    // on and notices through the answer it lacks.
    ASSERT_EQ(::write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The response to request `id`; notifications and server requests before it are skipped.
  json call(int id, const std::string& method, const json& params) {
    send({{"id", id}, {"method", method}, {"params", params}});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Buffered lines are used up before the pipe is read again, since one read can bring several
      // messages. Polling first could wait for data that has already arrived.
      const auto end = m_buffer.find('\n');
      if (end != std::string::npos) {
        const json message = json::parse(m_buffer.substr(0, end), nullptr, false);
        m_buffer.erase(0, end + 1);
        // The server numbers its own requests, so one of them may carry the same id; the "method"
        // field tells it from a response.
        if (message.is_object() && message.value("id", json()) == json(id) &&
            !message.contains("method")) {
          return message;
        }
        continue;
      }
      pollfd fd{m_out, POLLIN, 0};
      // Neither a quiet second nor a poll error ends the call; the loop returns to the deadline,
      // which can be overrun by about one second.
      if (::poll(&fd, 1, 1000) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) break;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // Null on a time-out or a closed pipe. `contains("result")` is false for null, so the callers'
    // checks fail cleanly.
    return json();
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  // Holds bytes beyond the last line handled, possibly half a message, for the next call.
  std::string m_buffer;
};

TEST(CodexSetupE2E, TrustedHooksWrittenByZembrolReachIt) {
  if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
  ASSERT_TRUE(codexInstall().path) << codexInstall().failure;
  const std::string codex = *codexInstall().path;

  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path codexHome = home / ".codex";
  const fs::path project = root.path() / "project";
  fs::create_directories(codexHome);
  fs::create_directories(project);
  // No tool calls, just a reply, so the run produces no tool events.
  FakeModelServer model({{}, "Codex reply from the fake model."});
  // The model server has to exist first because its address goes into this file. With retries at
  // zero a failed request ends the run at once, and `env_key` names the variable that receives its
  // dummy value below.
  std::ofstream(codexHome / "config.toml")
      << "model = \"fake-model\"\n"
         "model_provider = \"fake\"\n"
         "check_for_update_on_startup = false\n"
         "[analytics]\nenabled = false\n"
         "[model_providers.fake]\nname = \"fake\"\nbase_url = \""
      << model.baseUrl()
      << "\"\nwire_api = \"responses\"\nenv_key = \"ZEMBROL_FAKE_KEY\"\n"
         "request_max_retries = 0\nstream_max_retries = 0\n"
         "[projects.\""
      << project.string() << "\"]\ntrust_level = \"trusted\"\n";

  ZembrolUnderTest zembrol(home);
  zembrol->startBroker();
  ASSERT_TRUE(zembrol->brokerRunning());
  zembrol->installCodexHooks();
  ASSERT_EQ(zembrol->lastActionMessage(),
            "Codex hooks installed. Open Codex, review and trust the Zembrol hook (/hooks or "
            "Settings › Hooks), then restart running Codex sessions.");

  auto environment = isolatedEnvironment(home);
  // Set after the isolation, which would otherwise remove a CODEX_HOME inherited from the caller.
  environment["CODEX_HOME"] = codexHome.string();
  environment["ZEMBROL_FAKE_KEY"] = "dummy";
  {
    // As a user does in Codex: list the hooks and trust each by its current hash.
    AppServer server(codex, environment, project);
    // The handshake comes first: the initialize request, its response and then the initialized
    // notification. The other calls follow it.
    ASSERT_TRUE(
        server.call(1, "initialize", {{"clientInfo", {{"name", "zembrol-e2e"}, {"version", "1"}}}})
            .contains("result"));
    // A notification has no id and gets no response, so it is sent without waiting.
    server.send({{"method", "initialized"}});
    const json listed = server.call(2, "hooks/list", {{"cwds", {project.string()}}});
    ASSERT_TRUE(listed.contains("result")) << listed.dump();
    const json& entry = listed["result"]["data"][0];
    EXPECT_EQ(entry["errors"], json::array()) << entry.dump(2);
    json state = json::object();
    int ours = 0;
    for (const auto& hook : entry["hooks"]) {
      // Hooks that do not run Zembrol's helper are neither counted nor given a hash.
      if (hook.value("command", "").find("ZembrolHookHelper") == std::string::npos) continue;
      ++ours;
      // The quotes keep a home path with spaces together as one word in the shell.
      EXPECT_EQ(hook["command"], "'" + helperCopy(home) + "' --provider codex");
      EXPECT_EQ(hook["trustStatus"], "untrusted");
      state[hook["key"].get<std::string>()] = {{"trusted_hash", hook["currentHash"]}};
    }
    // The number of hooks the installer registers for Codex; it has to change together with that
    // set.
    EXPECT_EQ(ours, 10) << entry.dump(2);
    // A single edit carries the entries of all the hooks found, stored by hook key. The server is
    // stopped at the end of this block, so the run below starts from the saved configuration.
    const json edit = {{"keyPath", "hooks.state"}, {"mergeStrategy", "upsert"}, {"value", state}};
    const json written = server.call(3, "config/batchWrite", {{"edits", json::array({edit})}});
    ASSERT_TRUE(written.contains("result")) << written.dump();
  }

  environment["PWD"] = project.string();
  // The agent's 120 seconds end before the 150 of `serveUntil`, so a hanging agent comes back as a
  // timed-out result with its output.
  auto run = std::async(std::launch::async, [&] {
    ChildProcess agent(codex, {"exec", "--skip-git-repo-check", "Say hello."}, environment,
                       {"/usr/bin/env", "--chdir=" + project.string()});
    return agent.wait(120s);
  });
  const ProcessResult result = zembrol.serveUntil(run, 150s);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Codex reply from the fake model."), std::string::npos)
      << result.out << result.err;
  const auto names = zembrol.eventNames(AgentProvider::codex);
  // Tool events are left out because the scripted model calls no tool.
  for (const char* expected : {"SessionStart", "UserPromptSubmit", "Stop"}) {
    EXPECT_TRUE(names.contains(expected)) << expected << " missing; got " << names.size();
  }
  EXPECT_TRUE(zembrol.serveUntilNoSessionListed()) << "the ended run is still listed";
}

}  // namespace
}  // namespace zembrol
