#include "model/serial_work.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zembrol {

namespace {

enum JobStatus : int { queued, running, finished, abandoned };

bool moveStatus(std::atomic<int>& status, int from, int to) {
  return status.compare_exchange_strong(from, to);
}

}  // namespace

struct SerialWork::State {
  struct Job {
    std::function<void()> work;
    std::function<void(bool)> done;
    std::atomic<int> status{queued};
    Scheduler::TimerId deadline = 0;  // owner thread only
  };

  State(Scheduler& s, std::function<void()> i, std::function<void()> b)
      : scheduler(s), interrupt(std::move(i)), beforeEachJob(std::move(b)) {}

  Scheduler& scheduler;
  std::function<void()> interrupt;
  std::function<void()> beforeEachJob;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> jobs;
  std::shared_ptr<Job> current;
  bool stopping = false;
  std::thread worker;
  // What the owner thread's deliveries and deadlines hold weakly: reset by stop().
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        if (!moveStatus(job->status, queued, running)) continue;  // its deadline passed
        // Under the lock: a stop's interrupt comes after it, never undone by it.
        if (beforeEachJob) beforeEachJob();
        current = job;
      }
      job->work();
      {
        std::lock_guard lock(mutex);
        current.reset();
      }
      if (!moveStatus(job->status, running, finished)) continue;  // given up on meanwhile
      scheduler.post([alive = std::weak_ptr(alive), &scheduler = scheduler, job] {
        if (alive.expired()) return;
        if (job->deadline) scheduler.cancel(job->deadline);
        job->done(true);
      });
    }
  }
};

SerialWork::SerialWork(Scheduler& scheduler, std::function<void()> interrupt,
                       std::function<void()> beforeEachJob)
    : m_state(std::make_shared<State>(scheduler, std::move(interrupt), std::move(beforeEachJob))) {
  m_state->worker = std::thread([state = m_state.get()] { state->loop(); });
}

SerialWork::~SerialWork() { stop(); }

void SerialWork::run(std::function<void()> work, std::function<void(bool finished)> done,
                     std::optional<std::chrono::milliseconds> deadline) {
  auto job = std::make_shared<State::Job>();
  job->work = std::move(work);
  job->done = std::move(done);
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping) return;
    m_state->jobs.push_back(job);
  }
  m_state->wake.notify_one();
  if (!deadline) return;
  job->deadline = m_state->scheduler.scheduleAfter(
      *deadline, [alive = std::weak_ptr(m_state->alive), state = m_state.get(), job] {
        if (alive.expired()) return;
        job->deadline = 0;
        if (moveStatus(job->status, queued, abandoned)) {
          job->done(false);
          return;
        }
        if (!moveStatus(job->status, running, abandoned)) return;  // its result is on its way
        {
          // Under the worker's lock and only while this job runs: a job that ended meanwhile
          // has handed the worker on, and the next one must not be interrupted in its place.
          std::lock_guard lock(state->mutex);
          if (state->current == job && state->interrupt) state->interrupt();
        }
        job->done(false);
      });
}

void SerialWork::stop() {
  if (!m_state->worker.joinable()) return;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
    for (const auto& job : m_state->jobs) job->status = abandoned;
    m_state->jobs.clear();
    if (m_state->current) m_state->current->status = abandoned;
  }
  m_state->alive.reset();
  m_state->wake.notify_one();
  {
    // A job blocked on the outside is told to end; the worker then sees the stop.
    std::lock_guard lock(m_state->mutex);
    if (m_state->current && m_state->interrupt) m_state->interrupt();
  }
  m_state->worker.join();
}

}  // namespace zembrol
