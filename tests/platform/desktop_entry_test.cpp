/*
 * Checks how a desktop entry becomes a command to run. Text files are read into a DesktopEntry,
 * its Exec line is split into an argument vector, and a search over ordered folders picks the
 * entry for an application identifier or a program name. The Exec tests build the entry in memory,
 * while the reading and search tests write real files into a temporary folder. A refusal at any of
 * these steps shows up as std::nullopt.
 */
#include "platform/desktop_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files_and_processes.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using testing::TempDir;
using testing::writeFile;

// The path and name are fixed because %k and %c expand to them; a case varies only the Exec line
// and the icon that %i uses.
std::optional<std::vector<std::string>> argvOf(const std::string& exec,
                                               const std::string& icon = "") {
  DesktopEntry entry;
  entry.path = "/apps/term.desktop";
  entry.name = "My Term";
  entry.icon = icon;
  entry.exec = exec;
  return execArguments(entry);
}

TEST(DesktopEntryExec, SplitsQuotesAndReplacesFieldCodes) {
  struct Case {
    std::string exec;
    std::string icon;
    std::vector<std::string> argv;
  };
  // Blanks and tabs in any number separate words, and backslash escapes are undone only inside
  // double quotes: the quoted \$word gives $word, while the bare \\x keeps both backslashes. With
  // an icon %i becomes two words, without one it leaves none, and an explicit "" stays as an empty
  // argument.
  const Case cases[] = {
      {"term", "", {"term"}},
      {"/usr/bin/term  --new-window\t%U", "", {"/usr/bin/term", "--new-window"}},
      // Files and URLs to open: none, so the word goes.
      {"code %f %F %u --x %d %D %n %N %v %m", "", {"code", "--x"}},
      {"\"/opt/My Apps/term\" \"a \\\"quoted\\\" \\$word\" \\\\x",
       "",
       {"/opt/My Apps/term", "a \"quoted\" $word", "\\\\x"}},
      {"term %i", "utilities-terminal", {"term", "--icon", "utilities-terminal"}},
      {"term %i --x", "", {"term", "--x"}},
      {"term --class=%c --from=%k 100%%",
       "",
       {"term", "--class=My Term", "--from=/apps/term.desktop", "100%"}},
      {"term \"\"", "", {"term", ""}},
      // Shell syntax means nothing here: every word is passed as it stands.
      {"term ;rm -rf $HOME |x `y`", "", {"term", ";rm", "-rf", "$HOME", "|x", "`y`"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(argvOf(c.exec, c.icon), Optional(c.argv)) << c.exec;
  }
}

// A line is refused whole, not repaired. An unknown code such as %z or a lone % at the end refuses
// it, and so does "%f", because dropping that word leaves no program to start.
TEST(DesktopEntryExec, RefusesLinesThatCannotBeRunAsWritten) {
  for (const std::string exec : {"", "   ", "term \"unclosed", "term %z", "term 100%", "%f"}) {
    EXPECT_EQ(argvOf(exec), std::nullopt) << exec;
  }
}

TEST(DesktopEntryFile, ReadsOnlyTheDesktopEntryGroupAndTheFirstOfARepeatedKey) {
  TempDir dir;
  const auto path = dir.path() / "term.desktop";
  // An Exec key stands in a group before and in one after the wanted group, so ignoring either
  // boundary would show. Name[de] comes before Name and must not count as it, \s becomes a space,
  // and the carriage return after the Exec value is dropped.
  writeFile(path,
            "# comment\n"
            "[Desktop Action new]\nExec=wrong\n"
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name[de]=Terminal auf Deutsch\n"
            "Name = My\\sTerm\n"
            "Name=Second\n"
            "Exec=term --title=a\\sb\r\n"
            "Hidden=true\n"
            "Path=/work\n"
            "[Other]\nExec=wrong too\n");
  const auto entry = readDesktopEntry(path.string());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, "Application");
  EXPECT_EQ(entry->name, "My Term");
  EXPECT_EQ(entry->exec, "term --title=a b");
  EXPECT_EQ(entry->workingDirectory, "/work");
  EXPECT_TRUE(entry->hidden);
  EXPECT_EQ(entry->path, path.string());
}

TEST(DesktopEntryFile, NothingWithoutTheGroupOrWithoutTheFile) {
  TempDir dir;
  writeFile(dir.path() / "plain.desktop", "Exec=term\n");
  EXPECT_EQ(readDesktopEntry((dir.path() / "plain.desktop").string()), std::nullopt);
  EXPECT_EQ(readDesktopEntry((dir.path() / "missing.desktop").string()), std::nullopt);
  // A directory can often be opened for reading and fail only at the first read, so it is tried
  // apart from the missing file.
  EXPECT_EQ(readDesktopEntry(dir.str()), std::nullopt);
}

class DesktopEntrySearch : public ::testing::Test {
 protected:
  // Must stay declared before user and system, whose initializers call dir.path(); members are
  // initialized in declaration order.
  TempDir dir;
  std::string user = (dir.path() / "user").string();
  std::string system = (dir.path() / "system").string();

  // Adds the group header, so a body holds only keys, and returns the full path, which is what a
  // successful search gives back.
  std::string app(const std::string& folder, const std::string& relative, const std::string& body) {
    const auto path = std::filesystem::path(folder) / relative;
    writeFile(path, "[Desktop Entry]\n" + body);
    return path.string();
  }
  std::optional<std::string> find(std::string_view id,
                                  const std::vector<std::string_view>& executables = {}) {
    // The order of the folders is their precedence: user is searched ahead of system.
    return findDesktopEntry({user, system}, id, executables);
  }
};

TEST_F(DesktopEntrySearch, ByTheIdentifierExactlyThenIgnoringCase) {
  const auto exact =
      app(system, "org.gnome.Terminal.desktop", "Type=Application\nExec=gnome-terminal\n");
  const auto folded = app(system, "alacritty.desktop", "Type=Application\nExec=alacritty\n");
  EXPECT_EQ(find("org.gnome.Terminal"), exact);
  EXPECT_EQ(find("Alacritty"), folded);
  EXPECT_EQ(find("org.gnome.Console"), std::nullopt);
}

// No file carries these identifiers, so only the program can match. The last part of
// /usr/share/code/code matches "code", and for "env A=1 B=2 kitty" the search looks past env and
// its assignments to kitty. With no executables given, nothing is found.
TEST_F(DesktopEntrySearch, ByTheProgramItRuns) {
  app(system, "a-other.desktop", "Type=Application\nExec=/usr/bin/vim %F\n");
  const auto code = app(system, "code.desktop",
                        "Type=Application\nExec=/usr/share/code/code --unity-launch %F\n");
  const auto viaEnv = app(system, "zz-kitty.desktop", "Type=Application\nExec=env A=1 B=2 kitty\n");
  EXPECT_EQ(find("com.microsoft.VSCode", {"code"}), code);
  EXPECT_EQ(find("kitty-by-program", {"kitty"}), viaEnv);
  EXPECT_EQ(find("com.microsoft.VSCode", {}), std::nullopt);
}

TEST_F(DesktopEntrySearch, AnEarlierFolderShadowsAndHiddenRemoves) {
  app(system, "xterm.desktop", "Type=Application\nExec=xterm\n");
  app(system, "kitty.desktop", "Type=Application\nExec=kitty\n");
  const auto mine = app(user, "xterm.desktop", "Type=Application\nExec=xterm -fa Mono\n");
  // The hidden user entry takes the identifier without being a result itself, so the search must
  // not fall through to the system's kitty.desktop.
  app(user, "kitty.desktop", "Type=Application\nHidden=true\nExec=kitty\n");
  EXPECT_EQ(find("xterm"), mine);
  EXPECT_EQ(find("kitty"), std::nullopt);
}

// The identifier comes from the path below the searched folder, with the slash turned into a dash;
// the file name alone does not match.
TEST_F(DesktopEntrySearch, SubfoldersGiveDashedIds) {
  const auto nested =
      app(system, "kde/org.kde.konsole.desktop", "Type=Application\nExec=konsole\n");
  EXPECT_EQ(find("kde-org.kde.konsole"), nested);
  EXPECT_EQ(find("org.kde.konsole"), std::nullopt);
}

TEST_F(DesktopEntrySearch, PassesOverEntriesThatStartNothing) {
  app(system, "link.desktop", "Type=Link\nURL=https://example.invalid\nExec=link\n");
  app(system, "broken.desktop", "Type=Application\nExec=\"broken\n");
  app(system, "empty.desktop", "Type=Application\n");
  // Each file exists under the identifier asked for, and two of the program names are offered as
  // well, so neither way of matching may return an entry with the wrong type, a broken Exec line
  // or none.
  for (const auto id : {"link", "broken", "empty"})
    EXPECT_EQ(find(id, {"link", "broken"}), std::nullopt) << id;
}

TEST_F(DesktopEntrySearch, RefusesIdentifiersThatAreNotPlainNames) {
  // A file that a path-like identifier would reach if it were used as a path.
  app(dir.str(), "escape.desktop", "Type=Application\nExec=escape\n");
  app(system, ".hidden.desktop", "Type=Application\nExec=hidden\n");
  // With system at dir/system, "../escape" plus ".desktop" would lead to the file written above,
  // so its std::nullopt comes from the refusal and not from a missing file. The same goes for
  // ".hidden".
  for (const auto id : {"", "../escape", "../../escape", "sub/app", ".hidden", "a b", "a\nb"}) {
    EXPECT_FALSE(isPlausibleApplicationID(id)) << id;
    EXPECT_EQ(find(id), std::nullopt) << id;
  }
  EXPECT_TRUE(isPlausibleApplicationID("org.gnome.Terminal"));
  EXPECT_TRUE(isPlausibleApplicationID("code-insiders_2"));
}

TEST(DesktopEntryFolders, UserFolderFirstThenTheDataDirsInOrder) {
  TempDir home;
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  // The relative and the empty item are dropped and the others keep their order. Once the variable
  // is unset, /usr/local/share and /usr/share take its place.
  setenv("XDG_DATA_DIRS", "/opt/share:relative/share::/usr/share", 1);
  EXPECT_THAT(applicationDirectories(),
              ElementsAre((home.path() / "data" / "applications").string(),
                          "/opt/share/applications", "/usr/share/applications"));
  unsetenv("XDG_DATA_DIRS");
  EXPECT_THAT(applicationDirectories(),
              ElementsAre((home.path() / "data" / "applications").string(),
                          "/usr/local/share/applications", "/usr/share/applications"));
  // The environment belongs to the whole process, so a later test would otherwise still see this
  // test's temporary folder.
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zembrol
