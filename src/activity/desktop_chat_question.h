#pragma once
// DesktopChatQuestion: a multiple-choice question shown in the Claude or ChatGPT desktop chat
// app, as the chat-app watcher reads it, and the request it becomes at the notch.

#include <string>
#include <vector>

#include "model/agent_models.h"
#include "model/clock.h"

namespace zembrol {

struct DesktopChatQuestion {
  struct Option {
    std::string id;  // the choice's position, as a decimal number
    std::string label;
    bool selected = false;
    friend bool operator==(const Option&, const Option&) = default;
  };

  std::string id;  // "desktop-chat:" and a UUID; also the id of its request
  AgentProvider provider = AgentProvider::claudeCode;
  std::string bundleID;  // the chat app's
  std::string prompt;
  std::vector<Option> options;

  // A pending single-choice request of origin desktopChat: one answer per option (keyed by
  // the question's id, {"answers": [label, "✓ "-prefixed when selected], "control": option
  // id}) and then openInAgent; the chat app is its host app.
  NormalizedAgentRequest normalizedRequest(Date receivedAt) const;

  friend bool operator==(const DesktopChatQuestion&, const DesktopChatQuestion&) = default;
};

}  // namespace zembrol
