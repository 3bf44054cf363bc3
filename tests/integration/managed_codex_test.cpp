// The manager's Codex side: readiness from `codex login status`, the managed app-server with
// its thread and test prompt, its requests in the store and decisions sent back to it. Fake
// clients for the manager's own steps; a scripted fake `codex` child for the whole road.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "connectors/codex_app_server_process.h"
#include "integration/agent_integration_manager.h"
#include "integration/managed_codex.h"
#include "support/fake_codex_program.h"
#include "support/fake_connectors.h"
#include "support/json_text.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::FakeCodexAppServerClient;
using testing::FakeCodexProgram;
using testing::jsonText;
using Kind = CodexReadiness::Kind;
using State = CodexAppServerClient::State;

// The manual scheduler, counting what other threads post to it.
class CountingScheduler final : public Scheduler {
 public:
  // Holds the inner scheduler by reference, so the fixture has to declare the manual scheduler
  // before this wrapper and destroy it after.
  explicit CountingScheduler(testing::ManualScheduler& inner) : m_inner(inner) {}
  // Timers pass through uncounted, so posts moves only for work handed over with post().
  TimerId scheduleAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    return m_inner.scheduleAfter(delay, std::move(task));
  }
  void cancel(TimerId id) override { m_inner.cancel(id); }
  void post(std::function<void()> task) override {
    // The task is queued before the count goes up. A test that sees the count move can therefore
    // pump and find the task; the other order would let it pump an empty queue.
    m_inner.post(std::move(task));
    ++posts;
  }
  // Atomic because background threads raise it while the test thread polls and resets it.
  std::atomic<int> posts{0};

 private:
  testing::ManualScheduler& m_inner;
};

// Text that does not parse records a failure and yields an empty message, so the test carries on
// instead of dereferencing nothing.
JSONRPCMessage message(std::string_view text) {
  const auto parsed = JSONRPCMessage::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(JSONRPCMessage{});
}

// Drives the manager with manual time: nothing posted runs until the test pumps, and timers move
// only with advance(). The manager is built on first use, so a test can set up its fakes
// beforehand.
class ManagedCodexTest : public ::testing::Test {
 protected:
  ManagedCodexTest() : m_scheduler(m_clock), m_counting(m_scheduler) {}
  ~ManagedCodexTest() override {
    // Stopping comes before the last pump, so tasks that stop() or a background thread left in the
    // queue run while the manager and the fakes they may touch still exist.
    if (m_manager) m_manager->stop();
    m_scheduler.runPending();
  }

  // A manager whose `codex` is found in <tmp>/bin; with `fakeClients` its app-server clients
  // are FakeCodexAppServerClients, else real children.
  AgentIntegrationManager& manager(bool fakeClients = true) {
    // Only the first call builds the manager; on later calls the fakeClients argument has no
    // effect. A test that wants real children must say so in its first call.
    if (!m_manager) {
      AgentIntegrationManager::Services s;
      s.scheduler = &m_counting;
      s.clock = &m_clock;
      s.broker.applicationSupportDirectory = (m_dir.path() / "share").string();
      s.agentSearch.home = home().string();
      // Both search places lie in the temporary folder, so a codex installed on the machine
      // running the tests is not picked up from them.
      s.agentSearch.systemDirectories = {bin().string()};
      // /bin/true exits 0 without printing, so a login shell contributes nothing to the search and
      // starts no user's profile.
      s.loginShell.shell = "/bin/true";
      s.homeDirectory = home().string();
      std::filesystem::create_directories(home());
      AgentIntegrationManager::Hooks hooks;
      hooks.requestsChanged = [this] { ++m_requestsChanged; };
      hooks.activityChanged = [this] { ++m_activityChanged; };
      m_manager = std::make_unique<AgentIntegrationManager>(std::move(s), std::move(hooks));
      // These options are set after construction and still take effect, because the manager reads
      // them when it starts a client or a probe. Tests change the login deadline the same way.
      m_manager->managedCodex.testFolder = testFolder().string();
      if (fakeClients) m_manager->managedCodex.clientFactory = m_fakes.appServerClientFactory();
    }
    return *m_manager;
  }
  std::filesystem::path home() const { return m_dir.path() / "home"; }
  std::filesystem::path bin() const { return m_dir.path() / "bin"; }
  std::filesystem::path testFolder() const { return m_dir.path() / "codex-test"; }
  // A `codex` in bin() running `body`.
  FakeCodexProgram installCodex(const std::string& body) { return FakeCodexProgram(bin(), body); }

