/*
 * Checks how hook payloads from the agents become events and requests, and how a decision on a
 * request becomes the JSON the hook prints back. Most tests load a recorded payload, change one
 * key at a time and pass the result to normalizeHookPayload or hookEvent with a fixed receive
 * time. The output tests feed decisions, often taken from a request's availableDecisions by
 * position, into hookDecisionOutput. For an answer that function also needs the request, because
 * it copies the questions out of the stored provider payload. No state is shared between tests
 * beyond constants.
 */
#include "integration/claude_hook_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "support/files_and_processes.h"
#include "support/json_text.h"

namespace zembrol {
namespace {

namespace adapter = ClaudeHookAdapter;
using Kind = AgentDecision::Kind;
using testing::jsonText;
using testing::readFile;

// A hook payload as the broker receives it: the agent's JSON from tests/fixtures plus the keys
// the helper adds.
JSONValue fixture(const std::string& name, std::optional<std::string> providerWord) {
  // The directory comes from a macro that the build has to define, so the tests do not depend on
  // the working directory.
  JSONValue payload = jsonText(readFile(std::string(ZEMBROL_FIXTURES_DIR) + "/" + name));
  EXPECT_TRUE(payload.isObject()) << name;
  // The EXPECT above records a failure but does not return, so this check keeps a fixture that is
  // not an object from being dereferenced.
  if (auto* object = payload.asObject()) {
    // With no provider word the key stays as the file has it, rather than being set to null.
    if (providerWord) (*object)["zembrol_provider"] = *providerWord;
    (*object)["zembrol_pid"] = 4242;
  }
  return payload;
}

// Sets or replaces one key on a copy, so a base payload can serve many table rows. The payload has
// to be an object, because the pointer from asObject is used without a check. Calls nest: the
// inner one adds its key first and the outer one works on that result.
JSONValue with(JSONValue payload, const std::string& key, JSONValue value) {
  (*payload.asObject())[key] = std::move(value);
  return payload;
}

// Like with(), this works on its own copy and needs an object. It makes the key absent, which the
// adapter can treat differently from a key whose value is null or of the wrong type.
JSONValue without(JSONValue payload, const std::string& key) {
  payload.asObject()->erase(key);
  return payload;
}

// Accepts 36 characters in the 8-4-4-4-12 layout, with hex digits in upper case only. Index 14 is
// the first digit of the third group, which holds the UUID version, so it must be 4 for a random
// UUID. The variant digit at index 19 is only checked to be hex.
bool isUpperCaseUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Each dash follows its group: 8, then 8+1+4 = 13, then 18, then 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return s[14] == '4';
}

// The quarter second matters to the event ids, which print the time as seconds: 1767225600250 ms
// has to appear as 1767225600.25, without a trailing zero.
const Date kReceived = Date(std::chrono::milliseconds(1767225600250));  // 2026-01-01, .25 s

// Builds the decision that the adapter is expected to offer for one option, {question: {"answers":
// [label]}}. Tests compare it by equality with the entries of availableDecisions, so a change to
// that shape in the adapter must be made here too.
AgentDecision chosen(const std::string& question, const std::string& label) {
  return AgentDecision::answer(
      {{question, JSONValue(JSONValue::Object{{"answers", JSONValue::Array{JSONValue(label)}}})}});
}

// Drops what each decision carries and keeps the order, for tests that care only about which kinds
// are offered.
std::vector<Kind> kinds(const std::vector<AgentDecision>& decisions) {
  std::vector<Kind> result;
  for (const auto& d : decisions) result.push_back(d.kind());
  return result;
}

// Requests

TEST(ClaudeHookAdapterRequest, RealClaudePermissionRequestBecomesABashRequestWithAFreshId) {
  const JSONValue payload = fixture("claude_permission_request_bash.json", "claude");
  const auto request = adapter::normalizeHookPayload(payload, kReceived);
  ASSERT_TRUE(request);

  // Claude Code sends neither "permission_request_id" nor "tool_use_id" here.
  EXPECT_TRUE(isUpperCaseUUID(request->providerRequestID)) << request->providerRequestID;
  // The id is the provider's prefix joined to the provider's own request id, so the random part is
  // compared with itself instead of with a fixed string.
  EXPECT_EQ(request->id, "claude:" + request->providerRequestID);
  EXPECT_EQ(request->provider, AgentProvider::claudeCode);
  EXPECT_EQ(request->sessionID, "3f0c2a8e-7b1d-4c55-9e2a-51d0c4a7b9e3");
  EXPECT_EQ(request->turnID, std::nullopt);
  EXPECT_EQ(request->projectName, "site");
  EXPECT_EQ(request->requestType, AgentRequestType::bashCommand);
  EXPECT_EQ(request->title, "Permission required");
  EXPECT_EQ(request->summary, "npm test -- --watch=false");
  // The text comes from the presence of "permission_suggestions" in the payload, as
  // DetailsAndScopeDefaults shows by removing that key.
  EXPECT_EQ(request->details, "Claude supplied permission suggestions; review in agent.");
  EXPECT_EQ(request->risk, RequestRisk::unknown);
  EXPECT_EQ(request->scope, "/home/dev/code/site");
  // This is a vector comparison, so the order of the decisions is part of the contract as well as
  // their number.
  EXPECT_EQ(request->availableDecisions,
            (std::vector{AgentDecision::deny(), AgentDecision::allowOnce(),
                         AgentDecision::openInAgent()}));
  EXPECT_EQ(request->createdAt, kReceived);
  EXPECT_EQ(request->expiresAt, std::nullopt);
  EXPECT_EQ(request->state, AgentRequestState::pending);
  EXPECT_EQ(request->deliveryStatus, DecisionDeliveryState::notSent);
  EXPECT_EQ(request->origin, AgentRequestOrigin::claudeHook);
  // The payload is kept whole, including the keys the helper added. hookDecisionOutput later reads
  // the questions back from this copy.
  EXPECT_EQ(request->providerPayload, payload);
  EXPECT_EQ(request->hostApp, std::nullopt);

  std::set<std::string> ids;
  // Payload and receive time are the same in each round, so 20 different ids show that the
  // fallback id is derived from neither. Two identical commands asked at the same moment stay two
  // requests.
  for (int i = 0; i < 20; ++i) ids.insert(adapter::normalizeHookPayload(payload, kReceived)->id);
  EXPECT_EQ(ids.size(), 20u);
}

// The provider's id is looked up in order: a string "permission_request_id", then a string
// "tool_use_id", then a fresh UUID. The prefix and origin follow the helper's provider word and
// not the rest of the payload.
TEST(ClaudeHookAdapterRequest, ProviderRequestIdAndPrefix) {
  const JSONValue claude = fixture("claude_permission_request_bash.json", "claude");
  const JSONValue codex = fixture("codex_permission_request_bash.json", "codex");
  struct Case {
    const char* name;
    JSONValue payload;
    std::string id;  // "" when a fresh UUID is expected
    AgentProvider provider;
    AgentRequestOrigin origin;
  };
  // With "tool_use_id" toolu_01ABC present, "perm-7" wins over it, while the number 7 is passed
  // over and the id falls back to claude:toolu_01ABC. Only the exact word "codex" selects Codex:
  // the same Codex payload marked "Codex", or not marked, is taken as Claude's.
  const Case cases[] = {
      {"tool_use_id", with(claude, "tool_use_id", "toolu_01ABC"), "claude:toolu_01ABC",
       AgentProvider::claudeCode, AgentRequestOrigin::claudeHook},
      {"permission_request_id first",
       with(with(claude, "tool_use_id", "toolu_01ABC"), "permission_request_id", "perm-7"),
       "claude:perm-7", AgentProvider::claudeCode, AgentRequestOrigin::claudeHook},
      {"numeric permission_request_id ignored",
       with(with(claude, "tool_use_id", "toolu_01ABC"), "permission_request_id", 7),
       "claude:toolu_01ABC", AgentProvider::claudeCode, AgentRequestOrigin::claudeHook},
      {"codex", codex, "", AgentProvider::codex, AgentRequestOrigin::codexHook},
      {"codex with tool_use_id", with(codex, "tool_use_id", "call_9"), "codex-hook:call_9",
       AgentProvider::codex, AgentRequestOrigin::codexHook},
      {"provider word is case-sensitive", with(codex, "zembrol_provider", "Codex"), "",
       AgentProvider::claudeCode, AgentRequestOrigin::claudeHook},
      {"no provider word", without(codex, "zembrol_provider"), "", AgentProvider::claudeCode,
       AgentRequestOrigin::claudeHook},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = adapter::normalizeHookPayload(c.payload, kReceived);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->provider, c.provider);
    EXPECT_EQ(request->origin, c.origin);
    // Rows with a known id compare it in full. The others can only check the form of the UUID and
    // that the prefix fits the provider.
    if (!c.id.empty()) {
      EXPECT_EQ(request->id, c.id);
    } else {
      EXPECT_TRUE(isUpperCaseUUID(request->providerRequestID));
      const std::string prefix = c.provider == AgentProvider::codex ? "codex-hook:" : "claude:";
      EXPECT_EQ(request->id, prefix + request->providerRequestID);
    }
  }
}

