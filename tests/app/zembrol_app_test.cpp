// The Zembrol program itself: it serves the hook socket, parks permission requests, hands a
// second start over to itself (which shows itself) and, when stopped, releases parked helpers.

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class AppTest : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", m_home.str()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"QT_QPA_PLATFORM", "offscreen"}};
  }
  std::filesystem::path socketPath() const {
    return m_home.path() / ".local/share/dev.zembrol.Zembrol/run/zembrol.sock";
  }
  testing::ProcessResult runHelper(const std::string& input) {
    return testing::runProcess(ZEMBROL_HOOK_HELPER, {"--provider", "claude"}, input, environment());
  }

  testing::TempDir m_home;
};

TEST_F(AppTest, ServesHooksShowsItselfToASecondStartAndStopsOnSigterm) {
  ChildProcess app(ZEMBROL_APP, {}, environment());
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(socketPath()); }, 15s))
      << "the application never opened its socket";

  const auto event = runHelper(R"({"hook_event_name":"SessionStart","session_id":"s1"})");
  EXPECT_TRUE(event.exited && event.exitStatus == 0);
  EXPECT_EQ(event.out + event.err, "");

  // A permission request waits for the user; stopping the application releases it.
  ChildProcess parked(ZEMBROL_HOOK_HELPER, {"--provider", "claude"}, environment());
  parked.setInput(
      R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","tool_use_id":"toolu_1","tool_input":{"command":"ls"}})");
  parked.flushInput();
  EXPECT_TRUE(app.waitForError("zembrol.broker request pending id=claude:toolu_1", 15s));

  // A second start asks the first to show itself and leaves at once, by itself.
  ChildProcess second(ZEMBROL_APP, {}, environment());
  const auto secondResult = second.wait(15s);
  EXPECT_FALSE(secondResult.timedOut) << "the second instance kept running";
  EXPECT_TRUE(secondResult.exited && secondResult.exitStatus == 0) << secondResult.err;
  EXPECT_EQ(secondResult.err.find("Local broker failed"), std::string::npos) << secondResult.err;
  EXPECT_TRUE(app.waitForError("zembrol.app a later start asked this one to show itself", 15s));
  EXPECT_TRUE(std::filesystem::exists(socketPath())) << "the second instance left it alone";

  app.kill(SIGTERM);
  const auto parkedResult = parked.wait(15s);
  EXPECT_TRUE(parkedResult.exited && parkedResult.exitStatus == 0);
  EXPECT_EQ(parkedResult.out + parkedResult.err, "")
      << "released with the fallback: the agent asks";
  const auto result = app.wait(15s);
  EXPECT_TRUE(result.exited) << "killed by signal " << result.signal;
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.err.find("zembrol.broker request resolved id=claude:toolu_1 decision=nil"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(std::filesystem::exists(socketPath())) << "stop removes the socket";
}

std::string permissionRequest(int i) {
  return R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","tool_use_id":"toolu_)" +
         std::to_string(i) + R"(","tool_input":{"command":"ls )" + std::to_string(i) + R"("}})";
}

TEST_F(AppTest, HooksAreServedWhileManyPermissionRequestsWaitForTheUser) {
  ChildProcess app(ZEMBROL_APP, {}, environment());
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(socketPath()); }, 15s))
      << "the application never opened its socket";

  // Sixteen agents wait for the user: once that filled every connection slot, and each later
  // hook of every agent hung until one of them ended.
  std::vector<std::unique_ptr<ChildProcess>> parked;
  const auto park = [&](int i) {
    parked.push_back(std::make_unique<ChildProcess>(
        ZEMBROL_HOOK_HELPER, std::vector<std::string>{"--provider", "claude"}, environment()));
    parked.back()->setInput(permissionRequest(i));
    parked.back()->flushInput();
  };
  for (int i = 1; i <= 16; ++i) park(i);
  ASSERT_TRUE(app.waitForError("zembrol.broker request pending id=claude:toolu_16", 30s));

  // An event of another session is answered: the helper returns, and a raw client sees its
  // receipt.
  const auto event = runHelper(R"({"hook_event_name":"SessionStart","session_id":"s2"})");
  EXPECT_TRUE(event.exited && event.exitStatus == 0 && !event.timedOut);
  EXPECT_EQ(event.out + event.err, "");
  testing::UnixClient client(socketPath());
  client.send(testing::envelopeText("event", "receipt-please",
                                    R"({"hook_event_name":"SessionStart","session_id":"s3"})"));
  const std::string receipt = client.readToEnd(30'000).value_or("no reply");
  EXPECT_NE(receipt.find(R"("kind":"receipt")"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find(R"("nonce":"receipt-please")"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find(R"("accepted":true)"), std::string::npos) << receipt;

  // More requests keep arriving in the store: the 17th and on to the 40th.
  for (int i = 17; i <= 40; ++i) park(i);
  EXPECT_TRUE(app.waitForError("zembrol.broker request pending id=claude:toolu_17", 30s));
  for (int i = 18; i <= 40; ++i) {
    EXPECT_TRUE(app.waitForError(
        "zembrol.broker request pending id=claude:toolu_" + std::to_string(i), 30s))
        << i;
  }

  // Stopping the application releases every one of them.
  app.kill(SIGTERM);
  for (auto& helper : parked) {
    const auto result = helper->wait(30s);
    EXPECT_TRUE(result.exited && result.exitStatus == 0 && !result.timedOut);
    EXPECT_EQ(result.out + result.err, "");
  }
  EXPECT_EQ(app.wait(30s).exitStatus, 0);
}

}  // namespace
}  // namespace zembrol