  FakeCodexAppServerClient& client(std::size_t index = 0) {
    // Clients are numbered in the order they were created, from 0. A start that found no codex
    // creates none and takes no number; at() throws for an index that was never reached.
    return *m_fakes.appServerClients.at(index);
  }
  void pump() { m_scheduler.runPending(); }
  // For results that come from real child processes or other threads, where a single pump could
  // run before anything was posted.
  template <class Predicate>
  bool pumpUntil(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    return m_scheduler.runPendingUntil(predicate, timeout);
  }
  // The client hands a message over; the manager takes it on its own thread.
  void emit(std::string_view text, std::size_t clientIndex = 0) {
    client(clientIndex).emit(message(text));
    // Without the pump the message would only be queued, and the checks after emit() would see the
    // state before it.
    pump();
  }
  // The pointer leads into the store's own list, so look the request up again after any step that
  // can change the store. Null means that no request has this id.
  const NormalizedAgentRequest* request(const std::string& id) {
    for (const auto& r : manager().store().requests()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  // Started with a prompt and the thread open: the fake client has sent thread/start (id 1)
  // and, after the response, turn/start (id 2).
  void startWithThread(const std::string& thread = "th-1") {
    // The script only has to be found: the fake client notes the path it was started with and
    // never runs it.
    installCodex("exit 0");
    manager().startManagedCodex("Do it.");
    emit(R"({"id":1,"result":{"thread":{"id":")" + thread + R"("}}})");
    // A failed ASSERT leaves only this helper, not the test that called it, so later checks in the
    // test still run.
    ASSERT_EQ(client().sent.size(), 2u);
  }

  testing::TempDir m_dir;
  // Declaration order matters here: the scheduler is built on the clock and the counter on the
  // scheduler. The manager comes after all of them and so is destroyed before them.
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  CountingScheduler m_counting;
  testing::FakeConnectors m_fakes;
  std::unique_ptr<AgentIntegrationManager> m_manager;
  int m_requestsChanged = 0;
  int m_activityChanged = 0;
};

// ---------------------------------------------------------------------------------------------
// Readiness

TEST_F(ManagedCodexTest, ReadinessFollowsWhatLoginStatusSays) {
  struct Case {
    const char* name;
    const char* script;
    CodexReadiness expected;
  };
  // Being ready takes both an exit status of 0 and a known phrase in readable output, on either
  // stream and in any letter case. Each row that ends in authenticationRequired breaks one of
  // these conditions.
  const std::vector<Case> cases{
      {"signed in", "echo 'Logged in using ChatGPT'", CodexReadiness::of(Kind::ready)},
      {"capital letters", "echo 'LOGGED IN'", CodexReadiness::of(Kind::ready)},
      {"said on standard error", "echo 'Logged in using ChatGPT' >&2",
       CodexReadiness::of(Kind::ready)},
      {"an API key (Codex 0.177)", "echo 'API key configured - ***' >&2",
       CodexReadiness::of(Kind::ready)},
      {"exit 1 whatever it says", "echo 'Logged in'; exit 1",
       CodexReadiness::of(Kind::authenticationRequired)},
      {"not signed in", "echo 'Not logged in' >&2; exit 1",
       CodexReadiness::of(Kind::authenticationRequired)},
      {"exit 0 without the words", "echo 'Welcome'",
       CodexReadiness::of(Kind::authenticationRequired)},
      {"output that is not UTF-8", R"(printf 'Logged in \xff\n')",
       CodexReadiness::of(Kind::authenticationRequired)},
      {"killed by a signal", "kill -9 $$", CodexReadiness::of(Kind::authenticationRequired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, so the readiness of the case before cannot pass for the
    // answer to this one.
    m_manager.reset();
    const auto codex = installCodex(c.script);
    // The fake appends its arguments to this file; removing it makes the check below see this
    // case's run alone.
    std::filesystem::remove(bin() / "args");
    manager().refreshCodexReadiness();
    ASSERT_TRUE(pumpUntil([&] { return m_counting.posts > 0; }));
    // Reset before the next case, whose wait would otherwise end at once on this case's post.
    m_counting.posts = 0;
    pump();
    EXPECT_EQ(manager().codexReadiness(), c.expected) << manager().codexReadiness().message();
    // Exactly one line also proves that one refresh runs the tool once.
    EXPECT_EQ(codex.lines("args"), std::vector<std::string>{"login status"});
  }
}

TEST_F(ManagedCodexTest, ReadinessWithoutAToolOrWithOneThatCannotRun) {
  manager().refreshCodexReadiness();
  // With no codex to be found the answer is there as soon as the call returns, without a pump.
  EXPECT_EQ(manager().codexReadiness(), CodexReadiness::of(Kind::notInstalled));
  EXPECT_EQ(m_counting.posts, 0);  // nothing was started

  // Found, but its interpreter does not exist: the probe cannot start.
  installCodex("");
  {
    // Writing over the installed file replaces its text but keeps its permissions, so it still
    // counts as an executable. Only launching it fails, because the interpreter is missing.
    std::ofstream script(bin() / "codex");
    script << "#!/nonexistent/interpreter\n";
  }
  manager().refreshCodexReadiness();
  ASSERT_TRUE(pumpUntil([&] { return m_counting.posts > 0; }));
  pump();
  EXPECT_EQ(manager().codexReadiness(), CodexReadiness::degraded("cannot launch CLI"));
}

TEST_F(ManagedCodexTest, AHangingLoginStatusIsKilledAtItsDeadline) {
  // The words come out at once but the process does not end, so the right text alone must not
  // count as signed in. With exec the sleep takes over the shell's process id, which leaves one
  // process to kill.
  const auto codex = installCodex("echo 'Logged in'; exec sleep 600");
  // Set after the manager was built but before the refresh that uses it.
  manager().managedCodex.loginStatusDeadline = 100ms;
  manager().refreshCodexReadiness();
  // The deadline is 100 ms of real time; the 20 s only give a slow machine room before the test
  // gives up.
  ASSERT_TRUE(pumpUntil([&] { return m_counting.posts > 0; }, 20s));
  pump();
  EXPECT_EQ(manager().codexReadiness(), CodexReadiness::degraded("cannot launch CLI"));
  ASSERT_EQ(codex.pids().size(), 1u);
  // Reaped, not merely killed: no zombie may remain once the result has been reported.
  EXPECT_TRUE(testing::processReaped(codex.pids()[0]));
}

TEST_F(ManagedCodexTest, ReadinessIsConnectedWhileTheManagedServerIs) {
  const auto codex = installCodex("echo 'Logged in using ChatGPT'");
  manager().refreshCodexReadiness();
  // The counter is not reset in this test, so the waits are for 1, 2 and 3 posts in turn.
  ASSERT_TRUE(pumpUntil([&] { return m_counting.posts == 1; }));
  pump();
  EXPECT_EQ(manager().codexReadiness(), CodexReadiness::of(Kind::ready));

  // Asked again, the same answer keeps it.
  manager().refreshCodexReadiness();
  ASSERT_TRUE(pumpUntil([&] { return m_counting.posts == 2; }));
  pump();
  EXPECT_EQ(manager().codexReadiness(), CodexReadiness::of(Kind::ready));
  EXPECT_EQ(codex.lines("args"), std::vector<std::string>(2, "login status"));

  // The client is a fake, so the script is run for login status alone, and a start adds no post to
  // the count that the next wait relies on.
  manager().startManagedCodex();
  ASSERT_EQ(manager().codexStatus(), IntegrationConnectionStatus::connected());
  manager().refreshCodexReadiness();
  ASSERT_TRUE(pumpUntil([&] { return m_counting.posts == 3; }));
  pump();
  // The tool gives the same answer as before; the connected server is what turns ready into
  // connected.
  EXPECT_EQ(manager().codexReadiness(), CodexReadiness::of(Kind::connected));
}

// ---------------------------------------------------------------------------------------------
// Starting the managed app-server

TEST_F(ManagedCodexTest, WithAPromptTheThreadWorksInTheTestFolderAndGetsOneTurn) {
  installCodex("exit 0");
  manager().startManagedCodex("Do it.");
  ASSERT_EQ(m_fakes.appServerClients.size(), 1u);
  EXPECT_EQ(client().starts, std::vector<std::string>{(bin() / "codex").string()});
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::connected());
  // At this point only thread/start has gone out. The prompt is held back, because turn/start
  // needs the thread id that the response brings.
  ASSERT_EQ(client().sent.size(), 1u);
  const std::string folder = testFolder().string();
  // Both sides are compared as parsed messages, so the order of the keys in this text does not
  // matter.
  EXPECT_EQ(client().sent[0],
            message(R"({"id":1,"method":"thread/start","params":{"cwd":")" + folder +
                    R"(","approvalPolicy":"on-request","sandbox":"read-only","ephemeral":true}})"));
  // The comparison above works on values. This one looks at the text itself, where the id has to
  // be written as 1 and not as 1.0.
  EXPECT_EQ(client().sent[0].dump().find("1.0"), std::string::npos);
  EXPECT_EQ(manager().codexThreadRequestID(), 1);
  EXPECT_EQ(manager().pendingCodexPrompt(), "Do it.");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The manager creates the test folder itself and only its owner may enter it.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  emit(R"({"id":1,"result":{"thread":{"id":"th-1"}}})");
  EXPECT_EQ(manager().codexThreadID(), "th-1");
  // Opening the thread clears both the awaited id and the prompt. The repeated response below then
  // finds no id to match, and there is no prompt left to send.
  EXPECT_FALSE(manager().codexThreadRequestID());
  EXPECT_FALSE(manager().pendingCodexPrompt());
  ASSERT_EQ(client().sent.size(), 2u);
  EXPECT_EQ(client().sent[1], message(R"({"id":2,"method":"turn/start","params":{"threadId":"th-1",
                        "input":[{"type":"text","text":"Do it."}]}})"));

