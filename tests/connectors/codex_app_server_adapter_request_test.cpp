// Server requests of the Codex app-server into requests, and the results of decisions on them.

#include <gtest/gtest.h>

#include <chrono>

#include "connectors/codex_app_server_adapter.h"
#include "support/json_text.h"

namespace zembrol {
namespace {

using testing::jsonText;

const Date kReceived = Date(std::chrono::seconds(1'800'000'000));

// Parses a text that the test wrote itself. gtest's ASSERT macros fit only void functions, so a
// text that does not parse is recorded as a failure and an empty message goes on; value_or keeps
// the empty optional from being read.
JSONRPCMessage message(std::string_view text) {
  const auto parsed = JSONRPCMessage::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(JSONRPCMessage{});
}

// Reduces decisions to the words of their kinds, in order. What a decision carries is lost here,
// so two answers with different options look alike; a test that needs the content compares the
// AgentDecision values themselves.
std::vector<std::string> kinds(const std::vector<AgentDecision>& decisions) {
  std::vector<std::string> names;
  for (const AgentDecision& d : decisions) names.emplace_back(rawValue(d.kind()));
  return names;
}

// A command approval as Codex 0.177.3 sends it for an escalated command.
constexpr std::string_view kRealCommandApproval =
    R"({"method":"item/commandExecution/requestApproval","id":0,
  "params":{"kind":"command","threadId":"th-1","turnId":"tu-1","itemId":"call_1","startedAtMs":1797404711680,
  "environmentId":"local","reason":"needs write","command":"/bin/bash -lc 'touch marker.txt'",
  "cwd":"/tmp/proto/proj","commandActions":[{"type":"unknown","command":"touch marker.txt"}],
  "proposedExecpolicyAmendment":["touch","marker.txt"],
  "availableDecisions":["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","marker.txt"]}},"cancel"]}})";

// The given list decides what is offered: "accept" and "cancel" keep their order as allowOnce and
// cancel, the object between them is dropped, and openInAgent is added at the end. No deny
// appears, because a command approval with a list does not get the default set.
TEST(CodexAppServerAdapterRequestTest, ARealCommandApprovalBecomesAPendingRequest) {
  const JSONRPCMessage m = message(kRealCommandApproval);
  const auto request = CodexAppServerAdapter::request(m, kReceived);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, "codex:0");
  EXPECT_EQ(request->provider, AgentProvider::codex);
  EXPECT_EQ(request->providerRequestID, "0");
  EXPECT_EQ(request->sessionID, "th-1");
  EXPECT_EQ(request->turnID, "tu-1");
  EXPECT_EQ(request->projectName, "proj");
  EXPECT_EQ(request->requestType, AgentRequestType::bashCommand);
  EXPECT_EQ(request->title, "Command approval");
  // The summary is the full "command" text with its shell wrapper, not the shorter "touch
  // marker.txt" from commandActions. The reason then goes to details.
  EXPECT_EQ(request->summary, "/bin/bash -lc 'touch marker.txt'");
  EXPECT_EQ(request->details, "needs write");
  EXPECT_EQ(request->risk, RequestRisk::unknown);
  EXPECT_EQ(request->scope, "/tmp/proto/proj");
  // The amendment object has no decision of ours.
  EXPECT_EQ(kinds(request->availableDecisions),
            (std::vector<std::string>{"allowOnce", "cancel", "openInAgent"}));
  EXPECT_EQ(request->createdAt, kReceived);
  EXPECT_FALSE(request->expiresAt);
  EXPECT_EQ(request->state, AgentRequestState::pending);
  EXPECT_EQ(request->deliveryStatus, DecisionDeliveryState::notSent);
  EXPECT_EQ(request->origin, AgentRequestOrigin::codexAppServer);
  // The params are kept whole because result() reads the payload later to choose the form of its
  // answer.
  EXPECT_EQ(request->providerPayload, *m.params);
  EXPECT_FALSE(request->hostApp);
}