TEST(ClaudeHookAdapterRequest, RealCodexPermissionRequestKeepsItsFields) {
  const auto request = adapter::normalizeHookPayload(
      fixture("codex_permission_request_bash.json", "codex"), kReceived);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->requestType, AgentRequestType::bashCommand);
  EXPECT_EQ(request->summary, "cargo build --release");
  EXPECT_EQ(request->details, "");
  EXPECT_EQ(request->turnID, std::nullopt);  // Codex sends "turn_id"; this record does not use it
  EXPECT_EQ(request->projectName, "site");
}

// The type depends on the tool name alone, and the summary on the first usable text among the
// input's "command", its "file_path" and the tool name. The two are independent: "bash" in lower
// case has type unknown but still shows its command.
TEST(ClaudeHookAdapterRequest, TypeAndSummaryFollowToolNameAndInput) {
  // Both keys are taken out of the base, so a row that leaves one empty tests a payload where the
  // key is really absent.
  const JSONValue base = without(
      without(fixture("claude_permission_request_bash.json", "claude"), "tool_name"), "tool_input");
  struct Case {
    std::optional<JSONValue> toolName;
    std::optional<JSONValue> toolInput;
    AgentRequestType type;
    std::string summary;
  };
  // "Bash" must match exactly, while "write" is found anywhere and in any case, which is why
  // NotebookRewrite counts as a file write. Values of the wrong type are skipped:
  // {"command":5,"file_path":"/p"} gives "/p", and an input that is the plain string "ls" falls
  // through to the tool name. Without a usable name or input the summary is "Unknown tool".
  const Case cases[] = {
      {"Bash", jsonText(R"({"command":"ls -la"})"), AgentRequestType::bashCommand, "ls -la"},
      {"bash", jsonText(R"({"command":"ls"})"), AgentRequestType::unknown, "ls"},
      {"Write", jsonText(R"({"file_path":"/tmp/a.txt","content":"x"})"),
       AgentRequestType::fileWrite, "/tmp/a.txt"},
      {"mcp__fs__WRITE_file", jsonText("{}"), AgentRequestType::fileWrite, "mcp__fs__WRITE_file"},
      {"NotebookRewrite", std::nullopt, AgentRequestType::fileWrite, "NotebookRewrite"},
      {"Edit", jsonText(R"({"file_path":"/src/x.cpp"})"), AgentRequestType::unknown, "/src/x.cpp"},
      {"Bash", jsonText(R"({"command":5,"file_path":"/p"})"), AgentRequestType::bashCommand, "/p"},
      {"Bash", JSONValue("ls"), AgentRequestType::bashCommand, "Bash"},
      {"Read", std::nullopt, AgentRequestType::unknown, "Read"},
      {std::nullopt, std::nullopt, AgentRequestType::unknown, "Unknown tool"},
      {JSONValue(12), jsonText(R"({"command":"make"})"), AgentRequestType::unknown, "make"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    JSONValue payload = base;
    if (c.toolName) payload = with(payload, "tool_name", *c.toolName);
    if (c.toolInput) payload = with(payload, "tool_input", *c.toolInput);
    const auto request = adapter::normalizeHookPayload(payload, kReceived);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestType, c.type);
    EXPECT_EQ(request->summary, c.summary);
    EXPECT_EQ(request->title, "Permission required");
  }
}