  // The same response again opens nothing and sends no second turn.
  emit(R"({"id":1,"result":{"thread":{"id":"th-2"}}})");
  EXPECT_EQ(manager().codexThreadID(), "th-1");
  EXPECT_EQ(client().sent.size(), 2u);
}

// The prompt decides folder and policy together: with one it is the test folder and on-request,
// without one the home folder and untrusted. The sandbox is read-only in both cases.
TEST_F(ManagedCodexTest, WithoutAPromptTheThreadWorksInHomeUntrustedAndGetsNoTurn) {
  installCodex("exit 0");
  manager().startManagedCodex();
  ASSERT_EQ(client().sent.size(), 1u);
  EXPECT_EQ(client().sent[0],
            message(R"({"id":1,"method":"thread/start","params":{"cwd":")" + home().string() +
                    R"(","approvalPolicy":"untrusted","sandbox":"read-only","ephemeral":true}})"));
  emit(R"({"id":1,"result":{"thread":{"id":"th-1"}}})");
  EXPECT_EQ(manager().codexThreadID(), "th-1");
  // Still just the thread/start, since there is no prompt to turn into a turn.
  EXPECT_EQ(client().sent.size(), 1u);
}

TEST_F(ManagedCodexTest, OnlyTheMatchingThreadResponseOpensTheThread) {
  installCodex("exit 0");
  manager().startManagedCodex("Do it.");
  // Each message misses in one way: another id, the id as a string, a method that makes it a
  // request, a thread id that is not a string, a thread that is not an object, and an error in
  // place of a result.
  for (const char* other : {
           R"({"id":2,"result":{"thread":{"id":"x"}}})",
           R"({"id":"1","result":{"thread":{"id":"x"}}})",
           R"({"id":1,"method":"thread/start","result":{"thread":{"id":"x"}}})",
           R"({"id":1,"result":{"thread":{"id":7}}})",
           R"({"id":1,"result":{"thread":"x"}})",
           R"({"id":1,"error":{"message":"no"}})",
       }) {
    emit(other);
    EXPECT_FALSE(manager().codexThreadID()) << other;
    // The awaited id survives every mismatch, so a proper response arriving later could still open
    // the thread.
    EXPECT_EQ(manager().codexThreadRequestID(), 1) << other;
  }
  EXPECT_EQ(client().sent.size(), 1u);
}

TEST_F(ManagedCodexTest, NotReadyWithinFiveSecondsFails) {
  installCodex("exit 0");
  // Applied to each client created from here on, before it is started. This one stays in
  // initializing, as if the initialize response never came.
  m_fakes.prepareAppServerClient = [](FakeCodexAppServerClient& c) {
    c.stateAfterStart = State::initializing;
  };
  manager().startManagedCodex("Do it.");
  // Tests both sides of the limit: at 4999 ms the manager is still waiting, and 1 ms later, at
  // 5000 ms, it gives up. The status does not change in between.
  m_scheduler.advance(4999ms);
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::notDetected());
  m_scheduler.advance(1ms);
  EXPECT_EQ(manager().codexStatus(),
            IntegrationConnectionStatus::failed("The Codex app-server did not become ready."));
  EXPECT_TRUE(client().sent.empty());
  EXPECT_EQ(manager().codexClient().get(), &client());  // left in place
  // Giving up also ends the repeated readings; a leftover timer could open the thread after the
  // failure was shown.
  EXPECT_EQ(m_scheduler.scheduledTimers(), 0u);
}

