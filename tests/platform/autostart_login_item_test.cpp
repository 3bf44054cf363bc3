// Opening at login through an autostart entry in a temporary configuration folder: the entry
// starts exactly our program however odd its path, the switch follows the file, and a failure
// says why and changes nothing.

#include "platform/autostart_login_item.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/desktop_entry.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;

TEST(AutostartLoginItemTest, TheEntryStartsExactlyTheProgramWhateverItsPath) {
  testing::TempDir config;
  for (const std::string program :
       {"/opt/zembrol/bin/zembrol", "/home/a b/My Apps/zembrol", "/tmp/\"quoted\" $HOME `id`",
        "/tmp/back\\slash/100% sure", "/tmp/semi;colon&amp/it's"}) {
    AutostartLoginItem item(config.str(), program);
    ASSERT_EQ(item.setEnabled(true), std::nullopt) << program;
    const auto entry = readDesktopEntry(item.path());
    ASSERT_TRUE(entry) << program;
    EXPECT_EQ(entry->type, "Application");
    EXPECT_EQ(entry->icon, "zembrol");  // the installed icon's theme name
    const auto argv = execArguments(*entry);
    ASSERT_TRUE(argv) << entry->exec;
    EXPECT_EQ(*argv, std::vector<std::string>{program}) << entry->exec;
  }
}

TEST(AutostartLoginItemTest, OnExactlyWhileOurFileIsThere) {
  testing::TempDir config;
  AutostartLoginItem item(config.str(), "/usr/bin/zembrol");
  EXPECT_FALSE(item.enabled());
  EXPECT_EQ(item.setEnabled(false), std::nullopt) << "nothing to remove is no failure";
  ASSERT_EQ(item.setEnabled(true), std::nullopt);
  EXPECT_TRUE(item.enabled());
  EXPECT_EQ(item.path(), (config.path() / "autostart/zembrol.desktop").string());
  struct stat info {};
  ASSERT_EQ(::stat(item.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(item.setEnabled(true), std::nullopt) << "turning it on twice is fine";
  fs::remove(item.path());  // the user removed it by hand
  EXPECT_FALSE(item.enabled());
  ASSERT_EQ(item.setEnabled(true), std::nullopt);
  ASSERT_EQ(item.setEnabled(false), std::nullopt);
  EXPECT_FALSE(item.enabled());
  EXPECT_TRUE(fs::is_directory(config.path() / "autostart")) << "the folder stays";
}

TEST(AutostartLoginItemTest, AFailedWriteSaysWhyAndLeavesItOff) {
  // A file where the folder goes fails the write even for root.
  testing::TempDir config;
  std::ofstream(config.path() / "autostart") << "in the way";
  AutostartLoginItem item(config.str(), "/usr/bin/zembrol");
  const auto failure = item.setEnabled(true);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Not a directory");
  EXPECT_FALSE(item.enabled());

  AutostartLoginItem homeless(std::nullopt, "/usr/bin/zembrol");
  EXPECT_TRUE(homeless.setEnabled(true));
  EXPECT_FALSE(homeless.enabled());

  AutostartLoginItem oddPath(config.str(), "/tmp/line\nbreak");
  fs::remove(config.path() / "autostart");
  EXPECT_TRUE(oddPath.setEnabled(true)) << "an Exec line cannot carry a line break";
  EXPECT_FALSE(oddPath.enabled());
}

}  // namespace
}  // namespace zembrol
