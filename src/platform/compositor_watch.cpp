#include "platform/compositor_watch.h"

#include <QCoreApplication>
#include <QPointer>

#include <string>

#include <xcb/xfixes.h>

#include "platform/x11_connection.h"

namespace zembrol {

CompositorWatch& CompositorWatch::instance() {
  // A child of the application, so it goes (and its filter with it) when the application does.
  static QPointer<CompositorWatch> watch;
  if (!watch) {
    watch = new CompositorWatch();
    watch->setParent(QCoreApplication::instance());
  }
  return *watch;
}

CompositorWatch::CompositorWatch() { watchX11(); }

CompositorWatch::~CompositorWatch() {
  if (m_installed && QCoreApplication::instance()) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

bool CompositorWatch::watchX11() {
  xcb_connection_t* connection = qtXcbConnection();
  if (!connection) return false;
  m_connection = connection;

  // The default screen, as Qt's connection chose it from the display name.
  const int screenNumber = defaultX11ScreenNumber();
  const xcb_window_t root = x11RootWindow(connection, screenNumber);
  if (root == XCB_WINDOW_NONE) return false;

  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return false;
  // A client states the version it speaks before its first XFixes request.
  XcbReply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version_reply(
      connection,
      xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
      nullptr));
  m_selectionNotify = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);

  m_selection = internX11Atom(connection, "_NET_WM_CM_S" + std::to_string(screenNumber));
  if (m_selection == XCB_ATOM_NONE) return false;

  // Subscribe first, then read the owner: a change in between is then heard, not lost.
  xcb_xfixes_select_selection_input(connection, root, m_selection,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  if (const XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
          connection, xcb_get_selection_owner(connection, m_selection), nullptr));
      owner) {
    m_compositing = owner->owner != XCB_NONE;
  }
  QCoreApplication::instance()->installNativeEventFilter(this);
  m_installed = true;
  return true;
}

bool CompositorWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & ~0x80) != m_selectionNotify) return false;
  const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
  if (notify->selection != m_selection) return false;
  // A destroyed owner window or a closed owner client leaves the selection without an owner.
  const bool compositing = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                           notify->owner != XCB_NONE;
  if (compositing != m_compositing) {
    m_compositing = compositing;
    emit compositingChanged(compositing);
  }
  return false;  // Qt keeps its own view of the compositor
}

}  // namespace zembrol
