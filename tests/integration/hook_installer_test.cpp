// The hook installer on real files in a temporary HOME: what it writes for Claude Code and
// Codex, what it keeps of other tools, how it quotes, backs up and refuses.

#include "integration/hook_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "integration/settings_file.h"
#include "support/failing_disk.h"
#include "support/files_and_processes.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::backupsOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class HookInstallerTest : public ::testing::Test {
 protected:
  HookInstallerTest() {
    writeFile(m_helper, "#!/bin/sh\nexit 0\n");
    fs::permissions(m_helper, fs::perms::owner_all);
  }

  ClaudeHookInstaller claude(const std::string& helper = {}) const {
    return makeClaudeHookInstaller(helper.empty() ? m_helper.string() : helper, m_home.str());
  }
  ClaudeHookInstaller codex() const { return makeCodexHookInstaller(m_helper, m_home.str()); }
  fs::path claudeFile() const { return m_home.path() / ".claude/settings.json"; }
  fs::path codexFile() const { return m_home.path() / ".codex/hooks.json"; }
  json read(const fs::path& file) const { return json::parse(readFile(file)); }
  std::string command(const std::string& provider = "claude") const {
    return "'" + m_helper.string() + "' --provider " + provider;
  }
  // The entries of ours under `event`, wherever they are.
  std::vector<json> ours(const json& settings, const std::string& event) const {
    std::vector<json> found;
    for (const auto& group : settings["hooks"][event]) {
      for (const auto& entry : group["hooks"]) {
        if (entry.value("command", "").find("ZembrolHookHelper") != std::string::npos ||
            entry.value("command", "").find("zembrol-hook-helper") != std::string::npos) {
          found.push_back(entry);
        }
      }
    }
    return found;
  }

  TempDir m_home;
  TempDir m_app;
  fs::path m_helper = m_app.path() / "bin/ZembrolHookHelper";
};

TEST_F(HookInstallerTest, EmptyHomeGetsOneEntryPerEventAndNoBackup) {
  claude().installHooks();

  const json settings = read(claudeFile());
  EXPECT_EQ(settings.size(), 1u) << settings.dump(2);
  EXPECT_EQ(settings["hooks"].size(), claudeHookEvents().size());
  for (const auto& event : claudeHookEvents()) {
    SCOPED_TRACE(event);
    const json expected = {{"hooks",
                            {{{"type", "command"},
                              {"command", command()},
                              {"timeout", 600},
                              {"statusMessage", "Waiting for Zembrol"}}}}};
    EXPECT_EQ(settings["hooks"][event], json::array({expected}));
  }
  EXPECT_TRUE(backupsOf(claudeFile()).empty());
  EXPECT_EQ(claudeHookEvents().size(), 16u);
}

TEST_F(HookInstallerTest, InstallingAgainKeepsOneEntryPerEventAndBacksUp) {
  claude().installHooks();
  const std::string first = readFile(claudeFile());
  claude().installHooks();

  const json settings = read(claudeFile());
  for (const auto& event : claudeHookEvents()) EXPECT_EQ(ours(settings, event).size(), 1u) << event;
  const auto backups = backupsOf(claudeFile());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_THAT(
      backups[0].filename().string(),
      ::testing::MatchesRegex(R"(settings\.json\.zembrol-backup-[0-9]{8}-[0-9]{6}-[0-9A-F]{8})"));
  EXPECT_EQ(readFile(backups[0]), first);
}

// The disk fails while the hooks are written into the user's own settings: the install says
// so, the settings are byte for byte the user's, and beside them is at most a whole backup.
TEST_F(HookInstallerTest, ADiskThatFailsDuringInstallLeavesTheUsersSettingsAsTheyWere) {
  const std::string original =
      "{\n  \"model\": \"opus\",\n  \"env\": {\"ANTHROPIC_API_KEY\": \"sk-ant-1\"}\n}\n";
  for (const testing::DiskFailure failure : testing::kDiskFailures) {
    SCOPED_TRACE(testing::nameOf(failure));
    writeFile(claudeFile(), original);
    for (const auto& backup : backupsOf(claudeFile())) fs::remove(backup);
    {
      fileio::ScopedSystemCalls disk(testing::failingAt(failure));
      EXPECT_THROW(claude().installHooks(), SettingsFileError);
    }
    EXPECT_EQ(readFile(claudeFile()), original);
    for (const auto& entry : fs::directory_iterator(claudeFile().parent_path())) {
      if (entry.path() == claudeFile()) continue;
      EXPECT_NE(entry.path().filename().string().find(".zembrol-backup-"), std::string::npos)
          << "left behind: " << entry.path();
      EXPECT_EQ(readFile(entry.path()), original) << entry.path();
    }
  }
}

