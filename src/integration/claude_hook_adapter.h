#pragma once
// ClaudeHookAdapter: stateless translation between the hook JSON of Claude Code and Codex and
// the shared records. A hook payload becomes an AgentEvent (every hook) and, for a
// "PermissionRequest", a NormalizedAgentRequest; the user's decision becomes the hook output
// the helper prints for the agent. Hook JSON is outside input: a key whose value has an
// unexpected type counts as absent, and a payload that does not fit yields nothing. Nothing
// here is stored, logged or thrown.
//
// Several questions in one "AskUserQuestion" hook form a question group; that split lives in
// its own header in this namespace and builds on the shared rules at the end of this one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent_models.h"
#include "model/clock.h"
#include "model/json_value.h"

namespace zembrol::ClaudeHookAdapter {

// One "AskUserQuestion" question ready for the card.
struct SingleQuestion {
  std::string text;
  std::string header;                // "" when absent
  std::vector<std::string> options;  // option labels in payload order, never empty
  bool multiSelect = false;          // several options may be chosen together

  friend bool operator==(const SingleQuestion&, const SingleQuestion&) = default;
};

// The event of any hook payload: needs "hook_event_name" and "session_id" as strings. The
// event takes the payload: pass it moved where the caller is done with it.
std::optional<AgentEvent> hookEvent(JSONValue payload, Date receivedAt);

// The request of a "PermissionRequest" payload with a string "session_id". The risk is left
// unknown: the store classifies it; the host app is left for the caller.
std::optional<NormalizedAgentRequest> normalizeHookPayload(const JSONValue& payload,
                                                           Date receivedAt);

// codex when "zembrol_provider" is exactly "codex", claudeCode otherwise.
AgentProvider provider(const JSONValue& payload);

// The one question of an "AskUserQuestion" tool input, unless there are several or it has no
// labelled option.
std::optional<SingleQuestion> singleQuestion(const JSONValue& toolInput);

// The hook output for `decision` on `request` (may be null), or nothing where the agent should
// ask in its own interface instead (allowForSession, grantPermissions, openInAgent, and
// answers that cannot be delivered).
std::optional<JSONValue> hookDecisionOutput(const AgentDecision& decision,
                                            const NormalizedAgentRequest* request = nullptr);

// The text of an answer decision's entry, several chosen options joined by ", " as the agent
// reads a multi-select answer; nothing for other decisions and for an unfilled typed-answer
// template.
std::optional<std::string> answerText(const AgentDecision& decision);

// Rules shared with question groups.

// "permission_request_id", else "tool_use_id", else a fresh random UUID (36 characters,
// upper case).
std::string providerRequestID(const JSONValue& payload);
// Last path component of a working folder: "/home/dev/site/" gives "site", "" gives "".
std::string projectName(std::string_view scope);
// More options than any agent offers on one question (Claude Code offers up to four): the rest
// are left out, so a payload cannot make a card of thousands of buttons.
inline constexpr std::size_t kMaxQuestionOptions = 32;
// The string "label" of each object in an "options" array, in order, at most
// kMaxQuestionOptions; other elements skipped.
std::vector<std::string> optionLabels(const JSONValue& options);
// One answer per label ({questionText: {"answers": [label]}}), then the typed-answer template,
// cancel and openInAgent. A multi-select question offers the same: the card sends the chosen
// labels together in one answer.
std::vector<AgentDecision> questionDecisions(const std::string& questionText,
                                             const std::vector<std::string>& labels);
// True when the question object's "multiSelect" is the bool true.
bool isMultiSelect(const JSONValue& question);
// multipleChoice for a multi-select question, else singleChoice.
AgentRequestType questionType(bool multiSelect);
// {"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": decision}}
JSONValue permissionRequestOutput(JSONValue::Object decision);

}  // namespace zembrol::ClaudeHookAdapter
