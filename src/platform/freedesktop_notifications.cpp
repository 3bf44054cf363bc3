/*
 * Sends D-Bus calls to the desktop's notification service and turns each reply into one yes or no
 * for the caller. Both calls take the same path: pick the bus, build the message, send it
 * asynchronously and hang a watcher on the reply. The watchers are children of m_calls, so
 * destroying the object drops the callbacks still waiting. With no connected bus, the callback
 * gets false before the call returns.
 */
#include "platform/freedesktop_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace zembrol {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(QString connectionName)
    : m_connectionName(std::move(connectionName)), m_calls(std::make_unique<QObject>()) {}

FreedesktopNotifications::~FreedesktopNotifications() = default;

void FreedesktopNotifications::post(const Notification& notification,
                                    std::function<void(bool posted)> done) {
  QDBusConnection bus = m_connectionName.isEmpty() ? QDBusConnection::sessionBus()
                                                   : QDBusConnection(m_connectionName);
  if (!bus.isConnected()) {
    if (done) done(false);
    return;
  }
  // The hints travel as a map of variants. Exactly one of the two sound hints is set.
  QVariantMap hints;
  hints.insert(QStringLiteral("x-zembrol-thread"), QString::fromStdString(notification.thread));
  if (notification.sound) {
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("complete"));
  } else {
    hints.insert(QStringLiteral("suppress-sound"), true);
  }
  // D-Bus arguments are typed, so the literals matter: 0u goes out as an unsigned 32-bit number
  // and means "replace nothing", -1 as a signed one.
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
  // server's default).
  call << QStringLiteral("Zembrol") << 0u << QString() << QString::fromStdString(notification.title)
       << QString::fromStdString(notification.body) << QStringList() << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), m_calls.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                     // The watcher is still emitting its signal here, so it may only be deleted
                     // later, from the event loop.
                     finished->deleteLater();
                     if (done) done(!finished->isError());
                   });
}

void FreedesktopNotifications::checkService(std::function<void(bool onBus)> done) {
  QDBusConnection bus = m_connectionName.isEmpty() ? QDBusConnection::sessionBus()
                                                   : QDBusConnection(m_connectionName);
  if (!bus.isConnected()) {
    done(false);
    return;
  }
  // Asks the bus daemon itself, not the notification service, so the question does not start the
  // service. A service that is installed but not yet running therefore counts as absent.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  call << kService;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), m_calls.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                     finished->deleteLater();
                     const QDBusMessage reply = finished->reply();
                     // An error or an empty reply counts as no owner; the arguments are checked
                     // first because front() needs at least one.
                     done(!finished->isError() && !reply.arguments().isEmpty() &&
                          reply.arguments().front().toBool());
                   });
}

}  // namespace zembrol