TEST_F(HookInstallerTest, CodexEventsAndTimeouts) {
  codex().installHooks();
  const json settings = read(codexFile());
  ASSERT_EQ(settings["hooks"].size(), 10u);
  for (const auto& event : codexHookEvents()) {
    const auto entries = ours(settings, event);
    ASSERT_EQ(entries.size(), 1u) << event;
    const int timeout = event == "SessionEnd" || event == "Interrupt" ? 3 : 600;
    EXPECT_EQ(entries[0]["timeout"], timeout) << event;
    EXPECT_EQ(entries[0]["command"], command("codex"));
  }
  EXPECT_FALSE(fs::exists(m_home.path() / ".codex/config.toml")) << "Codex needs no switch";
}

TEST_F(HookInstallerTest, OtherSettingsHooksAndMatchersSurviveInstallAndRemoval) {
  const json foreignEntry = {{"type", "command"}, {"command", "~/bin/notify.sh"}};
  const json original = {
      {"env", {{"ANTHROPIC_API_KEY", "sk-ant-secret"}}},
      {"permissions", {{"allow", {"Bash(ls:*)"}}}},
      {"model", "opus"},
      {"hooks",
       {{"PreToolUse",
         {{{"matcher", "Bash"},
           {"hooks",
            {foreignEntry,
             {{"type", "command"}, {"command", "'/old/ZembrolHookHelper' --provider claude"}}}}}}},
        {"CustomEvent", {{{"hooks", {foreignEntry}}}}}}}};
  writeFile(claudeFile(), original.dump());

  claude().installHooks();
  json settings = read(claudeFile());
  for (const char* key : {"env", "permissions", "model"}) EXPECT_EQ(settings[key], original[key]);
  EXPECT_EQ(settings["hooks"]["CustomEvent"], original["hooks"]["CustomEvent"]);
  const json& preToolUse = settings["hooks"]["PreToolUse"];
  ASSERT_EQ(preToolUse.size(), 2u) << preToolUse.dump(2);
  EXPECT_EQ(preToolUse[0], json({{"matcher", "Bash"}, {"hooks", {foreignEntry}}}));
  EXPECT_EQ(preToolUse[1]["hooks"][0]["command"], command());

  claude().uninstallHooks();
  settings = read(claudeFile());
  json expected = original;
  expected["hooks"]["PreToolUse"] = {{{"matcher", "Bash"}, {"hooks", {foreignEntry}}}};
  EXPECT_EQ(settings, expected);
}

TEST_F(HookInstallerTest, SingleQuoteInThePathIsQuotedForTheShell) {
  const fs::path odd = m_app.path() / "it's here/ZembrolHookHelper";
  writeFile(odd, "#!/bin/sh\n");
  fs::permissions(odd, fs::perms::owner_all);
  claude(odd).installHooks();
  const std::string written = read(claudeFile())["hooks"]["Stop"][0]["hooks"][0]["command"];
  EXPECT_EQ(written, "'" + (m_app.path() / "it'\\''s here/ZembrolHookHelper").string() +
                         "' --provider claude");
  EXPECT_EQ(ClaudeHookInstaller::helperPathInCommand(written), odd.string());
  // The shell reads it back as the path.
  const fs::path out = m_home.path() / "argv";
  writeFile(odd, "#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$1\" \"$2\" > '" + out.string() + "'\n");
  ASSERT_EQ(std::system(written.c_str()), 0);
  EXPECT_EQ(readFile(out), odd.string() + "|--provider|claude");
}

