// The real Codex app-server, run by Zembrol's client alone, dies in the middle of a turn while
// its command approval waits: the client notices, reaps it and says how it ended.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude_code_harness.h"
#include "codex_harness.h"
#include "connectors/codex_app_server_process.h"
#include "support/fake_codex_program.h"
#include "support/fake_responses_server.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::CodexSandbox;
using testing::FakeResponsesServer;
using testing::waitUntil;
using State = CodexAppServerClient::State;

constexpr const char* kCommandApproval = "item/commandExecution/requestApproval";

// Builds a client request by hand. JSON numbers are held as doubles, which represent small
// counters such as these ids exactly.
JSONRPCMessage request(std::int64_t id, const std::string& method, JSONValue::Object params) {
  JSONRPCMessage message;
  message.id.emplace(static_cast<double>(id));
  message.method = method;
  message.params.emplace(std::move(params));
  return message;
}

class CodexAppServerExitE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
    ASSERT_TRUE(testing::installCodex().codex) << testing::installCodex().failure;
  }

  // Hands out a copy made under the lock, so that find() can run its matcher without holding the
  // mutex while the client's callback goes on appending.
  std::vector<JSONRPCMessage> received() {
    std::lock_guard lock(m_mutex);
    return m_received;
  }
  std::optional<JSONRPCMessage> find(const std::function<bool(const JSONRPCMessage&)>& match) {
    for (const JSONRPCMessage& m : received()) {
      if (match(m)) return m;
    }
    return std::nullopt;
  }
  std::vector<std::string> told() {
    std::lock_guard lock(m_mutex);
    return m_told;
  }

  // Guards both lists below, which the client's callbacks fill while the test reads them.
  std::mutex m_mutex;
  std::vector<JSONRPCMessage> m_received;
  std::vector<std::string> m_told;
};

TEST_F(CodexAppServerExitE2ETest, KilledWhileACommandApprovalWaitsItIsReapedAndReported) {
  FakeResponsesServer model(FakeResponsesServer::Script::escalatedCommand(
      "touch zembrol-e2e-never", "Needs to write a file."));
  CodexSandbox sandbox(model.baseUrl(), "fake-model");
  // The callbacks capture the fixture. The client is a local of the test body, so it is gone
  // before the mutex and the lists they use.
  CodexAppServerProcess client([this](const JSONRPCMessage& message) {
    std::lock_guard lock(m_mutex);
    m_received.push_back(message);
  });
  // Set before start(), so that even an early exit would be recorded.
  client.setExitHandler([this](const std::string& description) {
    std::lock_guard lock(m_mutex);
    m_told.push_back(description);
  });
  client.start(*testing::installCodex().codex);
  ASSERT_TRUE(waitUntil([&] { return client.state() == State::ready; }, 60s));
  // Kept because processID() becomes -1 after the exit. Negated, it addresses the process group
  // that the child leads, which is how the kill below hits the helpers of the app-server too.
  const int pid = client.processID();

  JSONValue::Object thread;
  thread.emplace("cwd", sandbox.project().string());
  // With a read-only sandbox and approval on request, the scripted command that wants to write has
  // to ask first, and that question is what holds the turn open.
  thread.emplace("approvalPolicy", "on-request");
  thread.emplace("sandbox", "read-only");
  thread.emplace("ephemeral", true);
  client.send(request(client.takeNextID(), "thread/start", std::move(thread)));
  std::optional<JSONRPCMessage> started;
  ASSERT_TRUE(waitUntil(
      [&] {
        // The assignment keeps the matching message for use after the wait. Id 1 is the first one
        // free, as the client spent 0 on its own initialize; asking for a result as well rules out
        // a request of the server's that happens to bear the same number.
        return (started =
                    find([](const JSONRPCMessage& m) { return m.id == JSONValue(1) && m.result; }));
      },
      60s))
      << "no thread";
  const JSONValue* threadValue = started->result->find("thread");
  const std::string* threadID = threadValue ? threadValue->findString("id") : nullptr;
  ASSERT_TRUE(threadID);

  JSONValue::Object text;
  text.emplace("type", "text");
  text.emplace("text", "Write the file.");
  JSONValue::Object turn;
  turn.emplace("threadId", *threadID);
  turn.emplace("input", JSONValue::Array{JSONValue(std::move(text))});
  client.send(request(client.takeNextID(), "turn/start", std::move(turn)));
  ASSERT_TRUE(waitUntil(
      [&] {
        return find([](const JSONRPCMessage& m) { return m.method == kCommandApproval; })
            .has_value();
      },
      120s))
      << "no command approval";
  // Nothing may have been reported so far, so that the single report below belongs to the kill.
  EXPECT_TRUE(told().empty());

  // The whole app-server dies at once, as under the out-of-memory killer.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !told().empty(); }, 20s)) << "the exit was not reported";
  EXPECT_EQ(told(), std::vector<std::string>{"killed by signal 9"});
  EXPECT_TRUE(testing::processReaped(pid));
  // A child that had ended but was not yet collected would return its pid here. The answer -1 with
  // ECHILD proves that the client itself had already waited for it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(client.state(), State::stopped);
  EXPECT_EQ(client.processID(), -1);
  // Sending after the exit has to throw notRunning; reaching the line after send() is itself the
  // failure.
  try {
    client.send(request(client.takeNextID(), "turn/interrupt", {}));
    ADD_FAILURE() << "send to a dead app-server";
  } catch (const CodexAppServerError& error) {
    EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::notRunning);
  }
  client.stop();
  // Stopping a client whose process has already died must not report the exit a second time.
  EXPECT_EQ(told().size(), 1u);
}

}  // namespace
}  // namespace zembrol
