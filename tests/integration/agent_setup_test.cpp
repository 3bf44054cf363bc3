// The setup actions in a temporary HOME with a laid-out application folder holding a copy of
// the real helper: hook installs and their texts, the per-user helper copy, the repair at
// launch, OpenCode's rules, and the connection self-test with a real broker and the real
// helper through the manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "integration/agent_integration_manager.h"
#include "integration/agent_setup.h"
#include "integration/helper_installation.h"
#include "model/process_runner.h"
#include "model/user_defaults.h"
#include "support/files_and_processes.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::backupsOf;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Tests compare this text whole, so a change of wording in the setup actions must be made here
// too. The launch repair ends with the same text when it reinstalls Claude's hooks.
constexpr const char* kInstalledText =
    "Hooks installed (backup saved next to settings.json). Restart running Claude sessions.";
constexpr const char* kCodexInstalledText =
    "Codex hooks installed. Open Codex, review and trust the Zembrol hook (/hooks or Settings › "
    "Hooks), then restart running Codex sessions.";
// Shared by both hook installs and by enabling the Claude limits. The limits action shows no
// "Install failed:" prefix when the settings file is at fault, but with a missing helper its text
// is this one, prefix included.
constexpr const char* kNotEmbeddedText =
    "Install failed: ZembrolHookHelper is missing beside the Zembrol program.";

