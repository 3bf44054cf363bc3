// The running application in the shared X session: no window at launch, an icon in the tray,
// a menu on a real right click, and "Quit Zembrol" chosen from it ends the program cleanly.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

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
  std::istringstream lines(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--class",
                                windowClass}));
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
    if (equals != std::string::npos) values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
  }
  if (values["WIDTH"] < 8) return std::nullopt;  // no icon docked yet
  return std::pair{values["X"] + values["WIDTH"] / 2, values["Y"] + values["HEIGHT"] / 2};
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS);
  run({"/usr/bin/import", "-window", "root", std::string(ZEMBROL_TEST_ARTIFACTS) + "/" + name});
}

TEST(TrayTest, TheIconOpensItsMenuAndQuitEndsTheProgram) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  testing::TempDir home;
  // A settled first run: no guide window opens (neither the welcome nor the touchpad reminder),
  // so nothing but the tray is on screen.
  std::filesystem::create_directories(home.path() / ".config/Zembrol");
  {
    std::ofstream(home.path() / ".config/Zembrol/defaults.json")
        << R"({"setup.completed": true, "inputMonitoring.reminded": true})";
  }
  const auto socket = home.path() / ".local/share/dev.zembrol.Zembrol/run/zembrol.sock";
  ChildProcess app(ZEMBROL_APP, {},
                   {{"HOME", home.str()}, {"XDG_DATA_HOME", std::nullopt},
                    {"XDG_CONFIG_HOME", std::nullopt}, {"QT_QPA_PLATFORM", "xcb"}});
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(socket); }, 20s));
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(testing::waitUntil([&] { return (icon = trayCentre()).has_value(); }, 20s))
      << "the icon never docked in the tray";
  // The icon itself is one small window of ours; nothing else shows.
  const auto atLaunch = windowsOf("Zembrol");
  EXPECT_LE(atLaunch.size(), 1u) << "a window opened at launch";
  screenshot("tray-icon.png");

  // A real helper's event gets its receipt while the tray runs.
  const auto receipt = testing::runProcess(
      ZEMBROL_HOOK_HELPER, {"--provider", "claude"},
      R"({"hook_event_name":"SessionStart","session_id":"tray-test","cwd":"/"})",
      {{"HOME", home.str()}, {"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(receipt.exitStatus, 0);

  run({"/usr/bin/xdotool", "mousemove", std::to_string(icon->first), std::to_string(icon->second),
       "click", "3"});
  ASSERT_TRUE(testing::waitUntil([&] { return windowsOf("Zembrol").size() > atLaunch.size(); }, 10s))
      << "no menu after a right click on the icon";
  screenshot("tray-menu.png");

  // The last item is "Quit Zembrol": Up from no selection lands on it.
  run({"/usr/bin/xdotool", "key", "Up", "Return"});
  const auto result = app.wait(20s);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace zembrol
