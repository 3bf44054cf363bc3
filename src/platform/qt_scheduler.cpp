#include "platform/qt_scheduler.h"

#include <algorithm>
#include <limits>

#include <QTimer>

#include "platform/main_thread.h"

namespace zembrol {

QtScheduler::QtScheduler(QObject* parent) : QObject(parent) {}

QtScheduler::~QtScheduler() = default;  // the timers are children and go with us

Scheduler::TimerId QtScheduler::scheduleAfter(std::chrono::milliseconds delay,
                                              std::function<void()> task) {
  const TimerId id = ++m_lastId;
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  // QTimer takes an int of milliseconds; longer delays are not needed by any caller.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(
      delay.count(), 0, std::numeric_limits<int>::max());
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

void QtScheduler::post(std::function<void()> task) { runOnMainThread(this, std::move(task)); }

}  // namespace zembrol
