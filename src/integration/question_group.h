#pragma once
// Question groups: an "AskUserQuestion" hook with two or more questions becomes one request
// per question, each decided on its own, and all answers go back to the agent together in one
// hook output (the helper holds one connection and reads one reply).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "integration/claude_hook_adapter.h"

namespace zembrol::ClaudeHookAdapter {

struct QuestionGroup {
  struct Item {
    std::string question;
    NormalizedAgentRequest request;
  };
  JSONValue questions;      // the hook's "questions" array exactly as received
  std::vector<Item> items;  // one per question, in payload order
};

// More questions than any agent asks at once (Claude Code asks up to four): a payload with more
// is no group, so it cannot flood the store and the router.
inline constexpr std::size_t kMaxGroupQuestions = 16;

// The request types that count as questions.
const std::set<AgentRequestType>& questionRequestTypes();

// The group of a "PermissionRequest" for "AskUserQuestion" with at least two well-formed
// questions; nothing otherwise (one malformed question rejects the whole group).
std::optional<QuestionGroup> questionGroup(const JSONValue& payload, Date receivedAt);

// Allow with "updatedInput" holding the questions unchanged and the answers by question text.
JSONValue questionGroupOutput(const JSONValue& questions,
                              const std::map<std::string, std::string>& answers);

}  // namespace zembrol::ClaudeHookAdapter
