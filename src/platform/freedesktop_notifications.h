#pragma once
// FreedesktopNotifications: shows notifications through the desktop's notification service on
// the session bus ("org.freedesktop.Notifications", method "Notify"). Every post is
// asynchronous: the main thread hands the call to the bus and goes on.
//
// Linux asks no per-application permission; a desktop without the service (none running and
// none the bus can start) answers the call with an error, and the post ends quietly.
//
// Main thread (replies come back through its event loop).

#include <QString>

#include <functional>
#include <memory>
#include <string>

class QObject;

namespace zembrol {

class FreedesktopNotifications {
 public:
  struct Notification {
    std::string title;
    std::string body;
    std::string thread;  // the hint "x-zembrol-thread": the service has no threads of its own
    bool sound = true;   // "sound-name" "complete"; else "suppress-sound"
  };

  // `connectionName` names a connection made with QDBusConnection::connectToBus; empty: the
  // session bus, taken at the first post.
  explicit FreedesktopNotifications(QString connectionName = {});
  ~FreedesktopNotifications();
  FreedesktopNotifications(const FreedesktopNotifications&) = delete;
  FreedesktopNotifications& operator=(const FreedesktopNotifications&) = delete;

  // Returns at once. `done`, when given, is told later whether the service took the
  // notification; it is not called once this object is gone.
  void post(const Notification& notification, std::function<void(bool posted)> done = {});

  // Returns at once; `done` is told later whether the notification service has an owner on the
  // bus now (false without a bus). Not called once this object is gone.
  void checkService(std::function<void(bool onBus)> done);

 private:
  QString m_connectionName;
  std::unique_ptr<QObject> m_calls;  // parent of the replies still awaited
};

}  // namespace zembrol
