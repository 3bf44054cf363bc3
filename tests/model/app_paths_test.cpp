// The program's one home folder and the folders found from it.

#include "model/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model/agent_action_wording.h"
#include "support/scoped_environment.h"

namespace zembrol {
namespace {

using testing::ScopedEnvironmentVariable;

TEST(AppPathsTest, TheHomeFolderIsHomeWhenAbsoluteElseThePasswordDatabasesAndTheFoldersFollowIt) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copying pw_dir takes it out of storage that a later getpwuid call may overwrite. The loop then
  // trims trailing slashes, but its size check leaves a bare "/" intact.
  std::string fromPasswd = entry->pw_dir;
  while (fromPasswd.size() > 1 && fromPasswd.back() == '/') fromPasswd.pop_back();
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  // An absolute HOME wins, less its trailing slashes. A relative, empty or unset HOME falls back
  // to the password entry.
  const Case cases[] = {
      {"/tmp/zembrol-home", "/tmp/zembrol-home"},
      {"/tmp/zembrol-home//", "/tmp/zembrol-home"},
      {"/", "/"},
      {"relative/home", fromPasswd},
      {"", fromPasswd},
      {std::nullopt, fromPasswd},
  };
  // Both XDG variables are unset so that the expected folders depend on the home folder alone,
  // whatever the environment of the test run holds.
  ScopedEnvironmentVariable data("XDG_DATA_HOME", std::nullopt);
  ScopedEnvironmentVariable config("XDG_CONFIG_HOME", std::nullopt);
  for (const Case& c : cases) {
    ScopedEnvironmentVariable home("HOME", c.home);
    const std::string label = c.home.value_or("(unset)");
    EXPECT_EQ(homeDirectory(), c.expected) << label;
    // For the root home the base becomes empty, so the expected folder is "/.local/share" and not
    // "//.local/share".
    const std::string base = c.expected == "/" ? std::string() : c.expected;
    EXPECT_EQ(applicationSupportDirectory(), base + "/.local/share") << label;
    EXPECT_EQ(applicationConfigDirectory(), base + "/.config") << label;
    // The desktop apps' settings, which the agents' button words are read from.
    EXPECT_EQ(AgentActionWording::claudeConfigPath(), base + "/.config/Claude/config.json")
        << label;
  }
}

}  // namespace
}  // namespace zembrol
