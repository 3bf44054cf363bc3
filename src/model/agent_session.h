#pragma once
// One agent session as the HUD, the inspector and preview mode show it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/agent_models.h"
#include "model/clock.h"
#include "model/raw_enum.h"

namespace zembrol {

enum class AgentSessionState { idle, thinking, working, waiting, completed, error, disconnected };

template <>
struct RawEnumNames<AgentSessionState> {
  static constexpr std::array<std::string_view, 7> names{
      "idle", "thinking", "working", "waiting", "completed", "error", "disconnected"};
};

// Display label of a session state: its lower-case name, localised.
std::string label(AgentSessionState state);
// Display order of sessions, higher first: waiting 7, error 6, working 5, thinking 4,
// completed 3, disconnected 2, idle 1. Deliberately not the declaration order.
int sortRank(AgentSessionState state);

struct AgentSession {
  std::string id;
  AgentProvider provider = AgentProvider::claudeCode;
  std::string projectName;
  AgentSessionState state = AgentSessionState::idle;
  std::string currentActivity;  // what the agent is doing now
  Date lastUpdate;
  std::int64_t pendingRequestCount = 0;

  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

}  // namespace zembrol
