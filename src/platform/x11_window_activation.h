#pragma once
// Bringing an X11 client's window forward through the window manager (EWMH): the topmost
// managed window whose _NET_WM_PID is one of the application's processes gets a
// _NET_ACTIVE_WINDOW request. Windows that carry no process id are matched by WM_CLASS.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/process_info.h"

namespace zembrol {

enum class WindowActivation {
  requested,  // the window manager was asked to activate a window
  noWindow,   // the display has no managed window of the application
  noDisplay,  // no X display could be opened, or it has no EWMH window manager
};

struct ActivatedWindow {
  WindowActivation result = WindowActivation::noDisplay;
  std::uint32_t window = 0;  // when requested
};

// `classNames` are compared, ignoring case, with both parts of WM_CLASS of windows that have
// no _NET_WM_PID. Opens its own short connection to $DISPLAY.
ActivatedWindow activateX11WindowOf(const std::set<ProcessID>& processes,
                                    const std::vector<std::string>& classNames);

}  // namespace zembrol
