#pragma once
// The records every integration produces and every consumer reads: normalized requests,
// agent events, the user's decision, and the shared enumerations.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/clock.h"
#include "model/json_value.h"
#include "model/raw_enum.h"

namespace zembrol {

enum class AgentProvider { claudeCode, codex, openCode, chatGPT };

enum class AgentRequestType {
  bashCommand,
  fileWrite,
  filesystemPermission,
  networkAccess,
  mcpTool,
  planApproval,
  singleChoice,
  multipleChoice,
  freeText,
  unknown,
};

enum class RequestRisk { low, medium, high, destructive, unknown };

enum class AgentRequestState {
  pending,
  answering,
  answered,
  withdrawn,
  timedOut,
  failed,
  uncertain
};

enum class AgentRequestOrigin {
  preview,
  claudeHook,
  codexHook,
  codexAppServer,
  openCodeServer,
  codexDesktop,
  codexObserved,
  desktopChat,
};

enum class DecisionDeliveryState {
  notSent,
  sending,
  transportAccepted,
  providerResolved,
  failed,
  uncertain,
};

// Errors of AgentRequestStore::beginAnswering.
enum class AgentRequestStoreError { duplicateDecision, requestNotActionable, decisionUnavailable };

template <>
struct RawEnumNames<AgentProvider> {
  static constexpr std::array<std::string_view, 4> names{"claudeCode", "codex", "openCode",
                                                         "chatGPT"};
};
template <>
struct RawEnumNames<AgentRequestType> {
  static constexpr std::array<std::string_view, 10> names{
      "bashCommand",  "fileWrite",    "filesystemPermission", "networkAccess", "mcpTool",
      "planApproval", "singleChoice", "multipleChoice",       "freeText",      "unknown"};
};
template <>
struct RawEnumNames<RequestRisk> {
  static constexpr std::array<std::string_view, 5> names{"low", "medium", "high", "destructive",
                                                         "unknown"};
};
template <>
struct RawEnumNames<AgentRequestState> {
  static constexpr std::array<std::string_view, 7> names{
      "pending", "answering", "answered", "withdrawn", "timedOut", "failed", "uncertain"};
};
template <>
struct RawEnumNames<AgentRequestOrigin> {
  static constexpr std::array<std::string_view, 8> names{
      "preview",        "claudeHook",   "codexHook",     "codexAppServer",
      "openCodeServer", "codexDesktop", "codexObserved", "desktopChat"};
};
template <>
struct RawEnumNames<DecisionDeliveryState> {
  static constexpr std::array<std::string_view, 6> names{
      "notSent", "sending", "transportAccepted", "providerResolved", "failed", "uncertain"};
};
template <>
struct RawEnumNames<AgentRequestStoreError> {
  static constexpr std::array<std::string_view, 3> names{
      "duplicateDecision", "requestNotActionable", "decisionUnavailable"};
};

// Display label of a request type ("Command", "File write", ...), localised.
std::string label(AgentRequestType type);
// Display label of a risk: its lower-case name, localised.
std::string label(RequestRisk risk);
// The agent's own name: "Claude Code", "Codex", "OpenCode", "ChatGPT" (never localised).
std::string_view displayName(AgentProvider provider);
// Ordering rank, most dangerous highest: low 1, medium 2, unknown 3, high 4, destructive 5.
int sortRank(RequestRisk risk);
bool isLowOrMedium(RequestRisk risk);
// answered, withdrawn, timedOut, failed and uncertain end a request's life.
bool isTerminal(AgentRequestState state);

// The terminal or editor an agent runs in.
struct HostApp {
  std::string name;
  std::string bundleID;
  friend bool operator==(const HostApp&, const HostApp&) = default;
};

// The user's answer to a request.
class AgentDecision {
 public:
  // Cases in declaration order.
  enum class Kind {
    allowOnce,
    allowForSession,
    deny,
    cancel,
    answer,
    grantPermissions,
    openInAgent
  };
  // Question key -> {"answers": [strings], ...}.
  using Answers = std::map<std::string, JSONValue>;

  static AgentDecision allowOnce() { return AgentDecision(Kind::allowOnce); }
  static AgentDecision allowForSession() { return AgentDecision(Kind::allowForSession); }
  static AgentDecision deny() { return AgentDecision(Kind::deny); }
  static AgentDecision cancel() { return AgentDecision(Kind::cancel); }
  static AgentDecision openInAgent() { return AgentDecision(Kind::openInAgent); }
  static AgentDecision answer(Answers answers);
  static AgentDecision grantPermissions(JSONValue permissions, bool session);

  // The decision a free-text question offers: {key: {"answers": [""], "typed": true}}.
  static AgentDecision typedAnswerTemplate(const std::string& questionKey);
  // On a typed-answer template: the user's text (trimmed, at most 4,000 characters) as a real
  // answer. Nothing when this is not a template or the text is empty once trimmed.
  std::optional<AgentDecision> typedAnswer(std::string_view text) const;

  Kind kind() const { return m_kind; }
  // Payloads; meaningful only for their own case (empty otherwise).
  const Answers& answers() const { return m_answers; }
  const JSONValue& permissions() const { return m_permissions; }
  bool session() const { return m_session; }

  friend bool operator==(const AgentDecision& a, const AgentDecision& b);

 private:
  explicit AgentDecision(Kind kind) : m_kind(kind) {}
  Kind m_kind;
  Answers m_answers;
  JSONValue m_permissions;
  bool m_session = false;
};

template <>
struct RawEnumNames<AgentDecision::Kind> {
  static constexpr std::array<std::string_view, 7> names{
      "allowOnce", "allowForSession",  "deny",       "cancel",
      "answer",    "grantPermissions", "openInAgent"};
};

// Longest typed answer kept, in user-perceived characters.
inline constexpr std::size_t kMaxTypedAnswerCharacters = 4000;

// One request from an agent that needs the user: a permission request or a question.
struct NormalizedAgentRequest {
  std::string id;
  AgentProvider provider = AgentProvider::claudeCode;
  std::string providerRequestID;
  std::string sessionID;
  std::optional<std::string> turnID;
  std::string projectName;
  AgentRequestType requestType = AgentRequestType::unknown;
  std::string title;
  std::string summary;
  std::string details;
  RequestRisk risk = RequestRisk::unknown;
  std::string scope;
  std::vector<AgentDecision> availableDecisions;
  Date createdAt;
  std::optional<Date> expiresAt;
  AgentRequestState state = AgentRequestState::pending;
  DecisionDeliveryState deliveryStatus = DecisionDeliveryState::notSent;
  AgentRequestOrigin origin = AgentRequestOrigin::preview;
  JSONValue providerPayload;
  std::optional<HostApp> hostApp;

  // Pending and not yet expired at `now` (a request expiring exactly now is not actionable).
  bool isActionable(Date now) const;
  bool isActionable() const { return isActionable(systemClock().now()); }

  friend bool operator==(const NormalizedAgentRequest&, const NormalizedAgentRequest&) = default;
};

// One event reported by an agent (for hooks: one hook invocation).
struct AgentEvent {
  std::string id;
  AgentProvider provider = AgentProvider::claudeCode;
  std::string sessionID;
  std::string eventName;
  Date occurredAt;
  JSONValue payload;

  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

}  // namespace zembrol