TEST_F(HookInstallerTest, EitherMarkerMakesAnEntryOurs) {
  writeFile(
      claudeFile(),
      json({{"hooks",
             {{"Stop",
               {{{"hooks",
                  {{{"type", "command"},
                    {"command", "/opt/zembrol-hook-helper --provider claude"}}}}},
                {{"hooks", {{{"type", "command"}, {"command", "/x/ZembrolHookHelper"}}}}}}}}}})
          .dump());
  claude().installHooks();
  EXPECT_EQ(read(claudeFile())["hooks"]["Stop"].size(), 1u);
  claude().uninstallHooks();
  EXPECT_EQ(read(claudeFile())["hooks"], json::object());
}

TEST_F(HookInstallerTest, MisshapenValuesAreReplacedOnInstallAndDroppedOnRemoval) {
  const json original = {
      {"hooks",
       {{"Stop", "not an array"},
        {"SessionStart", {1, {{"hooks", json::array()}}}},
        {"Notification", {{{"hooks", {"text", {{"command", "keep?"}}}}}}},
        {"Other", {{{"hooks", {{{"command", "'/gone/ZembrolHookHelper' --provider claude"}}}}}}}}}};
  writeFile(claudeFile(), original.dump());
  claude().installHooks();
  json settings = read(claudeFile());
  for (const char* event : {"Stop", "SessionStart", "Notification"}) {
    EXPECT_EQ(settings["hooks"][event].size(), 1u) << event;
    EXPECT_EQ(ours(settings, event).size(), 1u) << event;
  }
  EXPECT_EQ(settings["hooks"]["Other"], original["hooks"]["Other"]) << "not in the event list";

  writeFile(claudeFile(), original.dump());
  claude().uninstallHooks();
  EXPECT_EQ(read(claudeFile())["hooks"], json::object()) << "ours removed from every key";
}

TEST_F(HookInstallerTest, RemovingFromAFileWithoutHooksWritesAnEmptyHooksObject) {
  writeFile(claudeFile(), R"({"model": "opus"})");
  claude().uninstallHooks();
  EXPECT_EQ(read(claudeFile()), json({{"model", "opus"}, {"hooks", json::object()}}));
  EXPECT_EQ(backupsOf(claudeFile()).size(), 1u);
}

TEST_F(HookInstallerTest, AFileThatIsNotAnObjectIsNeverRewritten) {
  const std::vector<std::pair<std::string, void (*)(const ClaudeHookInstaller&)>> operations = {
      {"installHooks", [](const ClaudeHookInstaller& i) { i.installHooks(); }},
      {"uninstallHooks", [](const ClaudeHookInstaller& i) { i.uninstallHooks(); }},
      {"installStatusLine", [](const ClaudeHookInstaller& i) { i.installStatusLine(); }},
      {"removeStatusLine", [](const ClaudeHookInstaller& i) { i.removeStatusLine(); }},
  };
  for (const std::string text : {"", "[]", "{\"a\": ", "{\"hooks\": {}} trailing"}) {
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(name + " on '" + text + "'");
      writeFile(claudeFile(), text);
      EXPECT_THROW(operation(claude()), SettingsFileError);
      EXPECT_EQ(readFile(claudeFile()), text);
      EXPECT_TRUE(backupsOf(claudeFile()).empty());
    }
    EXPECT_FALSE(claude().statusLineInstalled());
  }
}