// Without a list an approval offers deny, allowOnce and openInAgent; with one, a file change
// follows that list in its own order. The list ["later"] holds no known word, so openInAgent alone
// remains and the defaults do not come back. A permissions request offers its fixed set even
// though its list says only "accept".
TEST(CodexAppServerAdapterRequestTest, EachMethodHasItsTypeTitleAndDecisions) {
  struct Case {
    const char* method;
    const char* params;
    AgentRequestType type;
    const char* title;
    std::vector<std::string> decisions;
  };
  // A null "networkApprovalContext" still makes a network approval. A question without an id is
  // not used, so its header "H" does not become the title. With two questions the first one sets
  // type and title, here singleChoice and "Pick", but no answers are offered, just cancel and
  // openInAgent.
  const std::vector<Case> cases{
      {"item/commandExecution/requestApproval",
       R"({"command":"ls"})",
       AgentRequestType::bashCommand,
       "Command approval",
       {"deny", "allowOnce", "openInAgent"}},
      {"item/commandExecution/requestApproval",
       R"({"networkApprovalContext":null})",
       AgentRequestType::networkAccess,
       "Network approval",
       {"deny", "allowOnce", "openInAgent"}},
      {"item/fileChange/requestApproval",
       R"({"reason":null,"grantRoot":null})",
       AgentRequestType::fileWrite,
       "File change approval",
       {"deny", "allowOnce", "openInAgent"}},
      {"item/fileChange/requestApproval",
       R"({"availableDecisions":["accept","acceptForSession","decline","cancel"]})",
       AgentRequestType::fileWrite,
       "File change approval",
       {"allowOnce", "allowForSession", "deny", "cancel", "openInAgent"}},
      {"item/fileChange/requestApproval",
       R"({"availableDecisions":["later"]})",
       AgentRequestType::fileWrite,
       "File change approval",
       {"openInAgent"}},
      {"item/permissions/requestApproval",
       R"({"permissions":{"network":{"enabled":true}},
         "availableDecisions":["accept"]})",
       AgentRequestType::filesystemPermission,
       "Permission request",
       {"deny", "allowOnce", "openInAgent"}},
      {"mcpServer/elicitation/request",
       R"({"serverName":"s","message":"Name?","mode":"form"})",
       AgentRequestType::mcpTool,
       "MCP input required",
       {"answer", "deny", "cancel", "openInAgent"}},
      {"item/tool/requestUserInput",
       R"({"questions":[]})",
       AgentRequestType::freeText,
       "Input required",
       {"cancel", "openInAgent"}},
      {"tool/requestUserInput",
       R"({"questions":[{"header":"H","question":"Q?"}]})",
       AgentRequestType::freeText,
       "Input required",
       {"cancel", "openInAgent"}},
      {"item/tool/requestUserInput",
       R"({"questions":[{"id":"q","header":"Pick","question":"Q?","options":[{"label":"A"},{"label":"B"}]},
                        {"id":"r","question":"R?"}]})",
       AgentRequestType::singleChoice,
       "Pick",
       {"cancel", "openInAgent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    // The message is put together from its parts and not parsed. Its id may be any number here but
    // must be set: without one, request() returns nothing.
    JSONRPCMessage m;
    m.id = JSONValue(3);
    m.method = c.method;
    m.params = jsonText(c.params);
    const auto request = CodexAppServerAdapter::request(m, kReceived);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestType, c.type);
    EXPECT_EQ(request->title, c.title);
    EXPECT_EQ(kinds(request->availableDecisions), c.decisions);
  }
}

// A lone question with options becomes one ready answer per labelled option. Here "Vitest" and
// "Jest" are offered in their order, the entry without a label is skipped, then come the template
// for a typed answer, cancel and openInAgent.
TEST(CodexAppServerAdapterRequestTest, ASingleQuestionOffersItsOptionsThenTypingThenCancel) {
  const auto request = CodexAppServerAdapter::request(
      message(R"({"id":"u-1","method":"item/tool/requestUserInput","params":{"threadId":"t",
        "questions":[{"id":"runner","header":"","question":"Which runner?","isOther":true,
          "options":[{"label":"Vitest","description":"fast"},{"nolabel":1},{"label":"Jest"}]}]}})"),
      kReceived);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, "codex:u-1");
  EXPECT_EQ(request->requestType, AgentRequestType::singleChoice);
  EXPECT_EQ(request->title, "Input required");  // an empty header keeps the default
  EXPECT_EQ(request->summary, "Which runner?");
  // An answer maps the question's id to an object with a list of texts: picking Vitest gives
  // {"runner":{"answers":["Vitest"]}}. The option's description is no part of it.
  const auto answerOf = [](const char* label) {
    return AgentDecision::answer(
        {{"runner", JSONValue::Object{{"answers", JSONValue::Array{label}}}}});
  };
  EXPECT_EQ(request->availableDecisions,
            (std::vector<AgentDecision>{answerOf("Vitest"), answerOf("Jest"),
                                        AgentDecision::typedAnswerTemplate("runner"),
                                        AgentDecision::cancel(), AgentDecision::openInAgent()}));

  // Without options the type is freeText, the header "Name" replaces the default title, and the
  // typed answer is the one way to answer.
  const auto typed = CodexAppServerAdapter::request(
      message(R"({"id":1,"method":"item/tool/requestUserInput","params":{
        "questions":[{"id":"name","header":"Name","question":"Your name?"}]}})"),
      kReceived);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->requestType, AgentRequestType::freeText);
  EXPECT_EQ(typed->title, "Name");
  EXPECT_EQ(typed->availableDecisions,
            (std::vector<AgentDecision>{AgentDecision::typedAnswerTemplate("name"),
                                        AgentDecision::cancel(), AgentDecision::openInAgent()}));
}

