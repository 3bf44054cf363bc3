// The running application in the shared X session: no window at launch, an icon in the tray,
// a menu on a real right click, and "Quit Zembrol" chosen from it ends the program cleanly; the
// icon stays in the tray after the Settings window closes; a second start shows the first and
// leaves.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <csignal>

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include "model/agent_colors.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

std::string run(const std::vector<std::string>& command) {
  return testing::runProcess(command[0], {command.begin() + 1, command.end()}, "").out;
}

std::vector<std::string> windowsOf(const std::string& windowClass) {
  std::istringstream lines(
      run({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", windowClass}));
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

// The centre of the tray (trayer sizes itself to the icons it holds).
std::optional<std::pair<int, int>> trayCentre() {
  const auto trays = windowsOf("trayer");
  if (trays.empty()) return std::nullopt;
  const std::string shape = run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", trays[0]});
  std::map<std::string, int> values;
  std::istringstream lines(shape);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
  }
  if (values["WIDTH"] < 8) return std::nullopt;  // no icon docked yet
  return std::pair{values["X"] + values["WIDTH"] / 2, values["Y"] + values["HEIGHT"] / 2};
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS);
  run({"/usr/bin/import", "-window", "root", std::string(ZEMBROL_TEST_ARTIFACTS) + "/" + name});
}

// A settled first run in a temporary HOME: no guide window opens.
void settle(const testing::TempDir& home) {
  std::filesystem::create_directories(home.path() / ".config/Zembrol");
  std::ofstream(home.path() / ".config/Zembrol/defaults.json")
      << R"({"setup.completed": true, "inputMonitoring.reminded": true})";
}

std::map<std::string, std::optional<std::string>> appEnvironment(const testing::TempDir& home) {
  return {{"HOME", home.str()},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"QT_QPA_PLATFORM", "xcb"}};
}

std::filesystem::path socketOf(const testing::TempDir& home) {
  return home.path() / ".local/share/dev.zembrol.Zembrol/run/zembrol.sock";
}

// Waits until the application started in `home` listens and its icon has docked in the tray:
// the icon's centre, or none when either never happened.
std::optional<std::pair<int, int>> dockedIcon(const testing::TempDir& home) {
  if (!testing::waitUntil([&] { return std::filesystem::exists(socketOf(home)); }, 20s)) {
    return std::nullopt;
  }
  std::optional<std::pair<int, int>> icon;
  testing::waitUntil([&] { return (icon = trayCentre()).has_value(); }, 20s);
  return icon;
}

TEST(TrayTest, TheIconOpensItsMenuAndQuitEndsTheProgram) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  testing::TempDir home;
  // No guide window opens (neither the welcome nor the touchpad reminder), so nothing but the
  // tray is on screen.
  settle(home);
  const auto socket = socketOf(home);
  ChildProcess app(ZEMBROL_APP, {}, appEnvironment(home));
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(socket); }, 20s));
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(testing::waitUntil([&] { return (icon = trayCentre()).has_value(); }, 20s))
      << "the icon never docked in the tray";
  // The icon itself is one small window of ours, and the glow's panel on the one screen is
  // another; nothing else shows.
  const auto atLaunch = windowsOf("Zembrol");
  EXPECT_LE(atLaunch.size(), 2u) << "a window opened at launch";
  screenshot("tray-icon.png");
  // The program's own icon is on its windows, for the window manager's task list and switcher.
  ASSERT_FALSE(atLaunch.empty());
  for (const std::string& window : atLaunch) {
    const std::string wmIcon = run({"/usr/bin/xprop", "-id", window, "_NET_WM_ICON"});
    EXPECT_NE(wmIcon.find("Icon (16 x 16)"), std::string::npos) << wmIcon.substr(0, 80);
  }

  // A real helper's event gets its receipt while the tray runs.
  const auto receipt = testing::runProcess(
      ZEMBROL_HOOK_HELPER, {"--provider", "claude"},
      R"({"hook_event_name":"SessionStart","session_id":"tray-test","cwd":"/"})",
      {{"HOME", home.str()}, {"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(receipt.exitStatus, 0);

  run({"/usr/bin/xdotool", "mousemove", std::to_string(icon->first), std::to_string(icon->second),
       "click", "3"});
  ASSERT_TRUE(
      testing::waitUntil([&] { return windowsOf("Zembrol").size() > atLaunch.size(); }, 10s))
      << "no menu after a right click on the icon";
  screenshot("tray-menu.png");

  // The last item is "Quit Zembrol": Up from no selection lands on it.
  run({"/usr/bin/xdotool", "key", "Up", "Return"});
  const auto result = app.wait(20s);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// Our window docked in the tray, mapped or not: a descendant of trayer's window whose class is
// ours.
std::optional<std::string> iconWindow() {
  const auto trays = windowsOf("trayer");
  if (trays.empty()) return std::nullopt;
  std::istringstream lines(run({"/usr/bin/xwininfo", "-tree", "-id", trays[0]}));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"Zembrol\")") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    return id;
  }
  return std::nullopt;
}

// Mapped, and wide enough to be seen and clicked.
bool mappedAndSized(const std::string& window) {
  const std::string info = run({"/usr/bin/xwininfo", "-id", window});
  const auto width = info.find("Width: ");
  return info.find("Map State: IsViewable") != std::string::npos && width != std::string::npos &&
         std::atoi(info.c_str() + width + 7) >= 16;
}

std::vector<std::string> visibleNamed(const std::string& name) {
  std::istringstream lines(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name}));
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