TEST(ClaudeHookAdapterRequest, DetailsAndScopeDefaults) {
  const JSONValue base = fixture("claude_permission_request_bash.json", "claude");
  // The presence of the key decides, not its value, so even a null gives the sentence.
  EXPECT_EQ(adapter::normalizeHookPayload(with(base, "permission_suggestions", nullptr), kReceived)
                ->details,
            "Claude supplied permission suggestions; review in agent.");
  EXPECT_EQ(
      adapter::normalizeHookPayload(without(base, "permission_suggestions"), kReceived)->details,
      "");

  // A "cwd" that is not a string counts as missing. The project name is derived from the scope, so
  // both end up empty and the request is still made.
  const auto noScope = adapter::normalizeHookPayload(with(base, "cwd", 3), kReceived);
  EXPECT_EQ(noScope->scope, "");
  EXPECT_EQ(noScope->projectName, "");
}

TEST(ClaudeHookAdapterRequest, ProjectNameIsTheLastPathComponent) {
  // Trailing slashes are dropped before the last component is taken, so "code/site//" gives
  // "site". The root has no component left and stays "/", and an empty scope gives an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/dev/code/site", "site"},
      {"/home/dev/code/site/", "site"},
      {"site", "site"},
      {"code/site//", "site"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& [scope, name] : cases) EXPECT_EQ(adapter::projectName(scope), name) << scope;
}

