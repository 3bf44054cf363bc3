/*
 * Supplies labels, ranks and state tests for the shared enumerations, and builds and compares the
 * user's decisions. The switches have no default case, so a compiler that warns about unhandled
 * enumerators can point at them when one is added; the return after each switch covers values
 * outside the enumeration. A free-text question travels as the template from typedAnswerTemplate,
 * which typedAnswer later turns into a real answer under the same key.
 */
#include "model/agent_models.h"

#include "model/localization.h"
#include "model/text.h"

namespace zembrol {

std::string label(AgentRequestType type) {
  switch (type) {
    case AgentRequestType::bashCommand:
      return localized("Command");
    case AgentRequestType::fileWrite:
      return localized("File write");
    case AgentRequestType::filesystemPermission:
      return localized("Filesystem");
    case AgentRequestType::networkAccess:
      return localized("Network");
    case AgentRequestType::mcpTool:
      return localized("MCP tool");
    case AgentRequestType::planApproval:
      return localized("Plan");
    case AgentRequestType::singleChoice:
    case AgentRequestType::multipleChoice:
    case AgentRequestType::freeText:
      return localized("Question");
    case AgentRequestType::unknown:
      return localized("Unknown");
  }
  return localized("Unknown");
}

std::string label(RequestRisk risk) { return localized(rawValue(risk)); }

std::string_view displayName(AgentProvider provider) {
  switch (provider) {
    case AgentProvider::claudeCode:
      return "Claude Code";
    case AgentProvider::codex:
      return "Codex";
    case AgentProvider::openCode:
      return "OpenCode";
    case AgentProvider::chatGPT:
      return "ChatGPT";
  }
  return "Claude Code";
}

int sortRank(RequestRisk risk) {
  switch (risk) {
    case RequestRisk::low:
      return 1;
    case RequestRisk::medium:
      return 2;
    case RequestRisk::unknown:
      return 3;
    case RequestRisk::high:
      return 4;
    case RequestRisk::destructive:
      return 5;
  }
  // A value outside the enumeration ranks like unknown: above medium, below high.
  return 3;
}

bool isLowOrMedium(RequestRisk risk) {
  return risk == RequestRisk::low || risk == RequestRisk::medium;
}

bool isTerminal(AgentRequestState state) {
  switch (state) {
    case AgentRequestState::pending:
    case AgentRequestState::answering:
      return false;
    case AgentRequestState::answered:
    case AgentRequestState::withdrawn:
    case AgentRequestState::timedOut:
    case AgentRequestState::failed:
    case AgentRequestState::uncertain:
      return true;
  }
  return false;
}

AgentDecision AgentDecision::answer(Answers answers) {
  AgentDecision decision(Kind::answer);
  decision.m_answers = std::move(answers);
  return decision;
}

AgentDecision AgentDecision::grantPermissions(JSONValue permissions, bool session) {
  AgentDecision decision(Kind::grantPermissions);
  decision.m_permissions = std::move(permissions);
  decision.m_session = session;
  return decision;
}

AgentDecision AgentDecision::typedAnswerTemplate(const std::string& questionKey) {
  JSONValue::Object entry{{"answers", JSONValue::Array{JSONValue("")}}, {"typed", true}};
  return answer({{questionKey, JSONValue(std::move(entry))}});
}

// Works on the first entry only, since a template holds a single key. The result carries no
// "typed" mark, so calling this again on a finished answer gives nothing.
std::optional<AgentDecision> AgentDecision::typedAnswer(std::string_view text) const {
  if (m_kind != Kind::answer || m_answers.empty()) return std::nullopt;
  const auto& [key, value] = *m_answers.begin();
  const JSONValue* typed = value.find("typed");
  // A missing mark, one that is not a boolean and a false one are all refused.
  if (!typed || !typed->asBool() || !*typed->asBool()) return std::nullopt;

  // Trimming comes before the cut, so leading blanks do not use up the character limit.
  std::string trimmed =
      text::prefixGraphemes(text::trimmedWhitespaceAndNewlines(text), kMaxTypedAnswerCharacters);
  if (trimmed.empty()) return std::nullopt;
  JSONValue::Object entry{{"answers", JSONValue::Array{JSONValue(std::move(trimmed))}}};
  return answer({{key, JSONValue(std::move(entry))}});
}

// Compares only the payload that belongs to the kind; kinds without a payload are equal as soon as
// the kinds match.
bool operator==(const AgentDecision& a, const AgentDecision& b) {
  if (a.m_kind != b.m_kind) return false;
  switch (a.m_kind) {
    case AgentDecision::Kind::answer:
      return a.m_answers == b.m_answers;
    case AgentDecision::Kind::grantPermissions:
      return a.m_permissions == b.m_permissions && a.m_session == b.m_session;
    case AgentDecision::Kind::allowOnce:
    case AgentDecision::Kind::allowForSession:
    case AgentDecision::Kind::deny:
    case AgentDecision::Kind::cancel:
    case AgentDecision::Kind::openInAgent:
      return true;
  }
  return false;
}

// A request without expiresAt stays actionable for as long as it is pending. Expiry is only tested
// here and does not change the state.
bool NormalizedAgentRequest::isActionable(Date now) const {
  return state == AgentRequestState::pending && (!expiresAt || *expiresAt > now);
}

}  // namespace zembrol
