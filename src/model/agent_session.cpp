/*
 * Gives a session state its display label, by localising its raw name, and its rank for ordering
 * sessions.
 */
#include "model/agent_session.h"

#include "model/localization.h"

namespace zembrol {

std::string label(AgentSessionState state) { return localized(rawValue(state)); }

int sortRank(AgentSessionState state) {
  switch (state) {
    case AgentSessionState::idle:
      return 1;
    case AgentSessionState::disconnected:
      return 2;
    case AgentSessionState::completed:
      return 3;
    case AgentSessionState::thinking:
      return 4;
    case AgentSessionState::working:
      return 5;
    case AgentSessionState::error:
      return 6;
    case AgentSessionState::waiting:
      return 7;
  }
  // Reached only by a value outside the enum, which then ranks like idle.
  return 1;
}

}  // namespace zembrol
