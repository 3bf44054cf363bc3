#pragma once
// Lifeline: how work that may outlive a main-thread object (a worker's result, a connector's
// callback on its own thread, a router completion) reaches that object. Work is posted to the
// object's scheduler and finds the object there, or nothing once it has gone.
//
// The object makes one in its constructor and ends it in its destructor; callbacks hold the
// shared Lifeline, never the object.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "model/scheduler.h"

namespace zembrol {

template <class Owner>
class Lifeline {
 public:
  Lifeline(Scheduler& scheduler, Owner& owner)
      : m_scheduler(&scheduler), m_owner(&owner), m_thread(std::this_thread::get_id()) {}

  static std::shared_ptr<Lifeline> make(Scheduler& scheduler, Owner& owner) {
    return std::make_shared<Lifeline>(scheduler, owner);
  }

  // Any thread; dropped once the owner has gone.
  void post(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    if (m_scheduler) m_scheduler->post(std::move(task));
  }
  // Owner thread only: the owner, or nothing once it has gone.
  Owner* get() {
    std::lock_guard lock(m_mutex);
    return m_owner;
  }
  void end() {
    std::lock_guard lock(m_mutex);
    m_scheduler = nullptr;
    m_owner = nullptr;
  }
  // The thread the owner was made on, where all its work runs (checked by debug assertions).
  bool onOwnerThread() const { return std::this_thread::get_id() == m_thread; }

  // A callback for any thread that runs `handle(owner, args...)` on the owner's thread, at the
  // time it runs there; dropped once the owner has gone.
  template <class... Args, class Handle>
  static std::function<void(Args...)> toOwner(const std::shared_ptr<Lifeline>& life,
                                              Handle handle) {
    return [life, handle](Args... args) {
      life->post([life, handle, args...] {
        if (Owner* owner = life->get()) handle(*owner, args...);
      });
    };
  }

 private:
  std::mutex m_mutex;
  Scheduler* m_scheduler;
  Owner* m_owner;
  const std::thread::id m_thread;
};

}  // namespace zembrol