TEST(TrayTest, ClosingSettingsLeavesTheIconInTheTrayAndClickable) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  testing::TempDir home;
  settle(home);
  ChildProcess app(ZEMBROL_APP, {}, appEnvironment(home));
  const std::optional<std::pair<int, int>> icon = dockedIcon(home);
  ASSERT_TRUE(icon) << "the icon never docked in the tray";
  const auto before = windowsOf("Zembrol").size();

  // "Settings…" from the menu, by its shortcut. A menu that shows before it holds the keyboard
  // loses the key: it is pressed again while the menu stays open (a lone shortcut, so a lost
  // press never picks another item).
  run({"/usr/bin/xdotool", "mousemove", std::to_string(icon->first), std::to_string(icon->second),
       "click", "3"});
  ASSERT_TRUE(testing::waitUntil([&] { return windowsOf("Zembrol").size() > before; }, 10s));
  std::vector<std::string> settings;
  const auto settingsShown = [&] { return !(settings = visibleNamed("Zembrol Settings")).empty(); };
  for (int press = 0; press < 5 && !settingsShown(); ++press) {
    if (windowsOf("Zembrol").size() <= before) break;  // the menu went: the press was taken
    run({"/usr/bin/xdotool", "key", "ctrl+comma"});
    if (testing::waitUntil(settingsShown, 3s)) break;
  }
  ASSERT_TRUE(testing::waitUntil(settingsShown, 10s)) << "no Settings window";
  std::this_thread::sleep_for(500ms);
  screenshot("tray-settings-open.png");
  // Closed as the user does, through the window manager.
  run({"/usr/bin/xdotool", "windowactivate", "--sync", settings[0], "key", "alt+F4"});
  ASSERT_TRUE(testing::waitUntil([&] { return visibleNamed("Zembrol Settings").empty(); }, 10s));
  std::this_thread::sleep_for(1500ms);  // the policy's switch and the tray's re-dock, if any
  screenshot("tray-settings-closed.png");

  std::optional<std::string> docked;
  EXPECT_TRUE(testing::waitUntil([&] { return (docked = iconWindow()).has_value(); }, 5s))
      << "the icon left the tray";
  if (docked) {
    EXPECT_TRUE(mappedAndSized(*docked)) << run({"/usr/bin/xwininfo", "-id", *docked});
  }
  const auto centre = trayCentre();
  ASSERT_TRUE(centre.has_value()) << "the tray holds no icon";
  const auto idle = windowsOf("Zembrol").size();
  run({"/usr/bin/xdotool", "mousemove", std::to_string(centre->first),
       std::to_string(centre->second), "click", "3"});
  EXPECT_TRUE(testing::waitUntil([&] { return windowsOf("Zembrol").size() > idle; }, 10s))
      << "the icon no longer opens its menu";
  screenshot("tray-menu-after-settings.png");
  run({"/usr/bin/xdotool", "key", "Escape"});

  app.kill(SIGTERM);
  EXPECT_TRUE(app.wait(20s).exited);
}

