/*
 * Answers small X11 questions over Qt's connection or one the caller passes in. The connection
 * getter gives null off X11, and the helpers that take a connection do not check for that, so
 * callers test it first.
 */
#include "platform/x11_connection.h"

#include <QByteArray>
#include <QGuiApplication>

#include <cstdint>

namespace zembrol {

xcb_connection_t* qtXcbConnection() {
  if (!qGuiApp) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

int defaultX11ScreenNumber() {
  int screenNumber = 0;
  int displayNumber = 0;
  char* host = nullptr;
  const QByteArray display = qgetenv("DISPLAY");
  if (!xcb_parse_display(display.constData(), &host, &displayNumber, &screenNumber))
    screenNumber = 0;
  std::free(host);
  return screenNumber;
}

xcb_window_t x11RootWindow(xcb_connection_t* c, int number) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // rem counts the screens left, so it reaches 0 when number is too high: with one screen and
  // number 1, one step leaves rem at 0 and the answer is XCB_WINDOW_NONE.
  for (int i = 0; i < number && screens.rem; ++i) xcb_screen_next(&screens);
  return screens.rem ? screens.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

xcb_atom_t internX11Atom(xcb_connection_t* c, std::string_view name, bool onlyIfExists) {
  const auto cookie = xcb_intern_atom(c, onlyIfExists ? 1 : 0,
                                      static_cast<std::uint16_t>(name.size()), name.data());
  const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace zembrol
