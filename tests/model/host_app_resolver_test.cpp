/*
 * Checks how a process ID or a transcript is turned into the host app an agent runs in, how that
 * app is brought forward, and how process facts are read from the running system. The walk tests
 * give HostAppResolver a FakeProcessTree that records which processes were looked at, so they pin
 * the path taken as well as the answer. Transcript tests write real files into a
 * TemporaryDirectory, and activation tests read back what a RecordingWorkspace was told to do. The
 * last tests compare systemProcessInfo and processStatus with this process and with children
 * started by WaitingChild.
 */
#include "model/host_app_resolver.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_process_tree.h"
#include "support/recording_workspace.h"

namespace zembrol {
namespace {

using ::testing::ElementsAre;
using testing::FakeProcessTree;
using ::testing::IsEmpty;
using testing::RecordingWorkspace;

// The display name comes first and the identifier second. The identifier is the part that
// activateHostApp and executableNames take.
const HostApp kGnomeTerminal{"Terminal", "org.gnome.Terminal"};
const HostApp kKonsole{"Konsole", "org.kde.konsole"};
const HostApp kVSCode{"VS Code", "com.microsoft.VSCode"};

// Names VS Code by the originator alone. There is no source member, so tests using this line show
// that the originator is enough.
constexpr const char* kVSCodeMeta =
    R"({"type":"session_meta","payload":{"id":"s1","originator":"codex_vscode"}})";
constexpr const char* kCliMeta =
    R"({"type":"session_meta","payload":{"id":"s1","source":"cli","originator":"codex_cli_rs"}})";

// Owns a fresh directory for the length of a scope and removes it with everything in it. Declare
// it before objects that use files inside it, so that it is destroyed after them.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. Otherwise the pattern would become
    // "/hostapp-XXXXXX" in the root directory.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hostapp-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
    // and afterwards it holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
    m_path = pattern;
  }
  ~TemporaryDirectory() {
    // With an error code, remove_all reports a failed removal there instead of throwing; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& path() const { return m_path; }
  std::string write(const std::string& name, const std::string& contents) const {
    const std::string file = m_path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the contents are written out
    // before the path is returned. Opening it also empties an existing file, which lets the
    // transcript tests reuse one name. Binary mode keeps the bytes as given.
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

 private:
  std::string m_path;
};

// --- process walk ----------------------------------------------------------------------------

TEST(HostAppResolverWalk, FindsTheTerminalAnAgentRunsIn) {
  // Each add takes a process ID, its parent and its executable path. From 900 the parents lead
  // through 880, 870 and 860 to the terminal at 850; 700 is in the tree to show that the walk does
  // not go past the host.
  FakeProcessTree tree;
  tree.add(900, 880, "/home/u/.local/share/Zembrol/bin/ZembrolHookHelper")
      .add(880, 870, "/usr/bin/dash")
      .add(870, 860, "/usr/bin/node")
      .add(860, 850, "/usr/bin/bash")
      .add(850, 700, "/usr/libexec/gnome-terminal-server")
      .add(700, 1, "/usr/lib/systemd/systemd");

  EXPECT_EQ(HostAppResolver(tree).resolve(900, std::nullopt), kGnomeTerminal);
  // The walk stops at the first host.
  EXPECT_THAT(tree.examined(), ElementsAre(900, 880, 870, 860, 850));
}

TEST(HostAppResolverWalk, PassesOverZembrolsOwnProcesses) {
  // A Codex app-server that Zembrol started, Zembrol itself started from Konsole.
  FakeProcessTree tree;
  tree.add(500, 400, "/usr/bin/codex")
      .add(400, 300, "/opt/zembrol/bin/Zembrol")
      .add(300, 1, "/usr/bin/konsole");

  // This overload takes a depth in place of a transcript, so the answer can come from the walk
  // alone. Zembrol at 400 counts as no host, and its parent 300 is tried next.
  EXPECT_EQ(HostAppResolver(tree).resolve(500, kHostAppWalkDepth), kKonsole);
  EXPECT_THAT(tree.examined(), ElementsAre(500, 400, 300));
}

// A chain of `length` plain shells, pid 1000 being the first; the last one's parent is a
// terminal.
FakeProcessTree chainToTerminal(int length) {
  FakeProcessTree tree;
  for (int i = 0; i < length; ++i) tree.add(1000 + i, 1000 + i + 1, "/usr/bin/bash");
  // The chain has length + 1 processes. With a length of 29 the shells are 1000 to 1028 and the
  // terminal is 1029, the 30th process from the start; with a length of 0 the terminal itself is
  // 1000.
  tree.add(1000 + length, 1, "/usr/bin/konsole");
  return tree;
}

TEST(HostAppResolverWalk, ExaminesAtMostMaxDepthProcesses) {
  struct Case {
    const char* name;
    FakeProcessTree tree;
    ProcessID start;
    int maxDepth;
    std::optional<HostApp> expected;
    // How many lookups the walk makes, where a process met again counts again.
    std::size_t examined;
  };
  // 10 and 11 are each other's parent, so the depth limit is what ends this walk: 30 lookups over
  // two processes.
  FakeProcessTree cycle;
  cycle.add(10, 11, "/usr/bin/bash").add(11, 10, "/usr/bin/zsh");
  // A process that is its own parent ends the walk after one lookup, unlike the longer cycle
  // above.
  FakeProcessTree ownParent;
  ownParent.add(10, 10, "/usr/bin/bash");
  // A terminal exists at 11, but nothing leads from 10 to it once the parent is unknown, so the
  // walk ends there.
  FakeProcessTree unreadableParent;
  unreadableParent.add(10, std::nullopt, "/usr/bin/bash").add(11, 1, "/usr/bin/konsole");
  // A missing path means that 10 cannot be recognised, but its parent is still known, so the walk
  // goes on and finds the terminal second.
  FakeProcessTree unreadablePath;
  unreadablePath.add(10, 11, std::nullopt).add(11, 1, "/usr/bin/konsole");

  // A start ID of 1 or below, or a depth of 0 or below, ends the walk before any lookup. An ID
  // that is merely absent from the tree, such as 4242, costs one lookup first.
  Case cases[] = {
      {"host is the 30th process", chainToTerminal(29), 1000, 30, kKonsole, 30},
      {"host is the 31st process", chainToTerminal(30), 1000, 30, std::nullopt, 30},
      {"cycle", cycle, 10, 30, std::nullopt, 30},
      {"parent is itself", ownParent, 10, 30, std::nullopt, 1},
      {"parent cannot be read", unreadableParent, 10, 30, std::nullopt, 1},
      {"path cannot be read", unreadablePath, 10, 30, kKonsole, 2},
      {"depth 0", chainToTerminal(0), 1000, 0, std::nullopt, 0},
      {"negative depth", chainToTerminal(0), 1000, -3, std::nullopt, 0},
      {"depth 1 on the host", chainToTerminal(0), 1000, 1, kKonsole, 1},
      {"pid 1", chainToTerminal(0), 1, 30, std::nullopt, 0},
      {"pid 0", chainToTerminal(0), 0, 30, std::nullopt, 0},
      {"negative pid", chainToTerminal(0), -42, 30, std::nullopt, 0},
      {"unknown pid", chainToTerminal(0), 4242, 30, std::nullopt, 1},
  };
  for (Case& c : cases) {
    EXPECT_EQ(HostAppResolver(c.tree).resolve(c.start, c.maxDepth), c.expected) << c.name;
    // The count tells apart cases that the empty result alone cannot: a walk that used up its
    // depth, one that lost the trail and one that never began.
    EXPECT_EQ(c.tree.examined().size(), c.examined) << c.name;
  }
}

TEST(HostAppResolverWalk, WalksThirtyProcessesBeforeTheTranscript) {
  // The terminal is the 31st process here, one beyond the limit. This pins the depth used by the
  // overload that takes a transcript and is given no depth.
  const FakeProcessTree tree = chainToTerminal(30);
  EXPECT_EQ(HostAppResolver(tree).resolve(1000, std::nullopt), std::nullopt);
  EXPECT_EQ(tree.examined().size(), 30u);
}

TEST(HostAppResolverWalk, FallsBackToTheTranscriptOnlyWhenTheWalkFindsNothing) {
  const TemporaryDirectory dir;
  const std::string vscodeTranscript = dir.write("rollout.jsonl", std::string(kVSCodeMeta) + "\n");
  FakeProcessTree tree;
  // Two unrelated processes whose parent is 1: starting from 20 finds no host, starting from 30
  // finds the terminal at once.
  tree.add(20, 1, "/usr/bin/bash").add(30, 1, "/usr/bin/konsole");
  const HostAppResolver resolver(tree);

  EXPECT_EQ(resolver.resolve(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(resolver.resolve(std::nullopt, vscodeTranscript), kVSCode);
  // ID 1 starts no walk, so it leads to the transcript just as a missing ID does.
  EXPECT_EQ(resolver.resolve(1, vscodeTranscript), kVSCode);
  EXPECT_EQ(resolver.resolve(20, vscodeTranscript), kVSCode);
  EXPECT_EQ(resolver.resolve(20, std::nullopt), std::nullopt);
  // The transcript names VS Code, but a host found by the walk wins over it.
  EXPECT_EQ(resolver.resolve(30, vscodeTranscript), kKonsole);
}

// --- recognising programs --------------------------------------------------------------------

TEST(HostAppResolverPrograms, RecognisesKnownEditorsAndTerminalsByFileName) {
  // The whole last part of the path must match, including case: "Code" and "code-tunnel" are not
  // "code". A path ending in a slash has an empty last part and so names nothing, while a bare
  // "code" needs no directory.
  const std::pair<const char*, std::optional<HostApp>> cases[] = {
      {"/usr/share/code/code", kVSCode},
      {"/snap/code/172/usr/share/code/code", kVSCode},
      {"/usr/share/code-insiders/code-insiders",
       HostApp{"VS Code Insiders", "com.microsoft.VSCodeInsiders"}},
      {"/usr/share/cursor/cursor", HostApp{"Cursor", "cursor"}},
      {"/home/u/.local/zed.app/libexec/zed-editor", HostApp{"Zed", "dev.zed.Zed"}},
      {"/usr/libexec/gnome-terminal-server", kGnomeTerminal},
      {"/usr/bin/konsole", kKonsole},
      {"/usr/bin/wezterm-gui", HostApp{"WezTerm", "org.wezfurlong.wezterm"}},
      {"code", kVSCode},
      // Not hosts: shells, agents, look-alikes, our own programs.
      {"/usr/bin/bash", std::nullopt},
      {"/usr/bin/node", std::nullopt},
      {"/usr/bin/Code", std::nullopt},
      {"/usr/share/code/code-tunnel", std::nullopt},
      {"/usr/bin/konsole/", std::nullopt},
      {"", std::nullopt},
      {"/opt/zembrol/bin/Zembrol", std::nullopt},
      {"/home/u/.local/share/Zembrol/bin/ZembrolHookHelper", std::nullopt},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(HostAppResolver::fromExecutablePath(path), expected) << path;
}

TEST(HostAppResolverPrograms, KnownNamesOverrideTheFallback) {
  // A second argument unlike the expected name shows that the result came from the identifier and
  // not from the fallback.
  EXPECT_EQ(HostAppResolver::knownName("com.microsoft.VSCode", "Code"), "VS Code");
  EXPECT_EQ(HostAppResolver::knownName("com.microsoft.VSCodeInsiders", "x"), "VS Code Insiders");
  EXPECT_EQ(HostAppResolver::knownName("com.apple.Terminal", "x"), "Terminal");
  EXPECT_EQ(HostAppResolver::knownName("com.googlecode.iterm2", "x"), "iTerm");
  EXPECT_EQ(HostAppResolver::knownName("org.kde.konsole", "Konsole"), "Konsole");
  // The identifier differs from the known one in case alone, which is enough to miss it, so the
  // fallback comes back unchanged.
  EXPECT_EQ(HostAppResolver::knownName("com.microsoft.vscode", "Code"), "Code");
}

TEST(HostAppResolverPrograms, CodexOriginatorNamesVSCodeOnly) {
  using S = std::optional<std::string>;
  // Each row is source, originator, expected host. A present originator decides by itself,
  // whatever the source says; the source counts when there is no originator, as in the first row.
  // Both are compared with case.
  const std::tuple<S, S, std::optional<HostApp>> cases[] = {
      {"vscode", std::nullopt, kVSCode},
      {std::nullopt, "codex_vscode", kVSCode},
      {"cli", "codex_vscode", kVSCode},
      // Codex in a terminal: an app-server session under the command-line client.
      {"vscode", "codex_cli_rs", std::nullopt},
      {"vscode", "zembrol", std::nullopt},
      {"cli", "codex_cli_rs", std::nullopt},
      {"VSCode", "Codex_VSCode", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& [source, originator, expected] : cases) {
    EXPECT_EQ(HostAppResolver::fromCodexOriginator(source, originator), expected)
        << source.value_or("-") << " " << originator.value_or("-");
  }
}

// --- transcripts -----------------------------------------------------------------------------

// A first line of exactly `bytes` bytes that names VS Code.
std::string vscodeLineOfSize(std::size_t bytes) {
  const std::string head = R"({"payload":{"originator":"codex_vscode","pad":")";
  const std::string tail = R"("}})";
  // The fixed parts take 47 and 3 bytes, so a size of 60 gives ten x characters. Sizes below 50
  // must not be passed: the unsigned subtraction would wrap round to a huge count. The line break
  // that callers add is not part of the size.
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST(HostAppResolverTranscript, ReadsTheOriginatorFromTheFirstLine) {
  // U+00E9 is two bytes; placed so that the read limit falls between them.
  const std::string meta = std::string(kVSCodeMeta) + "\n";
  // The padding brings the text to kTranscriptHeadBytes - 1 bytes. The byte C3 is then the last
  // one inside the limit and A9 the first one outside it.
  std::string cutCharacter = meta + std::string(kTranscriptHeadBytes - meta.size() - 1, 'a');
  cutCharacter += "\xC3\xA9 and more\n";

  // The first line means the first one that is not empty, and it needs no line break at its end,
  // as the source-only case shows.
  const std::pair<const char*, std::string> found[] = {
      {"originator only", meta + R"({"type":"turn"})" + "\n"},
      {"source only", R"({"payload":{"source":"vscode"}})"},
      {"blank lines first", "\n\n" + meta},
      {"first line exactly at the limit", vscodeLineOfSize(kTranscriptHeadBytes) + "\n"},
      {"character cut at the limit after the first line", cutCharacter},
  };
  // A first line that cannot be used ends the search; later lines are not tried in its place.
  // Invalid UTF-8 spoils the result when it is in the first line, while the cut character above,
  // after that line, does no harm.
  const std::pair<const char*, std::string> none[] = {
      {"command-line session", std::string(kCliMeta) + "\n"},
      {"first line one byte over the limit", vscodeLineOfSize(kTranscriptHeadBytes + 1) + "\n"},
      {"only the second line names VS Code", "{not json\n" + meta},
      {"payload is a string", R"({"payload":"{\"originator\":\"codex_vscode\"}"})"},
      {"originator is not a string", R"({"payload":{"originator":["codex_vscode"]}})"},
      {"top level is an array", R"([{"payload":{"originator":"codex_vscode"}}])"},
      {"invalid UTF-8 in the first line", R"({"payload":{"originator":"codex_vscode","x":")"
                                          "\xFF\"}}\n"},
      {"only line breaks", "\n\n\n"},
      {"empty file", ""},
  };

  const TemporaryDirectory dir;
  for (const auto& [name, contents] : found)
    EXPECT_EQ(HostAppResolver::fromTranscript(dir.write("t.jsonl", contents)), kVSCode) << name;
  for (const auto& [name, contents] : none)
    EXPECT_EQ(HostAppResolver::fromTranscript(dir.write("t.jsonl", contents)), std::nullopt)
        << name;
  EXPECT_EQ(HostAppResolver::fromTranscript(dir.path() + "/missing.jsonl"), std::nullopt);
  // The path of a directory is no transcript either, although it exists.
  EXPECT_EQ(HostAppResolver::fromTranscript(dir.path()), std::nullopt);
}

TEST(HostAppResolverTranscript, AFifoReturnsAtOnceWithNoHost) {
  const TemporaryDirectory dir;
  const std::string fifo = dir.path() + "/transcript.jsonl";
  // This has to stop the test on failure: without the FIFO the path would be missing, which also
  // gives no host, and the next check would pass for the wrong reason.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // No writer: a blocking open would wait here for ever.
  EXPECT_EQ(HostAppResolver::fromTranscript(fifo), std::nullopt);

  // With a writer and a VS Code line waiting, the FIFO is still refused, and nothing is
  // taken out of it.
  const int end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  // On Linux, opening a FIFO for reading and writing succeeds without a partner, so this one
  // descriptor is the writer now and the reader below.
  ASSERT_GE(end, 0);
  const std::string line = std::string(kVSCodeMeta) + "\n";
  ASSERT_EQ(::write(end, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(HostAppResolver::fromTranscript(fifo), std::nullopt);
  // One byte more than was written leaves room to notice surplus data, and a smaller count would
  // show that some of the line had been taken.
  std::string left(line.size() + 1, '\0');
  EXPECT_EQ(::read(end, left.data(), left.size()), static_cast<ssize_t>(line.size()));
  ::close(end);
}

TEST(HostAppResolverTable, NamesTheProgramsOfAnIdentifierButNeverOurOwn) {
  // This is the way back from an identifier to file names. One identifier can have several
  // programs, and the matcher also fixes their order.
  EXPECT_THAT(HostAppResolver::executableNames("dev.zed.Zed"), ElementsAre("zed", "zed-editor"));
  EXPECT_THAT(HostAppResolver::executableNames("com.microsoft.VSCode"), ElementsAre("code"));
  EXPECT_THAT(HostAppResolver::executableNames(kOwnBundleID), IsEmpty());
  EXPECT_THAT(HostAppResolver::executableNames("com.example.Unknown"), IsEmpty());
}

// --- bringing the host forward ---------------------------------------------------------------

TEST(HostAppActivation, ActivatesTheFirstRunningInstanceOnly) {
  RecordingWorkspace workspace;
  // Each entry is an identifier and a process ID. VS Code runs as 20 and 30, and the earlier entry
  // is chosen. It is installed as well, so the empty opened list shows that a running instance is
  // preferred to a launch.
  workspace.running = {
      {"org.kde.konsole", 10}, {"com.microsoft.VSCode", 20}, {"com.microsoft.VSCode", 30}};
  workspace.installed = {{"com.microsoft.VSCode", "/usr/share/applications/code.desktop"}};

  EXPECT_TRUE(activateHostApp(workspace, "com.microsoft.VSCode"));

  EXPECT_THAT(workspace.activated, ElementsAre(RunningApplication{"com.microsoft.VSCode", 20}));
  EXPECT_THAT(workspace.opened, IsEmpty());
}

TEST(HostAppActivation, LaunchesAnInstalledAppThatIsNotRunning) {
  RecordingWorkspace workspace;
  workspace.running = {{"org.kde.konsole", 10}};
  workspace.installed = {{"com.microsoft.VSCode", "/usr/share/applications/code.desktop"}};

  EXPECT_TRUE(activateHostApp(workspace, "com.microsoft.VSCode"));

  EXPECT_THAT(workspace.activated, IsEmpty());
  EXPECT_THAT(workspace.opened, ElementsAre("/usr/share/applications/code.desktop"));
}

TEST(HostAppActivation, DoesNothingForAnAppNeitherRunningNorInstalled) {
  RecordingWorkspace workspace;
  // The workspace lists apps it cannot identify with an empty identifier.
  workspace.running = {{"org.kde.konsole", 10}, {"", 11}};
  workspace.installed = {{"", "/usr/share/applications/unknown.desktop"}};

  EXPECT_FALSE(activateHostApp(workspace, "dev.zed.Zed"));
  // An empty identifier equals those of process 11 and of unknown.desktop, so a plain comparison
  // would bring up an arbitrary app. It has to count as no match.
  EXPECT_FALSE(activateHostApp(workspace, ""));

  EXPECT_THAT(workspace.activated, IsEmpty());
  EXPECT_THAT(workspace.opened, IsEmpty());
}

// --- the real /proc --------------------------------------------------------------------------

TEST(SystemProcessInfo, ReadsThisProcess) {
  const ProcessInfo& processes = systemProcessInfo();
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(length, 0);

  // readlink adds no terminating zero, so the string must be built with the returned length.
  EXPECT_EQ(processes.executablePath(::getpid()), std::string(self, length));
  EXPECT_EQ(processes.parentProcessID(::getpid()), ::getppid());
  // Process IDs start at 1, and INT32_MAX is far above the highest one Linux hands out, so none of
  // the three can exist.
  for (const ProcessID absent : {0, -1, INT32_MAX}) {
    EXPECT_EQ(processes.executablePath(absent), std::nullopt) << absent;
    EXPECT_EQ(processes.parentProcessID(absent), std::nullopt) << absent;
  }
}

// A child running a copy of cat under `name`, waiting on a pipe; ends when destroyed.
class WaitingChild {
 public:
  WaitingChild(const std::string& directory, const std::string& name)
      : m_program(directory + "/" + name) {
    // The kernel takes a process's command name from the file it executes, so a copy under the
    // wanted name is what puts that name into /proc.
    std::filesystem::copy_file("/bin/cat", m_program);
    std::filesystem::permissions(m_program, std::filesystem::perms::owner_all);
    int fds[2];
    // If the pipe or the spawn fails, m_pid stays or becomes -1. Tests must therefore check pid()
    // before using it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Both ends close on exec, so the child keeps just the duplicate made on its standard input.
    // If it inherited this write end, cat would hold its own input open and never see it end.
    m_input = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    char* argv[] = {m_program.data(), nullptr};
    // glibc returns once the child has run exec, so /proc already shows the copy.
    if (::posix_spawn(&m_pid, m_program.c_str(), &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
  }
  // The order matters: waiting before the pipe is closed would block for ever, because cat is
  // still reading. The wait is skipped for an ID of -1, which would make waitpid wait for any
  // child.
  ~WaitingChild() {
    if (m_input >= 0) ::close(m_input);  // cat sees the end of its input and exits
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  pid_t pid() const { return m_pid; }
  const std::string& program() const { return m_program; }

 private:
  std::string m_program;
  int m_input = -1;
  pid_t m_pid = -1;
};

TEST(SystemProcessInfo, ReadsChildrenWithAwkwardProgramNames) {
  const TemporaryDirectory dir;
  const ProcessInfo& processes = systemProcessInfo();

  // The command name in /proc/<pid>/stat holds ") S 1 (", which a parser splitting at the
  // first ')' takes for the parent id 1; the path holds a byte that is not UTF-8.
  const WaitingChild awkward(dir.path(), "x) S 1 (\xFF");
  ASSERT_GT(awkward.pid(), 0);
  EXPECT_EQ(processes.parentProcessID(awkward.pid()), ::getpid());
  // The path is returned as valid UTF-8: the byte FF becomes U+FFFD, written EF BF BD.
  const std::string decoded = dir.path() + "/x) S 1 (\xEF\xBF\xBD";
  EXPECT_EQ(processes.executablePath(awkward.pid()), decoded);

  // An updated program is removed while it runs; the kernel then marks its path.
  std::filesystem::remove(awkward.program());
  // The link in /proc now ends in " (deleted)", and the result must be the same path as before
  // without that ending.
  EXPECT_EQ(processes.executablePath(awkward.pid()), decoded);

  // A program really named with that mark keeps its name.
  const WaitingChild named(dir.path(), "tool (deleted)");
  ASSERT_GT(named.pid(), 0);
  EXPECT_EQ(processes.executablePath(named.pid()), named.program());
}

TEST(ProcessStatus, ReadsTheNameParentAndStartTimeOfRealProcesses) {
  const TemporaryDirectory dir;
  const auto own = processStatus(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->commandName, processCommandName(::getpid()));
  EXPECT_EQ(own->parent, ::getppid());
  EXPECT_EQ(processStatus(::getpid()), own) << "the same process reads the same";

  const WaitingChild awkward(dir.path(), "x) S 1 (\xFF");
  ASSERT_GT(awkward.pid(), 0);
  const auto child = processStatus(awkward.pid());
  ASSERT_TRUE(child);
  // Unlike executablePath, this keeps the byte FF. The name is 9 bytes long and so fits within the
  // 15 that Linux keeps of a command name.
  EXPECT_EQ(child->commandName, "x) S 1 (\xFF") << "the kernel's bytes, as they are";
  EXPECT_EQ(child->parent, ::getpid());
  // Start times are counted in clock ticks, so a child started quickly can share its parent's
  // tick; a strict comparison could fail.
  EXPECT_GE(child->startTime, own->startTime) << "started after its parent";

  for (const ProcessID absent : {0, -1, INT32_MAX}) EXPECT_EQ(processStatus(absent), std::nullopt);
}

TEST(ProcessStatus, ParsesOnlyAWholeEnoughStatLine) {
  // From the fault counts to the start time, and two fields after it.
  const std::string tail = " 0 0 0 0 0 0 0 0 20 0 1 0 987654 1000 50";
  struct Case {
    std::string stat;
    std::optional<ProcessStatus> expected;
  };
  // The expected values are name, parent and start time. The name runs from the first "(" to the
  // last ")", which gives "a (b) c" in the second case, and it may be empty. The start time is
  // field 22 of the line, here 987654, and counts once something follows it; the text ending in 98
  // is refused.
  const std::vector<Case> cases = {
      {"42 (claude) S 7 42 42 0 -1 4194560" + tail, ProcessStatus{"claude", 7, 987654}},
      {"42 (a (b) c) R 1 42 42 0 -1 4194560" + tail, ProcessStatus{"a (b) c", 1, 987654}},
      {"42 () S 9 42 42 0 -1 4194560" + tail, ProcessStatus{"", 9, 987654}},
      // A read cut within the start time may have lost some of its digits.
      {"42 (claude) S 7 42 42 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 98", std::nullopt},
      {"42 (claude) S 7 42", std::nullopt},
      {"42 (claude) S x 42 42 0 -1 4194560" + tail, std::nullopt},
      {"42 claude S 7", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProcessStatus(c.stat), c.expected) << c.stat;
}

}  // namespace
}  // namespace zembrol
