// Agent detection in a temporary home folder: fake tools as small shell scripts, fake login
// shells, and the real bash as a login shell.

#include "integration/agent_detection.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/files_and_processes.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::processEnded;
using testing::readFile;
using testing::TempDir;
using testing::waitUntil;

// Used where a process is meant to hang: the test waits this long in full, while the process would
// sleep for 30 seconds.
constexpr auto kShortDeadline = 1s;

void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set and before anyone runs the file; Linux refuses to execute a file that is still open for
  // writing. An existing file is overwritten.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Returns the path as text, the form in which detection reports a tool, so tests can compare the
// two directly.
std::string writeScript(const fs::path& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path.string();
}

class AgentDetectionTest : public ::testing::Test {
 protected:
  // Two private "system" folders stand in for Homebrew's and /usr/local/bin, so that tools on
  // the machine running the tests never take part.
  AgentSearchLocations locations() const {
    // Built anew on each call, so a test can change its copy, for example clear the home, without
    // affecting later calls.
    AgentSearchLocations result;
    result.home = m_home.str();
    result.systemDirectories = {(m_root.path() / "brew").string(),
                                (m_root.path() / "usrlocal").string()};
    return result;
  }
  fs::path home() const { return m_home.path(); }
  fs::path root() const { return m_root.path(); }

  TempDir m_home;
  TempDir m_root;
  // Starts empty for each test, so detection sees nothing from a login shell until a test fills or
  // refreshes it.
  LoginShellPaths m_shellPaths;
};

TEST_F(AgentDetectionTest, SearchFoldersComeInInstallOrderThenNvmDescending) {
  const std::string h = m_home.str();
  const std::vector<std::string> fixed = {
      (root() / "brew").string(),
      (root() / "usrlocal").string(),
      h + "/.local/bin",
      h + "/.claude/local",
      h + "/.claude/local/node_modules/.bin",
      h + "/.npm-global/bin",
      h + "/.volta/bin",
      h + "/.bun/bin",
      h + "/.yarn/bin",
      h + "/.deno/bin",
      h + "/.asdf/shims",
      h + "/.local/share/mise/shims",
      h + "/.local/share/pnpm",
      h + "/.cargo/bin",
      h + "/bin",
  };
  // None of these folders exists yet: the fixed ones are listed without looking at the disk,
  // whereas the nvm ones come from what is found there.
  EXPECT_EQ(agentSearchDirectories(locations()), fixed) << "no nvm folder";

  for (const char* version : {"18.0.0", "20.1.0", "9.0.0"}) {
    fs::create_directories(home() / ".nvm/versions/node" / version);
  }
  std::vector<std::string> withNvm = fixed;
  // Plain text order, descending: "9" sorts after "2" and "1".
  for (const char* version : {"9.0.0", "20.1.0", "18.0.0"}) {
    withNvm.push_back(h + "/.nvm/versions/node/" + version + "/bin");
  }
  EXPECT_EQ(agentSearchDirectories(locations()), withNvm);

  // Without a home the relative parts must be left out altogether; appended to an empty string
  // they would name folders at the file system's root.
  AgentSearchLocations homeless = locations();
  homeless.home.clear();
  EXPECT_EQ(agentSearchDirectories(homeless), homeless.systemDirectories);
}

TEST_F(AgentDetectionTest, FindsFakeClaudeInLocalBinWithItsVersion) {
  // The script fails unless it is called with --version, so the version check below also proves
  // which argument is passed.
  const std::string claude =
      writeScript(home() / ".local/bin/claude",
                  "[ \"$1\" = --version ] || exit 2\necho '2.0.14 (Claude Code)'");

  const auto found = findAgentExecutable("claude", {}, locations(), m_shellPaths);
  ASSERT_EQ(found, claude);
  EXPECT_EQ(cliVersion(*found), "2.0.14 (Claude Code)");
  EXPECT_TRUE(isClaudeCodeInstalled(locations(), m_shellPaths));
  // Neither a search folder nor the empty login shell map knows codex, so the answer is an empty
  // optional.
  EXPECT_EQ(findAgentExecutable("codex", {}, locations(), m_shellPaths), std::nullopt);
}