TEST(TrayTest, ASecondStartShowsTheFirstAndLeaves) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  testing::TempDir home;
  settle(home);
  ChildProcess first(ZEMBROL_APP, {}, appEnvironment(home));
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(socketOf(home)); }, 20s));
  ASSERT_TRUE(testing::waitUntil([] { return trayCentre().has_value(); }, 20s));
  EXPECT_TRUE(visibleNamed("Connect your agents").empty());

  ChildProcess second(ZEMBROL_APP, {}, appEnvironment(home));
  const auto result = second.wait(15s);
  EXPECT_FALSE(result.timedOut) << "the second Zembrol kept running";
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  // The first shows its setup window.
  EXPECT_TRUE(testing::waitUntil([] { return !visibleNamed("Connect your agents").empty(); }, 10s));
  screenshot("second-start-shows-setup.png");
  // The first still serves: its socket is there and it ends cleanly.
  EXPECT_TRUE(std::filesystem::exists(socketOf(home)));
  first.kill(SIGTERM);
  const auto ended = first.wait(20s);
  EXPECT_TRUE(ended.exited) << ended.err;
  EXPECT_FALSE(std::filesystem::exists(socketOf(home)));
}

// Pixels of the tray's area around `centre` that differ from its background.
int trayInk(const QImage& shot, std::pair<int, int> centre) {
  const QColor background = shot.pixelColor(centre.first - 11, centre.second - 11);
  int ink = 0;
  for (int y = centre.second - 10; y <= centre.second + 10; ++y) {
    for (int x = centre.first - 10; x <= centre.first + 10; ++x) {
      if (shot.pixelColor(x, y) != background) ++ink;
    }
  }
  return ink;
}

TEST(TrayTest, AWaitingRequestGlowsInItsAgentsColourAndFillsTheIcon) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  testing::TempDir home;
  settle(home);
  ChildProcess app(ZEMBROL_APP, {}, appEnvironment(home));
  const std::optional<std::pair<int, int>> icon = dockedIcon(home);
  ASSERT_TRUE(icon) << "the icon never docked in the tray";
  // The icon at rest, once it has painted its outline.
  QImage before;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        screenshot("glow-before.png");
        before = QImage(
            QString::fromStdString(std::string(ZEMBROL_TEST_ARTIFACTS) + "/glow-before.png"));
        return !before.isNull() && trayInk(before, *icon) > 0;
      },
      20s))
      << "the icon never painted";

  // A real helper asks and waits for the answer.
  ChildProcess helper(ZEMBROL_HOOK_HELPER, {"--provider", "claude"},
                      {{"HOME", home.str()}, {"XDG_DATA_HOME", std::nullopt}});
  helper.setInput(
      R"({"hook_event_name":"PermissionRequest","session_id":"glow","tool_name":"Bash","tool_use_id":"toolu_glow","tool_input":{"command":"ls"},"cwd":"/"})");
  helper.flushInput();

  // The capsule at the top centre shows Claude Code's colour on its bottom edge.
  // The tray repaints its icon on its own time, after the glow may already show: both are
  // waited for, each in the same picture.
  const RGBColor primary = iconPalette(AgentProvider::claudeCode)[0];
  QImage after;
  bool glowing = false;
  bool filled = false;
  const auto shown = [&] {
    screenshot("glow-claude-waiting.png");
    after = QImage(
        QString::fromStdString(std::string(ZEMBROL_TEST_ARTIFACTS) + "/glow-claude-waiting.png"));
    if (after.isNull()) return false;
    glowing = false;
    for (int y = 0; y < 40 && !glowing; ++y) {
      const QColor c = after.pixelColor(after.width() / 2, y);
      glowing = std::abs(c.red() - primary.red) < 30 && std::abs(c.green() - primary.green) < 30 &&
                std::abs(c.blue() - primary.blue) < 30;
    }
    filled = trayInk(after, *icon) > trayInk(before, *icon);
    return glowing && filled;
  };
  testing::waitUntil(shown, 20s);
  EXPECT_TRUE(glowing) << "no Claude Code colour under the capsule";
  EXPECT_TRUE(filled) << "the icon's outline did not fill";

  app.kill(SIGTERM);
  const auto result = app.wait(20s);
  EXPECT_TRUE(result.exited) << result.err;
  helper.wait(20s);
}

