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

  // Two hooks can wait for one id (the same hook installed twice): both get the decision.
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
}

void PendingDecisionRouter::resolve(const std::string& requestID,
                                    std::optional<AgentDecision> decision) {
  assert(onOwnerThread());
  if (!m_pending.contains(requestID)) {
    if (decision) m_early.insert_or_assign(requestID, std::move(*decision));
    return;
  }
  for (Pending& waiter : take(requestID, std::nullopt)) waiter.done(decision);
}

bool PendingDecisionRouter::isWaiting(const std::string& requestID) const {
  return m_pending.contains(requestID);
}

void PendingDecisionRouter::cancel(const std::string& requestID) {
  assert(onOwnerThread());
  end(requestID, std::nullopt);
}

void PendingDecisionRouter::cancelAll() {
  assert(onOwnerThread());
  std::multimap<std::string, Pending> waiters;
  waiters.swap(m_pending);
  for (auto& [id, waiter] : waiters) m_scheduler.cancel(waiter.timeout);
  for (auto& [id, waiter] : waiters) waiter.done(std::nullopt);
}

std::vector<PendingDecisionRouter::Pending> PendingDecisionRouter::take(
    const std::string& requestID, std::optional<std::uint64_t> serial) {
  std::vector<Pending> taken;
  auto [it, last] = m_pending.equal_range(requestID);
  while (it != last) {
    if (serial && it->second.serial != *serial) {
      ++it;
      continue;
    }
    m_scheduler.cancel(it->second.timeout);
    taken.push_back(std::move(it->second));
    it = m_pending.erase(it);
  }
  return taken;
}

void PendingDecisionRouter::end(const std::string& requestID, std::optional<std::uint64_t> serial) {
  // Taken out first: a completion may wait again or resolve.
  for (Pending& waiter : take(requestID, serial)) waiter.done(std::nullopt);
}

}  // namespace zembrol
