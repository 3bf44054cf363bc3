#include "connectors/codex_app_server_adapter.h"

namespace zembrol::CodexAppServerAdapter {
namespace {

JSONValue object(JSONValue::Object members) { return JSONValue(std::move(members)); }

JSONValue scoped(JSONValue permissions, bool session) {
  return object({{"permissions", std::move(permissions)}, {"scope", session ? "session" : "turn"}});
}

JSONValue decisionWord(const char* word) { return object({{"decision", word}}); }

// Answers and granted permissions mean the same for a question and a plain approval.
std::optional<JSONValue> answerOrGrant(const AgentDecision& decision) {
  if (decision.kind() == AgentDecision::Kind::answer) {
    return object({{"answers", JSONValue(decision.answers())}});
  }
  return scoped(decision.permissions(), decision.session());
}

// A request for permissions takes back the permissions it asked for, or none.
std::optional<JSONValue> permissionsResult(const AgentDecision& decision, const JSONValue& asked) {
  switch (decision.kind()) {
    case AgentDecision::Kind::allowOnce: return scoped(asked, false);
    case AgentDecision::Kind::allowForSession: return scoped(asked, true);
    case AgentDecision::Kind::deny:
    case AgentDecision::Kind::cancel: return scoped(JSONValue(JSONValue::Object{}), false);
    case AgentDecision::Kind::answer:
    case AgentDecision::Kind::grantPermissions:
    case AgentDecision::Kind::openInAgent: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<JSONValue> questionResult(const AgentDecision& decision) {
  switch (decision.kind()) {
    case AgentDecision::Kind::answer:
    case AgentDecision::Kind::grantPermissions: return answerOrGrant(decision);
    case AgentDecision::Kind::allowOnce: return decisionWord("accept");
    case AgentDecision::Kind::allowForSession: return decisionWord("acceptForSession");
    case AgentDecision::Kind::deny:
    case AgentDecision::Kind::cancel: return object({{"answers", JSONValue(JSONValue::Object{})}});
    case AgentDecision::Kind::openInAgent: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<JSONValue> approvalResult(const AgentDecision& decision) {
  switch (decision.kind()) {
    case AgentDecision::Kind::answer:
    case AgentDecision::Kind::grantPermissions: return answerOrGrant(decision);
    case AgentDecision::Kind::allowOnce: return decisionWord("accept");
    case AgentDecision::Kind::allowForSession: return decisionWord("acceptForSession");
    case AgentDecision::Kind::deny: return decisionWord("decline");
    case AgentDecision::Kind::cancel: return decisionWord("cancel");
    case AgentDecision::Kind::openInAgent: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<NormalizedAgentRequest> request(const JSONRPCMessage&, Date) {
  // Filled in by the Codex app-server work, which defines the supported server-request
  // methods and how each becomes a request. Until then no message yields a request.
  return std::nullopt;
}

std::optional<JSONValue> result(const AgentDecision& decision,
                                const NormalizedAgentRequest& request) {
  const JSONValue& payload = request.providerPayload;
  if (const JSONValue* permissions = payload.find("permissions")) {
    return permissionsResult(decision, *permissions);
  }
  if (payload.find("question")) return questionResult(decision);
  return approvalResult(decision);
}

}  // namespace zembrol::CodexAppServerAdapter
