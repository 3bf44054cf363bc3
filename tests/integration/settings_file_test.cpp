// Safe edits of other programs' files: atomic replacement that keeps permissions and links,
// backups that never overwrite, and reads that refuse what is not a JSON object.

#include "integration/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/failing_disk.h"
#include "support/files_and_processes.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SettingsFileTest, ReplaceKeepsTheFilesPermissionBits) {
  for (const mode_t mode : {0600, 0640, 0644}) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    writeFile(file, "{}");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    settingsfile::replaceAtomically(file, "{\"a\": 1}\n");
    EXPECT_EQ(readFile(file), "{\"a\": 1}\n");
    EXPECT_EQ(modeOf(file), mode) << std::oct << mode;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"}) << "temporary left";
  }
}

TEST(SettingsFileTest, NewFileIsPrivateAndItsFoldersAreCreated) {
  TempDir dir;
  const fs::path file = dir.path() / "a/b/settings.json";
  settingsfile::replaceAtomically(file, "{}\n");
  EXPECT_EQ(readFile(file), "{}\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir.path() / "a/b"), 0700u);
}

TEST(SettingsFileTest, SymbolicLinkStaysALinkAndItsTargetIsRewritten) {
  struct Case {
    std::string name;
    std::string linkText;  // relative to the link's folder, or absolute
    bool targetExists;
  };
  TempDir dir;
  const std::vector<Case> cases = {
      {"relative", "../dotfiles/claude.json", true},
      {"absolute", (dir.path() / "dotfiles/claude.json").string(), true},
      {"dangling", "../dotfiles/claude.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "home");
    fs::remove_all(dir.path() / "dotfiles");
    const fs::path link = dir.path() / "home/settings.json";
    const fs::path target = dir.path() / "dotfiles/claude.json";
    fs::create_directories(link.parent_path());
    fs::create_directories(target.parent_path());
    if (c.targetExists) {
      writeFile(target, "{\"old\": true}");
      ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    }
    fs::create_symlink(c.linkText, link);

    const std::string backup = settingsfile::backup(link, "zembrol-backup-test");
    settingsfile::replaceAtomically(link, "{\"new\": true}\n");

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link).string(), c.linkText);
    EXPECT_EQ(readFile(target), "{\"new\": true}\n");
    EXPECT_EQ(modeOf(target), 0600u);
    if (c.targetExists) {
      EXPECT_EQ(backup, link.string() + ".zembrol-backup-test");
      EXPECT_FALSE(fs::is_symlink(backup));
      EXPECT_EQ(readFile(backup), "{\"old\": true}");
    } else {
      EXPECT_EQ(backup, "");
    }
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"claude.json"});
  }
}

TEST(SettingsFileTest, BackupNeverOverwritesAndIsPrivate) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  EXPECT_EQ(settingsfile::backup(file, "x"), "") << "no file, no backup";
  writeFile(file, "{\"key\": \"sk-secret\"}");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string backup = settingsfile::backup(file, "x");
  EXPECT_EQ(readFile(backup), "{\"key\": \"sk-secret\"}");
  EXPECT_EQ(modeOf(backup), 0600u);
  writeFile(file, "{}");
  try {
    settingsfile::backup(file, "x");
    ADD_FAILURE() << "overwrote a backup";
  } catch (const SettingsFileError& error) {
    EXPECT_EQ(error.code(), SettingsFileErrorCode::backup);
  }
  EXPECT_EQ(readFile(backup), "{\"key\": \"sk-secret\"}");
}

