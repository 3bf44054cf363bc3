#include "model/background_work.h"

#include <list>
#include <mutex>
#include <thread>

namespace zembrol {

struct BackgroundWork::State {
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  explicit State(Scheduler& owner) : scheduler(owner) {}

  Scheduler& scheduler;
  CancellationSource cancellation;
  mutable std::mutex mutex;
  bool stopped = false;       // guarded by mutex
  std::list<Worker> workers;  // guarded by mutex; std::list keeps iterators stable

  // Joins the workers that have finished; the caller holds no lock.
  void reapFinished() {
    std::list<Worker> done;
    {
      std::lock_guard lock(mutex);
      for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if (it->finished) done.splice(done.end(), workers, it);
        it = next;
      }
    }
    for (Worker& worker : done) worker.thread.join();
  }
};

BackgroundWork::BackgroundWork(Scheduler& scheduler)
    : m_state(std::make_shared<State>(scheduler)) {}

BackgroundWork::~BackgroundWork() { stop(); }

void BackgroundWork::launch(Job job) {
  m_state->reapFinished();
  std::lock_guard lock(m_state->mutex);
  if (m_state->stopped) return;
  auto worker = m_state->workers.emplace(m_state->workers.end());
  const CancellationToken token = m_state->cancellation.token();
  // The worker holds the state, never `this`: its delivery may be posted as the owner goes.
  worker->thread = std::thread([state = m_state, worker, token, job = std::move(job)]() mutable {
    std::function<void()> deliver = job(token);
    std::lock_guard lock(state->mutex);
    worker->finished = true;
    if (state->stopped) return;
    state->scheduler.post([state, deliver = std::move(deliver)]() mutable {
      bool stopped;
      {
        std::lock_guard lock(state->mutex);
        stopped = state->stopped;
      }
      if (!stopped) deliver();
    });
  });
}

void BackgroundWork::stop() {
  std::list<State::Worker> workers;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopped && m_state->workers.empty()) return;
    m_state->stopped = true;
    workers.swap(m_state->workers);
  }
  m_state->cancellation.cancel();
  for (State::Worker& worker : workers) worker.thread.join();
}

void BackgroundWork::resume() {
  if (!stopped()) return;
  // A new state: deliveries still posted for the old one see it stopped and drop themselves.
  m_state = std::make_shared<State>(m_state->scheduler);
}

bool BackgroundWork::stopped() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->stopped;
}

std::size_t BackgroundWork::activeJobs() const {
  std::lock_guard lock(m_state->mutex);
  std::size_t active = 0;
  for (const auto& worker : m_state->workers) active += worker.finished ? 0 : 1;
  return active;
}

}  // namespace zembrol
