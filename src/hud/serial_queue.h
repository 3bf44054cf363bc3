#pragma once
// One worker thread that runs posted work in order: where work leaves the main thread so the
// main thread stays quick. Destroying it runs what is queued, then joins the thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zembrol {

class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Any thread.
  void post(std::function<void()> work);
  // Returns once everything posted before the call has run. Not from the worker itself.
  void drain();

 private:
  void run();

  std::string m_name;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_work;
  bool m_running = false;  // a task is running now
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace zembrol
