#pragma once
// The application's Scheduler: timers and posted work on the Qt thread that owns it (the main
// thread), so main-thread objects written without Qt (router, manager) run on its event loop.

#include <atomic>
#include <map>
#include <memory>

#include <QObject>

#include "model/scheduler.h"

class QTimer;

namespace zembrol {

class QtScheduler final : public QObject, public Scheduler {
  Q_OBJECT
 public:
  explicit QtScheduler(QObject* parent = nullptr);
  ~QtScheduler() override;

  TimerId scheduleAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
  void cancel(TimerId id) override;
  // Any thread; work posted after this scheduler is gone is dropped.
  void post(std::function<void()> task) override;

 private:
  TimerId m_lastId = 0;
  std::map<TimerId, QTimer*> m_timers;
  // Set while the destructor drops what still waits; work posted meanwhile is dropped at once.
  std::atomic<bool> m_closing{false};
};

}  // namespace zembrol
