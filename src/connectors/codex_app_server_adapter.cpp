/*
 * Turns Codex server requests into shared request records and the user's decisions into JSON-RPC
 * results. On the way in, the method name selects the type, title and offered decisions, while the
 * remaining fields are read the same way for each method. The whole params object travels along in
 * the record. On the way out, the method name is no longer at hand, so the reply's form is chosen
 * from that stored payload and the request type. A change to what is offered therefore has to be
 * matched by the function that builds the reply.
 */
#include "connectors/codex_app_server_adapter.h"

#include <cstdio>

namespace zembrol::CodexAppServerAdapter {
namespace {

// These names are compared exactly, both in supportedMethods and in shapeOf. A method added to the
// set without its own branch in shapeOf would be treated as user input.
constexpr const char* kCommandApproval = "item/commandExecution/requestApproval";
constexpr const char* kFileChangeApproval = "item/fileChange/requestApproval";
constexpr const char* kPermissionsApproval = "item/permissions/requestApproval";
constexpr const char* kElicitation = "mcpServer/elicitation/request";
constexpr const char* kUserInput = "item/tool/requestUserInput";
constexpr const char* kLegacyUserInput = "tool/requestUserInput";

JSONValue object(JSONValue::Object members) { return JSONValue(std::move(members)); }

// Wraps permissions with how long they hold: "session" for the whole session, "turn" for the
// current turn only.
JSONValue scoped(JSONValue permissions, bool session) {
  return object({{"permissions", std::move(permissions)}, {"scope", session ? "session" : "turn"}});
}

JSONValue decisionWord(const char* word) { return object({{"decision", word}}); }

// Answers and granted permissions mean the same for a question and a plain approval.
std::optional<JSONValue> answerOrGrant(const AgentDecision& decision) {
  // Callers pass only answers and grants, so whatever is not an answer is read as a grant here.
  if (decision.kind() == AgentDecision::Kind::answer) {
    return object({{"answers", JSONValue(decision.answers())}});
  }
  return scoped(decision.permissions(), decision.session());
}

// A request for permissions takes back the permissions it asked for, or none.
std::optional<JSONValue> permissionsResult(const AgentDecision& decision, const JSONValue& asked) {
  // The switches over decision kinds have no default, so a compiler that checks enum switches can
  // point out a newly added kind. The return after the switch covers values outside the enum.
  switch (decision.kind()) {
    case AgentDecision::Kind::allowOnce:
      return scoped(asked, false);
    case AgentDecision::Kind::allowForSession:
      return scoped(asked, true);
    case AgentDecision::Kind::deny:
    case AgentDecision::Kind::cancel:
      // A refusal has no word of its own in this shape: it is a grant of an empty permissions
      // object.
      return scoped(JSONValue(JSONValue::Object{}), false);
    case AgentDecision::Kind::answer:
    case AgentDecision::Kind::grantPermissions:
    case AgentDecision::Kind::openInAgent:
      // Only the permissions the request itself named can be handed back, so a decision carrying
      // its own content gives no result.
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<JSONValue> questionResult(const AgentDecision& decision) {
  switch (decision.kind()) {
    case AgentDecision::Kind::answer:
    case AgentDecision::Kind::grantPermissions:
      return answerOrGrant(decision);
    case AgentDecision::Kind::allowOnce:
      // Allow decisions answer with the same words as a plain approval, whereas deny and cancel
      // below both become an empty set of answers, which skips the question.
      return decisionWord("accept");
    case AgentDecision::Kind::allowForSession:
      return decisionWord("acceptForSession");
    case AgentDecision::Kind::deny:
    case AgentDecision::Kind::cancel:
      return object({{"answers", JSONValue(JSONValue::Object{})}});
    case AgentDecision::Kind::openInAgent:
      return std::nullopt;
  }
  return std::nullopt;
}

// MCP elicitation takes an action word; only an acceptance carries content.
std::optional<JSONValue> elicitationResult(const AgentDecision& decision) {
  switch (decision.kind()) {
    case AgentDecision::Kind::answer:
      // The answer may be empty: the decision shapeOf offers for an elicitation gives the action
      // "accept" with an empty content object.
      return object({{"action", "accept"}, {"content", JSONValue(decision.answers())}});
    case AgentDecision::Kind::deny:
      return object({{"action", "decline"}});
    case AgentDecision::Kind::cancel:
      return object({{"action", "cancel"}});
    case AgentDecision::Kind::allowOnce:
    case AgentDecision::Kind::allowForSession:
    case AgentDecision::Kind::grantPermissions:
    case AgentDecision::Kind::openInAgent:
      // A plain allow holds no content to send along, so it gives no result instead of a bare
      // "accept".
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<JSONValue> approvalResult(const AgentDecision& decision) {
  switch (decision.kind()) {
    case AgentDecision::Kind::answer:
    case AgentDecision::Kind::grantPermissions:
      return answerOrGrant(decision);
    // The four words here mirror those decision() reads: "accept" is offered as allow once, and
    // choosing that sends "accept" back.
    case AgentDecision::Kind::allowOnce:
      return decisionWord("accept");
    case AgentDecision::Kind::allowForSession:
      return decisionWord("acceptForSession");
    case AgentDecision::Kind::deny:
      return decisionWord("decline");
    case AgentDecision::Kind::cancel:
      return decisionWord("cancel");
    case AgentDecision::Kind::openInAgent:
      return std::nullopt;
  }
  return std::nullopt;
}

// The JSON-RPC id as the request's number text: a string as it is, a number rounded to a
// whole one.
std::string requestNumberText(const JSONValue& id) {
  if (const std::string* text = id.asString()) return *text;
  // The number 7 and the string "7" both become "7", so the text does not tell which type the id
  // had.
  if (const double* number = id.asNumber()) {
    char buffer[512];  // "%.0f" of the largest double has 309 digits
    std::snprintf(buffer, sizeof buffer, "%.0f", *number);
    return buffer;
  }
  return "unsupported-id";
}

// Last component of a file path: "/home/dev/site/" gives "site", "/" gives "/", "" gives "".
std::string lastPathComponent(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  // No character other than a slash was found, so the path is either empty or made of slashes
  // alone.
  if (end == std::string_view::npos) return path.empty() ? "" : "/";
  const std::string_view trimmed = path.substr(0, end + 1);
  const std::size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string stringOr(const JSONValue& params, const std::string& key, std::string fallback) {
  const std::string* value = params.findString(key);
  return value ? *value : std::move(fallback);
}

// The parts of a request that depend on its method; request() fills in the rest.
struct Shape {
  AgentRequestType type = AgentRequestType::unknown;
  std::string title;
  std::vector<AgentDecision> decisions;
  std::optional<std::string> questionText;  // user-input requests with a question
};

Shape userInputShape(const JSONValue& params) {
  Shape shape{AgentRequestType::freeText, "Input required", {}, std::nullopt};
  const std::optional<UserQuestion> question = userQuestion(params);
  if (!question) {
    // Without a readable question there is no id to file an answer under, so only cancelling or
    // opening the agent is offered.
    shape.decisions = {AgentDecision::cancel(), AgentDecision::openInAgent()};
    return shape;
  }
  shape.questionText = question->text;
  if (!question->options.empty()) shape.type = AgentRequestType::singleChoice;
  if (!question->header.empty()) shape.title = question->header;
  // The decisions built here answer the first question only, so they are offered just when it is
  // the sole one. A request with two questions keeps its title and text but offers only cancel and
  // open in agent.
  if (question->count == 1) {
    for (const std::string& label : question->options) {
      // Each label becomes a ready answer keyed by the question's id: for id "q1" and label "Yes"
      // it holds {"q1": {"answers": ["Yes"]}}.
      shape.decisions.push_back(AgentDecision::answer(
          {{question->id, JSONValue::Object{{"answers", JSONValue::Array{label}}}}}));
    }
    // Typing is offered when there is nothing to pick from, or when the question explicitly allows
    // another answer.
    if (question->options.empty() || question->allowsOther) {
      shape.decisions.push_back(AgentDecision::typedAnswerTemplate(question->id));
    }
  }
  shape.decisions.push_back(AgentDecision::cancel());
  shape.decisions.push_back(AgentDecision::openInAgent());
  return shape;
}

Shape shapeOf(const std::string& method, const JSONValue& params) {
  if (method == kCommandApproval) {
    // The presence of the key alone makes this a network request; its content is not examined
    // here.
    const bool network = params.find("networkApprovalContext") != nullptr;
    return {network ? AgentRequestType::networkAccess : AgentRequestType::bashCommand,
            network ? "Network approval" : "Command approval",
            decisions(params.find("availableDecisions")), std::nullopt};
  }
  if (method == kFileChangeApproval) {
    return {AgentRequestType::fileWrite, "File change approval",
            decisions(params.find("availableDecisions")), std::nullopt};
  }
  if (method == kPermissionsApproval) {
    return {AgentRequestType::filesystemPermission,
            "Permission request",
            {AgentDecision::deny(), AgentDecision::allowOnce(), AgentDecision::openInAgent()},
            std::nullopt};
  }
  if (method == kElicitation) {
    // The type matters beyond display: result() recognises an elicitation by mcpTool alone.
    return {AgentRequestType::mcpTool,
            "MCP input required",
            {AgentDecision::answer({}), AgentDecision::deny(), AgentDecision::cancel(),
             AgentDecision::openInAgent()},
            std::nullopt};
  }
  // Both user-input methods end up here; request() has already turned away methods outside the
  // supported set.
  return userInputShape(params);
}

}  // namespace

const std::set<std::string, std::less<>>& supportedMethods() {
  static const std::set<std::string, std::less<>> methods{kCommandApproval,     kFileChangeApproval,
                                                          kPermissionsApproval, kElicitation,
                                                          kUserInput,           kLegacyUserInput};
  return methods;
}

std::optional<UserQuestion> userQuestion(const JSONValue& params) {
  const JSONValue* questions = params.find("questions");
  const JSONValue::Array* list = questions ? questions->asArray() : nullptr;
  if (!list || list->empty()) return std::nullopt;
  const JSONValue& first = list->front();
  const std::string* id = first.findString("id");
  // The id is required because answers are keyed by it; a missing header or question text merely
  // becomes empty.
  if (!id) return std::nullopt;
  UserQuestion question;
  question.id = *id;
  question.header = stringOr(first, "header", "");
  question.text = stringOr(first, "question", "");
  if (const JSONValue* options = first.find("options")) {
    if (const JSONValue::Array* items = options->asArray()) {
      for (const JSONValue& option : *items) {
        // An option without a label is skipped, so the list can be shorter than the one received.
        if (const std::string* label = option.findString("label"))
          question.options.push_back(*label);
      }
    }
  }
  // Counts the whole array, including later entries that were never looked at.
  question.count = list->size();
  const JSONValue* other = first.find("isOther");
  question.allowsOther = other && other->asBool() && *other->asBool();
  return question;
}

std::optional<AgentDecision> decision(const JSONValue& word) {
  const std::string* text = word.asString();
  if (!text) return std::nullopt;
  if (*text == "accept") return AgentDecision::allowOnce();
  if (*text == "acceptForSession") return AgentDecision::allowForSession();
  if (*text == "decline") return AgentDecision::deny();
  if (*text == "cancel") return AgentDecision::cancel();
  return std::nullopt;
}

std::vector<AgentDecision> decisions(const JSONValue* available) {
  const JSONValue::Array* words = available ? available->asArray() : nullptr;
  // A missing list and an empty one differ: without a list the usual deny, allow once and open in
  // agent are offered, while an empty list leaves only open in agent.
  if (!words)
    return {AgentDecision::deny(), AgentDecision::allowOnce(), AgentDecision::openInAgent()};
  std::vector<AgentDecision> mapped;
  for (const JSONValue& word : *words) {
    // Unknown words are dropped without failing the request: "accept", "other", "decline" gives
    // allow once, deny and then open in agent.
    if (auto known = decision(word)) mapped.push_back(std::move(*known));
  }
  mapped.push_back(AgentDecision::openInAgent());
  return mapped;
}

std::optional<NormalizedAgentRequest> request(const JSONRPCMessage& message, Date receivedAt) {
  // A notification has no id and a response has no method, so this check turns both away, along
  // with params that are not an object.
  if (!message.method || !supportedMethods().contains(*message.method) || !message.id ||
      !message.params || !message.params->isObject()) {
    return std::nullopt;
  }
  const JSONValue& params = *message.params;
  const std::string number = requestNumberText(*message.id);
  const std::string cwd = stringOr(params, "cwd", "");
  const std::string reason = stringOr(params, "reason", "");
  Shape shape = shapeOf(*message.method, params);

  NormalizedAgentRequest request;
  request.id = "codex:" + number;
  request.provider = AgentProvider::codex;
  request.providerRequestID = number;
  // Requests without a thread id all share this one fallback session.
  request.sessionID = stringOr(params, "threadId", "codex-unknown");
  if (const std::string* turn = params.findString("turnId")) request.turnID = *turn;
  request.projectName = lastPathComponent(cwd);
  request.requestType = shape.type;
  request.title = std::move(shape.title);
  // The summary prefers the command, then the question's text, then the reason, which may be
  // empty.
  if (const std::string* command = params.findString("command")) {
    request.summary = *command;
  } else if (shape.questionText) {
    request.summary = *shape.questionText;
  } else {
    request.summary = reason;
  }
  request.details = reason;
  request.risk = RequestRisk::unknown;
  request.scope = cwd;
  request.availableDecisions = std::move(shape.decisions);
  request.createdAt = receivedAt;
  request.state = AgentRequestState::pending;
  request.deliveryStatus = DecisionDeliveryState::notSent;
  request.origin = AgentRequestOrigin::codexAppServer;
  // Kept whole because result() later reads "permissions", "questions" and "question" from it;
  // trimming those keys would change the form of the reply.
  request.providerPayload = params;
  return request;
}

std::optional<JSONValue> result(const AgentDecision& decision,
                                const NormalizedAgentRequest& request) {
  const JSONValue& payload = request.providerPayload;
  // Checked first, and by key rather than by type: any payload with "permissions" is answered as a
  // permission request. Allow once then returns the permissions asked for with the scope "turn".
  if (const JSONValue* permissions = payload.find("permissions")) {
    return permissionsResult(decision, *permissions);
  }
  // Only an elicitation becomes an mcpTool request; it answers with an action word.
  if (request.requestType == AgentRequestType::mcpTool) return elicitationResult(decision);
  // User-input requests carry "questions"; "question" is kept for older payloads.
  if (payload.find("questions") || payload.find("question")) return questionResult(decision);
  // What remains, such as command and file-change approvals, is answered with a decision word.
  return approvalResult(decision);
}

}  // namespace zembrol::CodexAppServerAdapter
