#pragma once
// A pending request as a Claude Code hook sends it: the command "ls -la" in project "zembrol",
// answered by allow once or deny. Tests change the fields their case is about.

#include <string>
#include <utility>

#include "model/agent_models.h"

namespace zembrol::testing {

inline NormalizedAgentRequest hookCommandRequest(std::string id, Date createdAt,
                                                 RequestRisk risk = RequestRisk::low) {
  NormalizedAgentRequest r;
  r.id = std::move(id);
  r.provider = AgentProvider::claudeCode;
  r.origin = AgentRequestOrigin::claudeHook;
  r.requestType = AgentRequestType::bashCommand;
  r.projectName = "zembrol";
  r.summary = "ls -la";
  r.risk = risk;
  r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
  r.createdAt = createdAt;
  return r;
}

}  // namespace zembrol::testing
