// The real app-server client against a scripted fake `codex` child.

#include "connectors/codex_app_server_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/fake_codex_program.h"
#include "support/files_and_processes.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::FakeCodexProgram;
using testing::processReaped;
using testing::TempDir;
using testing::waitUntil;
using State = CodexAppServerClient::State;

constexpr const char* kInitializeLine =
    R"({"id":0,"method":"initialize","params":{"capabilities":{"experimentalApi":false,)"
    R"("mcpServerOpenaiFormElicitation":true},"clientInfo":{"name":"zembrol","title":"Zembrol",)"
    R"("version":"2.0"}}})";
constexpr const char* kInitializedLine = R"({"method":"initialized","params":{}})";
// The fake's answer to "initialize", then whatever else the test's script does.
constexpr const char* kHandshake = R"(take; emit '{"id":0,"result":{"userAgent":"fake"}}'; take)";

class CodexAppServerProcessTest : public ::testing::Test {
 protected:
  // A client whose messages land in received().
  std::unique_ptr<CodexAppServerProcess> makeClient(CodexAppServerProcess::Options options = {}) {
    return std::make_unique<CodexAppServerProcess>(
        [this](const JSONRPCMessage& message) {
          std::lock_guard lock(m_mutex);
          m_received.push_back(message);
        },
        options);
  }
  FakeCodexProgram fake(const std::string& body) { return FakeCodexProgram(m_dir.path() / "bin", body); }

  std::vector<JSONRPCMessage> received() {
    std::lock_guard lock(m_mutex);
    return m_received;
  }
  bool receivedMethod(const std::string& method) {
    for (const auto& m : received()) {
      if (m.method == method) return true;
    }
    return false;
  }

  TempDir m_dir;
  std::mutex m_mutex;
  std::vector<JSONRPCMessage> m_received;
};

TEST_F(CodexAppServerProcessTest, HandshakeIsExactAndReadyComesOnlyAfterTheResult) {
  const std::string gate = (m_dir.path() / "gate").string();
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The fake answers "initialize" only once the test opens the gate.
  const auto codex = fake("take; read -r go < '" + gate +
                          R"('; emit '{"id":0,"result":{"userAgent":"fake"}}'; drain)");
  auto client = makeClient();
  EXPECT_EQ(client->state(), State::stopped);
  EXPECT_EQ(client->nextID(), 1);

  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return codex.input().size() == 1; }));
  EXPECT_EQ(codex.input()[0], kInitializeLine);
  EXPECT_EQ(client->state(), State::initializing);
  EXPECT_EQ(codex.lines("args"), std::vector<std::string>{"app-server"});

  std::ofstream(gate) << "go\n";
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  ASSERT_TRUE(waitUntil([&] { return codex.input().size() == 2; }));
  EXPECT_EQ(codex.input()[1], kInitializedLine);
  ASSERT_TRUE(waitUntil([&] { return received().size() == 1; }));
  EXPECT_EQ(received()[0].dump(), R"({"id":0,"result":{"userAgent":"fake"}})");

  // Our own requests: integral ids go out as integers.
  EXPECT_EQ(client->takeNextID(), 1);
  EXPECT_EQ(client->nextID(), 2);
  client->send({JSONValue(17), "thread/start", JSONValue(JSONValue::Object{}), std::nullopt,
                std::nullopt});
  ASSERT_TRUE(waitUntil([&] { return codex.input().size() == 3; }));
  EXPECT_EQ(codex.input()[2], R"({"id":17,"method":"thread/start","params":{}})");
}

TEST_F(CodexAppServerProcessTest, OnlyAResultForTheNumberZeroMakesItReady) {
  const auto codex = fake(R"(take
    emit '{"id":0,"error":{"code":-32600,"message":"no"}}'
    emit '{"id":"0","result":{}}'
    emit '{"method":"checkpoint"}'
    drain)");
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return receivedMethod("checkpoint"); }));
  EXPECT_EQ(client->state(), State::initializing);
  EXPECT_EQ(codex.input(), std::vector<std::string>{kInitializeLine});  // no "initialized"
  EXPECT_EQ(received().size(), 3u);
}