TEST_F(ManagedCodexTest, ReadyAtALaterReadingOpensTheThreadThen) {
  installCodex("exit 0");
  m_fakes.prepareAppServerClient = [](FakeCodexAppServerClient& c) {
    c.stateAfterStart = State::initializing;
  };
  manager().startManagedCodex();
  m_scheduler.advance(2950ms);
  // The state changes without a message, so only a timed reading can notice it. Nothing is sent at
  // 2950 ms, and the reading due within the next 50 ms finds the client ready.
  client().currentState = State::ready;
  EXPECT_TRUE(client().sent.empty());
  m_scheduler.advance(50ms);
  EXPECT_EQ(client().sent.size(), 1u);
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::connected());
  // The readings end with the one that found the client ready.
  EXPECT_EQ(m_scheduler.scheduledTimers(), 0u);
}

// There are two ways out of the wait, a timed reading and the response to initialize. Whichever
// comes first must end the other, or the thread would be started twice.
TEST_F(ManagedCodexTest, TheInitializeResponseEndsTheWaitAtOnce) {
  installCodex("exit 0");
  m_fakes.prepareAppServerClient = [](FakeCodexAppServerClient& c) {
    c.stateAfterStart = State::initializing;
  };
  manager().startManagedCodex();
  // Set before the message is emitted, because the manager reads the client's state while handling
  // it.
  client().currentState = State::ready;  // as the real client is when it hands this on
  emit(R"({"id":0,"result":{}})");
  EXPECT_EQ(client().sent.size(), 1u);
  EXPECT_EQ(m_scheduler.scheduledTimers(), 0u);
  // Runs well past the five second limit, to show that no late reading sends a second thread/start
  // and no timeout follows.
  m_scheduler.advance(10s);
  EXPECT_EQ(client().sent.size(), 1u);
}

TEST_F(ManagedCodexTest, FailuresToStartShowInTheCodexStatus) {
  // No codex is installed yet, so this start ends before a client is created and the next start
  // gets client 0.
  manager().startManagedCodex("Do it.");
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::notDetected());
  EXPECT_TRUE(m_fakes.appServerClients.empty());

  installCodex("exit 0");
  m_fakes.prepareAppServerClient = [](FakeCodexAppServerClient& c) {
    c.startError = "Exec format error";
  };
  manager().startManagedCodex("Do it.");
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::failed("Exec format error"));
  // The failed client stays in place, as it does after a timeout.
  EXPECT_EQ(manager().codexClient().get(), &client(0));

  // Starting works here and sending does not, so it is thread/start that fails. No request id may
  // be kept then, since no response can come for it.
  m_fakes.prepareAppServerClient = [](FakeCodexAppServerClient& c) { c.sendError = "Broken pipe"; };
  manager().startManagedCodex("Do it.");
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::failed("Broken pipe"));
  EXPECT_FALSE(manager().codexThreadRequestID());

  // A client whose child is gone says so in our words, not in its own file-error text.
  m_fakes.prepareAppServerClient = [](FakeCodexAppServerClient& c) {
    c.stateAfterStart = State::initializing;
  };
  manager().startManagedCodex("Do it.");
  // Client 2 belongs to the fourth start, because the first one created none. Stopping it and then
  // calling it ready gives a state that looks usable while nothing is running.
  client(2).stop();
  client(2).currentState = State::ready;
  // Long enough for the next timed reading, which tries to open the thread and finds no running
  // child.
  m_scheduler.advance(100ms);
  EXPECT_EQ(manager().codexStatus(),
            IntegrationConnectionStatus::failed("The Codex app-server is not running."));
}

TEST_F(ManagedCodexTest, ATurnThatCannotBeSentIsDroppedQuietly) {
  installCodex("exit 0");
  manager().startManagedCodex("Do it.");
  // Set only now, so that thread/start has already gone out and turn/start is the message that
  // fails.
  client().sendError = "Broken pipe";
  emit(R"({"id":1,"result":{"thread":{"id":"th-1"}}})");
  EXPECT_EQ(manager().codexThreadID(), "th-1");
  // The prompt is gone although it was not delivered: it is not kept for another try. The thread
  // stays open and the server still counts as connected.
  EXPECT_FALSE(manager().pendingCodexPrompt());
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::connected());
}

