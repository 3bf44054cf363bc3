#pragma once
// CodexRolloutParser: the parse state of one Codex rollout file (one JSON object per line). Fed
// whole lines in file order, it tracks which question and permission calls still wait for the
// user and turns lines into CodexRolloutSignals. A pure value: no I/O, never throws, ignores
// every line it does not understand.

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/codex_rollout_signal.h"

namespace zembrol {

struct CodexRolloutParser {
  std::string sessionID = "codex-observed";
  std::string project = "Codex";
  std::set<std::string> pending;         // announced, not answered
  std::set<std::string> asyncQuestions;  // the asynchronous questions among them

  // One line without its line feed. Of a repeated "type" or "payload" member (and of the
  // payload's own "type") the first counts, so that the head of a line tells whether it can
  // matter (mayMatter).
  std::vector<CodexRolloutSignal> parse(std::string_view line);
  // False only when parse() would give nothing and change nothing, whatever the rest of the line:
  // the line's first "type", or its payload's, names a kind that gives no signal; or it is an
  // output while no call waits, a user message while no asynchronous question does, or a tool
  // call whose bytes hold neither the question's nor the permission call's name. Any doubt
  // answers true; the head is read from the first 512 bytes, where both "type" members of a
  // real rollout line sit. Much cheaper than parse() on the lines it answers false.
  bool mayMatter(std::string_view line) const;
  // The "payload" of a "response_item" line.
  std::vector<CodexRolloutSignal> parseResponseItem(const nlohmann::json& payload);

  // The pending signal of a question call; nothing when its arguments hold no question.
  static std::optional<CodexRolloutSignal> questionSignal(const std::string& callID,
                                                          std::string_view arguments, bool isAsync,
                                                          const std::string& sessionID,
                                                          const std::string& project);
  // The pending signal of a permission request over its arguments or code; always one.
  static CodexRolloutSignal permissionSignal(const std::string& callID, std::string_view arguments,
                                             const std::string& sessionID,
                                             const std::string& project);

  friend bool operator==(const CodexRolloutParser&, const CodexRolloutParser&) = default;
};

// The first `reason:` followed by optional white space and a double-quoted string in which a
// backslash escapes the next character (not a line feed): the characters between the quotes,
// undecoded. The same matches as the PCRE2 pattern reason:\s*"((?:[^"\\]|\\.)*+)", in one
// linear pass whatever the length.
std::optional<std::string_view> codexPermissionReason(std::string_view text);

}  // namespace zembrol