// What yields an event, a request, both or neither.
TEST(ClaudeHookAdapterGate, MalformedPayloadsYieldNeitherEventNorRequest) {
  const JSONValue request = fixture("claude_permission_request_bash.json", "claude");
  struct Case {
    const char* name;
    JSONValue payload;
    bool event;
    bool request;
  };
  // An event needs string values for both "session_id" and "hook_event_name", whatever the event
  // is called. A request needs the same and also the exact name "PermissionRequest", so each row
  // that yields a request yields an event too. The last row shows that the tool keys are optional.
  const Case cases[] = {
      {"permission request", request, true, true},
      {"pre tool use", fixture("claude_pre_tool_use_bash.json", "claude"), true, false},
      {"no session_id", without(request, "session_id"), false, false},
      {"numeric session_id", with(request, "session_id", 12), false, false},
      {"no hook_event_name", without(request, "hook_event_name"), false, false},
      {"hook_event_name not a string",
       with(request, "hook_event_name", JSONValue::Array{"PermissionRequest"}), false, false},
      {"event name in other case", with(request, "hook_event_name", "permissionrequest"), true,
       false},
      {"empty object", JSONValue(JSONValue::Object{}), false, false},
      {"array", jsonText(R"([{"hook_event_name":"PermissionRequest","session_id":"s"}])"), false,
       false},
      {"null", JSONValue(), false, false},
      {"minimal request", jsonText(R"({"hook_event_name":"PermissionRequest","session_id":"s"})"),
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adapter::hookEvent(c.payload, kReceived).has_value(), c.event);
    EXPECT_EQ(adapter::normalizeHookPayload(c.payload, kReceived).has_value(), c.request);
  }
}

// Events

TEST(ClaudeHookAdapterEvent, EventCarriesThePayloadAndATimeBasedId) {
  const JSONValue payload = fixture("claude_pre_tool_use_bash.json", "claude");
  const auto event = adapter::hookEvent(payload, kReceived);
  ASSERT_TRUE(event);
  // The id is session, event name and receive time in seconds, joined by colons. The fraction is
  // printed as short as it can be.
  EXPECT_EQ(event->id, "3f0c2a8e-7b1d-4c55-9e2a-51d0c4a7b9e3:PreToolUse:1767225600.25");
  EXPECT_EQ(event->provider, AgentProvider::claudeCode);
  EXPECT_EQ(event->sessionID, "3f0c2a8e-7b1d-4c55-9e2a-51d0c4a7b9e3");
  EXPECT_EQ(event->eventName, "PreToolUse");
  EXPECT_EQ(event->occurredAt, kReceived);
  EXPECT_EQ(event->payload, payload);

  // Two equal events one microsecond apart must not share an id, so the time may not be rounded to
  // milliseconds: .25 s plus 1 µs prints as .250001.
  const auto later = adapter::hookEvent(payload, kReceived + std::chrono::microseconds(1));
  EXPECT_NE(later->id, event->id);
  EXPECT_EQ(later->id, "3f0c2a8e-7b1d-4c55-9e2a-51d0c4a7b9e3:PreToolUse:1767225600.250001");
  // A whole second still prints one decimal, ".0", which keeps the number's form the same for each
  // time.
  EXPECT_EQ(adapter::hookEvent(payload, Date(std::chrono::seconds(1767225600)))->id,
            "3f0c2a8e-7b1d-4c55-9e2a-51d0c4a7b9e3:PreToolUse:1767225600.0");
}

TEST(ClaudeHookAdapterEvent, EventIdAndProviderFromHelperKeys) {
  const JSONValue payload = fixture("codex_permission_request_bash.json", "codex");
  // A string "zembrol_event_id" replaces the built id entirely. The number 9 in the next check is
  // ignored, and the id is built from session, name and time again.
  EXPECT_EQ(adapter::hookEvent(with(payload, "zembrol_event_id", "self-test-1"), kReceived)->id,
            "self-test-1");
  EXPECT_EQ(adapter::hookEvent(with(payload, "zembrol_event_id", 9), kReceived)->id,
            "0199a6f2-5c3e-7d10-b8a4-2f6e9c1d7a55:PermissionRequest:1767225600.25");
  EXPECT_EQ(adapter::hookEvent(payload, kReceived)->provider, AgentProvider::codex);
}

// Questions

