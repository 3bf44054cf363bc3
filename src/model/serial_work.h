#pragma once
// SerialWork: one worker thread of its own that runs jobs in the order they were handed in, so
// that blocking work (writes to one store, reads of the chat apps, diagnostics) never overlaps
// and never holds up the owner thread.
//
// Two ways in. post() hands over a job and forgets it (any thread). run() hands over a job
// whose `done` runs on the scheduler's thread (only on a SerialWork built with a scheduler).
// A run() job may have a deadline, counted from when it was handed in: once it passes, `done`
// gets false at once, a job still queued is dropped unrun, and a job already running is
// interrupted (the `interrupt` given at construction, called from the owner thread under the
// worker's lock and only while that job runs, must make the blocking call return without
// waiting on the worker) and its result dropped. `done` runs exactly once, unless stop() came
// first.
//
// stop(), and so the destructor, drops what is queued. An owner whose queued jobs must all run
// (diagnostics to be written) calls drain() first. Owner-thread object, but for post() and
// drain().

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/scheduler.h"

namespace zembrol {

class SerialWork {
 public:
  // `beforeEachJob` runs on the worker before each job (undoing an interrupt of the last).
  // `threadName` names the worker (cut to the system's 15 characters).
  SerialWork(Scheduler& scheduler, std::function<void()> interrupt = {},
             std::function<void()> beforeEachJob = {}, std::string threadName = "serial-work");
  // For post() and drain() only: there is no owner thread to run a `done` on.
  explicit SerialWork(std::string threadName);
  // Stops first.
  ~SerialWork();
  SerialWork(const SerialWork&) = delete;
  SerialWork& operator=(const SerialWork&) = delete;

  // `work` on the worker after every job handed in before. Any thread; nothing after stop().
  void post(std::function<void()> work);

  // `work` on the worker after every job handed in before, then `done(true)`; `done(false)`
  // when the deadline came first. Owner thread; needs the scheduler.
  void run(std::function<void()> work, std::function<void(bool finished)> done,
           std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // Returns once every job handed in before the call has run or been dropped; at once after
  // stop(). It does not wait for the `done`s, which run on the owner thread. Any thread but the
  // worker: a job that drains returns at once rather than wait for itself.
  void drain();

  // Drops the queued jobs, interrupts the running one and joins the worker; no `done` runs
  // afterwards. Idempotent.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace zembrol
