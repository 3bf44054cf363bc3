#include "platform/x11_window_activation.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/x11_connection.h"

namespace zembrol {
namespace {

// More managed windows than any desktop has; the list is read in one request.
constexpr std::uint32_t kMaxClientWindows = 65536;
// Source indication "pager": a request on the user's behalf, which window managers with
// focus-stealing prevention honour.
constexpr std::uint32_t kSourcePager = 2;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// Only atoms the server already has: a window list no one set is not there to read.
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
  return internX11Atom(connection, name, /*onlyIfExists=*/true);
}

std::vector<xcb_window_t> windowList(xcb_connection_t* connection, xcb_window_t root,
                                     xcb_atom_t property) {
  if (property == XCB_ATOM_NONE) return {};
  const auto cookie =
      xcb_get_property(connection, 0, root, property, XCB_ATOM_WINDOW, 0, kMaxClientWindows);
  XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
  if (!reply || reply->format != 32) return {};
  const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<xcb_window_t>(windows, windows + count);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The two NUL-terminated parts of WM_CLASS: instance, then class.
bool classMatches(const xcb_get_property_reply_t* reply, const std::vector<std::string>& names) {
  if (!reply || reply->format != 8) return false;
  const std::string_view value(static_cast<const char*>(xcb_get_property_value(reply)),
                               static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find('\0', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view part = value.substr(start, end - start);
    for (const std::string& name : names) {
      if (!part.empty() && equalIgnoringCase(part, name)) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

ActivatedWindow activateX11WindowOf(const std::set<ProcessID>& processes,
                                    const std::vector<std::string>& classNames) {
  int screenNumber = 0;
  Connection connection(xcb_connect(nullptr, &screenNumber));
  if (xcb_connection_has_error(connection.get())) return {};
  xcb_connection_t* c = connection.get();
  const xcb_window_t root = x11RootWindow(c, screenNumber);
  if (root == XCB_WINDOW_NONE) return {};

  const xcb_atom_t activeWindow = atom(c, "_NET_ACTIVE_WINDOW");
  const xcb_atom_t wmPid = atom(c, "_NET_WM_PID");
  // Bottom to top; the plain client list (in mapping order) where stacking is not kept.
  std::vector<xcb_window_t> windows = windowList(c, root, atom(c, "_NET_CLIENT_LIST_STACKING"));
  if (windows.empty()) windows = windowList(c, root, atom(c, "_NET_CLIENT_LIST"));
  if (activeWindow == XCB_ATOM_NONE || wmPid == XCB_ATOM_NONE) return {};
  if (windows.empty()) return {WindowActivation::noWindow, 0};

  // All requests first, then the replies: one round trip for the whole list.
  std::vector<xcb_get_property_cookie_t> pidCookies;
  std::vector<xcb_get_property_cookie_t> classCookies;
  for (const xcb_window_t window : windows) {
    pidCookies.push_back(xcb_get_property(c, 0, window, wmPid, XCB_ATOM_CARDINAL, 0, 1));
    classCookies.push_back(
        xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
  }
  xcb_window_t byPid = XCB_WINDOW_NONE;
  xcb_window_t byClass = XCB_WINDOW_NONE;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    XcbReply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, pidCookies[i], nullptr));
    XcbReply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(c, classCookies[i], nullptr));
    const bool hasPid = pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4;
    if (hasPid) {
      const auto value = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
      // Later windows are higher in the stack: the last match is the topmost.
      if (processes.count(static_cast<ProcessID>(value))) byPid = windows[i];
    } else if (classMatches(wmClass.get(), classNames)) {
      byClass = windows[i];
    }
  }
  const xcb_window_t target = byPid != XCB_WINDOW_NONE ? byPid : byClass;
  if (target == XCB_WINDOW_NONE) return {WindowActivation::noWindow, 0};

  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = target;
  event.type = activeWindow;
  event.data.data32[0] = kSourcePager;
  event.data.data32[1] = XCB_CURRENT_TIME;
  event.data.data32[2] = XCB_WINDOW_NONE;
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  // A round trip, so the request has reached the server before the connection closes.
  XcbReply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return {WindowActivation::requested, target};
}

}  // namespace zembrol
