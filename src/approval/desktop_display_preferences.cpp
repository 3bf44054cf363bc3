/*
 * Turns two desktop settings into the DisplayPreferences that the panels read. The constructor
 * subscribes to the portal's change signal, then sends one asynchronous read per setting; replies
 * and signals meet in apply, which unwraps the value, updates the stored copy and emits changed()
 * if it differs. Until a reply or signal arrives, current() gives the struct's defaults, so a user
 * of this object also has to listen to changed().
 */
#include "approval/desktop_display_preferences.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>

#include "model/log.h"

namespace zembrol {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kInterfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString kAccessibilityGroup = QStringLiteral("org.gnome.desktop.a11y.interface");
const QString kAnimationsKey = QStringLiteral("enable-animations");
const QString kHighContrastKey = QStringLiteral("high-contrast");
// A portal that does not answer must not hold the panels' look back for long.
constexpr int kReadTimeoutMs = 2000;

// Read answers a variant inside a variant (older portals) or a plain one; unwrap both.
QVariant unwrapped(QVariant value) {
  // Four layers at most: a value wrapped deeper comes back still as a QDBusVariant, and apply
  // drops it because it is not a bool.
  for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth) {
    value = qvariant_cast<QDBusVariant>(value).variant();
  }
  return value;
}

}  // namespace

DesktopDisplayPreferences::DesktopDisplayPreferences(QObject* parent)
    : DesktopDisplayPreferences(QDBusConnection::sessionBus(), parent) {}

DesktopDisplayPreferences::DesktopDisplayPreferences(const QDBusConnection& bus, QObject* parent)
    : DisplayPreferencesSource(parent), m_bus(bus) {
  if (!m_bus.isConnected()) {
    logInfo("panels", "zembrol.panels preferences=off reason=no-session-bus");
    return;
  }
  // QtDBus registers its own types on first use; before that it cannot match a slot that
  // takes a QDBusVariant, and the connection would fail in a fresh process.
  QDBusMetaType::typeToSignature(QMetaType::fromType<QDBusVariant>());
  // Subscribing comes before reading so that a change made between the two is not missed. A failed
  // subscription is only logged; the reads still supply the starting values.
  const bool subscribed = m_bus.connect(kPortalService, kPortalPath, kSettingsInterface,
                                        QStringLiteral("SettingChanged"), this,
                                        SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  if (!subscribed) logInfo("panels", "zembrol.panels setting changes not followed");
  read(kInterfaceGroup, kAnimationsKey);
  read(kAccessibilityGroup, kHighContrastKey);
}

void DesktopDisplayPreferences::read(const QString& group, const QString& key) {
  QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                     kSettingsInterface, QStringLiteral("Read"));
  call << group << key;
  auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kReadTimeoutMs), this);
  // The watcher is a child of this object, which is also the connection's context, so a reply
  // cannot reach a destroyed reader. The watcher is still emitting here, hence deleteLater and not
  // delete.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, group, key] {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    // An error, a timeout or an empty reply leaves the preference as it stands, and the read is
    // not repeated.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      logInfo("panels", "zembrol.panels setting unreadable key=" + key.toStdString() +
                            " error=" + watcher->error().name().toStdString());
      return;
    }
    apply(group, key, reply.arguments().constFirst());
  });
}

void DesktopDisplayPreferences::onSettingChanged(const QString& group, const QString& key,
                                                 const QDBusVariant& value) {
  apply(group, key, value.variant());
}

void DesktopDisplayPreferences::apply(const QString& group, const QString& key,
                                      const QVariant& raw) {
  const QVariant value = unwrapped(raw);
  if (value.metaType() != QMetaType::fromType<bool>()) return;  // not the key we know
  DisplayPreferences next = m_preferences;
  if (group == kInterfaceGroup && key == kAnimationsKey) {
    // The sense is inverted: enable-animations = false gives reduceMotion = true.
    next.reduceMotion = !value.toBool();
  } else if (group == kAccessibilityGroup && key == kHighContrastKey) {
    next.increaseContrast = value.toBool();
  } else {
    return;
  }
  // Reading animations as on while reduceMotion is already false ends here, without a signal.
  if (next == m_preferences) return;
  m_preferences = next;
  emit changed();
}

DisplayPreferencesSource& desktopDisplayPreferences() {
  // The QPointer clears itself when the application object deletes the reader, so the next call
  // builds a new one instead of returning a dead reference.
  static QPointer<DesktopDisplayPreferences> shared;
  if (!shared) shared = new DesktopDisplayPreferences(QCoreApplication::instance());
  return *shared;
}

}  // namespace zembrol
