// The activity monitor over the database the real OpenCode writes (1.19.5 keeps its sessions in
// "session", without "session_v2"). One offline `opencode run` against the scripted model
// server, whose one shell command waits for the test: the monitor sees the session work while
// the command runs, and idle with the same turn once the run has ended.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "agent_install.h"
#include "claude_code_harness.h"
#include "connectors/opencode_database_monitor.h"
#include "fake_model_server.h"
#include "support/files_and_processes.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Session = OpenCodeActivityMonitor::Session;

TEST(OpenCodeDatabaseE2E, TheMonitorFollowsARealRunInOpenCodesOwnDatabase) {
  if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
  ASSERT_TRUE(testing::openCodeInstall().path) << testing::openCodeInstall().failure;
  testing::TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path project = root.path() / "project";
  const fs::path release = root.path() / "release";
  fs::create_directories(project);
  testing::FakeModelServer model(
      {{{"bash",
         {{"command", "until [ -e '" + release.string() + "' ]; do sleep 0.1; done"},
          {"description", "Wait for the test"}}}},
       "All done."});
  testing::writeOpenCodeConfig(home, model.baseUrl());
  const auto opencode = testing::startOpenCode({"run", "Wait for the test."}, home, project);
  auto run = std::async(std::launch::async, [&] { return opencode->wait(300s); });

  const fs::path database = home / ".local/share/opencode/opencode.db";
  std::mutex mutex;
  std::optional<Session> working;
  OpenCodeDatabaseMonitor monitor({database.string(), [&](const std::vector<Session>& sessions) {
                                     std::lock_guard lock(mutex);
                                     for (const Session& session : sessions) {
                                       if (session.working && !working) working = session;
                                     }
                                   }});
  // Not before OpenCode has set its database up: a reader then can make its set-up fail.
  testing::waitUntil(
      [&] { return model.toolCallsSent() > 0 || run.wait_for(0s) == std::future_status::ready; },
      180s);
  monitor.start();
  const bool sawWorking = testing::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return working.has_value() || run.wait_for(0s) == std::future_status::ready;
      },
      180s);
  testing::writeFile(release, "");
  const testing::ProcessResult result = run.get();
  monitor.stop();
  std::optional<Session> seen;
  {
    std::lock_guard lock(mutex);
    seen = working;
  }
  ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
  ASSERT_TRUE(sawWorking && seen) << "the monitor never saw the running turn";
  EXPECT_EQ(model.toolCallsSent(), 1);

  const std::string before = testing::readFile(database);
  const std::vector<Session> sessions =
      OpenCodeDatabaseMonitor::readSessions(database.string(), systemClock().now());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, seen->id);
  EXPECT_FALSE(sessions[0].working) << "the run has ended";
  EXPECT_EQ(sessions[0].busySince, seen->busySince) << "the same turn";
  EXPECT_EQ(testing::readFile(database), before) << "read only";
}

}  // namespace
}  // namespace zembrol
