// The Zembrol program itself: it serves the hook socket, answers requests with the fallback
// receipt for now, refuses to share the socket with a second instance and stops cleanly.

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

  const auto request = runHelper(R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})");
  EXPECT_TRUE(request.exited && request.exitStatus == 0);
  EXPECT_EQ(request.out, "") << "a request gets the fallback receipt: the agent asks itself";
  const auto event = runHelper(R"({"hook_event_name":"SessionStart"})");
  EXPECT_EQ(event.out + event.err, "");

  ChildProcess second(ZEMBROL_APP, {}, environment());
  EXPECT_TRUE(second.waitForError("Another Zembrol is already running and owns the agent socket", 15s));
  second.kill(SIGTERM);
  EXPECT_EQ(second.wait(15s).exitStatus, 0);
  EXPECT_TRUE(std::filesystem::exists(socketPath())) << "the second instance left it alone";

  app.kill(SIGTERM);
  const auto result = app.wait(15s);
  EXPECT_TRUE(result.exited) << "killed by signal " << result.signal;
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.err.find("zembrol.broker envelope kind=request event=PermissionRequest provider=claude"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("zembrol.broker envelope kind=event event=SessionStart"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(socketPath())) << "stop removes the socket";
}

}  // namespace
}  // namespace zembrol