// Both identifiers come from the message's id, the second with "codex:" in front. Numbers are
// written as whole numbers, so 17.0 gives "17" and 7.6 is rounded to "8". Text is taken as it is,
// even when empty. An id that is neither number nor text, such as true or {}, still makes a
// request, under a fixed word.
TEST(CodexAppServerAdapterRequestTest, TheRequestNumberComesFromTheId) {
  struct Case {
    // JSON source that is pasted into the message as it stands, so 7 becomes a number and a row
    // needs inner quotes of its own to become a string.
    const char* id;
    const char* number;
  };
  for (const Case& c : std::vector<Case>{{"7", "7"},
                                         {"7.6", "8"},
                                         {"-2", "-2"},
                                         {"17.0", "17"},
                                         {"\"abc\"", "abc"},
                                         {"\"\"", ""},
                                         {"true", "unsupported-id"},
                                         {"{}", "unsupported-id"}}) {
    const auto request = CodexAppServerAdapter::request(
        message(std::string(R"({"method":"item/fileChange/requestApproval","params":{},"id":)") +
                c.id + "}"),
        kReceived);
    ASSERT_TRUE(request) << c.id;
    EXPECT_EQ(request->providerRequestID, c.number) << c.id;
    EXPECT_EQ(request->id, std::string("codex:") + c.number) << c.id;
  }
}

TEST(CodexAppServerAdapterRequestTest, MissingFieldsTakeTheirDefaults) {
  const auto request = CodexAppServerAdapter::request(
      message(R"({"id":1,"method":"item/commandExecution/requestApproval",
                  "params":{"threadId":5,"cwd":null,"reason":"Needs the network"}})"),
      kReceived);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->sessionID, "codex-unknown");
  EXPECT_FALSE(request->turnID);
  // A null cwd leaves the scope empty, and the project name with it, as the name is the last part
  // of that path.
  EXPECT_EQ(request->scope, "");
  EXPECT_EQ(request->projectName, "");
  // Without a command the reason is both summary and details.
  EXPECT_EQ(request->summary, "Needs the network");
  EXPECT_EQ(request->details, "Needs the network");
}

// request() wants an id, a supported method and an object as params, all at once. The file change
// rows each lack one of these. The rows for "item/tool/call" and "execCommandApproval" have a good
// id and good params, so it is the method alone that rules them out.
TEST(CodexAppServerAdapterRequestTest, OnlySupportedServerRequestsWithObjectParamsBecomeRequests) {
  for (const char* text : {
           R"({"method":"serverRequest/resolved","params":{"requestId":0,"threadId":"t"}})",
           R"({"id":1,"result":{"thread":{"id":"t"}}})",
           R"({"id":1,"method":"item/tool/call","params":{}})",
           R"({"id":1,"method":"execCommandApproval","params":{}})",
           R"({"method":"item/fileChange/requestApproval","params":{}})",
           R"({"id":1,"method":"item/fileChange/requestApproval"})",
           R"({"id":1,"method":"item/fileChange/requestApproval","params":[]})",
           // A null member is absent: no id, no request (never "codex:unsupported-id").
           R"({"id":null,"method":"item/fileChange/requestApproval","params":{}})",
           R"({"id":1,"method":"item/fileChange/requestApproval","params":null})",
       }) {
    EXPECT_FALSE(CodexAppServerAdapter::request(message(text), kReceived)) << text;
  }
}

TEST(CodexAppServerAdapterRequestTest, DecisionWordsAndDecisionLists) {
  EXPECT_EQ(CodexAppServerAdapter::decision("accept"), AgentDecision::allowOnce());
  EXPECT_EQ(CodexAppServerAdapter::decision("acceptForSession"), AgentDecision::allowForSession());
  EXPECT_EQ(CodexAppServerAdapter::decision("decline"), AgentDecision::deny());
  EXPECT_EQ(CodexAppServerAdapter::decision("cancel"), AgentDecision::cancel());
  EXPECT_FALSE(CodexAppServerAdapter::decision("Accept"));
  EXPECT_FALSE(CodexAppServerAdapter::decision(JSONValue(1)));

  // decisions() takes a pointer, which is null for a missing list. A lone "accept" is not a list
  // at all and counts as missing too, unlike a list of unknown words, which gives no defaults.
  const JSONValue notAList("accept");
  EXPECT_EQ(kinds(CodexAppServerAdapter::decisions(&notAList)),
            (std::vector<std::string>{"deny", "allowOnce", "openInAgent"}));
  EXPECT_EQ(kinds(CodexAppServerAdapter::decisions(nullptr)),
            (std::vector<std::string>{"deny", "allowOnce", "openInAgent"}));
}

