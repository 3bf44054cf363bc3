#pragma once
// Runs the Qt event loop until a condition holds or a deadline passes: for answers that arrive
// through the loop (network replies, queued calls). The deadline bounds a failure only.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>

namespace zembrol::testing {

template <class Predicate>
bool processEventsUntil(Predicate done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace zembrol::testing