TEST_F(AgentDetectionTest, TheFirstFolderInSearchOrderWins) {
  struct Case {
    const char* name;
    fs::path first;
    fs::path second;
  };
  const Case cases[] = {
      {"Homebrew before /usr/local/bin", root() / "brew", root() / "usrlocal"},
      {"~/.local/bin before nvm", home() / ".local/bin", home() / ".nvm/versions/node/9.0.0/bin"},
      {"nvm 9.0.0 before 20.1.0", home() / ".nvm/versions/node/9.0.0/bin",
       home() / ".nvm/versions/node/20.1.0/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share folders: nvm 9.0.0 is the later place in one and the earlier place in the
    // next, so leftovers would decide the result.
    fs::remove_all(home() / ".local");
    fs::remove_all(home() / ".nvm");
    fs::remove_all(root() / "brew");
    fs::remove_all(root() / "usrlocal");
    // The later folder is filled first and must be found alone. That shows it is searched at all,
    // so the second check really tests the order.
    const std::string second = writeScript(c.second / "codex", "echo second");
    EXPECT_EQ(findAgentExecutable("codex", {}, locations(), m_shellPaths), second);
    const std::string first = writeScript(c.first / "codex", "echo first");
    EXPECT_EQ(findAgentExecutable("codex", {}, locations(), m_shellPaths), first);
  }
}

TEST_F(AgentDetectionTest, TakesOnlyExecutableRegularFiles) {
  // ~/.local/bin comes before ~/.cargo/bin in the search order, so whatever a case puts here is
  // looked at before the usable tool added later.
  const fs::path earlier = home() / ".local/bin/claude";
  const fs::path target = home() / "elsewhere/claude-real";
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas capture nothing and get both paths as arguments.
    void (*make)(const fs::path& at, const fs::path& target);
    bool taken;
  };
  const Case cases[] = {
      {"folder with the tool's name",
       [](const fs::path& at, const fs::path&) {
         // Folders normally carry execute permission, so a check of permission alone would take
         // this one for a tool.
         fs::create_directories(at);
         ::chmod(at.c_str(), 0755);
       },
       false},
      {"file without execute permission",
       [](const fs::path& at, const fs::path&) { writeFile(at, "#!/bin/sh\necho hi\n", 0644); },
       false},
      {"dangling link",
       [](const fs::path& at, const fs::path& target) {
         // The link itself exists but its target does not, so the check has to follow the link.
         fs::create_directories(at.parent_path());
         fs::create_symlink(target.string() + "-missing", at);
       },
       false},
      {"link to an executable file",
       [](const fs::path& at, const fs::path& target) {
         writeScript(target, "echo real");
         fs::create_directories(at.parent_path());
         // The link's own path is reported, not the target's, as the last comparison of the loop
         // shows.
         fs::create_symlink(target, at);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".local");
    fs::remove_all(home() / ".cargo");
    fs::remove_all(target.parent_path());
    c.make(earlier, target);
    EXPECT_EQ(findAgentExecutable("claude", {}, locations(), m_shellPaths).has_value(), c.taken);

    // A usable tool further down the list is found past the unusable one.
    const std::string later = writeScript(home() / ".cargo/bin/claude", "echo later");
    EXPECT_EQ(findAgentExecutable("claude", {}, locations(), m_shellPaths),
              c.taken ? earlier.string() : later);
  }
}

TEST_F(AgentDetectionTest, ExtraPathsComeAfterTheFoldersAndTheLoginShellMapLast) {
  const std::string opencode = writeScript(home() / ".opencode/bin/opencode", "echo oc");
  // ~/.opencode/bin is not among the search folders, so without the extra path this lookup would
  // find nothing.
  EXPECT_EQ(findAgentExecutable("opencode", {opencode}, locations(), m_shellPaths), opencode);
  // No extra path is passed here, so the check has to know about ~/.opencode by itself.
  EXPECT_TRUE(isOpenCodeInstalled(locations(), m_shellPaths));
  // ~/bin is the last of the fixed folders and still wins over the extra path.
  const std::string inFolder = writeScript(home() / "bin/opencode", "echo oc");
  EXPECT_EQ(findAgentExecutable("opencode", {opencode}, locations(), m_shellPaths), inFolder);

  // This folder is on no search list, so only the map can lead to the tool.
  const std::string fromShell = writeScript(root() / "shell-path/codex", "echo codex");
  m_shellPaths.replace({{"codex", fromShell}});
  EXPECT_EQ(findAgentExecutable("codex", {}, locations(), m_shellPaths), fromShell);
  // The map is not trusted beyond its word: a path that stopped being executable is skipped.
  ::chmod(fromShell.c_str(), 0644);
  EXPECT_EQ(findAgentExecutable("codex", {}, locations(), m_shellPaths), std::nullopt);
}

TEST_F(AgentDetectionTest, AgentsCountAsInstalledByTheirHomeFolders) {
  EXPECT_FALSE(isClaudeCodeInstalled(locations(), m_shellPaths));
  EXPECT_FALSE(isCodexInstalled(locations(), m_shellPaths));
  EXPECT_FALSE(isOpenCodeInstalled(locations(), m_shellPaths));

  // An empty folder is enough, without any executable; each agent looks only at its own folder.
  fs::create_directories(home() / ".codex");
  EXPECT_TRUE(isCodexInstalled(locations(), m_shellPaths));
  EXPECT_FALSE(isClaudeCodeInstalled(locations(), m_shellPaths));
  fs::create_directories(home() / ".claude");
  EXPECT_TRUE(isClaudeCodeInstalled(locations(), m_shellPaths));

  AgentSearchLocations homeless = locations();
  homeless.home.clear();
  // ~/.codex still exists in the temporary home, but with the home cleared it must not be looked
  // up.
  EXPECT_FALSE(isCodexInstalled(homeless, m_shellPaths));
}

TEST(LoginShellOutputTest, KeepsOnlyNamesWithAbsolutePathsAndTheLaterOfTwoLines) {
  // The first codex line is dropped because its value is not an absolute path, the next because it
  // has no name. The opencode line is split at its first equals sign, so the one inside the path
  // survives. Of the two claude lines the later stays, and the last line counts although it has no
  // line feed.
  const std::string output =
      "Welcome back!\n"
      "\n"
      "codex=codex\n"
      "=/usr/bin/nameless\n"
      "claude=/usr/local/bin/claude\n"
      "opencode=/opt/a=b/opencode\n"
      "claude=/home/me/.local/bin/claude\n"
      "% \n"
      "codex=/usr/bin/codex";  // no final line feed
  const std::map<std::string, std::string> expected = {
      {"claude", "/home/me/.local/bin/claude"},
      {"codex", "/usr/bin/codex"},
      {"opencode", "/opt/a=b/opencode"},
  };
  EXPECT_EQ(parseLoginShellOutput(output), expected);
  EXPECT_TRUE(parseLoginShellOutput("").empty());
}

TEST_F(AgentDetectionTest, RefreshAsksTheLoginShellWithNamesAsArguments) {
  const std::string codex = writeScript(root() / "shellbin/codex", "echo codex");
  // Behaves as a login shell whose profile adds a folder to PATH, and insists on the
  // flags detection passes.
  LoginShellOptions options;
  // After the shift the remaining arguments are the command text and then the tool names, and "$@"
  // hands them on unchanged. Names pasted into the command text would not get through this shell
  // in the same way. The greeting stands for a profile that prints something.
  options.shell = writeScript(
      root() / "fake-shell",
      "[ \"$1\" = -lic ] || exit 9\nshift\nPATH=\"" + (root() / "shellbin").string() +
          ":$PATH\"\nexport PATH\necho 'greetings from the profile'\nexec /bin/sh -c \"$@\"");
  // An entry nobody asks about: it must be gone afterwards, because a refresh replaces the whole
  // map instead of merging into it.
  m_shellPaths.replace({{"stale", "/usr/bin/stale"}});

  refreshFromLoginShell({"codex", "zembrol-no-such-tool"}, options, m_shellPaths);

  // The unknown tool gets no entry at all, not an empty path.
  const std::map<std::string, std::string> expected = {{"codex", codex}};
  EXPECT_EQ(m_shellPaths.snapshot(), expected);
  AgentSearchLocations nowhere;
  // With the system folders cleared, the tool in the private folder can be found through the
  // refreshed map.
  nowhere.systemDirectories.clear();
  EXPECT_EQ(findAgentExecutable("codex", {}, nowhere, m_shellPaths), codex);
}

// A profile that sets PATH afresh (Debian's /etc/profile does) loses the folders the session
// added; a tool the shell does not report is still found in the PATH Zembrol was started with.
TEST_F(AgentDetectionTest, RefreshFindsWhatTheLoginShellLostInTheInheritedPath) {
  const std::string sessionCodex = writeScript(root() / "session-bin/codex", "echo codex");
  writeScript(root() / "session-bin/claude", "echo claude");  // the shell's own answer wins
  const std::string shellClaude = writeScript(root() / "shellbin/claude", "echo claude");
  writeScript(root() / "relative/opencode", "echo opencode");
  LoginShellOptions options;
  // The new PATH does not include the old one, so the shell cannot see session-bin and reports
  // claude but not codex.
  options.shell = writeScript(root() / "resetting-shell",
                              "shift\nPATH=\"" + (root() / "shellbin").string() +
                                  ":/usr/bin:/bin\"\nexport PATH\n" + "exec /bin/sh -c \"$@\"");
  // Plays the PATH that the program was started with. The relative entry would lead to the
  // opencode script from the working directory set below.
  options.environment["PATH"] = "relative:" + (root() / "session-bin").string() + ":/usr/bin:/bin";
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the refresh,
  // before any check can fail.
  fs::current_path(root());  // where the relative entry would point

  refreshFromLoginShell({"claude", "codex", "opencode"}, options, m_shellPaths);
  fs::current_path(before);

  // opencode is missing because relative PATH entries are skipped: what they mean depends on the
  // working directory.
  const std::map<std::string, std::string> expected = {{"claude", shellClaude},
                                                       {"codex", sessionCodex}};
  EXPECT_EQ(m_shellPaths.snapshot(), expected) << "the shell's answer first, then the session's";
  // The remaining entries keep their order, so the first match is the one the session itself would
  // have run.
  EXPECT_EQ(inheritedPathDirectories(options),
            (std::vector<std::string>{(root() / "session-bin").string(), "/usr/bin", "/bin"}));
}

TEST_F(AgentDetectionTest, RealBashLoginShellReadsTheProfileAndRunsNoToolNames) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const std::string codex = writeScript(home() / "tools/codex", "echo codex");
  // A bash login shell reads this file from HOME, which the options below point at the temporary
  // folder, so the user's own profile is not involved.
  writeFile(home() / ".bash_profile", "PATH=\"$HOME/tools:$PATH\"\nexport PATH\n", 0644);
  LoginShellOptions options;
  options.shell = "/bin/bash";
  options.environment = {{"HOME", m_home.str()}};

  // Tool names reach the shell as data; none of these may run anything.
  refreshFromLoginShell({"codex", "codex;touch \"$HOME/pwned1\"", "$(touch \"$HOME/pwned2\")",
                         "`touch \"$HOME/pwned3\"`", "codex\ntouch \"$HOME/pwned4\""},
                        options, m_shellPaths);

  // The ordinary name must still be resolved in the same run, which shows that the odd names did
  // not break the command for the others.
  EXPECT_EQ(m_shellPaths.lookup("codex"), codex);
  for (const char* name : {"pwned1", "pwned2", "pwned3", "pwned4"}) {
    // HOME is the temporary folder, so a name that was executed would have left its file here.
    EXPECT_FALSE(fs::exists(home() / name)) << name;
  }
}

