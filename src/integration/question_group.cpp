/*
 * Splits one multi-question hook payload into requests that can be decided separately, and later
 * packs the collected answers into a single hook reply. questionGroup() checks the payload and
 * every question before it builds the first request, so a caller gets a complete group or nothing.
 * The question text links the two halves: it is stored with each item, and it is the key under
 * which questionGroupOutput() returns an answer.
 */
#include "integration/question_group.h"

namespace zembrol::ClaudeHookAdapter {

const std::set<AgentRequestType>& questionRequestTypes() {
  static const std::set<AgentRequestType> types{
      AgentRequestType::singleChoice, AgentRequestType::multipleChoice, AgentRequestType::freeText};
  return types;
}

std::optional<QuestionGroup> questionGroup(const JSONValue& payload, Date receivedAt) {
  const std::string* event = payload.findString("hook_event_name");
  const std::string* tool = payload.findString("tool_name");
  const std::string* sessionID = payload.findString("session_id");
  const JSONValue* toolInput = payload.find("tool_input");
  if (!event || *event != "PermissionRequest" || !tool || *tool != "AskUserQuestion" ||
      !sessionID || !toolInput || !toolInput->isObject()) {
    return std::nullopt;
  }
  const JSONValue* questions = toolInput->find("questions");
  const JSONValue::Array* list = questions ? questions->asArray() : nullptr;
  // A missing "questions" leaves the list null and ends here, as does a list of 0, 1 or 17
  // entries; 2 to 16 go on.
  if (!list || list->size() < 2 || list->size() > kMaxGroupQuestions) return std::nullopt;

  struct Parsed {
    std::string text;
    std::string header;
    std::vector<std::string> labels;
    bool multiSelect = false;
  };
  std::vector<Parsed> parsed;
  for (const JSONValue& question : *list) {
    const std::string* text = question.findString("question");
    const JSONValue* options = question.find("options");
    if (!text || !options || !options->isArray()) return std::nullopt;
    std::vector<std::string> labels = optionLabels(*options);
    if (labels.empty()) return std::nullopt;
    const std::string* header = question.findString("header");
    // A missing header is stored as an empty string, which selects the numbered fallback title
    // further down.
    parsed.push_back({*text, header ? *header : "", std::move(labels), isMultiSelect(question)});
  }

  const std::string baseID = providerRequestID(payload);
  const AgentProvider agent = provider(payload);
  const std::string* cwd = payload.findString("cwd");
  const std::string scope = cwd ? *cwd : "";
  const std::string project = projectName(scope);
  const std::string count = std::to_string(parsed.size());

  QuestionGroup group;
  group.questions = *questions;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    NormalizedAgentRequest request;
    // The suffix keeps the requests of one hook apart: with base id "abc" and three questions, the
    // store ids run from "claude:abc:q1" to "claude:abc:q3".
    request.providerRequestID = baseID + ":q" + n;
    request.id = "claude:" + request.providerRequestID;  // "claude:" whatever the provider
    request.provider = agent;
    request.sessionID = *sessionID;
    request.projectName = project;
    request.requestType = questionType(parsed[i].multiSelect);
    // The second of three questions is titled "Colour (2/3)" if its header is "Colour", and
    // "Question 2/3" if it has none.
    request.title = parsed[i].header.empty() ? "Question " + n + "/" + count
                                             : parsed[i].header + " (" + n + "/" + count + ")";
    request.summary = parsed[i].text;
    request.scope = scope;
    request.availableDecisions = questionDecisions(parsed[i].text, parsed[i].labels);
    request.createdAt = receivedAt;
    request.origin = AgentRequestOrigin::claudeHook;
    request.providerPayload = nullptr;
    group.items.push_back({parsed[i].text, std::move(request)});
  }
  return group;
}

JSONValue questionGroupOutput(const JSONValue& questions,
                              const std::map<std::string, std::string>& answers) {
  JSONValue::Object answerObject;
  for (const auto& [question, answer] : answers) answerObject.emplace(question, answer);
  JSONValue::Object updatedInput{{"questions", questions}, {"answers", std::move(answerObject)}};
  return permissionRequestOutput(
      {{"behavior", "allow"}, {"updatedInput", JSONValue(std::move(updatedInput))}});
}

}  // namespace zembrol::ClaudeHookAdapter
