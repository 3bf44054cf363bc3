#pragma once
// The laptop screen the settings' notch preview is tested against.

#include <string>
#include <utility>

#include "platform/screens.h"

namespace zembrol::testing {

// A 1512 × 982 laptop panel with a 188 × 32 notch between the two top areas.
inline ScreenInfo notchedPanel(double scale = 2, std::string name = "eDP-1") {
  ScreenInfo screen;
  screen.name = std::move(name);
  screen.isBuiltIn = isBuiltInOutputName(screen.name);
  screen.frame = Rect{0, 0, 1512, 982};
  screen.visibleFrame = Rect{0, 0, 1512, 950};
  screen.safeAreaInsets.top = 32;
  screen.auxiliaryLeft = Rect{0, 950, 662, 32};
  screen.auxiliaryRight = Rect{850, 950, 662, 32};
  screen.scale = scale;
  return screen;
}

}  // namespace zembrol::testing