TEST(SettingsFileTest, FailedReplaceLeavesTheOldEntryAndNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  fs::create_directories(target / "inside");  // a folder cannot be renamed over
  try {
    settingsfile::replaceAtomically(target, "{}");
    ADD_FAILURE() << "replaced a folder";
  } catch (const SettingsFileError& error) {
    EXPECT_EQ(error.code(), SettingsFileErrorCode::write);
    EXPECT_NE(std::string(error.what()).find("settings.json"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});
}

// The disk fails while an agent's settings are rewritten: the caller hears of it, the user's
// file (keys and all) is byte for byte as it was, with its mode, and nothing is left beside it.
TEST(SettingsFileTest, ADiskThatFailsReportsTheErrorAndLeavesTheFileAsItWas) {
  const std::string original =
      "{\n    \"env\": {\"ANTHROPIC_API_KEY\": \"sk-ant-1234\"},\n    \"hooks\": {}\n}\n";
  for (const testing::DiskFailure failure : testing::kDiskFailures) {
    SCOPED_TRACE(testing::nameOf(failure));
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    writeFile(target, original);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const std::string replacement = "{\n  \"hooks\": \"new\"\n}\n";
    try {
      fileio::ScopedSystemCalls disk(testing::failingAt(failure));
      settingsfile::replaceAtomically(target.string(), replacement);
      ADD_FAILURE() << "the failure went unreported";
    } catch (const SettingsFileError& error) {
      EXPECT_EQ(error.code(), SettingsFileErrorCode::write);
      const int errnoValue = failure == testing::DiskFailure::write ? ENOSPC : EIO;
      EXPECT_EQ(std::string(error.what()),
                "Could not write settings.json: " + std::string(std::strerror(errnoValue)));
    }
    EXPECT_EQ(readFile(target), original);
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});
  }
}

TEST(SettingsFileTest, ReadRefusesWhatIsNotARegularFile) {
  TempDir dir;
  EXPECT_EQ(settingsfile::readIfExists(dir.path() / "missing.json"), std::nullopt);
  const fs::path fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fs::path(dir.path()), fifo}) {
    try {
      settingsfile::readIfExists(path);
      ADD_FAILURE() << path;
    } catch (const SettingsFileError& error) {
      EXPECT_EQ(error.code(), SettingsFileErrorCode::read);
    }
  }
}

TEST(SettingsFileTest, ParseAcceptsOnlyAnObject) {
  struct Case {
    std::string text;
    std::optional<SettingsFileErrorCode> error;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {" {\"a\": [1, 2.5, \"\\u00e9\"]}\n", std::nullopt},
      {"", SettingsFileErrorCode::parse},
      {"{", SettingsFileErrorCode::parse},
      {"{} {}", SettingsFileErrorCode::parse},
      {"// comment\n{}", SettingsFileErrorCode::parse},
      {"[]", SettingsFileErrorCode::notObject},
      {"\"text\"", SettingsFileErrorCode::notObject},
      {"null", SettingsFileErrorCode::notObject},
      {std::string(100000, '[') + std::string(100000, ']'), SettingsFileErrorCode::parse},
      // Found by fuzzing: a number beyond a double threw past the parse errors, and the
      // parser took a NUL for the end of the file, so a rewrite dropped what followed it.
      {readFile(std::string(ZEMBROL_FIXTURES_DIR) + "/settings_number_overflow.json"),
       SettingsFileErrorCode::parse},
      {readFile(std::string(ZEMBROL_FIXTURES_DIR) + "/settings_object_then_nul.json"),
       SettingsFileErrorCode::parse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      const auto value = settingsfile::parseObject<nlohmann::json>(c.text, "settings.json");
      EXPECT_FALSE(c.error);
      EXPECT_TRUE(value.is_object());
    } catch (const SettingsFileError& error) {
      ASSERT_TRUE(c.error) << error.what();
      EXPECT_EQ(error.code(), *c.error);
      EXPECT_TRUE(std::string(error.what()).starts_with("settings.json ")) << error.what();
    }
  }
}

TEST(SettingsFileTest, ValuesSurviveAReadAndRewrite) {
  const std::string text =
      R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-ü✓"}, "big": 18446744073709551615, )"
      R"("negative": -9223372036854775808, "fraction": 0.1, "url": "https://a/b", "empty": {}})";
  const auto first = settingsfile::parseObject<nlohmann::json>(text, "f");
  const auto again = settingsfile::parseObject<nlohmann::json>(settingsfile::serialize(first), "f");
  EXPECT_EQ(first, again);
  EXPECT_EQ(again["env"]["ANTHROPIC_API_KEY"], "sk-ant-ü✓");
  EXPECT_EQ(again["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_NE(settingsfile::serialize(first).find("https://a/b"), std::string::npos) << "no \\/";
}

TEST(SettingsFileTest, BackupSuffixIsTheDateTimeAndEightHexDigits) {
  const auto suffix = settingsfile::backupSuffix(std::chrono::system_clock::now());
  EXPECT_THAT(suffix, ::testing::MatchesRegex("zembrol-backup-[0-9]{8}-[0-9]{6}-[0-9A-F]{8}"));
  EXPECT_NE(settingsfile::randomHex(8), settingsfile::randomHex(8));
}

}  // namespace
}  // namespace zembrol
