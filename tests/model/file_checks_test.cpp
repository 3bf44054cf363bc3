// The shared small file steps on a real temporary folder, and the shared UUIDs.

#include "model/file_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/random_id.h"
#include "support/files_and_processes.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;

TEST(FileChecksTest, OnlyExecutableRegularFilesCount) {
  testing::TempDir dir;
  const fs::path script = dir.path() / "tool";
  testing::writeFile(script, "#!/bin/sh\n");
  EXPECT_FALSE(fileio::isExecutableFile(script.string())) << "not executable yet";
  // The owner's bit alone is enough here, because the test owns the file.
  fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_TRUE(fileio::isExecutableFile(script.string()));
  fs::create_symlink(script, dir.path() / "link");
  EXPECT_TRUE(fileio::isExecutableFile((dir.path() / "link").string())) << "links are followed";
  EXPECT_FALSE(fileio::isExecutableFile(dir.str())) << "a folder is searchable, not executable";
  EXPECT_FALSE(fileio::isExecutableFile((dir.path() / "missing").string()));
  EXPECT_FALSE(fileio::isExecutableFile(""));
}

TEST(FileChecksTest, CreateFoldersMakesWhatIsMissingWithItsModeAndSaysWhyItCannot) {
  testing::TempDir dir;
  const fs::path deep = dir.path() / "a/b/c";
  // The trailing slash must not count as one more folder. The mode applies to each folder made on
  // the way, not only the last, and 0700 has no group or other bits for a usual umask to remove.
  EXPECT_EQ(fileio::createFolders(deep.string() + "/", 0700), 0);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(testing::modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(testing::modeOf(deep), 0700u);

  // Existing folders are left as they are.
  fs::permissions(dir.path() / "a",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(fileio::createFolders(deep.string(), 0700), 0);
  // The call asked for 0700 again and succeeded, yet 0750 stays.
  EXPECT_EQ(testing::modeOf(dir.path() / "a"), 0750u);

  testing::writeFile(dir.path() / "file", "x");
  // mkdir alone reports EEXIST when the path is a file; the answer expected here is ENOTDIR, the
  // same as for a file in the middle of the path.
  EXPECT_EQ(fileio::createFolders((dir.path() / "file").string()), ENOTDIR);
  EXPECT_EQ(fileio::createFolders((dir.path() / "file/below").string()), ENOTDIR);
  EXPECT_EQ(fileio::createFolders(""), ENOENT);
}

TEST(RandomIdTest, UuidsAreVersion4UpperCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto id = randomUuid();
    ASSERT_TRUE(id);
    // The 4 that opens the third group is the version. The fourth group opens with 8, 9, A or B
    // because the top two bits there are fixed to 10.
    EXPECT_THAT(*id, ::testing::MatchesRegex(
                         "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    seen.insert(*id);
    seen.insert(uniqueUuid());
  }
  // Both generators fill the same set, 100 each, so a repeat between them would show as well.
  EXPECT_EQ(seen.size(), 200u);
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  // With all bits set, only the fixed fields change: the seventh byte goes from FF to 4F and the
  // ninth from FF to BF.
  EXPECT_EQ(uuidText(ones), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

}  // namespace
}  // namespace zembrol