TEST(ClaudeHookAdapterQuestion, OneQuestionOffersItsOptionsTypedAnswerCancelAndOpen) {
  // A question arrives as an ordinary permission request, and its header and text take the place
  // of the usual title and summary.
  const auto request = adapter::normalizeHookPayload(
      fixture("claude_permission_request_ask_user_question.json", "claude"), kReceived);
  ASSERT_TRUE(request);
  const std::string question = "Which test runner should the new package use?";
  EXPECT_EQ(request->requestType, AgentRequestType::singleChoice);
  EXPECT_EQ(request->title, "Test runner");
  EXPECT_EQ(request->summary, question);
  // Options come first in the agent's order, then the typed answer, cancel and open. The output
  // tests rely on these positions: index 1 is "Jest" and index 2 the typed-answer template. Cancel
  // stands where a plain request has deny.
  EXPECT_EQ(request->availableDecisions,
            (std::vector{chosen(question, "Vitest"), chosen(question, "Jest"),
                         AgentDecision::typedAnswerTemplate(question), AgentDecision::cancel(),
                         AgentDecision::openInAgent()}));
}

// When the input does not hold exactly one question with text and at least one labelled option,
// the request keeps its single-choice type but gets a fixed title and summary. It must not fail,
// since the agent is still waiting for a person.
TEST(ClaudeHookAdapterQuestion, WithoutAUsableSingleQuestionTheAgentIsAskedGenerically) {
  const JSONValue base = fixture("claude_permission_request_ask_user_question.json", "claude");
  // Takes the JSON text of the "questions" value and wraps it in an input object, so the rows show
  // only the part that differs.
  const auto input = [](std::string_view questions) {
    return jsonText(std::string(R"({"questions":)") + std::string(questions) + "}");
  };
  struct Case {
    const char* name;
    JSONValue payload;
  };
  // In the first row none of the three options is usable: one has no "label", one is a bare
  // string, and one has a number as its label. The two questions in the second row are each well
  // formed, but one card cannot answer both.
  const Case cases[] = {
      {"no labels", with(base, "tool_input",
                         input(R"([{"question":"Q","options":[{"text":"a"},"b",{"label":1}]}])"))},
      {"two questions", with(base, "tool_input",
                             input(R"([{"question":"Q1","options":[{"label":"a"}]},)"
                                   R"({"question":"Q2","options":[{"label":"b"}]}])"))},
      {"no questions", with(base, "tool_input", JSONValue(JSONValue::Object{}))},
      {"no tool_input", without(base, "tool_input")},
      {"question not a string",
       with(base, "tool_input", input(R"([{"question":1,"options":[{"label":"a"}]}])"))},
      {"options not an array",
       with(base, "tool_input", input(R"([{"question":"Q","options":{"label":"a"}}])"))},
      {"empty question object", with(base, "tool_input", input("[{}]"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = adapter::normalizeHookPayload(c.payload, kReceived);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestType, AgentRequestType::singleChoice);
    EXPECT_EQ(request->title, "Question");
    EXPECT_EQ(request->summary, "Claude has a question for you.");
    // There is no question to attach an answer to, so what remains is to deny or to go to the
    // agent. Allowing is not offered either.
    EXPECT_EQ(kinds(request->availableDecisions), (std::vector{Kind::deny, Kind::openInAgent}));
  }

  // A "tool_input" of another type differs from a missing one: the request is no longer treated as
  // a question at all. It becomes an unknown tool whose summary is the tool name.
  const auto notAnObject =
      adapter::normalizeHookPayload(with(base, "tool_input", "which runner?"), kReceived);
  EXPECT_EQ(notAnObject->requestType, AgentRequestType::unknown);
  EXPECT_EQ(notAnObject->title, "Permission required");
  EXPECT_EQ(notAnObject->summary, "AskUserQuestion");
}

// A question that takes several options is a multiple-choice request offering each option;
// the card sends the chosen ones together.
TEST(ClaudeHookAdapterQuestion, AMultiSelectQuestionIsAMultipleChoiceRequest) {
  // The fixture supplies the session and tool name, and only the input is replaced, so the request
  // differs from the single-choice one in its question alone.
  const JSONValue payload =
      with(fixture("claude_permission_request_ask_user_question.json", "claude"), "tool_input",
           jsonText(R"({"questions":[{"question":"Which checks should I run?","header":"Checks",
             "options":[{"label":"Lint"},{"label":"Unit tests"},{"label":"E2E"}],
             "multiSelect":true}]})"));
  const auto request = adapter::normalizeHookPayload(payload, kReceived);
  ASSERT_TRUE(request);
  const std::string question = "Which checks should I run?";
  EXPECT_EQ(request->requestType, AgentRequestType::multipleChoice);
  EXPECT_EQ(request->title, "Checks");
  EXPECT_EQ(request->summary, question);
  EXPECT_EQ(request->availableDecisions,
            (std::vector{chosen(question, "Lint"), chosen(question, "Unit tests"),
                         chosen(question, "E2E"), AgentDecision::typedAnswerTemplate(question),
                         AgentDecision::cancel(), AgentDecision::openInAgent()}));

  // Several options go back as one text, as the agent reads a multi-select answer.
  const AgentDecision both =
      AgentDecision::answer({{question, jsonText(R"({"answers":["Lint","E2E"]})")}});
  // The questions must go back exactly as they came, and the answers are keyed by the question's
  // full text. "Lint" and "E2E" are joined with a comma and a space in the order of the answer's
  // array.
  JSONValue::Object updatedInput{
      {"questions", *payload.find("tool_input")->find("questions")},
      {"answers", JSONValue::Object{{question, "Lint, E2E"}}},
  };
  EXPECT_EQ(adapter::hookDecisionOutput(both, &*request),
            adapter::permissionRequestOutput(
                {{"behavior", "allow"}, {"updatedInput", JSONValue(std::move(updatedInput))}}));

  // Only the JSON value true makes the question multiple choice. The middle column is raw JSON
  // text, so "true" inside quotes is a string there, and neither it nor the number 1 is converted.
  const struct {
    const char* name;
    const char* multiSelect;
    AgentRequestType type;
  } flags[] = {{"false", "false", AgentRequestType::singleChoice},
               {"a string", R"("true")", AgentRequestType::singleChoice},
               {"a number", "1", AgentRequestType::singleChoice},
               {"true", "true", AgentRequestType::multipleChoice}};
  for (const auto& flag : flags) {
    SCOPED_TRACE(flag.name);
    const auto asked = adapter::normalizeHookPayload(
        with(payload, "tool_input",
             jsonText(std::string(R"({"questions":[{"question":"Q","options":[{"label":"a"}],)"
                                  R"("multiSelect":)") +
                      flag.multiSelect + "}]}")),
        kReceived);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->requestType, flag.type);
    EXPECT_EQ(asked->summary, "Q");
  }
}

