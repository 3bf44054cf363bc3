#pragma once
// The integration manager's services on the real machine: the desktop, the defaults, the
// connectors that read the agents where they write, and the file of the Codex read positions.

#include <string>

#include "integration/agent_integration_manager.h"

namespace zembrol {

class Scheduler;
class UserDefaults;
class Workspace;

// `rolloutOffsetsPath` empty: the positions are kept in memory. Everything given outlives the
// manager.
AgentIntegrationManager::Services desktopAgentServices(Scheduler& scheduler, Workspace& workspace,
                                                       UserDefaults& defaults,
                                                       std::string rolloutOffsetsPath);

// Where the real machine keeps the Codex read positions: beside the standard defaults file;
// empty without a home folder.
std::string standardRolloutOffsetsPath();

}  // namespace zembrol
