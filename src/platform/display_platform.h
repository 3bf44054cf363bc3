#pragma once
// Which of Qt's platforms Zembrol's windows go through. A Wayland client cannot place its own
// windows, so on a Wayland desktop that also offers an X display (XWayland) they go through X
// (Qt's xcb), where the card's corner, the capsule and the pill are placed, stacked and let
// clicks through as under X11. Without XWayland they go through Wayland: hooks are still
// served and cards open as ordinary windows, but no panel can be placed.

#include <functional>
#include <string>

namespace zembrol {

struct DisplayPlatformChoice {
  std::string platform;  // for QT_QPA_PLATFORM; empty: Qt's own choice stands
  std::string logLine;   // said once the log is set up; empty: nothing to say
};

// From the session's variables: `variable` gives a variable's value, or null when it is unset.
// A QT_QPA_PLATFORM the user set stands.
DisplayPlatformChoice chooseDisplayPlatform(
    const std::function<const char*(const char*)>& variable);

// The choice for this process, with QT_QPA_PLATFORM set to it for this process only (programs
// it starts get the value it was given): call before QApplication.
DisplayPlatformChoice applyDisplayPlatform();

// After QApplication: false on Qt's Wayland platform, where a window cannot place itself.
bool panelsCanBePlaced();

// Logs the choice and, where panels cannot be placed, why. Once, after QApplication.
void logDisplayPlatform(const DisplayPlatformChoice& choice);

}  // namespace zembrol
