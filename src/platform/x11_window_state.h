#pragma once
// Workspace and taskbar state of the application's own windows under an EWMH window manager,
// through Qt's X11 connection. Every call does nothing (or answers its neutral value) when
// the application does not run on X11.

#include <QWindow>

#include <optional>

namespace zembrol {

// The desktop index meaning "every desktop".
inline constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

// Whether the application talks to an X server.
bool runsOnX11();
// Puts the window on `desktop` (kAllDesktops: sticky). Before the window is mapped this sets
// its property; afterwards it asks the window manager.
void setX11WindowDesktop(QWindow* window, unsigned long desktop);
// Keeps the window out of the taskbar and the pager.
void setX11SkipTaskbarAndPager(QWindow* window);
std::optional<unsigned long> x11CurrentDesktop();
// True under a window manager that places windows itself (weston's, for XWayland): it puts a
// utility or transient window where it likes and ignores where a mapped window asks to move. A
// window gets its place there only as a normal window mapped where it is to stand. False off
// X11.
bool x11WindowManagerPlacesWindowsItself();
// The window's desktop and the current one, in one round trip.
struct X11Desktops {
  std::optional<unsigned long> window;
  std::optional<unsigned long> current;
};
X11Desktops x11Desktops(QWindow* window);

}  // namespace zembrol