TEST_F(CodexAppServerProcessTest, EveryLaterResultForZeroSaysInitializedAgain) {
  const auto codex = fake(std::string(kHandshake) + R"(
    emit '{"id":0,"result":{}}'
    drain)");
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return codex.input().size() == 3; }));
  EXPECT_EQ(codex.input()[2], kInitializedLine);
  EXPECT_EQ(client->state(), State::ready);
}

TEST_F(CodexAppServerProcessTest, MessagesArriveInLineOrderAndBlankLinesAreSkipped) {
  const auto codex = fake(std::string(kHandshake) + R"(
    printf '\n\n{"method":"a","params":{"threadId":"t"}}\n\n{"id":5,"method":"b","params":{}}\n'
    emit '{"id":1,"result":{"thread":{"id":"t"}}}'
    drain)");
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return received().size() == 4; }));
  const auto messages = received();
  EXPECT_EQ(messages[1].method, "a");
  EXPECT_EQ(messages[2].method, "b");
  EXPECT_EQ(messages[2].id, JSONValue(5));
  EXPECT_EQ(messages[3].dump(), R"({"id":1,"result":{"thread":{"id":"t"}}})");
  EXPECT_EQ(client->state(), State::ready);
}

TEST_F(CodexAppServerProcessTest, AnOverLongLineIsSkippedAndReadingGoesOn) {
  // One byte over the limit, then a message of exactly the limit, then a small one.
  const std::string body = std::string(kHandshake) + R"(
    head -c 1048577 /dev/zero | tr '\0' x; echo
    prefix='{"method":"big","params":"'; suffix='"}'
    printf '%s' "$prefix"; head -c $((1048576 - ${#prefix} - ${#suffix})) /dev/zero | tr '\0' y
    printf '%s\n' "$suffix"
    emit '{"method":"after"}'
    drain)";
  const auto codex = fake(body);
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return receivedMethod("after"); }, 20s));
  const auto messages = received();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].method, "big");
  ASSERT_TRUE(messages[1].params && messages[1].params->asString());
  EXPECT_EQ(messages[1].params->asString()->size(), 1048576u - 28u);
  EXPECT_EQ(client->state(), State::ready);
}

TEST_F(CodexAppServerProcessTest, ALineThatIsNoMessageFailsAndEndsReading) {
  for (const char* bad : {"not json", "[1,2]", R"({"method":5})", R"({"id":1,"result":)"}) {
    SCOPED_TRACE(bad);
    m_received.clear();
    TempDir folder;
    const FakeCodexProgram codex(folder.path(), std::string(kHandshake) + "\n emit '" + bad +
                                                    "'\n emit '{\"method\":\"after\"}'\n drain");
    auto client = makeClient();
    client->start(codex.path());
    ASSERT_TRUE(waitUntil([&] { return client->state() == State::failed; }));
    // Reading has ended with the bad line: the message after it never arrives.
    EXPECT_EQ(received().size(), 1u);
    EXPECT_FALSE(receivedMethod("after"));
    const int pid = client->processID();
    client->stop();
    EXPECT_EQ(client->state(), State::stopped);
    EXPECT_TRUE(waitUntil([&] { return processReaped(pid); }));
  }
}

TEST_F(CodexAppServerProcessTest, TheEndOfTheOutputLeavesTheStateAndStopStillReaps) {
  const auto codex = fake(R"(take; emit '{"id":0,"result":{}}'; take; exit 0)");
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return codex.input().size() == 2; }));
  const int pid = codex.pids().at(0);
  ASSERT_TRUE(waitUntil([&] { return testing::processEnded(pid); }));
  EXPECT_EQ(client->state(), State::ready);
  EXPECT_FALSE(processReaped(pid));  // a zombie until the client stops
  // Writing to a child that is gone fails as a write, and SIGPIPE does not end this test.
  try {
    client->send({JSONValue(1), "thread/start", std::nullopt, std::nullopt, std::nullopt});
    ADD_FAILURE() << "send to a child that has exited";
  } catch (const CodexAppServerError& error) {
    EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::write);
  }
  client->stop();
  EXPECT_TRUE(waitUntil([&] { return processReaped(pid); }));
}