// Results of decisions on requests made by request(), as Codex's schema wants them.
struct ResultCase {
  const char* name;
  AgentDecision decision;
  const char* expected;  // nullptr: no result
};

// Makes the request once through request() and then asks result() about each decision on it, so
// result() sees exactly the payload that request() kept. An ASSERT in here leaves just this
// helper; a test with two calls goes on to its second.
void expectResults(std::string_view serverRequest, const std::vector<ResultCase>& cases) {
  const auto request = CodexAppServerAdapter::request(message(serverRequest), kReceived);
  ASSERT_TRUE(request) << serverRequest;
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = CodexAppServerAdapter::result(c.decision, *request);
    if (!c.expected) {
      // dump() on the optional is reached only when the check fails, which means there is a value
      // to print.
      EXPECT_FALSE(result) << result->dump();
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, jsonText(c.expected)) << result->dump();
    }
  }
}

// An elicitation is answered with an action word. An answer's content is passed on unchanged,
// including the inner "answers" lists, and an empty answer still sends "content" as {}.
TEST(CodexAppServerAdapterRequestTest, ElicitationAnswersWithAnAction) {
  expectResults(
      R"({"id":4,"method":"mcpServer/elicitation/request","params":{"threadId":"t","serverName":"s",
          "message":"Which name?","mode":"form","requestedSchema":{"type":"object","properties":{}}}})",
      {
          {"answer", AgentDecision::answer({}), R"({"action":"accept","content":{}})"},
          {"answer with content",
           AgentDecision::answer(
               {{"name", JSONValue::Object{{"answers", JSONValue::Array{"Ann"}}}}}),
           R"({"action":"accept","content":{"name":{"answers":["Ann"]}}})"},
          {"deny", AgentDecision::deny(), R"({"action":"decline"})"},
          {"cancel", AgentDecision::cancel(), R"({"action":"cancel"})"},
          {"allowOnce", AgentDecision::allowOnce(), nullptr},
          {"openInAgent", AgentDecision::openInAgent(), nullptr},
      });
}

// This form has no word for a refusal, so deny and cancel both become an empty "answers" object,
// while an answer sends its own entries under that member.
TEST(CodexAppServerAdapterRequestTest, UserInputRefusalSendsNoAnswers) {
  expectResults(
      R"({"id":5,"method":"item/tool/requestUserInput","params":{"threadId":"t","turnId":"u",
          "itemId":"i","isBlocking":true,"questions":[{"id":"q","header":"H","question":"Q?"}]}})",
      {
          {"answer",
           AgentDecision::answer({{"q", JSONValue::Object{{"answers", JSONValue::Array{"x"}}}}}),
           R"({"answers":{"q":{"answers":["x"]}}})"},
          {"deny", AgentDecision::deny(), R"({"answers":{}})"},
          {"cancel", AgentDecision::cancel(), R"({"answers":{}})"},
          {"openInAgent", AgentDecision::openInAgent(), nullptr},
      });
}

// result() does not consult the offered list: the real approval offers no deny, yet deny still
// gives "decline".
TEST(CodexAppServerAdapterRequestTest, ApprovalsAnswerWithADecisionWord) {
  expectResults(kRealCommandApproval,
                {
                    {"allowOnce", AgentDecision::allowOnce(), R"({"decision":"accept"})"},
                    {"cancel", AgentDecision::cancel(), R"({"decision":"cancel"})"},
                    {"deny", AgentDecision::deny(), R"({"decision":"decline"})"},
                    {"openInAgent", AgentDecision::openInAgent(), nullptr},
                });
  // A permissions request is answered with permissions and not with a word. Allowing sends back
  // the object that was asked for, denying sends an empty one, and both say "turn" as the scope.
  expectResults(
      R"({"id":6,"method":"item/permissions/requestApproval","params":{"threadId":"t","cwd":"/w",
          "permissions":{"network":{"enabled":true}}}})",
      {
          {"allowOnce", AgentDecision::allowOnce(),
           R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"},
          {"deny", AgentDecision::deny(), R"({"permissions":{},"scope":"turn"})"},
      });
}

}  // namespace
}  // namespace zembrol
