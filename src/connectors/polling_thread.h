#pragma once
// PollingThread: one worker thread that runs a pass at once, then again each interval after
// the last pass ended (or after the pause the pass asks for), measured on the continuous clock.
// Stopping wakes the sleep and returns without waiting; the thread is joined when the poller is
// started again or destroyed.
//
// Owner-thread object: start() and stop() come from one thread, the pass runs on the worker.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "model/clock.h"

namespace zembrol {

class PollingThread {
 public:
  PollingThread(const Clock& clock, std::chrono::nanoseconds interval, std::function<void()> pass);
  // Each pass returns the pause before the next one.
  PollingThread(const Clock& clock, std::function<std::chrono::nanoseconds()> pass);
  // Stops and joins (a pass under way finishes first). Owner thread only: a pass that wants
  // the poller gone hands that to the owner.
  ~PollingThread();
  PollingThread(const PollingThread&) = delete;
  PollingThread& operator=(const PollingThread&) = delete;

  // Does nothing while running; after stop() it waits for the previous worker, then starts anew.
  void start();
  // Cancels the worker; a pass under way still finishes.
  void stop() noexcept;
  // Cancels the worker and waits for it. Owner thread only, never from a pass.
  void stopAndJoin() noexcept;
  bool running() const {
    return m_worker.joinable() && !m_worker.get_stop_token().stop_requested();
  }

 private:
  void run(std::stop_token stop);

  const Clock& m_clock;
  const std::function<std::chrono::nanoseconds()> m_pass;
  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  std::jthread m_worker;
};

}  // namespace zembrol
