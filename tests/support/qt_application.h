#pragma once
// The one QApplication of a widget test program, made on first use (offscreen unless the test
// runs in the X session).

#include <QApplication>

#include <chrono>

#include "support/manual_scheduler.h"
#include "support/wait_until.h"

namespace zembrol::testing {

inline QApplication& qtApplication() {
  // A test program whose main() made the application uses that one.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "zembrol-tests";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// Runs Qt's queue and the scheduler's due work until `done` holds: worker threads answer
// through either.
template <class Predicate>
bool runQtAndSchedulerUntil(ManualScheduler& scheduler, Predicate done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return waitUntil(
      [&] {
        QCoreApplication::processEvents();
        scheduler.runPending();
        return done();
      },
      timeout);
}

}  // namespace zembrol::testing