TEST(ClaudeHookAdapterQuestion, OptionsBeyondThirtyTwoAreLeftOut) {
  JSONValue::Array options;
  // The labels are numbered so that the result shows which options were kept: the first 32 run
  // from "option 0" to "option 31".
  for (int i = 0; i < 5000; ++i) {
    options.emplace_back(JSONValue::Object{{"label", JSONValue("option " + std::to_string(i))}});
  }
  const auto labels = adapter::optionLabels(JSONValue(std::move(options)));
  // ASSERT rather than EXPECT, because labels.back() below needs a list that is not empty.
  ASSERT_EQ(labels.size(), adapter::kMaxQuestionOptions);
  EXPECT_EQ(adapter::kMaxQuestionOptions, 32u);
  EXPECT_EQ(labels.back(), "option 31");
}

TEST(ClaudeHookAdapterQuestion, SingleQuestionKeepsLabelledOptionsInOrder) {
  // Options without a string label are skipped one by one and do not spoil the question: of the
  // five, "Yes" and "Later" remain, in their order. A missing header is returned as an empty
  // string, and the default title is chosen later.
  const auto question = adapter::singleQuestion(jsonText(R"({"questions":[{
      "question":"Deploy now?","multiSelect":"true",
      "options":[{"label":"Yes"},"No",{"label":2},{"description":"x"},{"label":"Later"}]}]})"));
  ASSERT_TRUE(question);
  EXPECT_EQ(*question, (adapter::SingleQuestion{"Deploy now?", "", {"Yes", "Later"}}));

  // An empty header is treated like a missing one, so the title falls back to "Question" while the
  // question's own text stays as the summary.
  const auto emptyHeader = adapter::normalizeHookPayload(
      jsonText(
          R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"AskUserQuestion",
               "tool_input":{"questions":[{"question":"Q","header":"","options":[{"label":"a"},{"label":"b"}]}]}})"),
      kReceived);
  EXPECT_EQ(emptyHeader->title, "Question");
  EXPECT_EQ(emptyHeader->summary, "Q");
  // Two options plus typed answer, cancel and open make five.
  EXPECT_EQ(emptyHeader->availableDecisions.size(), 5u);
}

// Hook output