// An interactive shell in a background process group of our terminal would stop itself
// (SIGTTIN) until the deadline; the shell must get no terminal at all.
TEST_F(AgentDetectionTest, InteractiveLoginShellIgnoresTheCallersTerminal) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const std::string codex = writeScript(home() / "tools/codex", "echo codex");
  writeFile(home() / ".bash_profile", "PATH=\"$HOME/tools:$PATH\"\nexport PATH\n", 0644);
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process
  // itself.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Access must be granted and the terminal unlocked before the child can open its other end.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a static buffer, so the name is copied before the fork.
  const std::string terminal = ::ptsname(master);

  // The caller runs in a session whose controlling terminal is the pseudo-terminal.
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    ::setsid();
    // setsid has left the child without a controlling terminal, which is what allows it to take
    // this one with TIOCSCTTY.
    const int slave = ::open(terminal.c_str(), O_RDWR);
    // _exit skips destructors and the test framework's cleanup, which belong to the parent. The
    // exit code carries the result, since a failed expectation in the child would not reach the
    // parent.
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(3);
    LoginShellOptions options;
    options.shell = "/bin/bash";
    options.environment = {{"HOME", home().string()}};
    // A shell that stopped itself would use this up and report nothing, so codex would be missing
    // and the child would exit with 1.
    options.deadline = 5s;
    LoginShellPaths paths;
    refreshFromLoginShell({"codex"}, options, paths);
    ::_exit(paths.lookup("codex") == codex ? 0 : 1);
  }
  int status = 0;
  // The master stays open until the child has ended; closing it sooner would hang up the child's
  // terminal.
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  ::close(master);
  // The exit code has a meaning only if the child was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: codex not found, 3: no terminal for the test";
}

