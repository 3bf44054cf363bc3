/*
 * Runs the workspace against real processes and desktop entries made in a temporary folder,
 * without needing an X server. Copies of a test window under chosen program names stand in for
 * running apps, and each writes an id file once it is up. Recorder scripts stand in for installed
 * apps: a desktop entry names one, the workspace starts it, and the test reads back the arguments
 * it was given. Failed lookups are checked through captured log lines, so the capture has to exist
 * before the call under test.
 */
#include "platform/linux_workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "model/child_process.h"
#include "model/host_app_resolver.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "workspace_test_support.h"

namespace zembrol {
namespace {

using testing::ChildProcess;
using ::testing::Contains;
using testing::copyTestWindowAs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using testing::recordedArguments;
using testing::TempDir;
using testing::waitUntil;
using testing::writeFile;
using testing::writeRecorder;

class LinuxWorkspaceTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir, whose path it is built from. The folder itself is not created here.
  std::filesystem::path applications = dir.path() / "applications";

  // The temporary folder is the one applications directory passed in, so tests find the entries
  // they wrote themselves.
  LinuxWorkspace workspace(LinuxWorkspace::Session session = LinuxWorkspace::Session::none) {
    return LinuxWorkspace({session, {applications.string()}});
  }
  // The Exec text goes in as it stands, so a caller whose program path has a space must add the
  // quotes.
  void desktopEntry(const std::string& id, const std::string& exec) {
    writeFile(applications / (id + ".desktop"),
              "[Desktop Entry]\nType=Application\nExec=" + exec + "\n");
  }
};

// Finds direct children only, as they are at this moment. Process folders in /proc have names made
// of digits, so "4242" is looked up while "self" is skipped before std::stoi could throw on it.
std::vector<ProcessID> childrenOf(ProcessID parent) {
  std::vector<ProcessID> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const ProcessID pid = std::stoi(name);
    if (systemProcessInfo().parentProcessID(pid) == parent) children.push_back(pid);
  }
  return children;
}

// Waits until a started test window has written its id file.
bool ready(const std::filesystem::path& idFile) {
  return waitUntil([&] { return std::filesystem::exists(idFile); }, std::chrono::seconds(20));
}

TEST_F(LinuxWorkspaceTest, ListsEachRunningInstanceOfAKnownAppOnce) {
  // The same program under two names: the copy called wezterm-gui should be listed as a known app,
  // the other should not.
  const std::string wezterm = copyTestWindowAs(dir.path() / "bin", "wezterm-gui");
  const std::string unknown = copyTestWindowAs(dir.path() / "bin", "not-a-known-app");
  // The first keeps a child running the same program, as an editor's helpers do.
  ChildProcess first(wezterm, {"--no-window", "--fork", "--id-file", (dir.path() / "1").string()});
  ChildProcess second(wezterm, {"--no-window", "--id-file", (dir.path() / "2").string()});
  ChildProcess other(unknown, {"--no-window", "--id-file", (dir.path() / "3").string()});
  ASSERT_TRUE(ready(dir.path() / "1") && ready(dir.path() / "2") && ready(dir.path() / "3"));

  // The forked child runs, and is part of the first instance.
  ASSERT_TRUE(waitUntil([&] { return !childrenOf(first.pid()).empty(); }));
  // Read only after the wait has seen a child. With an empty list the check on helpers below would
  // pass without testing anything.
  const std::vector<ProcessID> helpers = childrenOf(first.pid());

  std::vector<RunningApplication> ours;
  for (const RunningApplication& app : workspace().runningApplications()) {
    EXPECT_NE(app.processID, other.pid());
    EXPECT_THAT(helpers, Not(Contains(app.processID))) << "a helper process was listed";
    // The machine may be running instances of its own, so only the two started here are kept. A
    // process listed twice would still show up twice and fail the match.
    if (app.processID == first.pid() || app.processID == second.pid()) ours.push_back(app);
  }
  EXPECT_THAT(ours, ElementsAre(RunningApplication{"org.wezfurlong.wezterm", first.pid()},
                                RunningApplication{"org.wezfurlong.wezterm", second.pid()}));
}

TEST_F(LinuxWorkspaceTest, FindsTheDesktopEntryOfAnAppAndReportsOneItCannotFind) {
  desktopEntry("org.wezfurlong.wezterm", "wezterm start");
  LogCapture log;
  LinuxWorkspace desktop = workspace();

  EXPECT_EQ(desktop.applicationURL("org.wezfurlong.wezterm"),
            (applications / "org.wezfurlong.wezterm.desktop").string());
  EXPECT_EQ(desktop.applicationURL("com.example.NotInstalled"), std::nullopt);
  // This path leads back to the entry that exists, so the empty result shows that the id was
  // refused and not merely missing.
  EXPECT_EQ(desktop.applicationURL("../applications/org.wezfurlong.wezterm"), std::nullopt);

  EXPECT_THAT(log.lines(), Contains(HasSubstr("no desktop entry id=com.example.NotInstalled")));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("refused id=../applications/")));
}