TEST_F(ManagedCodexTest, ASecondStartReplacesTheServerAndDropsTheOldOnesMessages) {
  startWithThread();
  manager().startManagedCodex("Again.");
  ASSERT_EQ(m_fakes.appServerClients.size(), 2u);
  // The old server is stopped exactly once by the start that replaces it.
  EXPECT_EQ(client(0).stops, 1);
  EXPECT_FALSE(client(0).running());
  ASSERT_EQ(client(1).sent.size(), 1u);
  EXPECT_EQ(client(1).sent[0].id, JSONValue(1));  // a new client numbers from 1 again
  EXPECT_EQ(manager().pendingCodexPrompt(), "Again.");

  // Comes from client 0 after it was replaced. The manager has to tell the clients apart, since
  // ids and thread names alone could belong to either.
  emit(R"({"id":0,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})", 0);
  EXPECT_TRUE(manager().store().requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST_F(ManagedCodexTest, EveryMethodReachesTheLiveActivityAndRequestsReachTheStore) {
  startWithThread();
  // Starting has already raised the counter, so the checks below use differences from this point.
  const int before = m_activityChanged;
  emit(R"({"method":"configWarning","params":{"summary":"no bubblewrap"}})");
  emit(R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"tu-1"}}})");
  // Both messages count, even the warning, which names no thread.
  EXPECT_EQ(m_activityChanged, before + 2);
  // Entries in the live activity are keyed by "codex:" and the thread id.
  ASSERT_TRUE(manager().liveActivity().entries().contains("codex:th-1"));
  EXPECT_TRUE(manager().liveActivity().entries().at("codex:th-1").working);
  EXPECT_TRUE(manager().store().requests().empty());

  const int changes = m_requestsChanged;
  emit(R"({"id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1",
           "turnId":"tu-1","itemId":"call_1","command":"touch x","cwd":"/w/site",
           "availableDecisions":["accept","cancel"]}})");
  emit(R"({"id":1,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  emit(R"({"id":2,"method":"item/permissions/requestApproval","params":{"threadId":"th-1",
           "cwd":"/w","permissions":{"network":{"enabled":true}}}})");
  emit(R"({"id":3,"method":"mcpServer/elicitation/request","params":{"threadId":"th-1",
           "serverName":"s","message":"Name?","mode":"form","requestedSchema":{}}})");
  emit(R"({"id":4,"method":"item/tool/requestUserInput","params":{"threadId":"th-1",
           "questions":[{"id":"q","header":"Pick","question":"Which?","options":[{"label":"A"}]}]}})");
  EXPECT_EQ(m_requestsChanged, changes + 5);
  // Seven is the two notifications plus the five requests: a request reaches the live activity as
  // well as the store.
  EXPECT_EQ(m_activityChanged, before + 7);

  const auto& requests = manager().store().requests();
  ASSERT_EQ(requests.size(), 5u);
  // An id is "codex:", the number of the launch and the id the server gave, so "codex:1:3" is
  // request 3 of the first launch. The question with a single option becomes a singleChoice.
  const std::vector<std::pair<std::string, AgentRequestType>> expected{
      {"codex:1:0", AgentRequestType::bashCommand},
      {"codex:1:1", AgentRequestType::fileWrite},
      {"codex:1:2", AgentRequestType::filesystemPermission},
      {"codex:1:3", AgentRequestType::mcpTool},
      {"codex:1:4", AgentRequestType::singleChoice},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i].id, expected[i].first);
    EXPECT_EQ(requests[i].requestType, expected[i].second);
    // The requests were emitted with the ids 0 to 4 and the store keeps them in order of arrival,
    // so the index is also the provider's id.
    EXPECT_EQ(requests[i].providerRequestID, std::to_string(i));
    EXPECT_EQ(requests[i].origin, AgentRequestOrigin::codexAppServer);
    EXPECT_EQ(requests[i].state, AgentRequestState::pending);
    EXPECT_EQ(requests[i].sessionID, "th-1");
  }
  EXPECT_EQ(requests[0].summary, "touch x");
  // The project name is the last part of the working directory: "/w/site" gives "site".
  EXPECT_EQ(requests[0].projectName, "site");
  EXPECT_EQ(requests[0].createdAt, m_clock.now());
}

