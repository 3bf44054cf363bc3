/*
 * Answers D-Bus calls in place of a real notification daemon, so a test can assert on what the
 * code under test sent. Each call arriving at the registered object becomes a Call record under a
 * mutex and is then answered, so the records may be read from a different thread than the one
 * handling calls. A test checks registered() first, triggers the notification, pumps events with
 * processEventsUntil, then reads notifyCalls().
 */
#pragma once
// A desktop notification service for tests: on a connection of its own it owns
// "org.freedesktop.Notifications" on the session bus (a private one, under dbus-run-session)
// and records every call it gets. Link Qt6::DBus.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zembrol::testing {

class FakeNotificationServer {
 public:
  struct Call {
    QString method;
    QString appName;
    QString summary;
    QString body;
    QVariantMap hints;
    int timeout = 0;
  };

  // The name is claimed last, and only if the steps before it succeeded, so a client that finds
  // the name also finds the object behind it.
  FakeNotificationServer()
      : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName)) {
    // Set before registration, because handleMessage uses this pointer from the first call on.
    m_object.server = this;
    m_registered =
        m_bus.isConnected() &&
        m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &m_object) &&
        m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
  }
  // Gives up the name before the object, the reverse of the constructor, while m_object is still
  // alive.
  ~FakeNotificationServer() {
    m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(kConnectionName);
  }
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // False without a session bus, or when another service owns the name.
  bool registered() const { return m_registered; }

  std::vector<Call> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  std::vector<Call> notifyCalls() const {
    std::vector<Call> notify;
    // calls() returns a copy, so moving entries out leaves the recorded list intact.
    for (Call& call : calls()) {
      if (call.method == QLatin1String("Notify")) notify.push_back(std::move(call));
    }
    return notify;
  }

 private:
  // The name is fixed, so a process should hold one such server at a time.
  static constexpr const char* kConnectionName = "zembrol-fake-notifications";

  class Object final : public QDBusVirtualObject {
   public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
      Call call;
      call.method = message.member();
      const QList<QVariant> args = message.arguments();
      // Positions follow the Notify signature; arguments 1, 2 and 5 are not kept. With another
      // argument count just the method name is recorded.
      if (call.method == QLatin1String("Notify") && args.size() == 8) {
        call.appName = args[0].toString();
        call.summary = args[3].toString();
        call.body = args[4].toString();
        // The hints arrive as a marshalled D-Bus map, which toMap() would not unpack.
        call.hints = qdbus_cast<QVariantMap>(args[6]);
        call.timeout = args[7].toInt();
      }
      uint id = 0;
      {
        std::lock_guard lock(server->m_mutex);
        server->m_calls.push_back(call);
        // Ids start at 1 and advance on every call, so a Notify that follows one other call gets
        // 2.
        id = ++server->m_nextId;
      }
      if (call.method == QLatin1String("Notify")) {
        connection.send(message.createReply(QVariant::fromValue(id)));
      } else {
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, call.method));
      }
      // True tells Qt the message was dealt with, so it sends no error reply of its own.
      return true;
    }
    FakeNotificationServer* server = nullptr;
  };

  QDBusConnection m_bus;
  Object m_object;
  bool m_registered = false;
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  uint m_nextId = 0;
};

// Runs the event loop until `predicate` holds or `timeout` passes; a bound on failure only.
template <class Predicate>
bool processEventsUntil(Predicate predicate,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before the deadline, so a condition that already holds succeeds even
  // with a zero timeout.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zembrol::testing
