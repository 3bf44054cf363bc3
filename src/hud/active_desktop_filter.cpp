/*
 * Watches one property of the X11 root window and calls onChange when its number differs from the
 * last one read. start() finds the window and the atom, asks the server for property events, reads
 * a first value and only then joins Qt's native event stream. From there nativeEventFilter()
 * rereads the property whenever a notification names it. stop() leaves that stream but keeps the
 * last number.
 */
#include "hud/active_desktop_filter.h"

#include <QCoreApplication>

#include "platform/x11_connection.h"

namespace zembrol {

ActiveDesktopFilter::ActiveDesktopFilter(QObject* parent) : QObject(parent) {}

ActiveDesktopFilter::~ActiveDesktopFilter() { stop(); }

bool ActiveDesktopFilter::start() {
  if (m_installed) return true;
  xcb_connection_t* connection = qtXcbConnection();
  if (!connection) return false;
  m_connection = connection;
  m_root = x11RootWindow(connection, defaultX11ScreenNumber());
  if (m_root == XCB_WINDOW_NONE) return false;
  m_atom = internX11Atom(connection, "_NET_CURRENT_DESKTOP");
  if (m_atom == XCB_ATOM_NONE) return false;

  // Our client's mask on the root is shared with Qt's own: add to it, never replace it.
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  if (const XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
          connection, xcb_get_window_attributes(connection, m_root), nullptr));
      attributes) {
    mask |= attributes->your_event_mask;
  }
  xcb_change_window_attributes(connection, m_root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection);

  // Read after the events are asked for: a change made in between still arrives as an event, and
  // the comparison with this value settles whether it counts.
  m_current = readCurrentDesktop();
  QCoreApplication::instance()->installNativeEventFilter(this);
  m_installed = true;
  return true;
}

void ActiveDesktopFilter::stop() {
  if (!m_installed) return;
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  m_installed = false;
}

std::optional<std::uint32_t> ActiveDesktopFilter::readCurrentDesktop() const {
  auto* connection = static_cast<xcb_connection_t*>(m_connection);
  const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, m_root, m_atom, XCB_ATOM_CARDINAL, 0, 1),
      nullptr));
  // A missing property, or one of another type, comes back without a value. The request asks for
  // one 32-bit unit, so a usable reply holds 4 bytes.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
    return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

bool ActiveDesktopFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks an event sent with SendEvent; masking it off lets both forms match.
  if ((event->response_type & ~0x80) != XCB_PROPERTY_NOTIFY) return false;
  const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
  if (notify->window != m_root || notify->atom != m_atom) return false;
  // Window managers may rewrite the same number: only a change counts.
  const std::optional<std::uint32_t> desktop = readCurrentDesktop();
  if (desktop == m_current) return false;
  // Stored before the callback, so currentDesktop() already gives the new number there.
  m_current = desktop;
  if (onChange) onChange();
  return false;
}

}  // namespace zembrol
