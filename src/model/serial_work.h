#pragma once
// SerialWork: blocking jobs that must keep their order (writes to one store) run one after the
// other on a worker thread of their own; each job's `done` runs on the scheduler's thread.
//
// A job may have a deadline, counted from when it was handed in: once it passes, `done` gets
// false at once, a job still queued is dropped unrun, and a job already running is
// interrupted (the `interrupt` given at construction, called from the owner thread under the
// worker's lock and only while that job runs, must make the blocking call return without
// waiting on the worker) and its result dropped. `done` runs exactly once, unless stop()
// came first. Owner-thread object.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "model/scheduler.h"

namespace zembrol {

class SerialWork {
 public:
  // `beforeEachJob` runs on the worker before each job (undoing an interrupt of the last).
  SerialWork(Scheduler& scheduler, std::function<void()> interrupt = {},
             std::function<void()> beforeEachJob = {});
  // Stops first.
  ~SerialWork();
  SerialWork(const SerialWork&) = delete;
  SerialWork& operator=(const SerialWork&) = delete;

  // `work` on the worker after every job handed in before, then `done(true)`; `done(false)`
  // when the deadline came first.
  void run(std::function<void()> work, std::function<void(bool finished)> done,
           std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // Drops the queued jobs, interrupts the running one and joins the worker; no `done` runs
  // afterwards. Idempotent.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace zembrol
