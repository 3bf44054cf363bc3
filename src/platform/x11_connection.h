#pragma once
// The xcb plumbing each X11 user here needs: Qt's own connection, a screen's root window, atoms,
// and replies that free themselves. Main thread, like Qt's connection.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace zembrol {

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
// An xcb reply, which the caller frees with std::free.
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// Qt's connection to the X server; null when Qt does not run on xcb (Wayland, offscreen).
xcb_connection_t* qtXcbConnection();

// The screen $DISPLAY names (":0.1" is screen 1), as Qt's connection chose it; 0 when it names
// none.
int defaultX11ScreenNumber();

// The root window of screen `number`; XCB_WINDOW_NONE when the server has no such screen.
xcb_window_t x11RootWindow(xcb_connection_t* c, int number);

// The atom called `name` (one round trip); XCB_ATOM_NONE when the server does not answer or,
// with `onlyIfExists`, has no such atom yet.
xcb_atom_t internX11Atom(xcb_connection_t* c, std::string_view name, bool onlyIfExists = false);

}  // namespace zembrol
