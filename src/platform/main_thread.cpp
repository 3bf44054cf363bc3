/*
 * Queues work on the event loop of a QObject's thread, and tells whether the caller is on the
 * application object's thread.
 */
#include "platform/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace zembrol {

void runOnMainThread(QObject* context, std::function<void()> work) {
  // Queued even when the caller is already on that thread, so the work never runs inside this
  // call.
  QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

bool isMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace zembrol