TEST_F(HookInstallerTest, PermissionsAndSymbolicLinkOfTheSettingsAreKept) {
  const fs::path target = m_home.path() / "dotfiles/claude-settings.json";
  writeFile(target, R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-secret"}})");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(claudeFile().parent_path());
  fs::create_symlink("../dotfiles/claude-settings.json", claudeFile());

  claude().installHooks();
  claude().uninstallHooks();

  EXPECT_TRUE(fs::is_symlink(claudeFile()));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read(target)["env"]["ANTHROPIC_API_KEY"], "sk-ant-secret");
  EXPECT_EQ(read(target)["hooks"], json::object());
  for (const auto& backup : backupsOf(claudeFile())) {
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(HookInstallerTest, StatusLine) {
  const std::string statusCommand = command() + " --statusline";
  struct Case {
    std::string name;
    std::optional<json> before;  // "statusLine" before; none: absent
    bool installs;               // installStatusLine succeeds
    bool removes;                // removeStatusLine writes
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true, false},
      {"ours",
       json{{"type", "command"},
            {"command", "'/old/ZembrolHookHelper' --provider claude --statusline"}},
       true, true},
      {"foreign", json{{"type", "command"}, {"command", "ccusage statusline"}}, false, false},
      {"no command", json{{"type", "command"}}, false, false},
      {"bare string", json("echo hi"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(claudeFile().parent_path());
    json original = {{"model", "opus"}};
    if (c.before) original["statusLine"] = *c.before;
    writeFile(claudeFile(), original.dump());
    const std::string text = readFile(claudeFile());

    EXPECT_EQ(claude().statusLineInstalled(), c.name == "ours");
    if (c.installs) {
      claude().installStatusLine();
      EXPECT_EQ(read(claudeFile())["statusLine"],
                json({{"type", "command"}, {"command", statusCommand}}));
      EXPECT_TRUE(claude().statusLineInstalled());
    } else {
      try {
        claude().installStatusLine();
        ADD_FAILURE() << "replaced another status line";
      } catch (const HookInstallerError& error) {
        EXPECT_EQ(error.code(), HookInstallerErrorCode::statusLineInUse);
        EXPECT_STREQ(error.what(),
                     "You already have a Claude Code status line; Zembrol will not replace it.");
      }
      EXPECT_EQ(readFile(claudeFile()), text);
    }

    writeFile(claudeFile(), text);
    for (const auto& backup : backupsOf(claudeFile())) fs::remove(backup);
    claude().removeStatusLine();
    EXPECT_EQ(backupsOf(claudeFile()).size(), c.removes ? 1u : 0u);
    if (c.removes)
      EXPECT_EQ(read(claudeFile()), json({{"model", "opus"}}));
    else
      EXPECT_EQ(readFile(claudeFile()), text);
  }
}

TEST_F(HookInstallerTest, HelperThatIsNotExecutableFailsBeforeReading) {
  writeFile(claudeFile(), "[]");
  const fs::path plain = m_app.path() / "plain/ZembrolHookHelper";
  writeFile(plain, "data");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  for (const std::string& helper :
       {plain.string(), (m_app.path() / "missing").string(), m_app.path().string()}) {
    for (const bool statusLine : {false, true}) {
      try {
        statusLine ? claude(helper).installStatusLine() : claude(helper).installHooks();
        ADD_FAILURE() << helper;
      } catch (const HookInstallerError& error) {
        EXPECT_EQ(error.code(), HookInstallerErrorCode::helperNotExecutable) << helper;
      }
    }
  }
  EXPECT_EQ(readFile(claudeFile()), "[]");
  // Removal does not look at the helper.
  writeFile(claudeFile(), "{}");
  claude(plain).uninstallHooks();
  claude(plain).removeStatusLine();
  EXPECT_FALSE(claude(plain).statusLineInstalled());
}

TEST(HookCommandTest, PathInCommandReadsOnlyOurQuotedForm) {
  struct Case {
    std::string command;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"'/a/ZembrolHookHelper' --provider claude", "/a/ZembrolHookHelper"},
      {"'/a/b'\\''c/ZembrolHookHelper' --provider codex", "/a/b'c/ZembrolHookHelper"},
      {"'/a/ZembrolHookHelper' --provider claude --statusline", "/a/ZembrolHookHelper"},
      {"/a/ZembrolHookHelper --provider claude", std::nullopt},
      {"'/a/ZembrolHookHelper'", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClaudeHookInstaller::helperPathInCommand(c.command), c.path) << c.command;
    if (c.path && c.command.find("statusline") == std::string::npos) {
      const auto provider = c.command.substr(c.command.rfind(' ') + 1);
      EXPECT_EQ(ClaudeHookInstaller::helperCommand(*c.path, provider), c.command);
    }
  }
}

}  // namespace
}  // namespace zembrol
