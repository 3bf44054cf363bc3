// The real app-server client against a scripted fake `codex` child.

#include "connectors/codex_app_server_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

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

// Compared with the child's input as text, so the order of members and the missing spaces count.
// Id 0 belongs to this handshake, and the client's own ids start at 1.
constexpr const char* kInitializeLine =
    R"({"id":0,"method":"initialize","params":{"capabilities":{"experimentalApi":false,)"
    R"("mcpServerOpenaiFormElicitation":true},"clientInfo":{"name":"zembrol","title":"Zembrol",)"
    R"("version":"2.0"}}})";
constexpr const char* kInitializedLine = R"({"method":"initialized","params":{}})";
// The fake's answer to "initialize", then whatever else the test's script does.
constexpr const char* kHandshake = R"(take; emit '{"id":0,"result":{"userAgent":"fake"}}'; take)";

// Collects what the client hands over. Tests hold the client as a local, so it is gone before the
// members of this fixture that its handler writes to.
class CodexAppServerProcessTest : public ::testing::Test {
 protected:
  // A client whose messages land in received().
  std::unique_ptr<CodexAppServerProcess> makeClient(CodexAppServerProcess::Options options = {}) {
    return std::make_unique<CodexAppServerProcess>(
        [this](const JSONRPCMessage& message) {
          // The handler runs on the client's reading thread while the test looks on from its own.
          std::lock_guard lock(m_mutex);
          m_received.push_back(message);
        },
        options);
  }
  FakeCodexProgram fake(const std::string& body) {
    return FakeCodexProgram(m_dir.path() / "bin", body);
  }

  // Returns a copy, so a test can look through it without holding the lock that the handler needs.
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
  // The fake's read blocks on this fifo until the test writes to it. That holds back the answer
  // for as long as the test needs to look at the state before it.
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
  // The answer that completes the handshake is handed to the handler as well.
  ASSERT_TRUE(waitUntil([&] { return received().size() == 1; }));
  EXPECT_EQ(received()[0].dump(), R"({"id":0,"result":{"userAgent":"fake"}})");

  // Our own requests: integral ids go out as integers.
  EXPECT_EQ(client->takeNextID(), 1);
  EXPECT_EQ(client->nextID(), 2);
  // send() puts out the id it is given, 17 here, whatever the next free id is.
  client->send(
      {JSONValue(17), "thread/start", JSONValue(JSONValue::Object{}), std::nullopt, std::nullopt});
  ASSERT_TRUE(waitUntil([&] { return codex.input().size() == 3; }));
  EXPECT_EQ(codex.input()[2], R"({"id":17,"method":"thread/start","params":{}})");
}

