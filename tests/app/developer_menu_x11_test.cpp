// The running application in the shared X session: the tray menu opened with Alt held shows the
// developer section, and its "Gesture Diagnostics" row opens the diagnostics window.

#include <csignal>
#include <filesystem>
#include <fstream>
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

void screenshot(const std::string& name) {
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS);
  run({"/usr/bin/import", "-window", "root", std::string(ZEMBROL_TEST_ARTIFACTS) + "/" + name});
}

TEST(DeveloperMenuX11Test, AltHeldOpensTheDeveloperSectionAndItsRowOpensTheDiagnostics) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  testing::TempDir home;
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
  std::vector<std::string> icon;
  ASSERT_TRUE(testing::waitUntil([&] { return (icon = search({"--class", "Zembrol"})).size() == 1; }, 20s))
      << "the icon never docked in the tray";

  // The window manager keeps Alt with a real button press for itself, so the press goes to the
  // icon directly while Alt is held on the server, where the menu reads it as it opens.
  run({"/usr/bin/xdotool", "keydown", "alt"});
  run({"/usr/bin/xdotool", "mousemove", "--window", icon[0], "4", "4", "click", "--window", icon[0], "3"});
  const bool opened =
      testing::waitUntil([&] { return search({"--class", "Zembrol"}).size() > icon.size(); }, 10s);
  run({"/usr/bin/xdotool", "keyup", "alt"});
  ASSERT_TRUE(opened) << "no menu after an Alt right click on the icon";
  screenshot("developer-menu.png");

  // From the bottom: "Quit Zembrol", the eight rows from "Detection Mode" up, then "Gesture
  // Diagnostics" (separators are skipped).
  std::vector<std::string> keys{"/usr/bin/xdotool", "key", "--delay", "40"};
  for (int i = 0; i < 10; ++i) keys.push_back("Up");
  keys.push_back("Return");
  run(keys);
  EXPECT_TRUE(testing::waitUntil(
      [&] { return !search({"--name", "^Zembrol Gesture Diagnostics$"}).empty(); }, 10s))
      << "the diagnostics window did not open";
  screenshot("developer-diagnostics-window.png");

  app.kill(SIGTERM);
  const auto result = app.wait(20s);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
}

}  // namespace
}  // namespace zembrol
