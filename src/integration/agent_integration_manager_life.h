#pragma once
// For the manager's own source files only: the handle through which work that may outlive the
// manager (broker connection threads, detection, observers, router completions) reaches it.

#include <functional>
#include <mutex>

#include "integration/agent_integration_manager.h"

namespace zembrol {

// Shared with work that may outlive the manager: broker connection threads, detection threads
// and router completions. They reach the manager only through here, on the scheduler's thread.
struct AgentIntegrationManager::Life {
  std::mutex mutex;
  Scheduler* scheduler;
  AgentIntegrationManager* manager;

  // Any thread; dropped once the manager is gone.
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (scheduler) scheduler->post(std::move(task));
  }
  // Scheduler thread only.
  AgentIntegrationManager* get() {
    std::lock_guard lock(mutex);
    return manager;
  }
  void end() {
    std::lock_guard lock(mutex);
    scheduler = nullptr;
    manager = nullptr;
  }
};

}  // namespace zembrol