TEST_F(LinuxWorkspaceTest, StartsADesktopEntryWithItsArgumentsAsTheyStand) {
  // The space in the file name makes the quotes in Exec necessary.
  const std::string recorder = writeRecorder(dir.path() / "bin" / "fake term");
  // Quoted, with words a shell would expand or split: none of it may reach a shell.
  desktopEntry("fake", "\"" + recorder + "\" --title \"a b\" $HOME ;touch\\s" +
                           (dir.path() / "pwned").string() + " %U");
  LinuxWorkspace desktop = workspace();

  desktop.openApplication((applications / "fake.desktop").string());

  EXPECT_THAT(recordedArguments(recorder),
              ElementsAre("--title", "a b", "$HOME", ";touch", (dir.path() / "pwned").string()));
  // A shell would have run touch and created this file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST_F(LinuxWorkspaceTest, AFileURLOfADesktopEntryStartsItToo) {
  const std::string recorder = writeRecorder(dir.path() / "bin" / "term");
  desktopEntry("term", recorder + " --from-url");
  LinuxWorkspace desktop = workspace();

  desktop.openApplication("file://" + (applications / "term.desktop").string());

  EXPECT_THAT(recordedArguments(recorder), ElementsAre("--from-url"));
}

// A program the user opens from Zembrol (an editor, a terminal) gets the environment Zembrol
// was given, not the display platform or the Qt switches it set for itself.
TEST_F(LinuxWorkspaceTest, ADesktopEntryGetsTheEnvironmentZembrolWasGiven) {
  ::setenv("ZEMBROL_WORKSPACE_PLATFORM", "wayland", 1);
  ::unsetenv("ZEMBROL_WORKSPACE_NO_MITSHM");
  // One variable replaces a value that was given and the other was not set before, so the test
  // covers both restoring a value and taking one away.
  childprocess::setOwnVariable("ZEMBROL_WORKSPACE_PLATFORM", "xcb");
  childprocess::setOwnVariable("ZEMBROL_WORKSPACE_NO_MITSHM", "1");
  const std::filesystem::path program = dir.path() / "bin" / "editor";
  // The script writes to a temporary name and then renames it, so a reader never sees half the
  // output. ${NAME-unset} prints "unset" only for a variable that does not exist, which tells it
  // apart from an empty one.
  writeFile(
      program,
      "#!/bin/sh\n"
      "printf '%s\\n' \"$ZEMBROL_WORKSPACE_PLATFORM\" \"${ZEMBROL_WORKSPACE_NO_MITSHM-unset}\" "
      "> \"$0.out.tmp\" && mv \"$0.out.tmp\" \"$0.out\"\n");
  // Without execute permission the script could not be started from the entry.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  desktopEntry("editor", program.string());
  LinuxWorkspace desktop = workspace();

  desktop.openApplication((applications / "editor.desktop").string());

  EXPECT_THAT(recordedArguments(program.string()), ElementsAre("wayland", "unset"));
}

TEST_F(LinuxWorkspaceTest, WithoutAnX11SessionActivatingStartsTheApplication) {
  for (const auto session : {LinuxWorkspace::Session::wayland, LinuxWorkspace::Session::none}) {
    SCOPED_TRACE(session == LinuxWorkspace::Session::wayland ? "wayland" : "none");
    const std::string recorder = writeRecorder(dir.path() / "bin" / "wezterm");
    // Both rounds use the same recorder path, so output left by the wayland round could make the
    // second pass without a start. In the first round there is nothing to remove, which is not an
    // error.
    std::filesystem::remove(recorder + ".out");
    desktopEntry("org.wezfurlong.wezterm", recorder + " start");
    LinuxWorkspace desktop = workspace(session);

    // The process id belongs to nothing this test started; what counts is that the entry's program
    // runs.
    desktop.activate({"org.wezfurlong.wezterm", 4242});

    EXPECT_THAT(recordedArguments(recorder), ElementsAre("start"));
  }
}

TEST_F(LinuxWorkspaceTest, AnUnknownIdentifierDoesNothingAndIsReported) {
  const std::string recorder = writeRecorder(dir.path() / "bin" / "anything");
  // An installed app that nobody asks for: its output file would appear if an unknown id fell back
  // to some other entry.
  desktopEntry("anything", recorder);
  LogCapture log;
  LinuxWorkspace desktop = workspace(LinuxWorkspace::Session::wayland);

  EXPECT_FALSE(activateHostApp(desktop, "com.example.NotInstalled"));
  // An empty id must fail in the same way and not match the installed entry.
  EXPECT_FALSE(activateHostApp(desktop, ""));

  EXPECT_THAT(log.lines(),
              Contains(HasSubstr("neither running nor installed id=com.example.NotInstalled")));
  EXPECT_FALSE(std::filesystem::exists(recorder + ".out"));
}

}  // namespace
}  // namespace zembrol
