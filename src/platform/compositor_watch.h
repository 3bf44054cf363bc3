#pragma once
// Whether a compositing manager draws the screen: on X11, whether the _NET_WM_CM_S<n>
// selection of the default screen has an owner. Without one, translucent windows show their
// transparent pixels as black, so rounded panels take a window shape instead. The watch hears
// the owner come and go from the X server (XFixes selection events through Qt's own
// connection) and never polls. Without X11 (Wayland, off screen) the screen always composites.
// Main thread only.

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>

namespace zembrol {

class CompositorWatch final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  // The one watch of the process, made on first use (after the QGuiApplication).
  static CompositorWatch& instance();

  bool compositing() const { return m_compositing; }
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 signals:
  void compositingChanged(bool compositing);

 private:
  CompositorWatch();
  ~CompositorWatch() override;
  // Starts hearing the selection's owner; false without X11 or XFixes.
  bool watchX11();

  bool m_compositing = true;
  bool m_installed = false;
  void* m_connection = nullptr;  // Qt's own xcb_connection_t
  std::uint32_t m_selection = 0;
  std::uint8_t m_selectionNotify = 0;  // the XFixes SelectionNotify event code
};

}  // namespace zembrol
