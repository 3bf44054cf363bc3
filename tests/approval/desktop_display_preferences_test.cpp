// The desktop's accessibility settings through a portal of our own on a private bus (a real
// dbus-daemon child), as GNOME's portal serves them.
#include "approval/desktop_display_preferences.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace zembrol {
namespace {

// Runs both ends of the settings portal inside one test process. Each test starts its own bus
// daemon and opens two named connections to it: "portal" exports the fake settings object and
// sends change signals, "client" goes to the preferences under test. Values are put in the map
// before the portal is served, and later changes reach the reader only through the emitted signal,
// not through the map.
class FakePortalSettings : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  QMap<QString, QVariant> values;  // "group key" -> value

 public slots:
  // The outer QDBusVariant is the reply's own variant and the inner one is the extra layer. A key
  // that is not in the map gives an invalid QVariant inside both.
  QDBusVariant Read(const QString& group, const QString& key) {
    // Older portals wrap the value in a second variant; the reader takes both forms.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(values.value(group + " " + key))));
  }
};

class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // With --nofork the daemon stays the direct child that TearDown kills, and --print-address=1
    // writes its address to standard output, where readLine() picks it up.
    m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(m_daemon.waitForStarted(10000));
    ASSERT_TRUE(m_daemon.waitForReadyRead(10000));
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    ASSERT_FALSE(m_address.isEmpty());
    m_portalBus =
        std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_address, "portal"));
    ASSERT_TRUE(m_portalBus->isConnected());
  }
  void TearDown() override {
    // Connection names are process-wide, and connectToBus() hands back an existing connection of
    // the same name. Without this the next test would get a link to the dead daemon.
    QDBusConnection::disconnectFromBus("portal");
    QDBusConnection::disconnectFromBus("client");
    m_daemon.kill();
    m_daemon.waitForFinished(10000);
  }
  void servePortal() {
    // The object goes up before the service name, so whoever sees the name can already call Read.
    ASSERT_TRUE(m_portalBus->registerObject("/org/freedesktop/portal/desktop", &portal,
                                            QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(m_portalBus->registerService("org.freedesktop.portal.Desktop"));
  }
  // The portal's change signal, as the portal sends it.
  void emitSetting(const QString& group, const QString& key, const QVariant& value) {
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    // The signal carries its value in one variant layer, where Read replies with two.
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    ASSERT_TRUE(m_portalBus->send(signal));
  }
  QDBusConnection clientBus() { return QDBusConnection::connectToBus(m_address, "client"); }

  FakePortalSettings portal;

 private:
  QProcess m_daemon;
  QString m_address;
  std::unique_ptr<QDBusConnection> m_portalBus;
};

TEST_F(PrivateBus, ReadsGnomeAnimationsAndContrastAndFollowsChanges) {
  // This flag is inverted on its way in: animations off means reduceMotion on, while high-contrast
  // maps straight to increaseContrast.
  portal.values["org.gnome.desktop.interface enable-animations"] = false;
  portal.values["org.gnome.desktop.a11y.interface high-contrast"] = true;
  servePortal();
  DesktopDisplayPreferences preferences(clientBus());
  QSignalSpy changed(&preferences, &DisplayPreferencesSource::changed);
  // The two values may arrive in separate changed signals, so the loop waits until both are in.
  while (!(preferences.current().reduceMotion && preferences.current().increaseContrast)) {
    ASSERT_TRUE(changed.wait(10000));
  }
  EXPECT_FALSE(preferences.current().reduceTransparency);

  changed.clear();
  emitSetting("org.gnome.desktop.interface", "enable-animations", true);
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_FALSE(preferences.current().reduceMotion);
  EXPECT_TRUE(preferences.current().increaseContrast);

  // Keys of other groups, and values that are not flags, change nothing.
  changed.clear();
  emitSetting("org.gnome.desktop.interface", "color-scheme", true);
  emitSetting("org.gnome.desktop.a11y.interface", "high-contrast", QString("yes"));
  // Messages from one connection arrive in order, so once this change shows, the two before it
  // have been handled. A count of 1 then proves that they raised no signal.
  emitSetting("org.gnome.desktop.a11y.interface", "high-contrast", false);
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(preferences.current().increaseContrast);
}

TEST_F(PrivateBus, WithoutAPortalEverythingStaysOff) {
  DesktopDisplayPreferences preferences(clientBus());
  EXPECT_EQ(preferences.current(), DisplayPreferences{});
  // No bus listens at this path, so the connection is made but not connected, and the preferences
  // must still come up with their defaults.
  QDBusConnection nowhere = QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "nowhere");
  DesktopDisplayPreferences offline(nowhere);
  EXPECT_EQ(offline.current(), DisplayPreferences{});
  QDBusConnection::disconnectFromBus("nowhere");
}

}  // namespace
}  // namespace zembrol

#include "desktop_display_preferences_test.moc"
