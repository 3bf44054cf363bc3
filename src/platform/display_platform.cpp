/*
 * Settles which Qt platform the windows use before Qt starts, and reports on it afterwards.
 * applyDisplayPlatform() has to run before QApplication, since Qt reads QT_QPA_PLATFORM while
 * starting; the choice it returns is kept and passed to logDisplayPlatform() once Qt can name the
 * platform it loaded.
 */
#include "platform/display_platform.h"

#include <cstdlib>
#include <string_view>

#include <QGuiApplication>

#include "model/child_process.h"
#include "model/log.h"

namespace zembrol {
namespace {

// An empty value counts as unset, so DISPLAY="" leads to the same choice as no DISPLAY at all.
bool isSet(const char* value) { return value && *value; }

}  // namespace

DisplayPlatformChoice chooseDisplayPlatform(
    const std::function<const char*(const char*)>& variable) {
  if (isSet(variable("QT_QPA_PLATFORM")) || !isSet(variable("WAYLAND_DISPLAY"))) return {};
  const char* display = variable("DISPLAY");
  if (!isSet(display)) return {"wayland", {}};
  // Bounded: the value only goes into the log.
  const std::string shown = std::string(display).substr(0, 64);
  return {"xcb",
          "zembrol.display Wayland session with XWayland: the windows go through X (Qt xcb) "
          "on DISPLAY=" +
              shown + ", where panels can be placed"};
}

DisplayPlatformChoice applyDisplayPlatform() {
  DisplayPlatformChoice choice =
      chooseDisplayPlatform([](const char* name) { return std::getenv(name); });
  // For Qt in this process only: what Zembrol starts keeps the platform it was given.
  if (!choice.platform.empty()) childprocess::setOwnVariable("QT_QPA_PLATFORM", choice.platform);
  return choice;
}

bool panelsCanBePlaced() {
  // Asks Qt for the platform it loaded instead of trusting the choice, so one forced by the user
  // counts too. The prefix also covers variants such as "wayland-egl".
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void logDisplayPlatform(const DisplayPlatformChoice& choice) {
  if (!choice.logLine.empty()) logInfo("display", choice.logLine);
  if (!panelsCanBePlaced()) {
    logWarning("display",
               "zembrol.display no panels: a Wayland client cannot place its windows and this "
               "session offers no X display (XWayland), so the glow stays hidden and cards open "
               "as ordinary windows; hooks are still served. Log in to a session with XWayland "
               "for the panels");
  }
}

}  // namespace zembrol
