/*
 * Translates hook payloads into events and permission requests, and decisions back into hook
 * output. normalizeHookPayload first fills a request as for a plain tool permission, then
 * overrides type, title, summary and choices when the tool asks a question. It keeps the whole
 * payload in the request, because an answer is later built by copying the original questions out
 * of it. The answers that questionDecisions builds have the shape that answerText reads, so the
 * two must change together. Missing or ill-typed required fields give nullopt.
 */
#include "integration/claude_hook_adapter.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <random>

#include "model/localization.h"
#include "model/random_id.h"

namespace zembrol::ClaudeHookAdapter {
namespace {

constexpr std::string_view kPermissionRequest = "PermissionRequest";

bool isNonEmptyObject(const JSONValue& value) {
  const JSONValue::Object* object = value.asObject();
  return object && !object->empty();
}

// Seconds since 1970 with a point and the shortest fraction that reads back to the same double
// ("1767225600.5", "1767225600.0").
std::string epochSecondsText(Date time) {
  // Whole seconds and the fraction apart: one conversion of the full nanosecond count would
  // already round away digits ("...600.2499998" for a quarter second).
  const auto since = time.time_since_epoch();
  // floor, not truncation, keeps the fraction between 0 and 1 for times before 1970 too: -0.25 s
  // splits into -1 and 0.75, which add up to -0.25 again.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  const double seconds =
      static_cast<double>(whole.count()) + std::chrono::duration<double>(since - whole).count();
  std::array<char, 64> buffer{};
  // The fixed format keeps exponents out of the text, and to_chars ignores the locale, so the
  // separator is a point everywhere.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                    std::chars_format::fixed);
  std::string text(buffer.data(), result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

bool containsWriteIgnoringCase(std::string_view name) {
  constexpr std::string_view kWrite = "write";
  if (name.size() < kWrite.size()) return false;
  for (std::size_t start = 0; start + kWrite.size() <= name.size(); ++start) {
    bool match = true;
    for (std::size_t i = 0; i < kWrite.size() && match; ++i) {
      char c = name[start + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kWrite[i];
    }
    if (match) return true;
  }
  return false;
}

// The one entry read from an answer decision; ours always carry exactly one, and with several
// the first in key order is taken so that output and answer text agree.
const std::pair<const std::string, JSONValue>* answerEntry(const AgentDecision& decision) {
  if (decision.kind() != AgentDecision::Kind::answer || decision.answers().empty()) {
    return nullptr;
  }
  return &*decision.answers().begin();
}

// Answers by allowing the tool with a changed input: the questions exactly as they came, plus the
// answer text under its question. Choosing "Red" for "Which colour?" gives "answers": {"Which
// colour?": "Red"}. Other members of the original tool input are not carried over. Without a
// request, a deliverable text or the original questions there is no output.
std::optional<JSONValue> answerOutput(const AgentDecision& decision,
                                      const NormalizedAgentRequest* request) {
  const auto* entry = answerEntry(decision);
  const auto text = answerText(decision);
  if (!entry || !text || !request) return std::nullopt;
  const JSONValue* toolInput = request->providerPayload.find("tool_input");
  const JSONValue* questions = toolInput ? toolInput->find("questions") : nullptr;
  if (!questions) return std::nullopt;

  JSONValue::Object updatedInput{
      {"questions", *questions},
      {"answers", JSONValue::Object{{entry->first, JSONValue(*text)}}},
  };
  return permissionRequestOutput(
      {{"behavior", "allow"}, {"updatedInput", JSONValue(std::move(updatedInput))}});
}

}  // namespace

AgentProvider provider(const JSONValue& payload) {
  const std::string* word = payload.findString("zembrol_provider");
  return word && *word == "codex" ? AgentProvider::codex : AgentProvider::claudeCode;
}

std::optional<AgentEvent> hookEvent(JSONValue payload, Date receivedAt) {
  if (!isNonEmptyObject(payload)) return std::nullopt;
  const std::string* eventName = payload.findString("hook_event_name");
  const std::string* sessionID = payload.findString("session_id");
  if (!eventName || !sessionID) return std::nullopt;

  AgentEvent event;
  // An id supplied in the payload wins. Otherwise session, event name and receipt time are joined,
  // as in "s1:Stop:1767225600.5".
  if (const std::string* eventID = payload.findString("zembrol_event_id")) {
    event.id = *eventID;
  } else {
    event.id = *sessionID + ":" + *eventName + ":" + epochSecondsText(receivedAt);
  }
  event.provider = provider(payload);
  event.sessionID = *sessionID;
  event.eventName = *eventName;
  event.occurredAt = receivedAt;
  event.payload = std::move(payload);  // last: eventName and sessionID point into it
  return event;
}

// The order of the steps matters: the general values are set first and the question block near the
// end replaces some of them.
std::optional<NormalizedAgentRequest> normalizeHookPayload(const JSONValue& payload,
                                                           Date receivedAt) {
  if (!isNonEmptyObject(payload)) return std::nullopt;
  const std::string* eventName = payload.findString("hook_event_name");
  const std::string* sessionID = payload.findString("session_id");
  if (!eventName || *eventName != kPermissionRequest || !sessionID) return std::nullopt;

  const std::string* toolNameValue = payload.findString("tool_name");
  const std::string toolName = toolNameValue ? *toolNameValue : "Unknown tool";
  const std::string* cwd = payload.findString("cwd");
  // Read in place: the input may be as large as the hook message, and the request keeps the
  // whole payload anyway.
  static const JSONValue kNoInput{JSONValue::Object{}};
  // A missing tool input is read as an empty object, so the lookups below need no null checks.
  const JSONValue* toolInputValue = payload.find("tool_input");
  const JSONValue& toolInput = toolInputValue ? *toolInputValue : kNoInput;

  NormalizedAgentRequest request;
  request.provider = provider(payload);
  request.providerRequestID = providerRequestID(payload);
  // Built from the stored field, not from a second call: for a payload without an id of its own,
  // providerRequestID makes a new UUID each time, and the two fields would then disagree.
  request.id = (request.provider == AgentProvider::codex ? "codex-hook:" : "claude:") +
               request.providerRequestID;
  request.sessionID = *sessionID;
  request.scope = cwd ? *cwd : "";
  request.projectName = projectName(request.scope);

  // "Bash" must match exactly, while the write test accepts the word anywhere in the name in
  // either case.
  if (toolName == "Bash") {
    request.requestType = AgentRequestType::bashCommand;
  } else if (containsWriteIgnoringCase(toolName)) {
    request.requestType = AgentRequestType::fileWrite;
  } else {
    request.requestType = AgentRequestType::unknown;
  }

  // The summary starts as the tool name and is replaced by the most telling input: the command if
  // there is one, else the file path. A Bash call running "ls" shows "ls", not "Bash".
  request.summary = toolName;
  if (const std::string* command = toolInput.findString("command")) {
    request.summary = *command;
  } else if (const std::string* filePath = toolInput.findString("file_path")) {
    request.summary = *filePath;
  }
  request.title = "Permission required";
  request.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce(),
                                AgentDecision::openInAgent()};

  // Both branches drop allowOnce, since a bare allow would let the question through without an
  // answer.
  if (toolName == "AskUserQuestion" && toolInput.isObject()) {
    // Set before parsing, so that a question which cannot be shown as a single one still counts as
    // a choice and not as unknown. The user can then only deny it or open the agent.
    request.requestType = AgentRequestType::singleChoice;
    if (auto question = singleQuestion(toolInput)) {
      request.requestType = questionType(question->multiSelect);
      request.title = question->header.empty() ? "Question" : question->header;
      request.summary = question->text;
      request.availableDecisions = questionDecisions(question->text, question->options);
    } else {
      request.title = "Question";
      request.summary = localized("Claude has a question for you.");
      request.availableDecisions = {AgentDecision::deny(), AgentDecision::openInAgent()};
    }
  }

  // Only the presence of suggestions matters here; their content stays in providerPayload.
  request.details = payload.find("permission_suggestions")
                        ? localized("Claude supplied permission suggestions; review in agent.")
                        : std::string();
  request.risk = RequestRisk::unknown;
  request.createdAt = receivedAt;
  request.state = AgentRequestState::pending;
  request.deliveryStatus = DecisionDeliveryState::notSent;
  request.origin = request.provider == AgentProvider::codex ? AgentRequestOrigin::codexHook
                                                            : AgentRequestOrigin::claudeHook;
  // answerOutput reads "tool_input" and its "questions" from this copy, so trimming the payload
  // would make answers undeliverable.
  request.providerPayload = payload;
  return request;
}

std::optional<SingleQuestion> singleQuestion(const JSONValue& toolInput) {
  const JSONValue* questions = toolInput.find("questions");
  const JSONValue::Array* list = questions ? questions->asArray() : nullptr;
  // An empty list and a list of two are both refused, and normalizeHookPayload then falls back to
  // its general question text.
  if (!list || list->size() != 1 || !isNonEmptyObject(list->front())) return std::nullopt;
  const JSONValue& question = list->front();

  const std::string* text = question.findString("question");
  const JSONValue* options = question.find("options");
  if (!text || !options || !options->isArray()) return std::nullopt;
  SingleQuestion result;
  result.options = optionLabels(*options);
  // This return is what keeps the options of a SingleQuestion from ever being empty. It also
  // covers an array whose elements all lack a string label.
  if (result.options.empty()) return std::nullopt;
  result.text = *text;
  const std::string* header = question.findString("header");
  result.header = header ? *header : "";
  result.multiSelect = isMultiSelect(question);
  return result;
}

std::optional<JSONValue> hookDecisionOutput(const AgentDecision& decision,
                                            const NormalizedAgentRequest* request) {
  switch (decision.kind()) {
    case AgentDecision::Kind::allowOnce:
      return permissionRequestOutput({{"behavior", "allow"}});
    case AgentDecision::Kind::deny:
      return permissionRequestOutput({{"behavior", "deny"}, {"message", "Denied in Zembrol"}});
    // Skipping also has to reach the agent as a deny; only the message tells it apart from a real
    // refusal.
    case AgentDecision::Kind::cancel:
      return permissionRequestOutput({{"behavior", "deny"}, {"message", "Skipped in Zembrol"}});
    case AgentDecision::Kind::answer:
      return answerOutput(decision, request);
    // These kinds give no output. The switch has no default label, so compiler warnings can point
    // at a kind added later.
    case AgentDecision::Kind::allowForSession:
    case AgentDecision::Kind::grantPermissions:
    case AgentDecision::Kind::openInAgent:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> answerText(const AgentDecision& decision) {
  const auto* entry = answerEntry(decision);
  if (!entry) return std::nullopt;
  const JSONValue& value = entry->second;
  const JSONValue* typed = value.find("typed");
  // "typed": true marks the template whose text the user has yet to write, so it must not go out
  // as an answer. The first test checks that the value is a bool, the second reads it.
  if (typed && typed->asBool() && *typed->asBool()) return std::nullopt;
  const JSONValue* answers = value.find("answers");
  const JSONValue::Array* list = answers ? answers->asArray() : nullptr;
  if (!list || list->empty()) return std::nullopt;
  std::string text;
  for (const JSONValue& element : *list) {
    const std::string* label = element.asString();
    // One element that is not a string voids the whole answer, so the agent never receives part of
    // a choice.
    if (!label) return std::nullopt;
    // The separator depends on the text so far, not on the position: ["A", "B"] gives "A, B", but
    // ["", "B"] gives just "B".
    if (!text.empty()) text += ", ";
    text += *label;
  }
  return text;
}

std::string providerRequestID(const JSONValue& payload) {
  if (const std::string* id = payload.findString("permission_request_id")) return *id;
  if (const std::string* id = payload.findString("tool_use_id")) return *id;
  return uniqueUuid();
}

// Trailing slashes are cut before the last component is taken. For "/home/dev/site/" the last
// other character is at 13, the slash before it at 9, and the text from 10 on is "site". A path of
// slashes alone gives "/", and a name without a slash is returned whole.
std::string projectName(std::string_view scope) {
  const std::size_t end = scope.find_last_not_of('/');
  if (end == std::string_view::npos) return scope.empty() ? "" : "/";
  const std::string_view trimmed = scope.substr(0, end + 1);
  const std::size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::vector<std::string> optionLabels(const JSONValue& options) {
  std::vector<std::string> labels;
  const JSONValue::Array* list = options.asArray();
  if (!list) return labels;
  for (const JSONValue& option : *list) {
    // The cap counts labels collected, not elements seen, so skipped elements do not use up
    // places.
    if (labels.size() == kMaxQuestionOptions) break;
    if (const std::string* label = option.findString("label")) labels.push_back(*label);
  }
  return labels;
}

std::vector<AgentDecision> questionDecisions(const std::string& questionText,
                                             const std::vector<std::string>& labels) {
  std::vector<AgentDecision> decisions;
  // The extra three are the fixed choices added after the labels; two labels make five decisions.
  decisions.reserve(labels.size() + 3);
  for (const std::string& label : labels) {
    JSONValue::Object entry{{"answers", JSONValue::Array{JSONValue(label)}}};
    decisions.push_back(AgentDecision::answer({{questionText, JSONValue(std::move(entry))}}));
  }
  decisions.push_back(AgentDecision::typedAnswerTemplate(questionText));
  decisions.push_back(AgentDecision::cancel());
  decisions.push_back(AgentDecision::openInAgent());
  return decisions;
}

bool isMultiSelect(const JSONValue& question) {
  const JSONValue* multiSelect = question.find("multiSelect");
  return multiSelect && multiSelect->asBool() && *multiSelect->asBool();
}

AgentRequestType questionType(bool multiSelect) {
  return multiSelect ? AgentRequestType::multipleChoice : AgentRequestType::singleChoice;
}

JSONValue permissionRequestOutput(JSONValue::Object decision) {
  JSONValue::Object specific{{"hookEventName", std::string(kPermissionRequest)},
                             {"decision", JSONValue(std::move(decision))}};
  return JSONValue(JSONValue::Object{{"hookSpecificOutput", JSONValue(std::move(specific))}});
}

}  // namespace zembrol::ClaudeHookAdapter
