/*
 * Maps each preview scenario to a fixed title. The switch has no default, so a compiler with
 * switch warnings on can point out an enumerator that was added without a title. The returned
 * views refer to string literals and stay valid for the life of the program.
 */
#include "model/mock_scenario.h"

namespace zembrol {

std::string_view title(MockScenario scenario) {
  switch (scenario) {
    case MockScenario::allIdle:
      return "All Agents Idle";
    case MockScenario::claudeThinking:
      return "Claude Thinking";
    case MockScenario::codexWorking:
      return "Codex Working";
    case MockScenario::twoWorking:
      return "Two Agents Working";
    case MockScenario::claudePermission:
      return "Claude Waiting for Permission";
    case MockScenario::codexFileApproval:
      return "Codex Waiting for File Approval";
    case MockScenario::multipleRequests:
      return "Multiple Pending Requests";
    case MockScenario::completed:
      return "Agent Completed";
    case MockScenario::error:
      return "Agent Error";
    case MockScenario::disconnected:
      return "Agent Disconnected";
    case MockScenario::longContent:
      return "Long Command / Long Path";
    case MockScenario::highRisk:
      return "High-Risk Request";
    case MockScenario::twentySessions:
      return "20 Concurrent Sessions";
    case MockScenario::tenRequests:
      return "10 Pending Requests";
    case MockScenario::structuredQuestion:
      return "Structured Question";
    case MockScenario::requestTimeout:
      return "Request Timeout";
  }
  // Reached only by a value that is no enumerator, such as an integer above requestTimeout (15)
  // cast to the type.
  return "";
}

}  // namespace zembrol