// A request is answered without the pointer: the menu's "Answer Waiting Request" (here by its
// shortcut) gives the card the keyboard, Tab reaches its buttons and Escape denies.
TEST(TrayTest, TheMenuGivesTheWaitingCardTheKeyboard) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  testing::TempDir home;
  settle(home);
  ChildProcess app(ZEMBROL_APP, {}, appEnvironment(home));
  const std::optional<std::pair<int, int>> icon = dockedIcon(home);
  ASSERT_TRUE(icon) << "the icon never docked in the tray";

  const std::size_t atRest = windowsOf("Zembrol").size();
  ChildProcess helper(ZEMBROL_HOOK_HELPER, {"--provider", "claude"},
                      {{"HOME", home.str()}, {"XDG_DATA_HOME", std::nullopt}});
  helper.setInput(
      R"({"hook_event_name":"PermissionRequest","session_id":"keys","tool_name":"Bash","tool_use_id":"toolu_keys","tool_input":{"command":"rm -rf build"},"cwd":"/"})");
  helper.flushInput();

  // The request is in once its card shows; then the menu offers the item. The menu is the
  // window its opening adds, and the shortcut takes it away. No key is sent that could reach
  // the card unless the shortcut worked.
  ASSERT_TRUE(testing::waitUntil([&] { return windowsOf("Zembrol").size() > atRest; }, 20s))
      << "no card for the request";
  std::this_thread::sleep_for(1s);  // the card's entrance
  const std::size_t withCard = windowsOf("Zembrol").size();
  run({"/usr/bin/xdotool", "mousemove", std::to_string(icon->first), std::to_string(icon->second),
       "click", "3"});
  ASSERT_TRUE(testing::waitUntil([&] { return windowsOf("Zembrol").size() > withCard; }, 10s))
      << "no menu";
  screenshot("tray-menu-answer.png");
  run({"/usr/bin/xdotool", "key", "ctrl+r"});
  ASSERT_TRUE(testing::waitUntil([&] { return windowsOf("Zembrol").size() <= withCard; }, 10s))
      << "the shortcut did nothing";
  // Keys go on only once a window of ours (the card) holds the keyboard.
  const auto cardHasKeyboard = [] {
    const std::string focused = run({"/usr/bin/xdotool", "getwindowfocus"});
    const auto ours = windowsOf("Zembrol");
    return std::find(ours.begin(), ours.end(), focused.substr(0, focused.find('\n'))) != ours.end();
  };
  ASSERT_TRUE(testing::waitUntil(cardHasKeyboard, 10s)) << "the card did not get the keyboard";
  run({"/usr/bin/xdotool", "key", "Tab"});
  screenshot("tray-answer-card-keyboard.png");
  // Only the card hears Escape: the pointer never went near it.
  run({"/usr/bin/xdotool", "key", "Escape"});

  const auto answer = helper.wait(20s);
  EXPECT_FALSE(answer.timedOut) << "the request was never answered";
  EXPECT_NE(answer.out.find("deny"), std::string::npos) << answer.out;
  app.kill(SIGTERM);
  const auto result = app.wait(20s);
  EXPECT_TRUE(result.exited) << result.err;
}

}  // namespace
}  // namespace zembrol