TEST_F(CodexAppServerProcessTest, StopEndsTheChildAndWhatItStartedAndReapsIt) {
  // A child that stays after its input ends, with a command of its own still running.
  const auto codex = fake(std::string(kHandshake) + R"(
    sleep 600 &
    echo $! > "$dir/grandchild"
    while :; do sleep 1; done)");
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  ASSERT_TRUE(waitUntil([&] { return codex.lines("grandchild").size() == 1; }));
  const int pid = client->processID();
  const int grandchild = std::stoi(codex.lines("grandchild")[0]);
  EXPECT_EQ(pid, codex.pids().at(0));

  client->stop();
  EXPECT_EQ(client->state(), State::stopped);
  EXPECT_EQ(client->processID(), -1);
  EXPECT_TRUE(waitUntil([&] { return processReaped(pid); }));
  EXPECT_TRUE(waitUntil([&] { return testing::processEnded(grandchild); }));
  client->stop();  // twice is harmless
}

TEST_F(CodexAppServerProcessTest, AChildThatIgnoresTerminateIsKilledAfterTheGrace) {
  const auto codex = fake(std::string("trap '' TERM\n") + kHandshake + R"(
    while :; do sleep 1; done)");
  CodexAppServerProcess::Options options;
  options.exitGrace = 50ms;
  auto client = makeClient(options);
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  const int pid = client->processID();
  client->stop();
  EXPECT_TRUE(waitUntil([&] { return processReaped(pid); }));
}

TEST_F(CodexAppServerProcessTest, DestroyingARunningClientReapsItsChild) {
  const auto codex = fake(std::string(kHandshake) + "\n drain");
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  const int pid = client->processID();
  client.reset();
  EXPECT_TRUE(waitUntil([&] { return processReaped(pid); }));
}

TEST_F(CodexAppServerProcessTest, StartWhileAChildRunsLaunchesNothing) {
  const auto codex = fake(std::string(kHandshake) + "\n drain");
  auto client = makeClient();
  client->start(codex.path());
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return codex.input().size() == 2; }));
  EXPECT_EQ(codex.pids().size(), 1u);
  EXPECT_EQ(client->state(), State::ready);

  // After a stop, a start launches a new child with a handshake of its own.
  client->stop();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  EXPECT_EQ(codex.pids().size(), 2u);
}

TEST_F(CodexAppServerProcessTest, SendWithoutAChildThrowsNotRunning) {
  const auto codex = fake(std::string(kHandshake) + "\n drain");
  auto client = makeClient();
  const JSONRPCMessage message{JSONValue(1), "x", std::nullopt, std::nullopt, std::nullopt};
  const auto expectNotRunning = [&] {
    try {
      client->send(message);
      ADD_FAILURE() << "send without a child";
    } catch (const CodexAppServerError& error) {
      EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::notRunning);
    }
  };
  expectNotRunning();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  client->stop();
  expectNotRunning();
}

TEST_F(CodexAppServerProcessTest, AProgramThatCannotStartThrowsLaunchAndStaysStarting) {
  auto client = makeClient();
  for (const std::string& path : {(m_dir.path() / "missing").string(), m_dir.str()}) {
    try {
      client->start(path);
      ADD_FAILURE() << "started " << path;
    } catch (const CodexAppServerError& error) {
      EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::launch);
      EXPECT_FALSE(std::string(error.what()).empty());
    }
    EXPECT_EQ(client->state(), State::starting);
    EXPECT_EQ(client->processID(), -1);
  }
  // Nothing was kept: a later start tries again.
  const auto codex = fake(std::string(kHandshake) + "\n drain");
  client->start(codex.path());
  EXPECT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
}

TEST_F(CodexAppServerProcessTest, TheChildInheritsTheEnvironmentAndHasNoStandardError) {
  ::setenv("ZEMBROL_FAKE_CODEX_MARK", "inherited", 1);
  const auto codex = fake(std::string(R"(printf '%s\n' "$ZEMBROL_FAKE_CODEX_MARK" > "$dir/mark"
    readlink /proc/$$/fd/2 > "$dir/stderr"
    echo noise >&2
    )") + kHandshake + "\n drain");
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  ::unsetenv("ZEMBROL_FAKE_CODEX_MARK");
  EXPECT_EQ(codex.lines("mark"), std::vector<std::string>{"inherited"});
  EXPECT_EQ(codex.lines("stderr"), std::vector<std::string>{"/dev/null"});
}

}  // namespace
}  // namespace zembrol
