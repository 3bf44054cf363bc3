#include "integration/pending_decision_router.h"

#include <cassert>
#include <mutex>
#include <utility>

namespace zembrol {

// Timers and cancellation callbacks hold this weakly. `router` goes null when the router is
// destroyed; the mutex matters only for cancellation callbacks on other threads.
struct PendingDecisionRouter::Link {
  std::mutex mutex;
  PendingDecisionRouter* router = nullptr;
  Scheduler* scheduler = nullptr;

  static PendingDecisionRouter* routerOf(const std::weak_ptr<Link>& weak) {
    auto link = weak.lock();
    if (!link) return nullptr;
    std::lock_guard lock(link->mutex);
    return link->router;
  }
};

PendingDecisionRouter::PendingDecisionRouter(Scheduler& scheduler)
    : m_scheduler(scheduler),
      m_link(std::make_shared<Link>()),
      m_owner(std::this_thread::get_id()) {
  m_link->router = this;
  m_link->scheduler = &scheduler;
}

PendingDecisionRouter::~PendingDecisionRouter() {
  cancelAll();
  std::lock_guard lock(m_link->mutex);
  m_link->router = nullptr;
  m_link->scheduler = nullptr;
}

void PendingDecisionRouter::wait(const std::string& requestID, std::chrono::nanoseconds timeout,
                                 CancellationToken cancelled, Completion done) {
  assert(onOwnerThread());
  if (cancelled.isCancelled()) {
    done(std::nullopt);
    return;
  }
  if (auto early = m_early.find(requestID); early != m_early.end()) {
    AgentDecision decision = std::move(early->second);
    m_early.erase(early);
    done(std::move(decision));
    return;
  }

  const std::uint64_t serial = ++m_lastSerial;
  const std::weak_ptr<Link> weak = m_link;
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  const Scheduler::TimerId timer = m_scheduler.scheduleAfter(
      std::chrono::ceil<std::chrono::milliseconds>(timeout), [weak, requestID, serial] {
        if (auto* router = Link::routerOf(weak)) router->end(requestID, serial);
      });

  std::optional<Pending> replaced;
  if (auto it = m_pending.find(requestID); it != m_pending.end()) {
    replaced = std::move(it->second);
    m_pending.erase(it);
    m_scheduler.cancel(replaced->timeout);
  }
  m_pending.emplace(requestID, Pending{serial, timer, std::move(done)});

  // The token outlives this wait, so the callback names the wait it belongs to: a hang-up
  // after the decision must not end a later wait for the same id.
  cancelled.onCancel([weak, requestID, serial] {
    auto link = weak.lock();
    if (!link) return;
    std::lock_guard lock(link->mutex);
    if (!link->scheduler) return;
    link->scheduler->post([weak, requestID, serial] {
      if (auto* router = Link::routerOf(weak)) router->end(requestID, serial);
    });
  });

  if (replaced) replaced->done(std::nullopt);
}

void PendingDecisionRouter::resolve(const std::string& requestID,
                                    std::optional<AgentDecision> decision) {
  assert(onOwnerThread());
  auto it = m_pending.find(requestID);
  if (it == m_pending.end()) {
    if (decision) m_early.insert_or_assign(requestID, std::move(*decision));
    return;
  }
  Pending waiter = std::move(it->second);
  m_pending.erase(it);
  m_scheduler.cancel(waiter.timeout);
  waiter.done(std::move(decision));
}

void PendingDecisionRouter::cancel(const std::string& requestID) {
  assert(onOwnerThread());
  end(requestID, std::nullopt);
}

void PendingDecisionRouter::cancelAll() {
  assert(onOwnerThread());
  std::map<std::string, Pending> waiters;
  waiters.swap(m_pending);
  for (auto& [id, waiter] : waiters) m_scheduler.cancel(waiter.timeout);
  for (auto& [id, waiter] : waiters) waiter.done(std::nullopt);
}

void PendingDecisionRouter::end(const std::string& requestID,
                                std::optional<std::uint64_t> serial) {
  auto it = m_pending.find(requestID);
  if (it == m_pending.end() || (serial && it->second.serial != *serial)) return;
  Pending waiter = std::move(it->second);
  m_pending.erase(it);
  m_scheduler.cancel(waiter.timeout);
  waiter.done(std::nullopt);
}

}  // namespace zembrol
