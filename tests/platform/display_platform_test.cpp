// The platform Zembrol's windows go through, chosen from the session's variables before the
// application object exists.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/display_platform.h"

namespace zembrol {
namespace {

// An empty platform means that the chooser names none; logs tells whether a log line is expected
// with the choice.
struct Case {
  const char* what;
  std::map<std::string, std::string> variables;
  std::string platform;
  bool logs;
};

// "xcb" is chosen only when WAYLAND_DISPLAY and DISPLAY both have text; an empty value counts like
// an unset one. A platform the user set in QT_QPA_PLATFORM leaves the choice empty, even with both
// displays present.
TEST(DisplayPlatformTest, AWaylandSessionGoesThroughXWaylandWhereItHasOne) {
  const Case cases[] = {
      {"Wayland with XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, "xcb", true},
      {"Wayland alone", {{"WAYLAND_DISPLAY", "wayland-0"}}, "wayland", false},
      {"Wayland with an empty DISPLAY",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}},
       "wayland",
       false},
      {"X11", {{"DISPLAY", ":0"}}, "", false},
      {"an empty WAYLAND_DISPLAY", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, "", false},
      {"no display at all", {}, "", false},
      {"the user's own platform",
       {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}},
       "",
       false},
  };
  for (const Case& c : cases) {
    // The lookup behaves like getenv, with a null pointer for an unset name and an empty string
    // for one set to nothing. The pointers lead into c.variables, which outlives the call.
    const DisplayPlatformChoice choice =
        chooseDisplayPlatform([&](const char* name) -> const char* {
          const auto it = c.variables.find(name);
          return it == c.variables.end() ? nullptr : it->second.c_str();
        });
    EXPECT_EQ(choice.platform, c.platform) << c.what;
    EXPECT_EQ(!choice.logLine.empty(), c.logs) << c.what;
    if (c.logs) {
      EXPECT_NE(choice.logLine.find("XWayland"), std::string::npos) << choice.logLine;
    }
  }
}

// The 10000 characters of DISPLAY may not reach the log whole: the line stays under 300, and the
// choice is still "xcb".
TEST(DisplayPlatformTest, TheLogLineKeepsALongDisplayNameShort) {
  const std::string display(10000, 'x');
  const DisplayPlatformChoice choice = chooseDisplayPlatform([&](const char* name) -> const char* {
    if (std::string(name) == "WAYLAND_DISPLAY") return "wayland-0";
    if (std::string(name) == "DISPLAY") return display.c_str();
    return nullptr;
  });
  EXPECT_EQ(choice.platform, "xcb");
  EXPECT_LT(choice.logLine.size(), 300u);
}

// The test program runs on the off-screen platform, where windows are placed.
TEST(DisplayPlatformTest, PanelsCanBePlacedOffTheWaylandPlatform) {
  EXPECT_TRUE(panelsCanBePlaced());
}

}  // namespace
}  // namespace zembrol