// An id is matched with its request once: the first reply to 1 goes to that request's callback and
// the second to the handler. A message with a method is the child's own request, so it reaches the
// handler although we used the id 2 as well.
TEST_F(CodexAppServerProcessTest, EachReplyGoesToItsOwnRequestOnceAndTheRestToTheHandler) {
  // Replies out of order, a second reply with a used id, and the child's own request with an
  // id of ours.
  const auto codex = fake(std::string(kHandshake) + R"(
    take; take
    emit '{"id":2,"result":{"b":true}}'
    emit '{"id":1,"result":{"a":true}}'
    emit '{"id":1,"result":{"again":true}}'
    emit '{"id":2,"method":"server/ask","params":{}}'
    drain)");
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  std::mutex mutex;
  std::vector<std::string> first, second;
  const auto into = [&mutex](std::vector<std::string>& replies) {
    return [&mutex, &replies](const JSONRPCMessage& reply) {
      std::lock_guard lock(mutex);
      replies.push_back(reply.dump());
    };
  };
  // The script answers ids 1 and 2 by number, so these two calls must be the first to draw ids.
  EXPECT_EQ(client->request("first", std::nullopt, into(first)), 1);
  EXPECT_EQ(client->request("second", JSONValue(JSONValue::Object{}), into(second)), 2);

  // The child's own request is the last line of the script. Once it has arrived, the replies
  // before it have been delivered too, so the vectors can be checked without more waiting.
  ASSERT_TRUE(waitUntil([&] { return received().size() == 3; }));
  std::vector<std::string> handed;
  for (const JSONRPCMessage& message : received()) handed.push_back(message.dump());
  EXPECT_EQ(handed, (std::vector<std::string>{R"({"id":0,"result":{"userAgent":"fake"}})",
                                              R"({"id":1,"result":{"again":true}})",
                                              R"({"id":2,"method":"server/ask","params":{}})"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(first, std::vector<std::string>{R"({"id":1,"result":{"a":true}})"});
  EXPECT_EQ(second, std::vector<std::string>{R"({"id":2,"result":{"b":true}})"});
  const auto input = codex.input();
  ASSERT_EQ(input.size(), 4u);
  // Missing params leave the member out, while an empty object is sent as {}.
  EXPECT_EQ(input[2], R"({"id":1,"method":"first"})");
  EXPECT_EQ(input[3], R"({"id":2,"method":"second","params":{}})");
}

// Neither an error for id 0 nor a result for the text "0" completes the handshake, yet both reach
// the handler.
TEST_F(CodexAppServerProcessTest, OnlyAResultForTheNumberZeroMakesItReady) {
  const auto codex = fake(R"(take
    emit '{"id":0,"error":{"code":-32600,"message":"no"}}'
    emit '{"id":"0","result":{}}'
    emit '{"method":"checkpoint"}'
    drain)");
  auto client = makeClient();
  client->start(codex.path());
  // Lines are handled in order, so the arrival of "checkpoint" shows that the two before it are
  // done with. Without it, a check that nothing happened could run too early.
  ASSERT_TRUE(waitUntil([&] { return receivedMethod("checkpoint"); }));
  EXPECT_EQ(client->state(), State::initializing);
  EXPECT_EQ(codex.input(), std::vector<std::string>{kInitializeLine});  // no "initialized"
  EXPECT_EQ(received().size(), 3u);
}

// A result for 0 gets the same reaction when the client is already ready: the second one makes a
// third line of input, after "initialize" and the first "initialized".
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
  // Four messages: the handshake's result, "a", "b" and the reply to 1. The printf writes several
  // lines in one go, so messages must be told apart by their line ends and not by how the bytes
  // arrive.
  ASSERT_TRUE(waitUntil([&] { return received().size() == 4; }));
  const auto messages = received();
  EXPECT_EQ(messages[1].method, "a");
  EXPECT_EQ(messages[2].method, "b");
  EXPECT_EQ(messages[2].id, JSONValue(5));
  EXPECT_EQ(messages[3].dump(), R"({"id":1,"result":{"thread":{"id":"t"}}})");
  EXPECT_EQ(client->state(), State::ready);
}

// The limit is 1048576 bytes for a line without its end. The first line has 1048577 and is dropped
// without failing the client; the second fits exactly and must arrive.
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
  // The wrapping takes 26 bytes before the text and 2 after it, so 1048576 - 28 = 1048548 bytes of
  // y remain.
  EXPECT_EQ(messages[1].params->asString()->size(), 1048576u - 28u);
  EXPECT_EQ(client->state(), State::ready);
}

TEST_F(CodexAppServerProcessTest, ALineThatIsNoMessageFailsAndEndsReading) {
  // Four ways to be no message: no JSON at all, a JSON value that is not an object, a method of
  // the wrong type, and JSON that breaks off.
  for (const char* bad : {"not json", "[1,2]", R"({"method":5})", R"({"id":1,"result":)"}) {
    SCOPED_TRACE(bad);
    // No lock is needed: the last round's client is destroyed by now, and its reading thread with
    // it.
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
    // Read before stop(), which resets it to -1.
    const int pid = client->processID();
    client->stop();
    EXPECT_EQ(client->state(), State::stopped);
    EXPECT_TRUE(waitUntil([&] { return processReaped(pid); }));
  }
}

// A member whose value is null is absent: lines with null members are messages like any
// other, and reading goes on after them.
TEST_F(CodexAppServerProcessTest, NullMembersAreAbsentAndReadingGoesOn) {
  const struct {
    const char* line;
    const char* received;  // as dump() writes it
  } cases[] = {
      {R"({"id":4,"method":null,"result":{}})", R"({"id":4,"result":{}})"},
      {R"({"method":"turn/started","params":{"threadId":"t"},"id":null})",
       R"({"method":"turn/started","params":{"threadId":"t"}})"},
      {R"({"id":0,"result":null,"error":null})", R"({"id":0})"},
      {R"({"id":5,"method":"item/tool/call","params":null})",
       R"({"id":5,"method":"item/tool/call"})"},
  };
  std::string script = kHandshake;
  for (const auto& c : cases) script += std::string("\n emit '") + c.line + "'";
  const auto codex = fake(script + "\n emit '{\"method\":\"after\"}'\n drain");
  auto client = makeClient();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return receivedMethod("after"); }));
  EXPECT_EQ(client->state(), State::ready);
  const auto messages = received();
  // Two more than the rows: the handshake's result comes first and "after" last, so row i is
  // message i + 1.
  ASSERT_EQ(messages.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(messages[i + 1].dump(), cases[i].received) << cases[i].line;
  }
  // A null result for the number 0 is no initialize response: "initialized" went out once.
  EXPECT_EQ(codex.input(), (std::vector<std::string>{kInitializeLine, kInitializedLine}));
}