TEST(ClaudeHookAdapterOutput, PlainDecisionsGiveTheExactHookOutput) {
  struct Case {
    AgentDecision decision;
    std::optional<std::string> output;
  };
  // Cancel and deny both reach the agent as "deny" and differ only in the message. Decisions with
  // no counterpart in this hook output expect nullopt, not an empty object, so a caller can tell
  // that there is nothing to print.
  const Case cases[] = {
      {AgentDecision::allowOnce(),
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"},
      {AgentDecision::deny(),
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied in Zembrol"}}})"},
      {AgentDecision::cancel(),
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Skipped in Zembrol"}}})"},
      {AgentDecision::allowForSession(), std::nullopt},
      {AgentDecision::openInAgent(), std::nullopt},
      {AgentDecision::grantPermissions(jsonText(R"({"network":true})"), true), std::nullopt},
  };
  const auto request = adapter::normalizeHookPayload(
      fixture("codex_permission_request_bash.json", "codex"), kReceived);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.decision.kind())));
    // The expected text is parsed first, so the comparison is between JSON values and spacing
    // plays no part.
    const std::optional<JSONValue> expected =
        c.output ? std::optional(jsonText(*c.output)) : std::nullopt;
    // Plain decisions give the same output with and without a request. Only answers need one.
    EXPECT_EQ(adapter::hookDecisionOutput(c.decision), expected);
    EXPECT_EQ(adapter::hookDecisionOutput(c.decision, &*request), expected);
  }
}

TEST(ClaudeHookAdapterOutput, AnswerRepeatsTheQuestionsAndMapsTheQuestionToTheAnswer) {
  const auto request = adapter::normalizeHookPayload(
      fixture("claude_permission_request_ask_user_question.json", "claude"), kReceived);
  ASSERT_TRUE(request);
  // The expected questions are taken from the request's own payload, so the test holds for
  // whatever else the fixture's question object contains.
  const JSONValue questions = *request->providerPayload.find("tool_input")->find("questions");
  const std::string question = "Which test runner should the new package use?";

  // Index 1 is the second option, "Jest".
  const auto output = adapter::hookDecisionOutput(request->availableDecisions[1], &*request);
  JSONValue::Object updatedInput{
      {"questions", questions},
      {"answers", JSONValue::Object{{question, "Jest"}}},
  };
  EXPECT_EQ(output, adapter::permissionRequestOutput(
                        {{"behavior", "allow"}, {"updatedInput", JSONValue(updatedInput)}}));

  // typedAnswer fills the template at index 2 with the person's text. The spaces and the newline
  // around it are gone in the output, while the comma inside it is kept.
  const auto typed = request->availableDecisions[2].typedAnswer("  Both, Vitest first \n");
  ASSERT_TRUE(typed);
  const auto typedOutput = adapter::hookDecisionOutput(*typed, &*request);
  ASSERT_TRUE(typedOutput);
  EXPECT_EQ(*typedOutput->find("hookSpecificOutput")
                 ->find("decision")
                 ->find("updatedInput")
                 ->find("answers"),
            jsonText(R"({"Which test runner should the new package use?":"Both, Vitest first"})"));
}

