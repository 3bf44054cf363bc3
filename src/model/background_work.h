#pragma once
// BackgroundWork: blocking jobs (version probes, the connection self-test, a socket exchange)
// run on worker threads and hand their result back on the scheduler's thread.
//
// Owner-thread object. stop() cancels the token every job was given, joins every worker and
// drops any result that has not been delivered yet, so nothing outlives the owner and no
// callback runs after stop(). Jobs that block must watch their token (or have a deadline of
// their own): stop() waits for them. resume() takes jobs again, for an owner that starts anew.

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "model/cancellation.h"
#include "model/scheduler.h"

namespace zembrol {

class BackgroundWork {
 public:
  explicit BackgroundWork(Scheduler& scheduler);
  // Stops first.
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Runs `work(token)` on a new worker thread, then `done(result)` on the scheduler's thread,
  // unless stop() came first. Between stop() and resume() a new job is dropped without running.
  template <class Work, class Done>
  void run(Work work, Done done) {
    using Result = std::invoke_result_t<Work&, const CancellationToken&>;
    if constexpr (std::is_void_v<Result>) {
      launch([work = std::move(work), done = std::move(done)](
                 const CancellationToken& token) mutable -> std::function<void()> {
        work(token);
        return [done = std::move(done)]() mutable { done(); };
      });
    } else {
      launch([work = std::move(work), done = std::move(done)](
                 const CancellationToken& token) mutable -> std::function<void()> {
        return
            [result = work(token), done = std::move(done)]() mutable { done(std::move(result)); };
      });
    }
  }

  // Cancels every job's token, waits for every worker and forgets undelivered results.
  // Idempotent; owner thread only.
  void stop();
  // Takes jobs again after stop(), with a fresh token; what stop() dropped stays dropped.
  // Does nothing while running. Owner thread only.
  void resume();
  bool stopped() const;
  // Jobs whose thread has not finished yet.
  std::size_t activeJobs() const;

 private:
  // A job returns its delivery, which runs on the owner thread.
  using Job = std::function<std::function<void()>(const CancellationToken&)>;
  void launch(Job job);

  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace zembrol
