#pragma once
// AgentConnections: what the setup window, the welcome guide and the settings window read and
// change of the agents' integrations, and nothing more. AgentIntegrationManager implements it;
// the windows hold only this, so they cannot reach the broker, the store or the router.
//
// Main thread, like the manager: every member is called on the manager's thread.

#include <functional>
#include <optional>
#include <string>

#include "integration/integration_status.h"
#include "model/agent_models.h"
#include "model/clock.h"

namespace zembrol {

class AgentConnections {
 public:
  virtual ~AgentConnections() = default;

  // --- What the pages show ---------------------------------------------------------------------

  virtual const IntegrationConnectionStatus& claudeStatus() const = 0;
  virtual const CodexReadiness& codexReadiness() const = 0;
  // The outcome of the last setup action, for the line under the cards.
  virtual const std::string& lastActionMessage() const = 0;
  virtual bool hooksInstalled(AgentProvider provider) const = 0;
  // Claude Code's status line shares its usage limits (read from its settings file).
  virtual bool claudeLimitsStatusLineInstalled() = 0;
  // OpenCode's two "ask" rules are in its configuration.
  virtual bool openCodePermissionRulesEnabled() const = 0;
  // An OpenCode server's list of requests was too long to read, and no answer within the limit
  // has come since.
  virtual bool openCodeRequestListTooLong() const = 0;
  // Latest hook event of the provider, self-test events left out.
  virtual std::optional<Date> lastHookEventDate(AgentProvider provider) const = 0;
  // The later of that and the last sighting of the agent at work.
  virtual std::optional<Date> lastActivityDate(AgentProvider provider) const = 0;

  // --- What their buttons do; each reports its outcome in lastActionMessage ----------------------

  virtual void installClaudeHooks() = 0;
  virtual void installCodexHooks() = 0;
  virtual void removeClaudeHooks() = 0;
  virtual void removeCodexHooks() = 0;
  virtual void enableClaudeLimits() = 0;
  virtual void disableClaudeLimits() = 0;
  virtual void enableOpenCodePermissionRules() = 0;
  virtual void disableOpenCodePermissionRules() = 0;
  // Runs the real helper against the running broker; `done` gets the outcome on this thread.
  virtual void runConnectionCheck(std::function<void(bool passed, std::string message)> done) = 0;
  // Reads Codex's sign-in off this thread; codexReadiness changes when the answer is in.
  virtual void refreshCodexReadiness() = 0;
  // Finds the agents' tools again, then reads Codex's sign-in.
  virtual void refreshDetectionAndCodexReadiness() = 0;
  virtual void openCodexApp() = 0;

 protected:
  AgentConnections() = default;
  AgentConnections(const AgentConnections&) = default;
  AgentConnections& operator=(const AgentConnections&) = default;
};

}  // namespace zembrol
