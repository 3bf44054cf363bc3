#pragma once
// The desktop's own accessibility settings, for the panels: GNOME's "enable-animations" (off
// means Reduce Motion) and "high-contrast" (Increase Contrast), read through the desktop
// portal's Settings interface and followed as they change. GNOME has no Reduce Transparency.
// Without a session bus, a portal or the keys, everything stays off.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QString>

#include "approval/display_preferences.h"

class QVariant;

namespace zembrol {

class DesktopDisplayPreferences final : public DisplayPreferencesSource {
  Q_OBJECT
 public:
  // Reads from the session bus.
  explicit DesktopDisplayPreferences(QObject* parent = nullptr);
  // Reads from `bus` (tests give a private bus with a portal of their own).
  explicit DesktopDisplayPreferences(const QDBusConnection& bus, QObject* parent = nullptr);

  DisplayPreferences current() const override { return m_preferences; }

 public slots:
  // The portal's SettingChanged signal. QtDBus delivers only to public slots whose parameter
  // types are complete where moc sees them.
  void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void read(const QString& group, const QString& key);
  void apply(const QString& group, const QString& key, const QVariant& value);

  QDBusConnection m_bus;
  DisplayPreferences m_preferences;
};

// The process's one reader of the desktop's settings, made on first use and owned by the
// application object. Main thread.
DisplayPreferencesSource& desktopDisplayPreferences();

}  // namespace zembrol
