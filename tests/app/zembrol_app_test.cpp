// The Zembrol program itself: it serves the hook socket, parks permission requests, refuses
// to share the socket with a second instance and, when stopped, releases parked helpers.

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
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

TEST_F(AppTest, ServesHooksRefusesASecondInstanceAndStopsOnSigterm) {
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

  ChildProcess second(ZEMBROL_APP, {}, environment());
  EXPECT_TRUE(second.waitForError(
      "Local broker failed: Another Zembrol is already running and owns the agent socket", 15s));
  second.kill(SIGTERM);
  EXPECT_EQ(second.wait(15s).exitStatus, 0);
  EXPECT_TRUE(std::filesystem::exists(socketPath())) << "the second instance left it alone";

  app.kill(SIGTERM);
  const auto parkedResult = parked.wait(15s);
  EXPECT_TRUE(parkedResult.exited && parkedResult.exitStatus == 0);
  EXPECT_EQ(parkedResult.out + parkedResult.err, "") << "released with the fallback: the agent asks";
  const auto result = app.wait(15s);
  EXPECT_TRUE(result.exited) << "killed by signal " << result.signal;
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.err.find("zembrol.broker request resolved id=claude:toolu_1 decision=nil"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(std::filesystem::exists(socketPath())) << "stop removes the socket";
}

}  // namespace
}  // namespace zembrol
