#pragma once
// What every test of the whole shell does to the integration manager's services: its clock is
// the test's, and the broker, the agent search and the home folder stay inside a temporary HOME,
// so no test touches the user's own agents or socket.

#include <filesystem>
#include <memory>

#include "integration/agent_integration_manager.h"
#include "support/manual_scheduler.h"

namespace zembrol::testing {

inline void confineToHome(AgentIntegrationManager::Services& s, const std::filesystem::path& home,
                          const Clock& clock) {
  s.clock = &clock;
  s.broker.applicationSupportDirectory = (home / ".local/share").string();
  s.agentSearch.home = home.string();
  s.agentSearch.systemDirectories = {};
  s.loginShell.shell = "/bin/true";
  s.homeDirectory = home.string();
}

// A manager of its own for an owner's test: confined as above, without the OpenCode monitor and
// bridge (another test's OpenCode server may be running).
inline std::unique_ptr<AgentIntegrationManager> confinedManager(Scheduler& scheduler,
                                                                UserDefaults& defaults,
                                                                const std::filesystem::path& home,
                                                                const Clock& clock) {
  AgentIntegrationManager::Services services;
  services.scheduler = &scheduler;
  services.defaults = &defaults;
  confineToHome(services, home, clock);
  services.openCodeMonitorFactory = nullptr;
  services.openCodeBridgeFactory = nullptr;
  return std::make_unique<AgentIntegrationManager>(std::move(services));
}

// A hook envelope as the broker hands it over, into the manager's inbox, then taken on this
// thread by the scheduler; its answer is dropped.
inline void hookArrives(AgentIntegrationManager& manager, ManualScheduler& scheduler,
                        BrokerEnvelope envelope) {
  manager.hookReceiver()(std::move(envelope), [](std::optional<BrokerEnvelope>) {}, {});
  scheduler.runPending();
}

// Claude Code's permission request for `ls` in /home/user/api, as its hook sends it.
inline void claudeAsksToRunLs(AgentIntegrationManager& manager, ManualScheduler& scheduler) {
  hookArrives(manager, scheduler,
              {1, BrokerEnvelope::Kind::request, "n1",
               *JSONValue::parse(R"({"hook_event_name":"PermissionRequest","session_id":"s1",
                                     "cwd":"/home/user/api","tool_name":"Bash",
                                     "tool_input":{"command":"ls"}})")});
}

}  // namespace zembrol::testing
