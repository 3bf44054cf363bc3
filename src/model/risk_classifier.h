#pragma once
// Risk classifier: fixed regular-expression rules that give an agent request a
// risk level and a short, ordered list of reason lines, from its command, file path or question
// text. Stateless and deterministic; safe to call from any thread.
//
// Input is outside input: any bytes (invalid UTF-8 included) and any length are accepted.
// Every pattern runs under PCRE2's limits; a search that stops at a limit counts as a match of
// that rule (fail closed), logged once per rule. A text longer than kMaxClassifiedBytes is not
// read whole, so that its cost stays bounded: its head and tail are classified, and since the
// middle went unread the result is never below high, with the reason kTooLongReason last.

#include <string>
#include <string_view>
#include <vector>

#include "model/agent_models.h"

namespace zembrol {

// A classification result: the risk and the reasons to show, in rule order (possibly empty).
struct RiskClassification {
  RequestRisk risk = RequestRisk::unknown;
  std::vector<std::string> reasons;
  friend bool operator==(const RiskClassification&, const RiskClassification&) = default;
};

namespace RiskClassifier {

// Longest command, path or question read whole, in bytes; a longer one is read as its first and
// last kClassifiedPartBytes (each cut where a UTF-8 character begins).
inline constexpr std::size_t kMaxClassifiedBytes = 16 * 1024;
inline constexpr std::size_t kClassifiedPartBytes = kMaxClassifiedBytes / 2;
// The reason added when the text was too long to read whole.
inline constexpr const char* kTooLongReason = "Too long to check in full";

// Dispatches on the request type; reads only `requestType`, `summary` and `scope` (the
// project root).
RiskClassification classify(const NormalizedAgentRequest& request);

// A shell command: lower-cased, white space collapsed, then the 24 rules in table order.
RiskClassification classifyCommand(std::string_view command);

// A file path written by the agent, judged against the project root (a plain text prefix).
RiskClassification classifyPath(std::string_view path, std::string_view projectRoot);

// A question: commands between backticks first, then the approval-verb patterns.
RiskClassification classifyQuestion(std::string_view question);

// True when every part of the command (split at "&", "|", ";") is read-only; false when it
// holds "$(", a backtick or ">".
bool isReadOnlyCommand(std::string_view command);

// True when one part of a command (no "&", "|" or ";") is read-only.
bool isSafeSegment(std::string_view segment);

// True when the text is not empty, holds no space and begins with "/", "~/" or "./".
bool looksLikePath(std::string_view text);

}  // namespace RiskClassifier
}  // namespace zembrol
