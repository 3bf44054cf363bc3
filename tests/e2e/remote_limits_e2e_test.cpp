// The limits readers against the real agents: Codex's app-server answers the limits request
// offline, and OpenCode's own database is read where and as it keeps its sessions.

#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent_install.h"
#include "remote/codex_limits.h"
#include "remote/usage_readers.h"
#include "support/child_process.h"
#include "support/files_and_processes.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// The processes this one has started and not reaped, over all its threads.
std::vector<std::string> unreapedChildren() {
  std::vector<std::string> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) children.push_back(pid);
  }
  return children;
}

TEST(RemoteLimitsE2ETest, TheRealCodexAppServerWithoutAnAccountGivesNoItemAndIsReaped) {
  const auto& install = testing::codexInstall();
  if (!install.path) GTEST_SKIP() << install.failure;
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / "codex");
  // The child inherits this environment: a home of its own, no account.
  std::vector<std::unique_ptr<testing::ScopedEnvironmentVariable>> environment;
  for (const auto& [name, value] : testing::isolatedEnvironment(home.path())) {
    environment.push_back(
        std::make_unique<testing::ScopedEnvironmentVariable>(name.c_str(), value));
  }
  environment.push_back(std::make_unique<testing::ScopedEnvironmentVariable>(
      "CODEX_HOME", (home.path() / "codex").string()));

  // It answers id 1 with -32600 "codex account authentication required to read rate limits".
  EXPECT_FALSE(fetchCodexLimits(*install.path, kCodexLimitsTimeout).has_value());
  EXPECT_TRUE(unreapedChildren().empty());
}

TEST(RemoteLimitsE2ETest, OpenCodesOwnDatabaseIsReadThroughItsSessionTable) {
  const auto& install = testing::openCodeInstall();
  if (!install.path) GTEST_SKIP() << install.failure;
  testing::TempDir home;
  auto environment = testing::isolatedEnvironment(home.path());
  for (const char* name : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_MODELS_FETCH",
                           "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_DEFAULT_PLUGINS"}) {
    environment[name] = "1";
  }
  const std::filesystem::path database = home.path() / ".local/share/opencode/opencode.db";
  const std::filesystem::path log = home.path() / "serve.log";
  {
    // Its output goes to a file; its database is made and migrated before it listens. The
    // database is not touched before that: a reader there can make OpenCode's own set-up fail.
    testing::ChildProcess opencode(
        *install.path, {"serve", "--port", "0", "--hostname", "127.0.0.1"}, environment,
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log.string()});
    ASSERT_TRUE(testing::waitUntil(
        [&] { return testing::readFile(log).find("listening on") != std::string::npos; }, 120s))
        << testing::readFile(log);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(
        sqlite3_exec(db, "SELECT time_updated FROM session LIMIT 1", nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    const auto usage = openCodeUsageWindows(std::chrono::system_clock::now(), database);
    const std::vector<RemoteLimitsPayload::Usage> none{{300, 0, std::nullopt},
                                                       {10080, 0, std::nullopt}};
    EXPECT_EQ(usage, none) << "1.19.5 keeps its sessions in \"session\", not \"session_v2\"";
    opencode.kill(SIGTERM);
    opencode.wait(30s);
  }
}

}  // namespace
}  // namespace zembrol
