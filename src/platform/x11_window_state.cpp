/*
 * Reads and requests window-manager state over Qt's own X connection, which each public function
 * fetches first and gives up without. Cardinal reads are split into askCardinal and cardinalReply,
 * so that several requests can be sent before the first wait. Changes go to the root window as
 * client messages or, before mapping, straight into the window's property. Atom numbers and the
 * window manager check are kept in function statics keyed by the connection pointer.
 */
#include "platform/x11_window_state.h"

#include <QWindow>

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "platform/x11_connection.h"

namespace zembrol {

namespace {

xcb_connection_t* connection() { return qtXcbConnection(); }

xcb_window_t rootWindow(xcb_connection_t* c) { return x11RootWindow(c, defaultX11ScreenNumber()); }

// An atom keeps its number for as long as the server runs: asked once per name (main thread,
// like every caller here), so that the popups' 0.12 s checks of the desktop cost no round trip
// for it.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  static xcb_connection_t* cachedFor = nullptr;
  static std::map<std::string, xcb_atom_t, std::less<>> cache;
  // Atom numbers belong to one server, so a different connection pointer empties the cache.
  if (cachedFor != c) {
    cache.clear();
    cachedFor = c;
  }
  if (const auto it = cache.find(name); it != cache.end()) return it->second;
  const xcb_atom_t value = internX11Atom(c, name);
  // A failed lookup is not stored, so the next call asks again.
  if (value != XCB_ATOM_NONE) cache.emplace(std::string(name), value);
  return value;
}

xcb_get_property_cookie_t askCardinal(xcb_connection_t* c, xcb_window_t window,
                                      std::string_view name) {
  return xcb_get_property(c, 0, window, atom(c, name), XCB_ATOM_CARDINAL, 0, 1);
}

std::optional<unsigned long> cardinalReply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  // A property that is not set still gets a reply, with length 0; lengths are in bytes, so one
  // cardinal needs 4.
  if (!reply || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

std::optional<unsigned long> cardinal(xcb_connection_t* c, xcb_window_t window,
                                      std::string_view name) {
  return cardinalReply(c, askCardinal(c, window, name));
}

// An EWMH request to the window manager about a mapped window.
void sendToRoot(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type,
                std::array<std::uint32_t, 5> data) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  for (std::size_t i = 0; i < data.size(); ++i) event.data.data32[i] = data[i];
  // A window manager selects substructure redirect on the root, so these masks make the message
  // reach it rather than the window's own client.
  xcb_send_event(c, 0, rootWindow(c),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
}

constexpr std::uint32_t kSourceApplication = 1;

}  // namespace

bool runsOnX11() { return connection() != nullptr; }

void setX11WindowDesktop(QWindow* window, unsigned long desktop) {
  xcb_connection_t* c = connection();
  if (!c || !window) return;
  const auto id = static_cast<xcb_window_t>(window->winId());
  const xcb_atom_t property = atom(c, "_NET_WM_DESKTOP");
  // kAllDesktops is 0xFFFFFFFF, which survives the narrowing to 32 bits unchanged.
  const auto value = static_cast<std::uint32_t>(desktop);
  // The window manager owns the desktop property once it manages a window, so a mapped window has
  // to ask; before mapping, the property is read as the initial desktop.
  if (window->isVisible()) {
    sendToRoot(c, id, property, {value, kSourceApplication, 0, 0, 0});
  } else {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, property, XCB_ATOM_CARDINAL, 32, 1, &value);
  }
  // No reply is awaited here, so without the flush the request could sit in xcb's output buffer.
  xcb_flush(c);
}

void setX11SkipTaskbarAndPager(QWindow* window) {
  xcb_connection_t* c = connection();
  // Does nothing while the window is hidden: the state message is meant for mapped windows, so
  // this is called after showing.
  if (!c || !window || !window->isVisible()) return;
  const auto id = static_cast<xcb_window_t>(window->winId());
  constexpr std::uint32_t add = 1;
  sendToRoot(c, id, atom(c, "_NET_WM_STATE"),
             {add, atom(c, "_NET_WM_STATE_SKIP_TASKBAR"), atom(c, "_NET_WM_STATE_SKIP_PAGER"),
              kSourceApplication, 0});
  xcb_flush(c);
}

bool x11WindowManagerPlacesWindowsItself() {
  xcb_connection_t* c = connection();
  if (!c) return false;
  // Asked until a window manager has answered, then kept: the panels ask on every move.
  static xcb_connection_t* answeredFor = nullptr;
  static bool placesItself = false;
  if (answeredFor == c) return placesItself;
  const XcbReply<xcb_get_property_reply_t> check(xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, rootWindow(c), atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0,
                       1),
      nullptr));
  // No window manager answering yet gives false without setting answeredFor, so a later call asks
  // again.
  if (!check || xcb_get_property_value_length(check.get()) < 4) return false;
  const auto manager = *static_cast<const xcb_window_t*>(xcb_get_property_value(check.get()));
  // The name, 64 bytes at most.
  const XcbReply<xcb_get_property_reply_t> name(xcb_get_property_reply(
      c, xcb_get_property(c, 0, manager, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 0, 16),
      nullptr));
  if (!name) return false;
  const std::string_view text(static_cast<const char*>(xcb_get_property_value(name.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
  // Any reply to the name request settles the answer for this connection, even an empty name,
  // which compares unequal and keeps false.
  answeredFor = c;
  placesItself = text == "Weston WM";
  return placesItself;
}

X11Desktops x11Desktops(QWindow* window) {
  xcb_connection_t* c = connection();
  if (!c || !window) return {};
  // Both asked before either answer is awaited: one round trip.
  const auto own = askCardinal(c, static_cast<xcb_window_t>(window->winId()), "_NET_WM_DESKTOP");
  const auto current = askCardinal(c, rootWindow(c), "_NET_CURRENT_DESKTOP");
  X11Desktops desktops;
  desktops.window = cardinalReply(c, own);
  desktops.current = cardinalReply(c, current);
  return desktops;
}

std::optional<unsigned long> x11CurrentDesktop() {
  xcb_connection_t* c = connection();
  if (!c) return std::nullopt;
  return cardinal(c, rootWindow(c), "_NET_CURRENT_DESKTOP");
}

}  // namespace zembrol