// Reaped already: not in /proc, and not ours to wait for any more.
bool reapedByTheClient(int pid) {
  // The order matters: waitpid would itself reap a child that had ended but was still there, and
  // hide that the client had not. WNOHANG keeps the call from blocking, and ECHILD says that no
  // such child is left for us.
  return processReaped(pid) && ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Threads of this process now.
std::size_t threadCount() {
  // Linux lists one folder per thread there, so the number of entries is the number of threads.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// Each row's script goes through the handshake, waits for one request and then ends in its own
// way. The handler must be told once, with the exit status or the signal.
TEST_F(CodexAppServerProcessTest, AChildThatEndsByItselfIsReapedAtOnceAndReported) {
  struct Case {
    const char* name;
    std::string afterFirstRequest;  // the fake's script once it has read our first request
    std::string description;        // what the exit handler is told
  };
  // The signal numbers are those of Linux: SIGUSR1 is 10 and SIGTERM is 15. No script here sends a
  // SIGTERM; in the third row it comes from the client.
  const std::vector<Case> cases = {
      {"exits", "exit 3", "exited with status 3"},
      {"crashes", "kill -USR1 $$", "killed by signal 10"},
      // Its output is gone: nothing it does can reach the client, so it is ended.
      {"closes its output and stays", "exec 1>&-; while :; do sleep 1; done",
       "killed by signal 15"},
      // Its command still holds the output open: the exit itself is seen.
      {"exits leaving a command behind", "sleep 600 & echo $! > \"$dir/grandchild\"; exit 4",
       "exited with status 4"},
      {"fails on a bad line, then exits", "emit 'not json'; take; exit 5", "exited with status 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const FakeCodexProgram codex(folder.path(),
                                 std::string(kHandshake) + "\n take\n" + c.afterFirstRequest);
    std::mutex mutex;
    std::vector<std::string> told;
    std::thread::id toldOn;
    auto client = makeClient();
    client->setExitHandler([&](const std::string& description) {
      std::lock_guard lock(mutex);
      told.push_back(description);
      toldOn = std::this_thread::get_id();
    });
    const std::size_t threadsBefore = threadCount();
    client->start(codex.path());
    ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
    // Taken while the child still runs, because processID() is -1 after its end.
    const int pid = client->processID();
    // The script waits for this request, so the child cannot end before the test has seen it ready
    // and noted its pid.
    client->send(
        {JSONValue(1), "thread/start", JSONValue(JSONValue::Object{}), std::nullopt, std::nullopt});
    // Here reading has stopped at the bad line, but the child lives on and can still be written
    // to. The second request lets its script go on to exit 5, which must still be reported.
    if (std::string(c.name).starts_with("fails")) {
      ASSERT_TRUE(waitUntil([&] { return client->state() == State::failed; }));
      client->send({JSONValue(2), "turn/start", std::nullopt, std::nullopt, std::nullopt});
    }

    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return !told.empty();
    }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(told, std::vector<std::string>{c.description});
      EXPECT_NE(toldOn, std::this_thread::get_id());
    }
    // No waiting here: by the time the handler is told, the child has been reaped and the state
    // and pid are reset.
    EXPECT_TRUE(reapedByTheClient(pid));
    EXPECT_EQ(client->state(), State::stopped);
    EXPECT_EQ(client->processID(), -1);
    // The row that leaves a command behind is the one that writes this file. Its "sleep 600" must
    // end too, long before its time is up.
    for (const std::string& grandchild : codex.lines("grandchild")) {
      EXPECT_TRUE(waitUntil([&] { return testing::processEnded(std::stoi(grandchild)); }));
    }
    try {
      client->send({JSONValue(3), "thread/start", std::nullopt, std::nullopt, std::nullopt});
      ADD_FAILURE() << "send after the child ended";
    } catch (const CodexAppServerError& error) {
      EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::notRunning);
    }

    // Told once: a stop after the end adds nothing, and the reading thread is gone.
    client->stop();
    // After stop() no reading thread is left to write here, so the lock can be dropped.
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(threadCount(), threadsBefore);
  }
}

