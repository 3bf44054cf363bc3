#include "platform/compositor_watch.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <string>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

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
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;
  m_connection = connection;

  // The default screen, as Qt's connection chose it from the display name.
  int screenNumber = 0;
  int displayNumber = 0;
  char* host = nullptr;
  const QByteArray display = qgetenv("DISPLAY");
  if (!xcb_parse_display(display.constData(), &host, &displayNumber, &screenNumber)) screenNumber = 0;
  std::free(host);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return false;
  const xcb_window_t root = screens.data->root;

  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return false;
  // A client states the version it speaks before its first XFixes request.
  std::free(xcb_xfixes_query_version_reply(
      connection, xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
      nullptr));
  m_selectionNotify = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);

  const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
      nullptr);
  if (!atom) return false;
  m_selection = atom->atom;
  std::free(atom);

  // Subscribe first, then read the owner: a change in between is then heard, not lost.
  xcb_xfixes_select_selection_input(connection, root, m_selection,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  if (xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
          connection, xcb_get_selection_owner(connection, m_selection), nullptr)) {
    m_compositing = owner->owner != XCB_NONE;
    std::free(owner);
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
