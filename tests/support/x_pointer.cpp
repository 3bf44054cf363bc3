/*
 * Clicks on the X screen by running xdotool: it reads the pointer's position, moves by the
 * difference, and presses only after a later reading equals the target.
 */
#include "support/x_pointer.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "support/child_process.h"

namespace zembrol::testing {
namespace {

constexpr const char* kXdotool = "/usr/bin/xdotool";

std::optional<std::pair<int, int>> pointer() {
  const std::string out = runProcess(kXdotool, {"getmouselocation", "--shell"}, "").out;
  const auto x = out.find("X="), y = out.find("Y=");
  if (x == std::string::npos || y == std::string::npos) return std::nullopt;
  // The 2 skips "X=" or "Y=", and atoi stops at the line's end.
  return std::pair(std::atoi(out.c_str() + x + 2), std::atoi(out.c_str() + y + 2));
}

}  // namespace

bool clickAt(int x, int y) {
  // A second step mends a move the screen's edge cut short.
  for (int step = 0; step < 3; ++step) {
    const auto at = pointer();
    if (!at) return false;
    if (*at == std::pair(x, y)) {
      runProcess(kXdotool, {"click", "1"}, "");
      return true;
    }
    // From (100, 50) to (40, 80) the step is -60, 30; the "--" keeps -60 from being read as an
    // option.
    runProcess(kXdotool,
               {"mousemove_relative", "--sync", "--", std::to_string(x - at->first),
                std::to_string(y - at->second)},
               "");
  }
  return false;
}

}  // namespace zembrol::testing
