#pragma once
// CodexRolloutSignal: what the rollout observer reads out of a Codex session file.

#include <string>
#include <variant>
#include <vector>

#include "model/agent_models.h"

namespace zembrol {

struct CodexRolloutSignal {
  // A Codex tool call or question waiting for the user.
  struct Pending {
    std::string callID;
    std::string sessionID;
    std::string project;
    AgentRequestType type = AgentRequestType::unknown;
    std::string title;
    std::string summary;
    std::vector<std::string> options;
    bool isAsync = false;  // a question whose answer can be sent as the session's next message
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  // That call was answered or ended in Codex.
  struct Resolved {
    std::string callID;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };
  struct TurnStarted {
    std::string sessionID;
    friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
  };
  struct TurnEnded {
    std::string sessionID;
    friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
  };

  std::variant<Pending, Resolved, TurnStarted, TurnEnded> value;
  friend bool operator==(const CodexRolloutSignal&, const CodexRolloutSignal&) = default;
};

}  // namespace zembrol
