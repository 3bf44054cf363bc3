/*
 * Drives one worker thread through a loop of pass and sleep. Both constructors end in a single
 * function that returns the pause, and one stop token ends the sleep and the loop alike.
 */
#include "connectors/polling_thread.h"

#include <cassert>

namespace zembrol {

PollingThread::PollingThread(const Clock& clock, std::chrono::nanoseconds interval,
                             std::function<void()> pass)
    : PollingThread(clock, [interval, pass = std::move(pass)] {
        pass();
        return interval;
      }) {}

PollingThread::PollingThread(const Clock& clock, std::function<std::chrono::nanoseconds()> pass)
    : m_clock(clock), m_pass(std::move(pass)) {}

PollingThread::~PollingThread() { stopAndJoin(); }

void PollingThread::stopAndJoin() noexcept {
  m_worker.request_stop();
  // Before the first start() there is no thread: joining then would throw, which ends the program
  // inside a noexcept function.
  if (!m_worker.joinable()) return;
  assert(m_worker.get_id() != std::this_thread::get_id() && "joined from its own pass");
  m_worker.join();
}

void PollingThread::start() {
  if (running()) return;
  if (m_worker.joinable()) m_worker.join();
  m_worker = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void PollingThread::stop() noexcept { m_worker.request_stop(); }

void PollingThread::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const std::chrono::nanoseconds pause = m_pass();
    // The continuous clock counts a suspend, so a resumed machine polls at once.
    const ContinuousTime deadline = m_clock.continuousNow() + pause;
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
      const auto left = deadline - m_clock.continuousNow();
      if (left <= std::chrono::nanoseconds::zero()) break;
      // The predicate stays false, so only a stop or the timeout ends the wait; the loop then
      // measures the time left again on m_clock.
      m_wake.wait_for(lock, stop, left, [] { return false; });
    }
  }
}

}  // namespace zembrol