TEST_F(CodexAppServerProcessTest, AfterAChildEndedByItselfStartRunsANewOne) {
  // The fake's pids file has a line for each start. The first child counts 1 and exits at once,
  // the second counts 2 and stays.
  const auto codex = fake(std::string(kHandshake) + R"sh(
    [ "$(wc -l < "$dir/pids")" -gt 1 ] && drain
    exit 1)sh");
  std::atomic<int> told{0};
  auto client = makeClient();
  client->setExitHandler([&](const std::string&) { ++told; });
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return told == 1; }));
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  EXPECT_EQ(codex.pids().size(), 2u);
  const int pid = client->processID();
  EXPECT_EQ(pid, codex.pids().at(1));
  client->stop();
  EXPECT_TRUE(waitUntil([&] { return processReaped(pid); }));
  EXPECT_EQ(told, 1);
}

TEST_F(CodexAppServerProcessTest, AChildEndedByStopIsNeverReportedAsEndingByItself) {
  // This child exits as soon as its input closes, which stop() does: that exit is the stop's.
  const auto codex = fake(std::string(kHandshake) + "\n drain; exit 0");
  std::atomic<int> told{0};
  // Twenty rounds give the race between the child's exit and the stop many chances to go wrong,
  // and cover stop() and the destructor in turn.
  for (int round = 0; round < 20; ++round) {
    auto client = makeClient();
    client->setExitHandler([&](const std::string&) { ++told; });
    client->start(codex.path());
    ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
    if (round % 2 == 0)
      client->stop();
    else
      client.reset();
  }
  EXPECT_EQ(told, 0);
}

