#pragma once
// Tells when the active workspace (desktop) changes: a native event filter on the X11 root
// window's _NET_CURRENT_DESKTOP. Reports each change of the number once. Without an X11
// connection (Wayland, off-screen) it stays silent. Main thread only.

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>

namespace zembrol {

class ActiveDesktopFilter final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit ActiveDesktopFilter(QObject* parent = nullptr);
  ~ActiveDesktopFilter() override;

  std::function<void()> onChange;

  // Installs the filter on the application; false when there is no X11 connection.
  bool start();
  void stop();
  // The desktop number as last read; nothing before start() or without one.
  std::optional<std::uint32_t> currentDesktop() const { return m_current; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::optional<std::uint32_t> readCurrentDesktop() const;

  void* m_connection = nullptr;  // Qt's own xcb_connection_t
  std::uint32_t m_root = 0;
  std::uint32_t m_atom = 0;
  bool m_installed = false;
  std::optional<std::uint32_t> m_current;
};

}  // namespace zembrol