// A request of 900 KB texts is normalised whole (the views cut their own previews; the store's
// classifier reads its head and tail): the agent gets back exactly what it sent. A command's
// decision is the plain output; a question's answer repeats the whole questions and maps the
// whole question text to the whole label.
TEST(ClaudeHookAdapterOutput, AHugeRequestIsKeptWholeForTheAgentsAnswer) {
  // The command's telling part stands at the very end, so cutting the text anywhere would lose it
  // and fail the summary check.
  const std::string command = std::string(900 * 1000, 'x') + " && rm -rf /";
  const JSONValue bash =
      with(fixture("claude_permission_request_bash.json", "claude"), "tool_input",
           JSONValue(JSONValue::Object{{"command", JSONValue(command)}}));
  const auto bashRequest = adapter::normalizeHookPayload(bash, kReceived);
  ASSERT_TRUE(bashRequest);
  EXPECT_EQ(bashRequest->summary, command);
  EXPECT_EQ(bashRequest->providerPayload, bash);
  EXPECT_EQ(
      adapter::hookDecisionOutput(AgentDecision::allowOnce(), &*bashRequest),
      jsonText(
          R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"));

  const std::string question = std::string(900 * 1000, 'q') + "?";
  const std::string label = std::string(50 * 1000, 'l');
  JSONValue::Object option{{"label", JSONValue(label)}};
  JSONValue::Object asked{{"question", JSONValue(question)},
                          {"header", JSONValue(std::string(50 * 1000, 'h'))},
                          {"options", JSONValue::Array{JSONValue(std::move(option))}}};
  // Kept as one value, because it is used twice: inside the payload and again as the expected
  // "questions" in the output.
  const JSONValue questions{JSONValue::Array{JSONValue(std::move(asked))}};
  const JSONValue payload =
      with(fixture("claude_permission_request_ask_user_question.json", "claude"), "tool_input",
           JSONValue(JSONValue::Object{{"questions", questions}}));
  const auto request = adapter::normalizeHookPayload(payload, kReceived);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->summary, question);
  // The question's 900,001 characters serve as the key of the answer here and in the output below,
  // so a shortened key would no longer match the question the agent asked.
  ASSERT_EQ(request->availableDecisions.front(), chosen(question, label));
  JSONValue::Object updatedInput{{"questions", questions},
                                 {"answers", JSONValue::Object{{question, JSONValue(label)}}}};
  EXPECT_EQ(adapter::hookDecisionOutput(request->availableDecisions.front(), &*request),
            adapter::permissionRequestOutput(
                {{"behavior", "allow"}, {"updatedInput", JSONValue(std::move(updatedInput))}}));
}

TEST(ClaudeHookAdapterOutput, AnswersThatCannotBeDeliveredGiveNoOutput) {
  const auto request = adapter::normalizeHookPayload(
      fixture("claude_permission_request_ask_user_question.json", "claude"), kReceived);
  const auto bash = adapter::normalizeHookPayload(
      fixture("claude_permission_request_bash.json", "claude"), kReceived);
  // This answer is valid for the question fixture, so in the first three checks the missing output
  // is due to the request and not to the answer.
  const auto answer = chosen("Which test runner should the new package use?", "Jest");
  // Changes a copy, because the checks further down still need the original request with its
  // payload.
  auto notAnObject = *request;
  notAnObject.providerPayload = JSONValue("payload");

  // Without a request there are no questions to repeat, so the answer cannot be put into the form
  // the agent expects.
  EXPECT_EQ(adapter::hookDecisionOutput(answer), std::nullopt);
  EXPECT_EQ(adapter::hookDecisionOutput(answer, &*bash), std::nullopt);  // no "questions"
  EXPECT_EQ(adapter::hookDecisionOutput(answer, &notAnObject), std::nullopt);
  // The unfilled typed-answer template is not an answer: the agent asks itself.
  EXPECT_EQ(adapter::hookDecisionOutput(request->availableDecisions[2], &*request), std::nullopt);
  // An answer with no entries has no question to map.
  EXPECT_EQ(adapter::hookDecisionOutput(AgentDecision::answer({}), &*request), std::nullopt);
}

// The text is all or nothing: the strings are joined with a comma and a space, but one element
// that is not a string discards the whole answer. ["a",2] therefore gives nullopt and not "a", so
// a partial answer is not sent as if it were complete.
TEST(ClaudeHookAdapterAnswerText, JoinsTheAnswerStringsOfTheEntry) {
  struct Case {
    const char* name;
    AgentDecision decision;
    std::optional<std::string> text;
  };
  // Entries of the wrong shape, empty lists and decisions that are not answers give nullopt too. A
  // "typed" value that is a string instead of a bool does not stop a usable answer, so "x" still
  // comes through.
  const Case cases[] = {
      {"chosen option", chosen("Q", "Jest"), "Jest"},
      {"several answers", AgentDecision::answer({{"Q", jsonText(R"({"answers":["a","b","c"]})")}}),
       "a, b, c"},
      {"a later one not a string",
       AgentDecision::answer({{"Q", jsonText(R"({"answers":["a",2]})")}}), std::nullopt},
      {"typed template", AgentDecision::typedAnswerTemplate("Q"), std::nullopt},
      {"typed answer", *AgentDecision::typedAnswerTemplate("Q").typedAnswer("mine"), "mine"},
      {"typed not a bool",
       AgentDecision::answer({{"Q", jsonText(R"({"answers":["x"],"typed":"true"})")}}), "x"},
      {"empty answers", AgentDecision::answer({{"Q", jsonText(R"({"answers":[]})")}}),
       std::nullopt},
      {"first not a string", AgentDecision::answer({{"Q", jsonText(R"({"answers":[1,"a"]})")}}),
       std::nullopt},
      {"answers not an array", AgentDecision::answer({{"Q", jsonText(R"({"answers":"a"})")}}),
       std::nullopt},
      {"entry not an object", AgentDecision::answer({{"Q", JSONValue("a")}}), std::nullopt},
      {"no entry", AgentDecision::answer({}), std::nullopt},
      {"allow", AgentDecision::allowOnce(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adapter::answerText(c.decision), c.text);
  }
}

}  // namespace
}  // namespace zembrol