// The owner reacts to what its handlers tell it by stopping the client, or by starting it
// again, on the reading thread itself: neither may wait for that thread.
TEST_F(CodexAppServerProcessTest, HandlersMayStopAndRestartTheClient) {
  const auto codex = fake(std::string(kHandshake) + R"sh(
    if [ "$(wc -l < "$dir/pids")" -eq 1 ]; then exit 2; fi
    emit '{"method":"stopNow"}'
    while :; do sleep 1; done)sh");
  // Declared before it is made, so that the handlers below can capture it by reference and act on
  // it.
  std::unique_ptr<CodexAppServerProcess> client;
  std::atomic<bool> stoppedFromHandler{false};
  client = std::make_unique<CodexAppServerProcess>([&](const JSONRPCMessage& message) {
    if (message.method == "stopNow") {
      client->stop();
      // Reached only if stop() returns on the reading thread instead of waiting for that thread to
      // end.
      stoppedFromHandler = true;
    }
  });
  client->setExitHandler([&](const std::string&) {
    client->stop();  // nothing left to stop
    client->start(codex.path());
  });
  const std::size_t threadsBefore = threadCount();
  client->start(codex.path());
  // The first child exits; its exit handler starts the second, whose message stops it.
  ASSERT_TRUE(waitUntil([&] { return stoppedFromHandler.load(); }));
  EXPECT_EQ(client->state(), State::stopped);
  const std::vector<int> pids = codex.pids();
  ASSERT_EQ(pids.size(), 2u);
  // The stop came from the handler and could not wait for its own thread, so the child may be
  // reaped a little later.
  EXPECT_TRUE(waitUntil([&] { return processReaped(pids[1]); }));
  // The reading threads that could not join themselves are joined by the next stop.
  client->stop();
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST_F(CodexAppServerProcessTest, ErrorTextsSayWhatIsWrongHereInPlainWords) {
  TempDir other;
  // In a folder of its own, because the other fake takes the fixture's folder.
  const FakeCodexProgram stdinClosed(other.path(), std::string(kHandshake) + R"(
    exec 0<&-
    emit '{"method":"closed"}'
    while :; do sleep 1; done)");
  const auto neverReads = fake(R"(take; emit '{"id":0,"result":{}}'; while :; do sleep 1; done)");
  CodexAppServerProcess::Options noWaiting;
  // With no time allowed, a write that cannot finish at once fails instead of slowing the test
  // down.
  noWaiting.writeDeadline = 0ms;
  const JSONRPCMessage small{JSONValue(1), "x", std::nullopt, std::nullopt, std::nullopt};
  // One mebibyte is far more than a Linux pipe holds by default (64 KiB), so the write cannot
  // finish while the child does not read.
  const JSONRPCMessage large{JSONValue(1), "x", JSONValue(std::string(1 << 20, 'x')), std::nullopt,
                             std::nullopt};
  const std::string missing = (m_dir.path() / "missing").string();

  struct Case {
    const char* name;
    std::function<void()> fail;
    CodexAppServerClient::Failure failure;
    std::vector<std::string> mentions;
  };
  // One client serves the first four rows in order: it has no child for the first, and the failed
  // launches leave it able to start one in the fourth.
  auto client = makeClient();
  auto impatient = makeClient(noWaiting);
  const std::vector<Case> cases = {
      {"send without a child",
       [&] { client->send(small); },
       CodexAppServerClient::Failure::notRunning,
       {"Codex", "not running"}},
      {"launch of a missing file",
       [&] { client->start(missing); },
       CodexAppServerClient::Failure::launch,
       {missing, "No such file or directory"}},
      {"launch of a folder",
       [&] { client->start(m_dir.str()); },
       CodexAppServerClient::Failure::launch,
       {m_dir.str(), "Permission denied"}},
      {"write to a child that closed its input",
       [&] {
         client->start(stdinClosed.path());
         // The child says "closed" after it has shut its input, so the write that follows meets a
         // pipe without a reader.
         ASSERT_TRUE(waitUntil([&] { return receivedMethod("closed"); }));
         client->send(small);
       },
       CodexAppServerClient::Failure::write,
       {"Codex", "Broken pipe"}},
      {"write to a child that reads nothing",
       [&] {
         impatient->start(neverReads.path());
         ASSERT_TRUE(waitUntil([&] { return impatient->state() == State::ready; }));
         impatient->send(large);
       },
       CodexAppServerClient::Failure::write,
       {"Codex", "in time"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      ADD_FAILURE() << "no error";
      continue;
    } catch (const CodexAppServerError& error) {
      const std::string text = error.what();
      EXPECT_EQ(error.failure(), c.failure) << text;
      for (const std::string& word : c.mentions)
        EXPECT_NE(text.find(word), std::string::npos) << text;
      // Words of another platform.
      for (const char* foreign :
           {"bundle", "Applications", "disk image", "Cocoa", "macOS", ".app", "doesn’t"}) {
        EXPECT_EQ(text.find(foreign), std::string::npos) << text;
      }
    }
  }
}

TEST_F(CodexAppServerProcessTest, StopEndsTheChildAndWhatItStartedAndReapsIt) {
  // A child that stays after its input ends, with a command of its own still running.
  const auto codex = fake(std::string(kHandshake) + R"(
    sleep 600 &
    echo $! > "$dir/grandchild"
    while :; do sleep 1; done)");
  auto client = makeClient();
  const std::size_t threadsBefore = threadCount();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  // The file is written after the handshake, so a ready client does not yet mean that it exists.
  ASSERT_TRUE(waitUntil([&] { return codex.lines("grandchild").size() == 1; }));
  const int pid = client->processID();
  const int grandchild = std::stoi(codex.lines("grandchild")[0]);
  EXPECT_EQ(pid, codex.pids().at(0));

  client->stop();
  EXPECT_EQ(client->state(), State::stopped);
  EXPECT_EQ(client->processID(), -1);
  // stop() has waited for the reading thread, and that thread has reaped the child.
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_TRUE(reapedByTheClient(pid));
  // The grandchild is not a child of this process, so the test cannot wait for it with waitpid and
  // watches for its end instead.
  EXPECT_TRUE(waitUntil([&] { return testing::processEnded(grandchild); }));
  client->stop();  // twice is harmless
}

TEST_F(CodexAppServerProcessTest, AChildThatIgnoresTerminateIsKilledAfterTheGrace) {
  // The trap is set before the handshake, so it is in force once the client is ready. The loop
  // reads no input either, so closing the input does not end this child.
  const auto codex = fake(std::string("trap '' TERM\n") + kHandshake + R"(
    while :; do sleep 1; done)");
  CodexAppServerProcess::Options options;
  // Shortens the wait before the kill, to keep the test fast.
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
  const std::size_t threadsBefore = threadCount();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  const int pid = client->processID();
  // The destructor must do what stop() does and return only when the child is reaped and the
  // reading thread gone, so the checks below do not wait.
  client.reset();
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_TRUE(reapedByTheClient(pid));
}

TEST_F(CodexAppServerProcessTest, StartWhileAChildRunsLaunchesNothing) {
  const auto codex = fake(std::string(kHandshake) + "\n drain");
  auto client = makeClient();
  client->start(codex.path());
  client->start(codex.path());
  // Two lines are one handshake; a second child would add its own.
  ASSERT_TRUE(waitUntil([&] { return codex.input().size() == 2; }));
  EXPECT_EQ(codex.pids().size(), 1u);
  EXPECT_EQ(client->state(), State::ready);

  // After a stop, a start launches a new child with a handshake of its own.
  client->stop();
  client->start(codex.path());
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  EXPECT_EQ(codex.pids().size(), 2u);
}

// Both ways of having no child give the same failure: not started yet, and stopped.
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
  // A missing file and a folder both fail to launch. The second round also shows that start()
  // tries again from the starting state.
  for (const std::string& path : {(m_dir.path() / "missing").string(), m_dir.str()}) {
    try {
      client->start(path);
      ADD_FAILURE() << "started " << path;
    } catch (const CodexAppServerError& error) {
      EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::launch);
      EXPECT_FALSE(std::string(error.what()).empty());
    }
    // The state is not set back to stopped, so starting alone does not mean that a child exists.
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
  // The files are written before the handshake, so both are complete once the client is ready. $$
  // is the shell's own pid, and its descriptor 2 shows where standard error leads.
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