TEST_F(AgentDetectionTest, HangingLoginShellIsKilledAtTheDeadline) {
  const std::string codex = writeScript(root() / "shellbin/codex", "echo codex");
  struct Case {
    const char* name;
    std::string before;  // printed before the shell hangs
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"silent", "", {}},
      {"prints, then hangs", "echo 'codex=" + codex + "'", {{"codex", codex}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pidFile = root() / "sleep.pid";
    // Otherwise the second case could read the process number left by the first.
    fs::remove(pidFile);
    LoginShellOptions options;
    // The shell starts a background child, notes its number and waits for it. Killing only the
    // shell would leave that sleep running, so the whole group of processes must go.
    options.shell = writeScript(root() / "hanging-shell", c.before + "\nsleep 30 &\necho $! > '" +
                                                              pidFile.string() + "'\nwait");
    options.deadline = kShortDeadline;
    // claude is asked for again but not reported, so the old entry must disappear even when the
    // refresh runs into its deadline.
    m_shellPaths.replace({{"claude", "/usr/bin/claude"}});

    refreshFromLoginShell({"claude", "codex"}, options, m_shellPaths);

    EXPECT_EQ(m_shellPaths.snapshot(), c.expected);
    const std::string sleepPid = readFile(pidFile);
    ASSERT_FALSE(sleepPid.empty());
    // A killed process does not vanish at once, so its end is polled for.
    EXPECT_TRUE(waitUntil([&] { return processEnded(std::stoi(sleepPid)); }))
        << "the shell's child " << sleepPid << " survived";
  }
}

TEST_F(AgentDetectionTest, LoginShellThatCannotStartEmptiesTheMap) {
  LoginShellOptions options;
  options.shell = (root() / "no-such-shell").string();
  // An old answer is not kept when the shell cannot be started; the map ends up empty, not
  // outdated.
  m_shellPaths.replace({{"codex", "/usr/bin/codex"}});
  refreshFromLoginShell({"codex"}, options, m_shellPaths);
  EXPECT_TRUE(m_shellPaths.snapshot().empty());
}

TEST_F(AgentDetectionTest, VersionIsTheTrimmedOutputOfASuccessfulRun) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> version;
    // Generous for the cases that should finish by themselves, so a slow machine does not turn
    // them into timeouts.
    std::chrono::milliseconds deadline = 20s;
  };
  // Whitespace goes from both ends, line feeds included, and a message on standard error serves as
  // well. A tool that succeeds silently gives an empty version, which differs from no version.
  // Output of a failed run is not a version, and octal 377 is a byte that never occurs in valid
  // UTF-8.
  const Case cases[] = {
      {"on standard output", "printf '\\n  codex-cli 0.46.0 \\n\\n'", "codex-cli 0.46.0"},
      {"on standard error", "echo 'opencode 1.0.3' >&2", "opencode 1.0.3"},
      {"prints nothing", "true", ""},
      {"fails with a message", "echo '/usr/bin/env: node: No such file or directory'; exit 127",
       std::nullopt},
      {"not UTF-8", "printf 'v\\377'", std::nullopt},
      {"hangs", "exec sleep 30", std::nullopt, kShortDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool =
        writeScript(root() / "tool", std::string("[ \"$1\" = --version ] || exit 2\n") + c.body);
    EXPECT_EQ(cliVersion(tool, c.deadline), c.version);
  }
  // A file that cannot be started gives the same empty result as a failed run.
  EXPECT_EQ(cliVersion((root() / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace zembrol