// Fixture that builds its subjects on first use, so a test can lay out files in the temporary home
// before anything reads them. setup() and manager() share the home, clock, scheduler and defaults
// file, but the setup actions run on the fixture's own store and worker pool, while the manager is
// asked for its own store. Only the actions reached through setup() write to m_message; a test
// that goes through manager() has to look at files and return values instead.
class SetupTest : public ::testing::Test {
 protected:
  // Mode 0755 is set explicitly so the build's umask does not decide whether the helper passes its
  // check, which refuses one that others can write to. It also differs from the 0700 expected of
  // the per-user copy, so a copy that merely inherited the source's mode would be noticed.
  SetupTest() : m_scheduler(m_clock) {
    // The application's folder as the build tree lays it out: the helper beside the program.
    fs::create_directories(m_appDir);
    fs::copy_file(ZEMBROL_HOOK_HELPER, m_appDir / "ZembrolHookHelper");
    fs::permissions(m_appDir / "ZembrolHookHelper",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
  }
  // The manager and the worker pool are stopped first, then the tasks left in the scheduler run
  // while every member is still alive. Left to the member destructors, such a task could reach an
  // object that is already gone.
  ~SetupTest() override {
    if (m_manager) m_manager->stop();
    m_work.stop();
    m_scheduler.runPending();
  }

  // The application's defaults file, where OpenCode's original rules are kept.
  JsonFileUserDefaults& defaults() {
    // Created on demand so that a test can reset m_defaults and have the next call read the file
    // from disk again, as a restarted application would.
    if (!m_defaults) {
      m_defaults = std::make_unique<JsonFileUserDefaults>(
          (m_home.path() / ".config/Zembrol/defaults.json").string());
    }
    return *m_defaults;
  }
  // The setup actions alone, on their own store and worker pool.
  AgentSetup& setup() {
    if (!m_setup) {
      AgentSearchLocations search;
      search.home = m_home.str();
      // With no system directories to search, an agent installed on the machine running the tests
      // is not found there. Only what a test places in the temporary home counts.
      search.systemDirectories = {};
      LoginShellOptions shell;
      // A login shell that exits at once and prints nothing, so the developer's own shell profile
      // cannot influence the agent search.
      shell.shell = "/bin/true";
      m_setup = std::make_unique<AgentSetup>(
          m_scheduler, m_clock, m_store, m_activity, m_work,
          AgentSetup::Places{m_home.str(), m_dataHome.string(), m_appDir.string(), search, shell,
                             &defaults()},
          [this](std::string text) { m_message = std::move(text); });
    }
    return *m_setup;
  }
  // The whole manager, for the self-test through a real broker.
  AgentIntegrationManager& manager() {
    // Uses the same data home and application folder as setup(), so copy() and bundled() name the
    // right files for both. No message callback is connected here, so m_message keeps whatever
    // setup() last put there.
    if (!m_manager) {
      AgentIntegrationManager::Services s;
      s.scheduler = &m_scheduler;
      s.clock = &m_clock;
      s.broker.applicationSupportDirectory = m_dataHome.string();
      s.agentSearch.home = m_home.str();
      s.agentSearch.systemDirectories = {};
      s.loginShell.shell = "/bin/true";
      s.homeDirectory = m_home.str();
      // The manager keeps working with this object by pointer, so m_defaults may only be reset
      // after the manager has been destroyed.
      s.defaults = &defaults();
      m_manager = std::make_unique<AgentIntegrationManager>(std::move(s));
      m_manager->setApplicationDirectory(m_appDir);
    }
    return *m_manager;
  }

  fs::path claudeFile() const { return m_home.path() / ".claude/settings.json"; }
  fs::path codexFile() const { return m_home.path() / ".codex/hooks.json"; }
  fs::path copyDir() const { return m_dataHome / "Zembrol/bin"; }
  fs::path copy() const { return copyDir() / "ZembrolHookHelper"; }
  fs::path bundled() const { return m_appDir / "ZembrolHookHelper"; }
  // Quotes the path for the shell but does not escape it: /a/ZembrolHookHelper becomes
  // '/a/ZembrolHookHelper' --provider claude. A path holding an apostrophe must be passed in with
  // the apostrophe already escaped.
  std::string commandFor(const fs::path& helper, const std::string& provider = "claude") const {
    return "'" + helper.string() + "' --provider " + provider;
  }
  // The commands of ours in a settings file, all events.
  std::set<std::string> ourCommands(const fs::path& file) const {
    // A set folds the same command registered under several events into one entry. Comparing it
    // with a one-element set therefore shows that no hook of ours points at another path, but says
    // nothing about how many events are covered.
    std::set<std::string> commands;
    // The file must exist, parse, and hold a "hooks" object: the settings are const, and
    // operator[] on a const JSON value may not be asked for a missing key.
    const json settings = json::parse(readFile(file));
    for (const auto& [event, groups] : settings["hooks"].items()) {
      for (const auto& group : groups) {
        for (const auto& entry : group["hooks"]) {
          // An entry without a command yields an empty string and is passed over, as are commands
          // that do not mention the helper's file name.
          const std::string command = entry.value("command", "");
          if (command.find("ZembrolHookHelper") != std::string::npos) commands.insert(command);
        }
      }
    }
    return commands;
  }

  TempDir m_home;
  TempDir m_app;
  // Initialised from m_app, as m_dataHome is from m_home, so both must stay declared below the
  // temporary folders.
  fs::path m_appDir = m_app.path() / "zembrol/bin";
  fs::path m_dataHome = m_home.path() / ".local/share";
  testing::ManualClock m_clock;
  // Takes a reference to the clock, and the worker pool below takes one to the scheduler. Members
  // are built in this order and destroyed in reverse, so moving a declaration can leave one of
  // them with a dead reference.
  testing::ManualScheduler m_scheduler;
  // Declared before m_setup and m_manager, which both hold a pointer to it, so that it is
  // destroyed after them.
  std::unique_ptr<JsonFileUserDefaults> m_defaults;
  AgentRequestStore m_store{m_clock};
  LiveActivityTracker m_activity;
  BackgroundWork m_work{m_scheduler};
  std::string m_message;
  std::unique_ptr<AgentSetup> m_setup;
  std::unique_ptr<AgentIntegrationManager> m_manager;
};

// --- installing and removing hooks ---------------------------------------------------------------

TEST_F(SetupTest, InstallingClaudeHooksInAnEmptyHome) {
  setup().installClaudeHooks();
  EXPECT_EQ(m_message, kInstalledText);
  EXPECT_EQ(ourCommands(claudeFile()), std::set<std::string>{commandFor(copy())});
  // There was no settings file to save, so the first install leaves no backup. The second install
  // below finds one and makes exactly one backup, although the commands stay the same.
  EXPECT_TRUE(backupsOf(claudeFile()).empty());
  // The source has mode 0755, so 0700 shows that the mode is set on the copy and not carried over.
  EXPECT_EQ(modeOf(copy()), 0700u);
  EXPECT_EQ(modeOf(copyDir()), 0700u);
  EXPECT_EQ(HookHelperLocator::sha256OfFile(copy()), HookHelperLocator::sha256OfFile(bundled()));
  EXPECT_TRUE(setup().hooksInstalled(AgentProvider::claudeCode));
  EXPECT_FALSE(setup().hooksInstalled(AgentProvider::codex));
  EXPECT_FALSE(setup().hooksInstalled(AgentProvider::openCode));

  setup().installClaudeHooks();
  EXPECT_EQ(backupsOf(claudeFile()).size(), 1u);
  EXPECT_EQ(ourCommands(claudeFile()), std::set<std::string>{commandFor(copy())});
}

TEST_F(SetupTest, InstallingAndRemovingCodexHooks) {
  setup().installCodexHooks();
  EXPECT_EQ(m_message, kCodexInstalledText);
  EXPECT_EQ(ourCommands(codexFile()), std::set<std::string>{commandFor(copy(), "codex")});
  EXPECT_TRUE(setup().codexHooksInstalled());
  EXPECT_TRUE(setup().hooksInstalled(AgentProvider::codex));

  setup().removeCodexHooks();
  EXPECT_EQ(m_message, "Zembrol Codex hooks removed; other hooks untouched.");
  EXPECT_FALSE(setup().codexHooksInstalled());
}

TEST_F(SetupTest, FailuresKeepTheFileAndSayWhy) {
  struct Case {
    std::string name;
    fs::path file;
    // A pointer to the member function lets one loop drive six actions that differ only in the
    // file they touch and the text they show.
    void (AgentSetup::*action)();
    std::string text;
  };
  // The wording is not uniform. Claude's texts end with "Settings were not modified" and Codex's
  // name hooks.json, while enabling the limits has no "failed" prefix although disabling them has
  // one.
  const std::vector<Case> cases = {
      {"claude install", claudeFile(), &AgentSetup::installClaudeHooks,
       "Install failed: settings.json does not hold a JSON object. Settings were not modified."},
      {"codex install", codexFile(), &AgentSetup::installCodexHooks,
       "Install failed: hooks.json does not hold a JSON object. hooks.json was not modified."},
      {"claude remove", claudeFile(), &AgentSetup::removeClaudeHooks,
       "Remove failed: settings.json does not hold a JSON object. Settings were not modified."},
      {"codex remove", codexFile(), &AgentSetup::removeCodexHooks,
       "Remove failed: hooks.json does not hold a JSON object. hooks.json was not modified."},
      {"limits on", claudeFile(), &AgentSetup::enableClaudeLimits,
       "settings.json does not hold a JSON object. Settings were not modified."},
      {"limits off", claudeFile(), &AgentSetup::disableClaudeLimits,
       "Remove failed: settings.json does not hold a JSON object. Settings were not modified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty array is valid JSON, so it gets past the parser and fails on the check for an
    // object. The cut-off text after the loop covers the parser's own failure.
    writeFile(c.file, "[]");
    (setup().*c.action)();
    EXPECT_EQ(m_message, c.text);
    EXPECT_EQ(readFile(c.file), "[]");
    EXPECT_TRUE(backupsOf(c.file).empty());
  }
  writeFile(claudeFile(), "{\"a\": ");
  setup().installClaudeHooks();
  // The line number is fixed because the text has a single line, but the column is left open, as
  // it depends on where the parser reports the early end.
  EXPECT_THAT(m_message, ::testing::MatchesRegex(
                             R"(Install failed: settings\.json is not valid JSON \(line 1, )"
                             R"(column [0-9]+\)\. Settings were not modified\.)"));
}

TEST_F(SetupTest, RemovalAnchorsOnTheAgentWhenTheHelperIsGone) {
  setup().installClaudeHooks();
  setup().installCodexHooks();
  // Only the helper beside the program is removed. The per-user copy made by the installs is still
  // there, yet it does not serve as an anchor, so the removal below is refused and the hooks stay.
  fs::remove(bundled());

  setup().removeClaudeHooks();
  EXPECT_EQ(m_message, "Remove failed: nothing to anchor installer.");
  EXPECT_TRUE(setup().hooksInstalled(AgentProvider::claudeCode));

  // An executable file named after the agent in the home's .local/bin is enough for removal to go
  // ahead without a helper. The owner's execute bit matters for this search; the script's content
  // does not, as a bare first line suffices.
  for (const char* tool : {"claude", "codex"}) {
    writeFile(m_home.path() / ".local/bin" / tool, "#!/bin/sh\n");
    fs::permissions(m_home.path() / ".local/bin" / tool, fs::perms::owner_all);
  }
  setup().removeClaudeHooks();
  EXPECT_EQ(m_message, "Zembrol hooks removed; other hooks untouched.");
  EXPECT_FALSE(setup().hooksInstalled(AgentProvider::claudeCode));
  setup().removeCodexHooks();
  EXPECT_EQ(m_message, "Zembrol Codex hooks removed; other hooks untouched.");
}

TEST_F(SetupTest, ClaudeLimitsStatusLine) {
  setup().enableClaudeLimits();
  EXPECT_EQ(m_message, "Claude limits enabled (backup saved). Restart running Claude sessions.");
  EXPECT_TRUE(setup().claudeLimitsStatusLineInstalled());
  // No hooks were installed in this test, so the answer rests on the status line command alone.
  // Code that asks hooksInstalled for Claude must not conclude that event hooks are present.
  EXPECT_TRUE(setup().hooksInstalled(AgentProvider::claudeCode)) << "status line alone counts";
  EXPECT_EQ(json::parse(readFile(claudeFile()))["statusLine"]["command"],
            commandFor(copy()) + " --statusline");

  setup().disableClaudeLimits();
  EXPECT_EQ(m_message, "Claude limits turned off.");
  EXPECT_FALSE(setup().claudeLimitsStatusLineInstalled());

  // A status line that belongs to another tool is never replaced. The file is read back before the
  // attempt so that the comparison afterwards covers every byte, not just the command.
  writeFile(claudeFile(), R"({"statusLine": {"type": "command", "command": "ccusage"}})");
  const std::string foreign = readFile(claudeFile());
  setup().enableClaudeLimits();
  EXPECT_EQ(m_message,
            "You already have a Claude Code status line; Zembrol will not replace it. Settings "
            "were not modified.");
  EXPECT_EQ(readFile(claudeFile()), foreign);

  fs::remove(bundled());
  setup().disableClaudeLimits();
  EXPECT_EQ(m_message,
            "You already have a Claude Code status line; Zembrol will not replace it. Settings "
            "were not modified.")
      << "no helper: nothing happens, the text stays";
  // The foreign status line is still in the file, so this also shows that the answer depends on
  // whose command it is and not on whether there is one.
  EXPECT_FALSE(setup().claudeLimitsStatusLineInstalled());
}

// The setup window asks every 2 s: the answer comes from the settings file, and the megabytes
// of the helper are neither read nor copied for it.
TEST_F(SetupTest, AskingForTheStatusLineLeavesTheHelperCopyAlone) {
  EXPECT_FALSE(setup().claudeLimitsStatusLineInstalled());
  EXPECT_FALSE(fs::exists(copy().parent_path())) << "no copy made for a question";

  setup().enableClaudeLimits();
  ASSERT_TRUE(fs::exists(copy()));
  // With the copy deleted the settings still name it. The question is answered from those
  // settings, so it stays true and does not bring the file back.
  fs::remove(copy());
  EXPECT_TRUE(setup().claudeLimitsStatusLineInstalled());
  EXPECT_FALSE(fs::exists(copy())) << "the copy is made again by an install, not by a question";
}

// --- the helper copy -----------------------------------------------------------------------------

TEST_F(SetupTest, MissingHelperRefusesInstallsAndWritesNothing) {
  fs::remove(bundled());
  for (auto action : {&AgentSetup::installClaudeHooks, &AgentSetup::installCodexHooks,
                      &AgentSetup::enableClaudeLimits}) {
    (setup().*action)();
    EXPECT_EQ(m_message, kNotEmbeddedText);
  }
  // The folders themselves are checked, not just the files, because an install that created its
  // folder before looking for the helper would already have left a trace.
  EXPECT_FALSE(fs::exists(m_home.path() / ".claude"));
  EXPECT_FALSE(fs::exists(m_home.path() / ".codex"));
  EXPECT_FALSE(fs::exists(copyDir()));
}

// Every text the setup actions can show, in each way they fail here, speaks of what Linux has:
// no application bundle, Applications folder, disk image or Cocoa.
TEST_F(SetupTest, NoSetupTextSpeaksOfAnotherPlatform) {
  std::vector<std::string> texts;
  // One round runs each action in the present state of the files and collects what it says.
  // Installs come before removals, so in the first round the removals have something to remove.
  const auto every = [&] {
    for (auto action : {&AgentSetup::installClaudeHooks, &AgentSetup::installCodexHooks,
                        &AgentSetup::removeClaudeHooks, &AgentSetup::removeCodexHooks,
                        &AgentSetup::enableClaudeLimits, &AgentSetup::disableClaudeLimits,
                        &AgentSetup::enableOpenCodePermissionRules,
                        &AgentSetup::disableOpenCodePermissionRules}) {
      // Cleared before each action, since one that shows nothing would otherwise have the previous
      // action's text recorded as its own.
      m_message.clear();
      (setup().*action)();
      if (!m_message.empty()) texts.push_back(m_message);
    }
    texts.push_back(setup().helperUnavailableMessage());
    // The check is asked twice, with an empty path and with the path of the settings file, which
    // is not a socket, so that its refusals are collected as well.
    setup().runConnectionCheck("", [&](bool, std::string text) { texts.push_back(text); });
    setup().runConnectionCheck(claudeFile().string(),
                               [&](bool, std::string text) { texts.push_back(text); });
  };
  every();  // everything works
  writeFile(claudeFile(), "[]");
  writeFile(codexFile(), "[]");
  writeFile(m_home.path() / ".config/opencode/opencode.json", "[]");
  every();  // files that are not what they should be
  fs::remove(bundled());
  every();  // no helper beside the program
  const fs::path image = m_app.path() / "tmp/.mount_ZembroXYZ/usr/bin";
  fs::create_directories(image);
  fs::copy_file(ZEMBROL_HOOK_HELPER, image / "ZembrolHookHelper");
  fs::create_directories(m_home.path() / ".local");
  // The data home is replaced by a plain file, so no folder can be made below it and the helper
  // cannot be copied. Together with the mount path this reaches the text about a temporary mount.
  fs::remove_all(m_dataHome);
  writeFile(m_dataHome, "not a folder");
  setup().setApplicationDirectory(image);
  every();  // a temporary mount

  // Each round gives at most nine texts before the connection checks add theirs, eight from the
  // actions and one from helperUnavailableMessage, so four rounds give up to 36. The floor keeps
  // the loop below from passing on a nearly empty list.
  ASSERT_GT(texts.size(), 20u);
  for (const std::string& text : texts) {
    // The ending ".app" is looked for only with a space or a bracket after it, so a longer word
    // that merely begins that way does not count as a hit.
    for (const char* word :
         {"bundle", "Applications", "disk image", "Cocoa", ".app ", ".app)", "Finder", "macOS"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << text;
    }
  }
  m_scheduler.runPending();
}

TEST_F(SetupTest, HelperFailingTheCheckLeavesHooksOnTheApplicationsOwnHelper) {
  // Writable by others: anyone could have put something else there.
  fs::permissions(bundled(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(HookHelperLocator::verifyHelper(bundled()));
  setup().installClaudeHooks();
  EXPECT_EQ(m_message, kInstalledText);
  // A failed check does not stop the install. The hooks name the helper in the application folder
  // directly, and no per-user copy is made from a file that did not pass.
  EXPECT_EQ(ourCommands(claudeFile()), std::set<std::string>{commandFor(bundled())});
  EXPECT_FALSE(fs::exists(copy()));
}

TEST_F(SetupTest, CopyIsMadeOnceReplacedWhenTamperedAndRewrittenWithWrongMode) {
  // Asking for the path is what makes the copy, so this call has a side effect that the rest of
  // the test builds on.
  const auto path = setup().hookHelperPath();
  ASSERT_EQ(path, copy().string());
  struct stat first {};
  ASSERT_EQ(::stat(copy().c_str(), &first), 0);

  ASSERT_EQ(setup().hookHelperPath(), copy().string());
  struct stat second {};
  ASSERT_EQ(::stat(copy().c_str(), &second), 0);
  // The inode would change if a new file were renamed over the old one, and the modification time
  // if the old one were written in place. Both are compared so that either kind of rewrite is
  // caught.
  EXPECT_EQ(second.st_ino, first.st_ino) << "an identical copy is not rewritten";
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  {
    // Opening for both reading and writing keeps the content, so bytes 100 to 103 change while the
    // size stays the same. A comparison by size alone would miss this.
    std::fstream tamper(copy(), std::ios::in | std::ios::out | std::ios::binary);
    tamper.seekp(100);
    tamper.write("XXXX", 4);
  }
  // Makes sure the four bytes really changed the file; had they been equal already, the repair
  // checked next would prove nothing.
  ASSERT_NE(HookHelperLocator::sha256OfFile(copy()), HookHelperLocator::sha256OfFile(bundled()));
  EXPECT_EQ(setup().hookHelperPath(), copy().string());
  EXPECT_EQ(HookHelperLocator::sha256OfFile(copy()), HookHelperLocator::sha256OfFile(bundled()));

  // Here the content is right and only the mode, 0750, is wrong. That too must end in 0700, so
  // matching hashes alone are not enough to leave a copy as it is.
  fs::permissions(copy(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(setup().hookHelperPath(), copy().string());
  EXPECT_EQ(modeOf(copy()), 0700u);
  EXPECT_EQ(fs::directory_iterator(copyDir())->path(), copy()) << "no temporary left";
}

TEST_F(SetupTest, CopyThatCannotBeMadeFallsBackUnlessRunningFromATemporaryMount) {
  // The Application Support folder is a file: no copy can be made under it.
  fs::create_directories(m_home.path() / ".local");
  writeFile(m_dataHome, "not a folder");
  // The fallback path comes back in canonical form, so the expected one is resolved as well.
  // Otherwise the comparison would fail wherever the temporary folder is reached through a
  // symbolic link.
  EXPECT_EQ(setup().hookHelperPath(), fs::weakly_canonical(bundled()).string());

  const fs::path image = m_app.path() / "tmp/.mount_ZembroXYZ/usr/bin";
  fs::create_directories(image);
  fs::copy_file(bundled(), image / "ZembrolHookHelper");
  setup().setApplicationDirectory(image);
  // The copy fails just as before and only the application's path differs. Hooks naming a helper
  // in a temporary mount would break once the mount is gone, so there is no fallback and the
  // install is refused.
  EXPECT_EQ(setup().hookHelperPath(), std::nullopt);
  setup().installClaudeHooks();
  EXPECT_EQ(m_message,
            "Install failed: Zembrol is running from a temporary read-only mount, so its hook "
            "helper cannot be copied to a lasting place. Run Zembrol from a permanent folder and "
            "try again.");
  EXPECT_FALSE(fs::exists(claudeFile()));

  // From a temporary mount the copy works as usual.
  fs::remove(m_dataHome);
  EXPECT_EQ(setup().hookHelperPath(), copy().string());
}

TEST_F(SetupTest, InstallTreeLayoutIsFound) {
  // <prefix>/bin/Zembrol and <prefix>/libexec/zembrol/ZembrolHookHelper, as `cmake --install`
  // lays them out; it wins over a helper beside the program.
  const fs::path prefix = m_app.path() / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "libexec/zembrol");
  fs::copy_file(bundled(), prefix / "libexec/zembrol/ZembrolHookHelper");
  fs::copy_file(bundled(), prefix / "bin/ZembrolHookHelper");
  // The search starts from the program's own folder, prefix/bin, and reaches prefix/libexec beside
  // it. A helper lies in both places here, so the result shows the order of preference and not
  // just that one was found.
  EXPECT_EQ(HookHelperLocator::findHelperInBundle({(prefix / "bin").string()}),
            (prefix / "libexec/zembrol/ZembrolHookHelper").string());
  EXPECT_EQ(HookHelperLocator::findHelperInBundle({m_appDir.string()}), bundled().string());
  EXPECT_EQ(HookHelperLocator::findHelperInBundle({(m_app.path() / "nothing").string()}),
            std::nullopt);
}

TEST_F(SetupTest, RefreshAtLaunchOnlyUpdatesAnExistingFolder) {
  setup().refreshInstalledHelper();
  EXPECT_FALSE(fs::exists(copyDir())) << "the first copy is made by an install";

  // An empty folder is enough: its presence, not that of an earlier copy, tells the refresh that
  // an install has taken place.
  fs::create_directories(copyDir());
  setup().refreshInstalledHelper();
  EXPECT_EQ(HookHelperLocator::sha256OfFile(copy()), HookHelperLocator::sha256OfFile(bundled()));
}

// --- repair at launch ----------------------------------------------------------------------------

TEST_F(SetupTest, RepairAfterOnlyTheCopyWasDeletedWritesNothing) {
  setup().installClaudeHooks();
  setup().installCodexHooks();
  const std::string claudeText = readFile(claudeFile());
  const std::string codexText = readFile(codexFile());
  fs::remove(copy());
  // The refresh has to run before the repair. It finds the folder and puts the copy back, so the
  // path in the hooks exists again by the time the repair looks, and neither settings file needs
  // rewriting or a backup.
  setup().refreshInstalledHelper();
  setup().repairInstalledHooks();
  EXPECT_TRUE(fs::exists(copy()));
  EXPECT_EQ(readFile(claudeFile()), claudeText);
  EXPECT_EQ(readFile(codexFile()), codexText);
  EXPECT_TRUE(backupsOf(claudeFile()).empty());
  EXPECT_TRUE(backupsOf(codexFile()).empty());
}

TEST_F(SetupTest, RepairAfterThePerUserFolderWasDeletedReinstalls) {
  setup().installCodexHooks();
  setup().installClaudeHooks();
  // With the folder gone the refresh has nothing to update and leaves the hooks pointing at a
  // missing file. The repair must then do a full install, which rewrites Claude's settings and so
  // leaves one backup.
  fs::remove_all(m_dataHome / "Zembrol");
  setup().refreshInstalledHelper();
  EXPECT_FALSE(fs::exists(copyDir()));

  setup().repairInstalledHooks();
  EXPECT_TRUE(fs::exists(copy()));
  EXPECT_EQ(backupsOf(claudeFile()).size(), 1u);
  EXPECT_EQ(m_message, kInstalledText);
  EXPECT_EQ(ourCommands(claudeFile()), std::set<std::string>{commandFor(copy())});
  // Claude's reinstall brought the copy back at the same path, so Codex's hooks run again.
  EXPECT_TRUE(backupsOf(codexFile()).empty());
  EXPECT_EQ(ourCommands(codexFile()), std::set<std::string>{commandFor(copy(), "codex")});
}

TEST_F(SetupTest, RepairLeavesForeignAndUnquotedCommandsAndEmptyHomesAlone) {
  setup().repairInstalledHooks();
  EXPECT_FALSE(fs::exists(m_home.path() / ".claude"));
  EXPECT_EQ(m_message, "");

  // The first command is quoted and its file is missing, but it is not our helper. The second
  // names our helper without quotes, which is not how the installs write it. Neither may trigger a
  // repair, even though both paths are gone.
  const json settings = {
      {"hooks",
       {{"Stop",
         {{{"hooks",
            {{{"type", "command"}, {"command", "'/gone/notify.sh' --provider claude"}},
             {{"type", "command"},
              {"command", "/gone/ZembrolHookHelper --provider claude"}}}}}}}}}};
  writeFile(claudeFile(), settings.dump());
  writeFile(codexFile(), settings.dump());
  EXPECT_FALSE(setup().installedHookNeedsRepair(claudeFile()));
  setup().repairInstalledHooks();
  // The parsed values are compared, so this checks that the meaning is unchanged; the missing
  // backup below shows that Claude's file was not rewritten either.
  EXPECT_EQ(json::parse(readFile(claudeFile())), settings);
  EXPECT_EQ(json::parse(readFile(codexFile())), settings);
  EXPECT_TRUE(backupsOf(claudeFile()).empty());
  EXPECT_EQ(m_message, "");
}

TEST_F(SetupTest, RepairCheckReadsQuotedPathsWithApostrophes) {
  const fs::path odd = m_app.path() / "it's/ZembrolHookHelper";
  fs::create_directories(odd.parent_path());
  fs::copy_file(bundled(), odd);
  const auto settingsWith = [](const std::string& command) {
    return json({{"hooks",
                  {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", command}}}}}}}}}})
        .dump();
  };
  // Inside single quotes the shell needs an apostrophe written as '\'', so it's appears as it'\''s
  // in the command. The repair check has to undo this to find the real file. It answers false
  // while that file exists and true once it is removed, which a reader stopping at the inner quote
  // could not do.
  writeFile(claudeFile(), settingsWith(commandFor(m_app.path() / "it'\\''s/ZembrolHookHelper")));
  EXPECT_FALSE(setup().installedHookNeedsRepair(claudeFile()));
  fs::remove(odd);
  EXPECT_TRUE(setup().installedHookNeedsRepair(claudeFile()));
  // An empty file, a wrong top level, hooks as an array and an event holding a string all count as
  // nothing to repair. The launch repair must not throw on such a file or reinstall over it.
  for (const std::string text : {"", "[]", R"({"hooks": []})", R"({"hooks": {"Stop": "x"}})"}) {
    writeFile(claudeFile(), text);
    EXPECT_FALSE(setup().installedHookNeedsRepair(claudeFile())) << text;
  }
}

// --- OpenCode ------------------------------------------------------------------------------------

class OpenCodeSetupTest : public SetupTest {
 protected:
  fs::path configFile() const { return m_home.path() / ".config/opencode/opencode.json"; }
  // The JSON of a text in one line, keys in their order.
  static std::string opencodeJsonText(const std::string& text) {
    // Ordered parsing keeps the keys as written, whereas plain json sorts them. Comparing these
    // dumps therefore notices a changed key order but ignores whitespace.
    return nlohmann::ordered_json::parse(text).dump();
  }
};

TEST_F(OpenCodeSetupTest, EnableCheckAndDisable) {
  EXPECT_FALSE(setup().openCodePermissionRulesEnabled());
  setup().enableOpenCodePermissionRules();
  EXPECT_EQ(m_message,
            "OpenCode will now ask before running commands or editing files. Restart OpenCode to "
            "apply.");
  EXPECT_EQ(json::parse(readFile(configFile())),
            json({{"$schema", "https://opencode.ai/config.json"},
                  {"permission", {{"bash", "ask"}, {"edit", "ask"}}}}));
  EXPECT_TRUE(backupsOf(configFile()).empty());
  EXPECT_TRUE(setup().openCodePermissionRulesEnabled());

  // Enabling again still writes a backup, because there is now a file to save. It must also keep
  // the record of the first state, or the disable below could not return to an empty object.
  setup().enableOpenCodePermissionRules();
  const auto backups = backupsOf(configFile());
  ASSERT_EQ(backups.size(), 1u);
  // The name ends in digits, a dash and six uppercase hex digits, which keeps backups apart from
  // the config file and from each other.
  EXPECT_TRUE(::testing::Value(
      backups[0].filename().string(),
      ::testing::MatchesRegex(R"(opencode\.json\.zembrol-backup-[0-9]+-[0-9A-F]{6})")))
      << backups[0];

  setup().disableOpenCodePermissionRules();
  EXPECT_EQ(m_message,
            "OpenCode no longer asks before every command or edit (restart OpenCode to apply).");
  EXPECT_FALSE(setup().openCodePermissionRulesEnabled());
  EXPECT_EQ(json::parse(readFile(configFile())), json::object())
      << "there was no file: nothing of ours is left";
}

// What the user's rules were is kept in the defaults file, so a restarted application gives
// back the very same rules, a deny included, and never touches a deny on the way.
TEST_F(OpenCodeSetupTest, TheUsersOwnRulesComeBackAfterARestart) {
  const std::string users =
      R"({"model": "p/m", "permission": {"bash": "deny", "edit": "allow", "webfetch": "deny"}})";
  writeFile(configFile(), users);
  manager().enableOpenCodePermissionRules();
  EXPECT_TRUE(manager().openCodePermissionRulesEnabled());
  const json enabled = json::parse(readFile(configFile()));
  // Only the allow for edit becomes an ask. The deny for bash is stricter than an ask and stays,
  // and webfetch is not among the rules that are managed here.
  EXPECT_EQ(enabled["permission"], json({{"bash", "deny"}, {"edit", "ask"}, {"webfetch", "deny"}}));

  // Stands in for a restart. The manager is stopped, its queued work is run and it is destroyed
  // before the defaults object it points to, so the next manager() call reads the record from
  // disk. The test must not use setup(), which would go on pointing at the old defaults object.
  m_manager->stop();
  m_scheduler.runPending();
  m_manager.reset();
  m_defaults.reset();
  // By now the file holds an ask for edit. Were this state recorded as the original, the disable
  // would give back "ask" in place of the user's "allow".
  manager().enableOpenCodePermissionRules();  // once more after the restart: changes nothing
  manager().disableOpenCodePermissionRules();
  EXPECT_EQ(opencodeJsonText(readFile(configFile())), opencodeJsonText(users));
  EXPECT_FALSE(manager().openCodePermissionRulesEnabled());

  // The record is used up: disabling again leaves the user's rules as they are.
  manager().disableOpenCodePermissionRules();
  EXPECT_EQ(opencodeJsonText(readFile(configFile())), opencodeJsonText(users));
}

// Without a record of this very file (another file's does not count), the asks may be the
// user's own: disabling leaves them.
TEST_F(OpenCodeSetupTest, DisablingWithoutARecordKeepsTheUsersAskRules) {
  const std::string users = R"({"permission": {"bash": "ask", "edit": "ask"}})";
  writeFile(configFile(), users);
  // Called for its side effect: building the manager creates m_defaults, which the next statement
  // uses directly.
  manager();
  m_defaults->setString("openCodePermissionRulesOriginal",
                        R"({"file": "/elsewhere/opencode.json", "rules": {"schemaAdded": false}})");
  manager().disableOpenCodePermissionRules();
  EXPECT_EQ(opencodeJsonText(readFile(configFile())), opencodeJsonText(users));
  // The rules still ask for both bash and edit, so the answer stays true after disabling. It
  // describes the file's content, not whether Zembrol put the rules there.
  EXPECT_TRUE(manager().openCodePermissionRulesEnabled());
}

TEST_F(OpenCodeSetupTest, KeyOrderAndPermissionsOfTheUsersFileAreKept) {
  writeFile(
      configFile(),
      R"({"provider": {"p": {"options": {"apiKey": "sk-x"}}}, "permission": {"bash": {"rm *": "deny", "*": "allow"}}, "model": "p/m"})");
  // The file holds a key, so it is made private first. A rewrite that created a new file with
  // default permissions would open it to other users.
  fs::permissions(configFile(), fs::perms::owner_read | fs::perms::owner_write);
  setup().enableOpenCodePermissionRules();
  const std::string text = readFile(configFile());
  EXPECT_LT(text.find("\"provider\""), text.find("\"model\""));
  // The catch-all pattern changes from allow to ask in its own place, after the narrower rule.
  // Moving it would change the outcome if the order of the patterns decides which one applies.
  EXPECT_LT(text.find("\"rm *\""), text.find("\"*\": \"ask\"")) << "the user's order decides";
  EXPECT_EQ(modeOf(configFile()), 0600u);
}

TEST_F(OpenCodeSetupTest, RefusalsLeaveTheFilesAlone) {
  writeFile(configFile().parent_path() / "opencode.jsonc", "{ // mine\n}");
  setup().enableOpenCodePermissionRules();
  EXPECT_EQ(m_message,
            "Your OpenCode config is opencode.jsonc, which Zembrol does not edit. Add "
            "\"permission\": {\"bash\": \"ask\", \"edit\": \"ask\"} to it yourself.");
  EXPECT_FALSE(fs::exists(configFile()));
  EXPECT_EQ(readFile(configFile().parent_path() / "opencode.jsonc"), "{ // mine\n}");
  // Removed so that the rounds below are about opencode.json and do not end in the refusal for the
  // other file name.
  fs::remove(configFile().parent_path() / "opencode.jsonc");

  for (const std::string text : {"{ // comments are OpenCode's, not JSON\n}", "[]", "{\"a\":"}) {
    writeFile(configFile(), text);
    // A config that cannot be used counts as not enabled. The question gives a plain answer and
    // leaves reporting the problem to the two actions.
    EXPECT_FALSE(setup().openCodePermissionRulesEnabled());
    for (auto action : {&AgentSetup::enableOpenCodePermissionRules,
                        &AgentSetup::disableOpenCodePermissionRules}) {
      (setup().*action)();
      EXPECT_EQ(m_message, "opencode.json is not valid JSON, so Zembrol left it untouched.");
      EXPECT_EQ(readFile(configFile()), text);
      EXPECT_TRUE(backupsOf(configFile()).empty());
    }
  }
}

TEST_F(OpenCodeSetupTest, DisablingWithoutAFileWritesAnEmptyObject) {
  setup().disableOpenCodePermissionRules();
  EXPECT_EQ(json::parse(readFile(configFile())), json::object());
}

// --- the connection self-test --------------------------------------------------------------------

class ConnectionCheckTest : public SetupTest {
 protected:
  // Held by a shared pointer that the callback copies, so an answer that arrives after the test
  // body has returned still has somewhere to go.
  struct Outcome {
    bool done = false;
    bool passed = false;
    std::string message;
  };
  std::shared_ptr<Outcome> check() {
    auto outcome = std::make_shared<Outcome>();
    manager().runConnectionCheck([outcome](bool passed, std::string message) {
      // Checked before the result is overwritten, because a second answer would otherwise replace
      // the first without a trace.
      EXPECT_FALSE(outcome->done) << "answered twice";
      *outcome = {true, passed, std::move(message)};
    });
    return outcome;
  }
  // Serves the manager until the helper has run and the first look has scheduled the next.
  void pumpUntilPolling(const std::shared_ptr<Outcome>& outcome, std::size_t timersBefore) {
    // The helper is a real process and takes real time, while the scheduler moves only when told
    // to. So this waits on the real clock and keeps running the posted tasks. The caller must
    // count the timers before starting the check, as one more than that is the sign that polling
    // has begun.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          m_scheduler.runPending();
          return outcome->done || m_scheduler.scheduledTimers() > timersBefore;
        },
        20s));
  }
};

TEST_F(ConnectionCheckTest, PassesWithTheBrokerRunningAndLeavesTheLastHeardDateAlone) {
  manager().startBroker();
  ASSERT_TRUE(manager().brokerRunning());
  auto outcome = check();
  // The manual clock is not advanced while waiting, which is why the activity date below can be
  // compared with m_clock.now() exactly.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        m_scheduler.runPending();
        return outcome->done;
      },
      20s));
  EXPECT_TRUE(outcome->passed);
  EXPECT_EQ(outcome->message, "Connection check passed: helper → Zembrol works.");

  ASSERT_EQ(manager().store().events().size(), 1u);
  const AgentEvent& event = manager().store().events().front();
  EXPECT_THAT(event.sessionID, ::testing::MatchesRegex("zembrol-self-test-[0-9A-F]{6}"));
  EXPECT_EQ(event.provider, AgentProvider::claudeCode);
  EXPECT_EQ(event.eventName, "SessionStart");
  // The two dates treat the self-test differently: its event is left out of the last real hook
  // event but does count as activity.
  EXPECT_EQ(manager().lastHookEventDate(AgentProvider::claudeCode), std::nullopt);
  EXPECT_EQ(manager().lastActivityDate(AgentProvider::claudeCode), m_clock.now());
  EXPECT_EQ(fs::path(manager().hookHelperPath().value()), copy()) << "runs the per-user copy";
  // Its helper was the whole session and has exited: the tray lists no "/" session for it.
  EXPECT_THAT(manager().liveActivity().sessions(m_clock.now(), {}), ::testing::IsEmpty());
  EXPECT_THAT(manager().liveActivity().entries(), ::testing::IsEmpty());
}

TEST_F(ConnectionCheckTest, WithoutABrokerItSaysSoWithoutRunningTheHelper) {
  auto outcome = check();
  // The answer is already there when check() returns, with no pumping of the scheduler, so this
  // refusal is given before any process could have reported back.
  EXPECT_TRUE(outcome->done);
  EXPECT_FALSE(outcome->passed);
  EXPECT_EQ(outcome->message, "The local connection is not running. Restart Zembrol.");

  manager().startBroker();
  // The broker object still runs but its socket file is gone. A helper could not connect through
  // that path, so the result is the same as with no broker at all.
  fs::remove(manager().brokerPath());
  outcome = check();
  EXPECT_EQ(outcome->message, "The local connection is not running. Restart Zembrol.");
}

TEST_F(ConnectionCheckTest, WithoutAHelperItSaysSo) {
  manager().startBroker();
  fs::remove(bundled());
  auto outcome = check();
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->message,
            "The hook helper is missing beside the Zembrol program. Reinstall Zembrol.");
}

TEST_F(ConnectionCheckTest, ADeadSocketGivesUpAfterTwentyLooks) {
  manager().startBroker();
  // Read while the broker is still running, since the path is needed after the manager has
  // stopped.
  const std::string socketPath = manager().brokerPath();
  manager().stop();
  m_scheduler.runPending();
  // A socket file nobody listens on, as a crashed instance leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed and one byte is held back from the copy, so the path stays terminated
  // even if it had to be cut.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  // The stopped manager runs no more blocking work: the setup actions alone run the check.
  const std::size_t timers = m_scheduler.scheduledTimers();
  auto outcome = std::make_shared<Outcome>();
  setup().runConnectionCheck(socketPath, [outcome](bool passed, std::string message) {
    EXPECT_FALSE(outcome->done) << "answered twice";
    *outcome = {true, passed, std::move(message)};
  });
  pumpUntilPolling(outcome, timers);
  ASSERT_FALSE(outcome->done);
  // The looks are 100 ms apart and the first has already happened. After 1900 ms there have been 1
  // + 19 = 20 looks, but the last wait is still running; the next 100 ms end it and bring the
  // answer, 2000 ms after the first look.
  m_scheduler.advance(1900ms);
  EXPECT_FALSE(outcome->done) << "19 sleeps";
  m_scheduler.advance(100ms);
  ASSERT_TRUE(outcome->done);
  EXPECT_FALSE(outcome->passed);
  EXPECT_EQ(outcome->message, "Zembrol did not receive the test event. Try restarting Zembrol.");
}

TEST_F(ConnectionCheckTest, OnlyRealEventsCountAsLastHeard) {
  const auto event = [](const std::string& session, AgentProvider provider, Date at) {
    return AgentEvent{session + ":e", provider, session, "Stop", at, JSONValue::Object{}};
  };
  const Date t0 = m_clock.now();
  manager().store().record(event("s1", AgentProvider::claudeCode, t0));
  // Placed 5 s after the real event, so the self-test would win if the code simply took the latest
  // one. The expected date of t0 shows that it is skipped by its session name.
  manager().store().record(event("zembrol-self-test-ABC123", AgentProvider::claudeCode, t0 + 5s));
  manager().store().record(event("c1", AgentProvider::codex, t0 + 9s));
  EXPECT_EQ(manager().lastHookEventDate(AgentProvider::claudeCode), t0);
  EXPECT_EQ(manager().lastHookEventDate(AgentProvider::codex), t0 + 9s);
  EXPECT_EQ(manager().lastHookEventDate(AgentProvider::openCode), std::nullopt);
  EXPECT_EQ(manager().lastActivityDate(AgentProvider::openCode), std::nullopt);
}

// --- standard input of child processes -----------------------------------------------------------

TEST(ProcessRunnerInputTest, ChildReadsTheGivenBytesThenEndOfFile) {
  struct Case {
    // An absent input and an empty one must behave alike: the child meets the end of its input at
    // once and does not wait on the input of the test program.
    std::optional<std::string> input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {std::string(""), ""},
      {std::string("{\"a\":1}"), "{\"a\":1}"},
      {std::string(kMaxProcessInputBytes, 'x'), std::string(kMaxProcessInputBytes, 'x')}};
  for (const auto& c : cases) {
    ProcessRequest request;
    request.argv = {"/bin/cat"};
    request.standardInput = c.input;
    // If the runner left the child's input open, cat would never finish. The deadline is there to
    // turn such a hang into a failed test.
    request.deadline = 20s;
    const ProcessResult result = runProcess(request);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitStatus, 0);
    // cat writes while it is still reading, so for inputs larger than the pipes can hold the
    // runner must feed and drain at the same time, or both sides would wait for each other. The
    // largest permitted input exercises this path.
    EXPECT_EQ(result.output, c.output);
  }
  ProcessRequest tooLarge;
  tooLarge.argv = {"/bin/cat"};
  // One byte above the limit that the last case just met. The request is refused before any
  // process starts, so the error appears as a start error and not as an exit status.
  tooLarge.standardInput = std::string(kMaxProcessInputBytes + 1, 'x');
  const ProcessResult result = runProcess(tooLarge);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.startError, E2BIG);
}

}  // namespace
}  // namespace zembrol
