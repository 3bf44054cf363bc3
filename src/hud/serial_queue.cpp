/*
 * A mutex guards the deque and both flags; m_wake rouses the worker for new work or shutdown, and
 * m_idle rouses callers of drain.
 */
#include "hud/serial_queue.h"

#include <pthread.h>

namespace zembrol {

SerialQueue::SerialQueue(std::string name) : m_name(std::move(name)) {
  m_thread = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void SerialQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(m_mutex);
    m_work.push_back(std::move(work));
  }
  m_wake.notify_one();
}

void SerialQueue::drain() {
  std::unique_lock lock(m_mutex);
  // An empty deque is not enough, since a running task has already been popped. On the worker
  // itself m_running would stay true and the wait would not end.
  m_idle.wait(lock, [this] { return m_work.empty() && !m_running; });
}

void SerialQueue::run() {
  // Thread names are at most 15 characters.
  pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stopping || !m_work.empty(); });
    if (m_work.empty()) return;  // stopping, and everything has run
    std::function<void()> work = std::move(m_work.front());
    m_work.pop_front();
    m_running = true;
    // Unlocked while the task runs, so that it and other threads can post meanwhile.
    lock.unlock();
    work();
    lock.lock();
    m_running = false;
    if (m_work.empty()) m_idle.notify_all();
  }
}

}  // namespace zembrol
