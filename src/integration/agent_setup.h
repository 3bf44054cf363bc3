#pragma once
// AgentSetup: what the setup window's buttons do. Installs, removes and repairs the agents'
// hooks and the Claude status line, keeps the per-user helper copy, turns OpenCode's "ask"
// rules on and off, runs the connection self-test and finds the agents' tools and versions.
// Every action reports its outcome through `report` and never throws; the files are other
// programs' and are only ever replaced whole, with a backup beside them.
//
// Threading: a main-thread object. The self-test and detection block, so they run on the
// owner's BackgroundWork and come back here.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "activity/live_activity_tracker.h"
#include "integration/agent_detection.h"
#include "integration/integration_status.h"
#include "integration/lifeline.h"
#include "model/agent_request_store.h"
#include "model/background_work.h"
#include "model/clock.h"
#include "model/scheduler.h"

namespace zembrol {

class UserDefaults;

class AgentSetup {
 public:
  struct Places {
    std::string home;                         // the user's home folder
    std::string applicationSupportDirectory;  // "" = the user's; holds the helper copy
    std::string applicationDirectory;         // the running program's folder; "" = this process's
    AgentSearchLocations agentSearch;
    LoginShellOptions loginShell;
    // Keeps what OpenCode's rules were before enabling, to give them back; none: kept nowhere,
    // and disabling then only removes rules that Zembrol's own ask could have added.
    UserDefaults* defaults = nullptr;
  };
  // Runs the real helper with a synthetic SessionStart and waits (20 polls, 0.1 s apart on the
  // scheduler) for it to reach the store.
  static constexpr std::chrono::milliseconds kConnectionCheckPollInterval{100};
  static constexpr int kConnectionCheckPolls = 20;
  // One agent's hook file: its installer and the texts of its outcomes (agent_setup.cpp).
  struct HookTarget;

  AgentSetup(Scheduler& scheduler, const Clock& clock, const AgentRequestStore& store,
             const LiveActivityTracker& activity, BackgroundWork& work, Places places,
             std::function<void(std::string)> report);
  ~AgentSetup();
  AgentSetup(const AgentSetup&) = delete;
  AgentSetup& operator=(const AgentSetup&) = delete;

  void setApplicationDirectory(std::string directory) {
    m_places.applicationDirectory = std::move(directory);
  }

  void installClaudeHooks();
  void installCodexHooks();
  void removeClaudeHooks();
  void removeCodexHooks();
  void enableClaudeLimits();
  void disableClaudeLimits();
  bool claudeLimitsStatusLineInstalled();
  bool hooksInstalled(AgentProvider provider) const;
  bool codexHooksInstalled() const;
  void repairInstalledHooks();
  bool installedHookNeedsRepair(const std::string& settingsPath) const;
  void refreshInstalledHelper() const;
  std::optional<std::string> hookHelperPath() const;
  std::string helperUnavailableMessage() const;

  bool openCodePermissionRulesEnabled() const;
  void enableOpenCodePermissionRules();
  void disableOpenCodePermissionRules();
  std::string openCodeConfigDirectory() const;

  // `brokerPath` is the socket the helper must reach; "" when no broker runs.
  void runConnectionCheck(const std::string& brokerPath,
                          std::function<void(bool passed, std::string message)> done);
  std::optional<Date> lastHookEventDate(AgentProvider provider) const;
  std::optional<Date> lastActivityDate(AgentProvider provider) const;

  // Finds Claude Code and Codex with their versions off this thread; `done` gets both here.
  void detectAgents(
      std::function<void(IntegrationConnectionStatus claude, IntegrationConnectionStatus codex)>
          done);

 private:
  void installHooks(const HookTarget& target);
  void removeHooks(const HookTarget& target);
  std::string helperCopyDirectory() const;
  bool writeOpenCodeConfig(const std::string& text, const std::string& successMessage);
  void pollConnectionCheck(std::string sessionID, int polls,
                           std::function<void(bool, std::string)> done);
  void report(std::string message) { m_report(std::move(message)); }

  Scheduler& m_scheduler;
  const Clock& m_clock;
  const AgentRequestStore& m_store;
  const LiveActivityTracker& m_activity;
  BackgroundWork& m_work;
  Places m_places;
  std::function<void(std::string)> m_report;
  std::shared_ptr<Lifeline<AgentSetup>> m_life;
};

}  // namespace zembrol