TEST_F(ManagedCodexTest, ResolvedWithdrawsOnlyARequestStillPending) {
  startWithThread();
  emit(R"({"id":0,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  emit(R"({"id":1,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  emit(R"({"id":"a-2","method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  // Takes request 1 through the two steps of an answer, so that it is already settled when its
  // "resolved" arrives.
  manager().store().beginAnswering("codex:1:1", AgentDecision::allowOnce());
  manager().store().updateState("codex:1:1", AgentRequestState::answered,
                                DecisionDeliveryState::transportAccepted);

  const int changes = m_requestsChanged;
  // Codex sends the id as an integer, a string id stays a string.
  emit(R"({"method":"serverRequest/resolved","params":{"threadId":"th-1","requestId":0}})");
  emit(R"({"method":"serverRequest/resolved","params":{"threadId":"th-1","requestId":1}})");
  emit(R"({"method":"serverRequest/resolved","params":{"threadId":"th-1","requestId":"a-2"}})");
  // The hook runs for each of the three, also for request 1, whose state stays as it was.
  EXPECT_EQ(m_requestsChanged, changes + 3);
  EXPECT_EQ(request("codex:1:0")->state, AgentRequestState::withdrawn);
  EXPECT_EQ(request("codex:1:1")->state, AgentRequestState::answered);
  EXPECT_EQ(request("codex:1:1")->deliveryStatus, DecisionDeliveryState::transportAccepted);
  // The string id "a-2" is matched as a string, while the two before it are matched as integers.
  EXPECT_EQ(request("codex:1:a-2")->state, AgentRequestState::withdrawn);

  // Without a usable request id it goes to the adapter, which makes nothing of it.
  emit(R"({"method":"serverRequest/resolved","params":{"threadId":"th-1"}})");
  emit(R"({"method":"serverRequest/resolved","params":{"requestId":[1]}})");
  // Withdrawn and answered requests remain in the store, so the count is still three.
  EXPECT_EQ(manager().store().requests().size(), 3u);
}

// Each server numbers its requests from 0 again. The launch number in the store's id keeps
// "codex:1:0" and "codex:2:0" apart.
TEST_F(ManagedCodexTest, ARestartedServersRequestsDoNotCollideWithTheOldOnes) {
  startWithThread();
  emit(R"({"id":0,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  manager().store().beginAnswering("codex:1:0", AgentDecision::allowOnce());
  manager().store().updateState("codex:1:0", AgentRequestState::answered,
                                DecisionDeliveryState::transportAccepted);

  manager().startManagedCodex("Again.");
  emit(R"({"id":0,"method":"item/fileChange/requestApproval","params":{"threadId":"th-9"}})", 1);
  const NormalizedAgentRequest* second = request("codex:2:0");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, AgentRequestState::pending);
  // The provider's own id stays plain "0", without the launch number, because that is what the
  // server knows the request by.
  EXPECT_EQ(second->providerRequestID, "0");
  EXPECT_EQ(request("codex:1:0")->state, AgentRequestState::answered);
  // The new server's "resolved" for its id 0 concerns its own request only.
  emit(R"({"method":"serverRequest/resolved","params":{"threadId":"th-9","requestId":0}})", 1);
  EXPECT_EQ(request("codex:2:0")->state, AgentRequestState::withdrawn);
  EXPECT_EQ(request("codex:1:0")->state, AgentRequestState::answered);
}

TEST_F(ManagedCodexTest, MessagesAfterStopAreDropped) {
  startWithThread();
  // The pump after stop() runs whatever stopping left in the queue, so the message that follows
  // meets a manager at rest.
  manager().stop();
  pump();
  emit(R"({"id":0,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  EXPECT_TRUE(manager().store().requests().empty());
  // The fixture's destructor calls stop() once more, so stopping has to be repeatable.
  EXPECT_EQ(client().stops, 1);
}

// ---------------------------------------------------------------------------------------------
// Decisions

TEST_F(ManagedCodexTest, EachDecisionGoesBackAsItsResult) {
  struct Case {
    const char* method;
    const char* params;
    AgentDecision decision;
    const char* result;
  };
  // The expected result depends on the method as well as the decision. Allowing a command gives
  // "accept", while allowing permissions returns those asked for with the scope "turn". An answer
  // to a question is keyed by the question's id.
  const std::vector<Case> cases{
      {"item/commandExecution/requestApproval",
       R"({"command":"ls","availableDecisions":["accept","cancel"]})", AgentDecision::allowOnce(),
       R"({"decision":"accept"})"},
      {"item/commandExecution/requestApproval",
       R"({"command":"ls","availableDecisions":["accept","cancel"]})", AgentDecision::cancel(),
       R"({"decision":"cancel"})"},
      {"item/fileChange/requestApproval", "{}", AgentDecision::deny(), R"({"decision":"decline"})"},
      {"item/permissions/requestApproval", R"({"permissions":{"network":{"enabled":true}}})",
       AgentDecision::allowOnce(),
       R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"},
      {"mcpServer/elicitation/request", R"({"serverName":"s"})", AgentDecision::answer({}),
       R"({"action":"accept","content":{}})"},
      {"item/tool/requestUserInput",
       R"({"questions":[{"id":"q","header":"H","question":"Which?","options":[{"label":"A"}]}]})",
       AgentDecision::answer({{"q", JSONValue::Object{{"answers", JSONValue::Array{"A"}}}}}),
       R"({"answers":{"q":{"answers":["A"]}}})"},
  };
  startWithThread();
  // The number runs on from case to case, so that every case makes a new entry in the store:
  // "codex:1:10", then "codex:1:11" and so on.
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(rawValue(c.decision.kind())));
    const std::string number = std::to_string(id++);
    emit(R"({"id":)" + number + R"(,"method":")" + c.method + R"(","params":)" + c.params + "}");
    // Taken anew for each case, because the list already holds thread/start, turn/start and the
    // earlier responses.
    const std::size_t sentBefore = client().sent.size();
    manager().submit(c.decision, "codex:1:" + number);
    pump();
    ASSERT_EQ(client().sent.size(), sentBefore + 1);
    const JSONRPCMessage& response = client().sent.back();
    // Compares the text that would be sent, so the id must be a bare number. The expected result
    // is parsed and dumped again, which gives both sides the same key order and spacing.
    EXPECT_EQ(response.dump(),
              R"({"id":)" + number + R"(,"result":)" + jsonText(c.result).dump() + "}");
    EXPECT_EQ(request("codex:1:" + number)->state, AgentRequestState::answered);
    // Accepted by the transport means that the send succeeded. No "resolved" from Codex is needed
    // to reach this state.
    EXPECT_EQ(request("codex:1:" + number)->deliveryStatus,
              DecisionDeliveryState::transportAccepted);
  }
}

// The store's id has no quotes, "codex:1:req-7", so it cannot show which type the id had. The
// response must still carry the type that came in, or Codex could not match it.
TEST_F(ManagedCodexTest, AStringIdGoesBackAsAString) {
  startWithThread();
  emit(R"({"id":"req-7","method":"item/fileChange/requestApproval","params":{}})");
  manager().submit(AgentDecision::allowOnce(), "codex:1:req-7");
  pump();
  EXPECT_EQ(client().sent.back().dump(), R"({"id":"req-7","result":{"decision":"accept"}})");
}

TEST_F(ManagedCodexTest, ADecisionThatCannotBeDeliveredEndsUncertain) {
  startWithThread();
  // Emits through client 0, so the request belongs to the first launch and the id returned starts
  // with "codex:1:".
  const auto pending = [&](int id) {
    emit(R"({"id":)" + std::to_string(id) +
         R"(,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
    return "codex:1:" + std::to_string(id);
  };
  const auto expectUncertain = [&](const std::string& id) {
    EXPECT_EQ(request(id)->state, AgentRequestState::uncertain) << id;
    EXPECT_EQ(request(id)->deliveryStatus, DecisionDeliveryState::uncertain) << id;
  };
  // Two messages so far, thread/start and turn/start. The count must stay the same through the
  // next two parts, as neither gets a response out.
  const std::size_t sent = client().sent.size();

  // No result for the decision.
  const std::string noResult = pending(0);
  // Opening the agent is something the user does elsewhere; there is no result that could be sent
  // back for it.
  manager().submit(AgentDecision::openInAgent(), noResult);
  pump();
  expectUncertain(noResult);

  // The send fails.
  const std::string sendFails = pending(1);
  client().sendError = "Broken pipe";
  manager().submit(AgentDecision::allowOnce(), sendFails);
  pump();
  expectUncertain(sendFails);
  client().sendError.reset();
  EXPECT_EQ(client().sent.size(), sent);

  // A request of the server before this one: its id means something else to the new one.
  const std::string old = pending(2);
  // Replacing the server leaves the old request in the store, and a decision for it is still
  // taken. Sending it to client 1 could answer an unrelated request with the same id 2.
  manager().startManagedCodex("Again.");
  manager().submit(AgentDecision::allowOnce(), old);
  pump();
  expectUncertain(old);
  EXPECT_EQ(client(1).sent.size(), 1u);  // only its thread/start

  // No client at all.
  emit(R"({"id":3,"method":"item/fileChange/requestApproval","params":{}})", 1);
  manager().stop();
  pump();
  // Even after stop() a decision must not be left hanging: it ends uncertain like the others.
  manager().submit(AgentDecision::allowOnce(), "codex:2:3");
  pump();
  expectUncertain("codex:2:3");
}

// ---------------------------------------------------------------------------------------------
// An app-server that ends by itself

TEST_F(ManagedCodexTest, AServerThatExitsByItselfWithdrawsItsRequestsAndShowsItStopped) {
  // This script really runs, for the login status. Readiness has to reach connected first, so that
  // the fall to disconnected below can be seen.
  installCodex("echo 'Logged in using ChatGPT'");
  manager().startManagedCodex("Do it.");
  emit(R"({"id":1,"result":{"thread":{"id":"th-1"}}})");
  manager().refreshCodexReadiness();
  ASSERT_TRUE(
      pumpUntil([&] { return manager().codexReadiness() == CodexReadiness::of(Kind::connected); }));
  emit(R"({"id":0,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  emit(R"({"id":1,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1"}})");
  // Request 1 is settled before the exit and request 0 is left waiting, so that the exit meets one
  // of each.
  manager().submit(AgentDecision::allowOnce(), "codex:1:1");
  pump();
  ASSERT_EQ(request("codex:1:1")->state, AgentRequestState::answered);
  const int changes = m_requestsChanged;

  // The fake reports the exit through its callback. The manager only posts it, so request 0 stays
  // pending until the pump.
  client().exitByItself("exited with status 3");
  EXPECT_EQ(request("codex:1:0")->state, AgentRequestState::pending) << "handled on our thread";
  pump();

  // The waiting request can never be answered now: it leaves the queue.
  EXPECT_EQ(request("codex:1:0")->state, AgentRequestState::withdrawn);
  EXPECT_EQ(request("codex:1:1")->state, AgentRequestState::answered) << "settled ones stay";
  EXPECT_GT(m_requestsChanged, changes);
  EXPECT_EQ(manager().codexClient(), nullptr);
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::failed(
                                         "The Codex app-server stopped (exited with status 3)."));
  // Known at once, without asking the tool again: the sign-in still stands, but the server is
  // gone.
  EXPECT_EQ(manager().codexReadiness(), CodexReadiness::of(Kind::disconnected));
  EXPECT_EQ(manager().lastActionMessage(), "The Codex app-server stopped (exited with status 3).");
  EXPECT_EQ(manager().codexThreadID(), std::nullopt);

  // Nothing of it comes back, and a new start works as before.
  emit(R"({"id":2,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  // The client that exited is no longer the manager's current one, so its late message leaves no
  // entry.
  EXPECT_EQ(request("codex:1:2"), nullptr);
  manager().startManagedCodex();
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::connected());
}

TEST_F(ManagedCodexTest, TheExitOfAReplacedOrStoppedServerChangesNothing) {
  startWithThread();
  manager().startManagedCodex("Again.");
  emit(R"({"id":0,"method":"item/fileChange/requestApproval","params":{"threadId":"th-9"}})", 1);
  // Kept for the end of the test, where neither late exit may have put its own message in its
  // place.
  const std::string message = manager().lastActionMessage();

  // Client 0 is no longer the current one, so its exit must not withdraw requests of client 1 or
  // clear it.
  client(0).exitByItself();  // the one replaced, reporting late
  pump();
  EXPECT_EQ(request("codex:2:0")->state, AgentRequestState::pending);
  EXPECT_EQ(manager().codexClient().get(), &client(1));
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::connected());

  manager().stop();
  // Here the exit follows a stop that was asked for, so it must not be reported as a failure.
  client(1).exitByItself();
  pump();
  EXPECT_EQ(manager().lastActionMessage(), message);
}

// ---------------------------------------------------------------------------------------------
// The managed Codex on its own: what it reports to its owner

class ManagedCodexAloneTest : public ::testing::Test {
 protected:
  // Builds a ManagedCodex directly, without the manager around it. The test plays the owner: it
  // keeps the status and collects messages and change reports through the callbacks.
  ManagedCodexAloneTest() : m_scheduler(m_clock), m_store(m_clock), m_work(m_scheduler) {
    std::filesystem::create_directories(m_dir.path() / "bin");
    m_codex.emplace(m_dir.path() / "bin", "exit 0");
    m_options.clientFactory = m_fakes.appServerClientFactory();
    m_options.testFolder = (m_dir.path() / "codex-test").string();
    AgentSearchLocations search;
    search.home = m_dir.str();
    search.systemDirectories = {(m_dir.path() / "bin").string()};
    m_codexManaged = std::make_unique<ManagedCodex>(
        m_scheduler, m_clock, m_store, m_activity, m_work, m_options, search, m_dir.str(),
        ManagedCodex::Reports{
            [this](IntegrationConnectionStatus status) { m_status = std::move(status); },
            [this]() -> const IntegrationConnectionStatus& { return m_status; },
            [this](std::string text) { m_messages.push_back(std::move(text)); },
            [this] { ++m_requestsChanged; }, [] {}});
  }
  // Ends the background work first, while the scheduler it posts to and the ManagedCodex it
  // reports to are still there.
  ~ManagedCodexAloneTest() override { m_work.stop(); }

  void emit(std::string_view text) {
    // The newest client, which is the one from the latest start.
    m_fakes.appServerClients.back()->emit(message(text));
    m_scheduler.runPending();
  }
  const NormalizedAgentRequest* request(const std::string& id) {
    for (const auto& r : m_store.requests()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  testing::TempDir m_dir;
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  AgentRequestStore m_store;
  LiveActivityTracker m_activity;
  BackgroundWork m_work;
  testing::FakeConnectors m_fakes;
  std::optional<FakeCodexProgram> m_codex;
  ManagedCodex::Options m_options;
  IntegrationConnectionStatus m_status = IntegrationConnectionStatus::notDetected();
  int m_requestsChanged = 0;
  std::vector<std::string> m_messages;
  // Declared last, so it is destroyed before the store, the scheduler and the other objects handed
  // to it.
  std::unique_ptr<ManagedCodex> m_codexManaged;
};

TEST_F(ManagedCodexAloneTest,
       AnExitWithdrawsOnlyThatLaunchesWaitingRequestsAndADecisionAfterItEndsUncertain) {
  m_codexManaged->start(std::nullopt);
  ASSERT_EQ(m_status, IntegrationConnectionStatus::connected());
  // The thread response was never given in this test. Requests are taken all the same, so they do
  // not wait for the thread to open.
  emit(R"({"id":0,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  emit(R"({"id":1,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1"}})");
  // Request 1 is now between pending and answered, as when the user has decided and the delivery
  // is still to come.
  m_store.beginAnswering("codex:1:1", AgentDecision::allowOnce());  // the user is answering it
  // A waiting request of another origin is none of its business.
  NormalizedAgentRequest other = *request("codex:1:0");
  other.id = "codex-desktop:c:0";
  other.origin = AgentRequestOrigin::codexDesktop;
  m_store.upsert(other);

  m_fakes.appServerClients.back()->exitByItself("killed by signal 9");
  m_scheduler.runPending();
  EXPECT_EQ(request("codex:1:0")->state, AgentRequestState::withdrawn);
  EXPECT_EQ(request("codex-desktop:c:0")->state, AgentRequestState::pending);
  EXPECT_EQ(m_status, IntegrationConnectionStatus::failed(
                          "The Codex app-server stopped (killed by signal 9)."));
  EXPECT_EQ(m_messages,
            std::vector<std::string>{"The Codex app-server stopped (killed by signal 9)."});
  // Without a client the delivery below has nowhere to send the decision.
  EXPECT_EQ(m_codexManaged->client(), nullptr);

  // The answer in flight can no longer be delivered.
  m_codexManaged->deliver(*request("codex:1:1"), AgentDecision::allowOnce());
  // No pump is needed: with no client the delivery settles the request before it returns.
  EXPECT_EQ(request("codex:1:1")->state, AgentRequestState::uncertain);
  // One message also shows that nothing was written to the client that had exited.
  EXPECT_TRUE(m_fakes.appServerClients.back()->sent.size() == 1u) << "only its thread/start";
}

TEST_F(ManagedCodexAloneTest, ALoginProbeStillRunningWhenTheWorkStopsReportsNothing) {
  // Replaces the script the constructor installed in the same folder with one that does not end in
  // time.
  m_codex.emplace(m_dir.path() / "bin", "echo 'Logged in'; exec sleep 120");
  m_codexManaged->refreshReadiness();
  // Waits until the child has really started. Stopping earlier could leave no process to check,
  // and pids()[0] would not exist.
  ASSERT_TRUE(testing::waitUntil([&] { return !m_codex->pids().empty(); }));
  m_work.stop();
  // Checked without waiting: when stop() returns, the child must already be gone and reaped.
  EXPECT_TRUE(testing::processReaped(m_codex->pids()[0]));
  m_scheduler.runPending();
  // notInstalled is the value before any probe has reported. A codex was found here, so seeing it
  // unchanged means that the broken-off probe delivered no result.
  EXPECT_EQ(m_codexManaged->readiness(), CodexReadiness::of(Kind::notInstalled));
}

// ---------------------------------------------------------------------------------------------
// The whole road with a real child

TEST_F(ManagedCodexTest, AScriptedAppServerChildRunsTheThreadAndTakesTheAnswer) {
  // initialize, initialized, thread/start, turn/start; then an approval request, our answer
  // and Codex's "resolved" for it.
  const auto codex = installCodex(R"(take; emit '{"id":0,"result":{"userAgent":"fake"}}'
    take; take
    emit '{"id":1,"result":{"thread":{"id":"th-7"}}}'
    take
    emit '{"method":"turn/started","params":{"threadId":"th-7","turn":{"id":"tu-1"}}}'
    emit '{"id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-7","turnId":"tu-1","command":"touch marker","cwd":"/w","availableDecisions":["accept","cancel"]}}'
    take
    emit '{"method":"serverRequest/resolved","params":{"threadId":"th-7","requestId":0}}'
    emit '{"method":"turn/completed","params":{"threadId":"th-7","turn":{"id":"tu-1"}}}'
    drain)");
  // Must be the first call of manager() in the test, since it decides between fake clients and
  // real children. The later calls use the default argument but get the same manager.
  manager(/*fakeClients=*/false).startManagedCodex("Do it.");
  // The script sends the approval request only after taking turn/start, so once the request is in
  // the store all four messages have been written.
  ASSERT_TRUE(pumpUntil([&] { return request("codex:1:0") != nullptr; }));
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::connected());
  EXPECT_EQ(manager().codexThreadID(), "th-7");
  const std::vector<std::string> input = codex.input();
  // Four lines: initialize, initialized, thread/start and turn/start. The first is not compared
  // below.
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[1], R"({"method":"initialized","params":{}})");
  // The child's input is compared as text, so the order of the keys counts here, unlike in the
  // tests with parsed messages.
  EXPECT_EQ(input[2], R"({"id":1,"method":"thread/start","params":{"approvalPolicy":"on-request",)"
                      R"("cwd":")" +
                          testFolder().string() + R"(","ephemeral":true,"sandbox":"read-only"}})");
  EXPECT_EQ(input[3], R"({"id":2,"method":"turn/start","params":{"input":[{"text":"Do it.",)"
                      R"("type":"text"}],"threadId":"th-7"}})");
  EXPECT_EQ(request("codex:1:0")->summary, "touch marker");

  manager().submit(AgentDecision::allowOnce(), "codex:1:0");
  // The response to the approval is the fifth line. The child runs in real time, so it has to be
  // waited for.
  ASSERT_TRUE(pumpUntil([&] { return codex.input().size() == 5; }));
  EXPECT_EQ(codex.input()[4], R"({"id":0,"result":{"decision":"accept"}})");
  // The script sends turn/completed after "resolved". Once the entry is no longer working,
  // "resolved" has been handled too, and the checks below show that it did not withdraw the
  // answered request.
  ASSERT_TRUE(pumpUntil([&] {
    const auto& entries = manager().liveActivity().entries();
    return entries.contains("codex:th-7") && !entries.at("codex:th-7").working;
  }));
  EXPECT_EQ(request("codex:1:0")->state, AgentRequestState::answered);
  EXPECT_EQ(request("codex:1:0")->deliveryStatus, DecisionDeliveryState::transportAccepted);

  // Read before stopping, so that the right process is watched afterwards.
  const int pid = codex.pids().at(0);
  manager().stop();
  pump();
  // Waits instead of checking once, as the child may take a moment to end and be reaped after
  // stop() has returned.
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processReaped(pid); }));
}

}  // namespace
}  // namespace zembrol
