#pragma once
// PendingDecisionRouter: where a hook request waits for the user's decision. The waiting side
// parks a completion under the request's id with a time-out; the deciding side resolves the id.
// Every parked completion runs exactly once: with the decision, or with none on time-out,
// cancellation, withdrawal or shutdown. A decision that arrives before anyone waits is kept
// and handed to the first wait for its id.
//
// Threading: the router belongs to the thread that creates it (the main thread) and every
// member must be called there; completions and time-outs run there too. The one exception is
// the CancellationToken given to wait(): it may fire on any thread (the broker cancels on its
// connection thread), and the router posts that cancellation home through the Scheduler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/agent_models.h"
#include "model/cancellation.h"
#include "model/scheduler.h"

namespace zembrol {

class PendingDecisionRouter {
 public:
  // How long a hook request waits for the user: less than the broker's 600-second limit on a
  // connection, so the helper always gets the fallback receipt first.
  static constexpr std::chrono::seconds kDefaultTimeout{590};

  using Completion = std::function<void(std::optional<AgentDecision>)>;

  // `scheduler` runs the time-outs and must outlive the router.
  explicit PendingDecisionRouter(Scheduler& scheduler);
  // Answers every waiter still parked with none; their completions must not call back into
  // this router.
  ~PendingDecisionRouter();
  PendingDecisionRouter(const PendingDecisionRouter&) = delete;
  PendingDecisionRouter& operator=(const PendingDecisionRouter&) = delete;

  // Waits for the decision on `requestID`. `done` runs at once, before wait() returns, when
  // `cancelled` has already fired (none) or a decision arrived early (that decision); else
  // later, once, with what resolve() gives, or none on time-out or cancellation. Several waits
  // for one id (the same hook installed twice) each get the decision; each has its own
  // time-out and cancellation.
  void wait(const std::string& requestID, std::chrono::nanoseconds timeout,
            CancellationToken cancelled, Completion done);
  // Hands `decision` to the waiters of `requestID`. Without a waiter a decision is kept for the
  // next wait (replacing one kept before) and none is dropped.
  void resolve(const std::string& requestID, std::optional<AgentDecision> decision);
  // Answers the waiters of `requestID`, if any, with none (a withdrawn request). Decisions
  // kept early stay.
  void cancel(const std::string& requestID);
  // True while some wait for `requestID` has not ended.
  bool isWaiting(const std::string& requestID) const;
  // Answers every waiter with none (shutdown). Decisions kept early stay.
  void cancelAll();

 private:
  struct Pending {
    std::uint64_t serial;  // tells this wait from a later one for the same id
    Scheduler::TimerId timeout;
    Completion done;
  };
  // Shared with callbacks that can outlive the router or run on other threads.
  struct Link;

  // Ends the wait `serial` of `requestID` (every wait for it without a serial) with none; a
  // stale serial finds nothing.
  void end(const std::string& requestID, std::optional<std::uint64_t> serial);
  // Removes the waits `end` would end, their timers cancelled.
  std::vector<Pending> take(const std::string& requestID, std::optional<std::uint64_t> serial);
  bool onOwnerThread() const { return std::this_thread::get_id() == m_owner; }

  Scheduler& m_scheduler;
  std::multimap<std::string, Pending> m_pending;
  std::map<std::string, AgentDecision> m_early;
  std::uint64_t m_lastSerial = 0;
  std::shared_ptr<Link> m_link;
  std::thread::id m_owner;
};

}  // namespace zembrol
