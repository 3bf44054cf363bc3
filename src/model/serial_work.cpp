#include "model/serial_work.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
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

// Thread names are at most 15 characters.
constexpr std::size_t kThreadNameLength = 15;

}  // namespace

struct SerialWork::State {
  struct Job {
    std::function<void()> work;
    std::function<void(bool)> done;  // empty for a posted job
    std::atomic<int> status{queued};
    Scheduler::TimerId deadline = 0;  // owner thread only
  };

  State(Scheduler* s, std::function<void()> i, std::function<void()> b, std::string n)
      : scheduler(s), interrupt(std::move(i)), beforeEachJob(std::move(b)), name(std::move(n)) {}

  Scheduler* scheduler;  // null: post() and drain() only
  std::function<void()> interrupt;
  std::function<void()> beforeEachJob;
  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;  // the queue ran empty, or a stop came
  std::deque<std::shared_ptr<Job>> jobs;
  std::shared_ptr<Job> current;
  bool stopping = false;
  std::thread worker;
  std::thread::id workerID;  // under the lock; set as the worker starts
  // What the owner thread's deliveries and deadlines hold weakly: reset by stop(), under the
  // lock.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void enqueue(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }

  void loop() {
    if (!name.empty())
      pthread_setname_np(pthread_self(), name.substr(0, kThreadNameLength).c_str());
    std::unique_lock lock(mutex);
    workerID = std::this_thread::get_id();
    for (;;) {
      // Nothing is running here: with nothing queued either, the worker is idle.
      if (jobs.empty()) idle.notify_all();
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (stopping) return;
      std::shared_ptr<Job> job = std::move(jobs.front());
      jobs.pop_front();
      if (!moveStatus(job->status, queued, running)) continue;  // its deadline passed
      // Under the lock: a stop's interrupt comes after it, never undone by it.
      if (beforeEachJob) beforeEachJob();
      current = job;
      lock.unlock();
      job->work();
      lock.lock();
      current.reset();
      if (!job->done) continue;
      std::weak_ptr<bool> owner = alive;  // read under the lock: stop() resets it
      lock.unlock();
      if (moveStatus(job->status, running, finished)) {
        scheduler->post([owner, scheduler = scheduler, job] {
          if (owner.expired()) return;
          if (job->deadline) scheduler->cancel(job->deadline);
          job->done(true);
        });
      }  // else given up on meanwhile
      lock.lock();
    }
  }
};

SerialWork::SerialWork(Scheduler& scheduler, std::function<void()> interrupt,
                       std::function<void()> beforeEachJob, std::string threadName)
    : m_state(std::make_shared<State>(&scheduler, std::move(interrupt), std::move(beforeEachJob),
                                      std::move(threadName))) {
  m_state->worker = std::thread([state = m_state.get()] { state->loop(); });
}

SerialWork::SerialWork(std::string threadName)
    : m_state(std::make_shared<State>(nullptr, nullptr, nullptr, std::move(threadName))) {
  m_state->worker = std::thread([state = m_state.get()] { state->loop(); });
}

SerialWork::~SerialWork() { stop(); }

void SerialWork::post(std::function<void()> work) {
  auto job = std::make_shared<State::Job>();
  job->work = std::move(work);
  m_state->enqueue(std::move(job));
}

void SerialWork::run(std::function<void()> work, std::function<void(bool finished)> done,
                     std::optional<std::chrono::milliseconds> deadline) {
  assert(m_state->scheduler && "SerialWork::run needs a scheduler to run `done` on");
  auto job = std::make_shared<State::Job>();
  job->work = std::move(work);
  job->done = done ? std::move(done) : [](bool) {};
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping) return;
    m_state->jobs.push_back(job);
  }
  m_state->wake.notify_one();
  if (!deadline) return;
  job->deadline = m_state->scheduler->scheduleAfter(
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

void SerialWork::drain() {
  std::unique_lock lock(m_state->mutex);
  if (std::this_thread::get_id() == m_state->workerID) return;  // a job cannot wait for itself
  m_state->idle.wait(
      lock, [&] { return m_state->stopping || (m_state->jobs.empty() && !m_state->current); });
}

void SerialWork::stop() {
  if (!m_state->worker.joinable()) return;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
    for (const auto& job : m_state->jobs) job->status = abandoned;
    m_state->jobs.clear();
    if (m_state->current) m_state->current->status = abandoned;
    m_state->alive.reset();
  }
  m_state->wake.notify_one();
  m_state->idle.notify_all();
  {
    // A job blocked on the outside is told to end; the worker then sees the stop.
    std::lock_guard lock(m_state->mutex);
    if (m_state->current && m_state->interrupt) m_state->interrupt();
  }
  m_state->worker.join();
}

}  // namespace zembrol
