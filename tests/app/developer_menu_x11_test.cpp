// The running application in the shared X session: the tray menu opened with Alt or Shift held
// shows the developer section, and its "Gesture Diagnostics" row opens the diagnostics window.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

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

std::vector<std::string> search(const std::vector<std::string>& how) {
  std::vector<std::string> command{"/usr/bin/xdotool", "search", "--onlyvisible"};
  command.insert(command.end(), how.begin(), how.end());
  std::istringstream lines(run(command));
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::map<std::string, int> geometry(const std::string& window) {
  std::map<std::string, int> values;
  std::istringstream lines(run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
  }
  return values;
}

// Our window inside the tray (the HUD's panels are ours too, elsewhere on the screen).
std::optional<std::string> trayIcon() {
  const auto trays = search({"--class", "trayer"});
  if (trays.empty()) return std::nullopt;
  auto tray = geometry(trays[0]);
  for (const std::string& window : search({"--class", "Zembrol"})) {
    auto g = geometry(window);
    if (g["WIDTH"] > 0 && g["X"] >= tray["X"] && g["Y"] >= tray["Y"] &&
        g["X"] + g["WIDTH"] <= tray["X"] + tray["WIDTH"] &&
        g["Y"] + g["HEIGHT"] <= tray["Y"] + tray["HEIGHT"]) {
      return window;
    }
  }
  return std::nullopt;
}

// A click sent straight to `window` (XSendEvent), which the window manager's grab of Alt with a
// button cannot take; `state` is the modifiers the event carries.
bool sendClick(xcb_window_t window, std::uint8_t button, std::uint16_t state) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_translate_coordinates_reply_t* where = xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, window, screen->root, 4, 4), nullptr);
  if (!where) {
    xcb_disconnect(c);
    return false;
  }
  xcb_button_press_event_t event{};
  event.detail = button;
  event.time = XCB_CURRENT_TIME;
  event.root = screen->root;
  event.event = window;
  event.child = XCB_NONE;
  event.root_x = where->dst_x;
  event.root_y = where->dst_y;
  event.event_x = 4;
  event.event_y = 4;
  event.same_screen = 1;
  free(where);
  event.response_type = XCB_BUTTON_PRESS;
  event.state = state;
  xcb_send_event(c, 1, window, XCB_EVENT_MASK_BUTTON_PRESS, reinterpret_cast<const char*>(&event));
  event.response_type = XCB_BUTTON_RELEASE;
  event.state = static_cast<std::uint16_t>(state | (XCB_BUTTON_MASK_1 << (button - 1)));
  xcb_send_event(c, 1, window, XCB_EVENT_MASK_BUTTON_RELEASE,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
  xcb_disconnect(c);
  return true;
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS);
  run({"/usr/bin/import", "-window", "root", std::string(ZEMBROL_TEST_ARTIFACTS) + "/" + name});
}

// The application in a settled temporary HOME (no guide opens).
struct RunningApp {
  RunningApp() {
    std::filesystem::create_directories(home.path() / ".config/Zembrol");
    std::ofstream(home.path() / ".config/Zembrol/defaults.json")
        << R"({"setup.completed": true, "inputMonitoring.reminded": true})";
  }
  testing::TempDir home;
  std::filesystem::path socket = home.path() / ".local/share/dev.zembrol.Zembrol/run/zembrol.sock";
  // Core input events: a sent click reaches only a window that selected them, which Qt's
  // XInput 2 windows do not.
  ChildProcess app{ZEMBROL_APP,
                   {},
                   {{"HOME", home.str()},
                    {"XDG_DATA_HOME", std::nullopt},
                    {"XDG_CONFIG_HOME", std::nullopt},
                    {"QT_QPA_PLATFORM", "xcb"},
                    {"QT_XCB_NO_XI2", "1"}}};
};

// From the bottom of the open menu: "Quit Zembrol", the eight rows from "Detection Mode" up,
// then "Gesture Diagnostics" (separators are skipped); true once its window shows. Without the
// developer section the keys land elsewhere and no such window opens.
bool chooseGestureDiagnostics() {
  std::vector<std::string> keys{"/usr/bin/xdotool", "key", "--delay", "40"};
  for (int i = 0; i < 10; ++i) keys.push_back("Up");
  keys.push_back("Return");
  run(keys);
  return testing::waitUntil(
      [&] {
        return !search({"--name", "^Zembrol Gesture Diagnostics$"}).empty();
      },
      10s);
}

TEST(DeveloperMenuX11Test, AltHeldOpensTheDeveloperSectionAndItsRowOpensTheDiagnostics) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  RunningApp running;
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(running.socket); }, 20s));
  std::optional<std::string> icon;
  ASSERT_TRUE(testing::waitUntil([&] { return (icon = trayIcon()).has_value(); }, 20s))
      << "the icon never docked in the tray";

  // The window manager keeps Alt with a real button press for itself, so the click goes to the
  // icon directly while Alt is held on the server, where the menu reads it as it opens. The held
  // key must not repeat: a repeated Alt closes the open menu.
  const std::string alt = "64";  // Alt_L
  run({"/usr/bin/xset", "-r", alt});
  run({"/usr/bin/xdotool", "keydown", "alt"});
  // The icon takes clicks only once the tray has embedded it: click again until the menu shows.
  bool opened = false;
  for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
    const std::size_t before = search({"--class", "Zembrol"}).size();
    EXPECT_TRUE(sendClick(static_cast<xcb_window_t>(std::stoul(*icon)), 1, XCB_MOD_MASK_1));
    opened = testing::waitUntil([&] { return search({"--class", "Zembrol"}).size() > before; }, 2s);
  }
  run({"/usr/bin/xdotool", "keyup", "alt"});
  run({"/usr/bin/xset", "r", alt});
  ASSERT_TRUE(opened) << "no menu after an Alt click on the icon";
  screenshot("developer-menu.png");

  EXPECT_TRUE(chooseGestureDiagnostics()) << "the diagnostics window did not open";
  screenshot("developer-diagnostics-window.png");

  running.app.kill(SIGTERM);
  const auto result = running.app.wait(20s);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
}

// Where the window manager takes Alt with a click (openbox does), Shift held as the menu opens
// reaches the developer section: a real click on the icon with a real Shift key held.
TEST(DeveloperMenuX11Test, ShiftHeldWithARealClickOpensTheDeveloperSection) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  RunningApp running;
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(running.socket); }, 20s));
  std::optional<std::string> icon;
  ASSERT_TRUE(testing::waitUntil([&] { return (icon = trayIcon()).has_value(); }, 20s))
      << "the icon never docked in the tray";
  const std::string shift = "50";  // Shift_L
  run({"/usr/bin/xset", "-r", shift});
  bool opened = false;
  for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
    const std::size_t before = search({"--class", "Zembrol"}).size();
    run({"/usr/bin/xdotool", "mousemove", "--window", *icon, "4", "4"});
    run({"/usr/bin/xdotool", "keydown", "shift", "click", "1", "keyup", "shift"});
    opened = testing::waitUntil([&] { return search({"--class", "Zembrol"}).size() > before; }, 2s);
  }
  run({"/usr/bin/xset", "r", shift});
  ASSERT_TRUE(opened) << "no menu after a Shift click on the icon";
  screenshot("developer-menu-shift.png");

  EXPECT_TRUE(chooseGestureDiagnostics()) << "no developer section after a Shift click";

  running.app.kill(SIGTERM);
  const auto result = running.app.wait(20s);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
}

}  // namespace
}  // namespace zembrol
