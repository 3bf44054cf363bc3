#include "platform/qt_scheduler.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <QCoreApplication>
#include <QTimer>

#include "platform/main_thread.h"

namespace zembrol {

QtScheduler::QtScheduler(QObject* parent) : QObject(parent) {}

// What still waits is dropped here, while this is still a whole QtScheduler: a dropped task
// may own objects that cancel their timers (or post) as they go. Left to ~QObject, they would
// call into a Scheduler that is already destroyed.
QtScheduler::~QtScheduler() {
  m_closing = true;
  QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
  const auto timers = std::exchange(m_timers, {});
  for (const auto& [id, timer] : timers) delete timer;
  // Timers that fired or were cancelled wait for deferred deletion, still holding their tasks.
  for (QTimer* timer : findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) delete timer;
}

Scheduler::TimerId QtScheduler::scheduleAfter(std::chrono::milliseconds delay,
                                              std::function<void()> task) {
  const TimerId id = ++m_lastId;
  if (m_closing) return id;  // the task is dropped here
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  // QTimer takes an int of milliseconds; longer delays are not needed by any caller.
  const auto ms =
      std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, std::numeric_limits<int>::max());
  timer->setInterval(static_cast<int>(ms));
  connect(timer, &QTimer::timeout, this, [this, id, task = std::move(task)] {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return;
    it->second->deleteLater();
    m_timers.erase(it);
    task();
  });
  m_timers.emplace(id, timer);
  timer->start();
  return id;
}

void QtScheduler::cancel(TimerId id) {
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return;
  it->second->stop();
  it->second->deleteLater();
  m_timers.erase(it);
}

void QtScheduler::post(std::function<void()> task) {
  if (m_closing) return;
  runOnMainThread(this, std::move(task));
}

}  // namespace zembrol
