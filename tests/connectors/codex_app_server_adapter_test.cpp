/*
 * Checks how result() turns a decision into the JSON sent back to Codex, as far as that depends on
 * the request's payload. Each test wraps a payload text in a bare request and runs a table of
 * decisions against it. Here a "permissions" member marks a permissions request, a "question"
 * member marks a question, and a payload with neither is a plain approval. The tables share the
 * same decisions, so the differences between them show what the payload changes.
 */
#include "connectors/codex_app_server_adapter.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

namespace zembrol {
namespace {

using testing::jsonText;

// Skips request() on purpose of isolation: the fields not set here keep their defaults, so the
// payload is what makes one test differ from the next.
NormalizedAgentRequest requestWithPayload(std::string_view payload) {
  NormalizedAgentRequest request;
  request.id = "codex-app:1";
  request.origin = AgentRequestOrigin::codexAppServer;
  request.providerPayload = jsonText(payload);
  return request;
}

JSONValue answers() { return JSONValue::Object{{"answers", JSONValue::Array{"Yes"}}}; }
JSONValue network() { return JSONValue::Object{{"network", JSONValue::Object{{"enabled", true}}}}; }
// Differs from network(), so a result shows whether it holds the permissions of the decision or
// those the payload asked for.
JSONValue repoWrite() {
  return JSONValue::Object{{"fileSystem", JSONValue::Object{{"write", JSONValue::Array{"/repo"}}}}};
}
const AgentDecision kAnswer = AgentDecision::answer({{"q1", answers()}});
// The second argument is the scope: false comes out as "turn", true as "session".
const AgentDecision kGrantForTurn = AgentDecision::grantPermissions(network(), false);
const AgentDecision kGrantForSession = AgentDecision::grantPermissions(repoWrite(), true);

struct Case {
  const char* name;
  AgentDecision decision;
  const char* expected;  // nullptr: no result
};

void expectResults(std::string_view payload, const std::vector<Case>& cases) {
  const NormalizedAgentRequest request = requestWithPayload(payload);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + std::string(payload));
    const std::optional<JSONValue> result = CodexAppServerAdapter::result(c.decision, request);
    if (!c.expected) {
      EXPECT_FALSE(result.has_value()) << result->dump();
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, jsonText(c.expected)) << result->dump();
    }
  }
}

// "permissions" wins over "question" when both are there. Allowing echoes the permissions of the
// payload, and both refusals send an empty object for the turn. A grant that brings its own
// permissions gives no result here, and neither does an answer.
TEST(CodexAppServerAdapterTest, PermissionsRequestGetsBackWhatItAskedForOrNothing) {
  expectResults(R"({"permissions": {"network": {"enabled": true}}, "question": "ignored"})",
                {
                    {"allowOnce", AgentDecision::allowOnce(),
                     R"({"permissions": {"network": {"enabled": true}}, "scope": "turn"})"},
                    {"allowForSession", AgentDecision::allowForSession(),
                     R"({"permissions": {"network": {"enabled": true}}, "scope": "session"})"},
                    {"deny", AgentDecision::deny(), R"({"permissions": {}, "scope": "turn"})"},
                    {"cancel", AgentDecision::cancel(), R"({"permissions": {}, "scope": "turn"})"},
                    {"answer", kAnswer, nullptr},
                    {"grantPermissions", kGrantForSession, nullptr},
                    {"openInAgent", AgentDecision::openInAgent(), nullptr},
                });
}

// A question changes the two refusals alone. Approvals and grants come out just as they do for a
// plain approval in the next test.
TEST(CodexAppServerAdapterTest, QuestionTakesAnswersAndTurnsRefusalIntoNoAnswers) {
  expectResults(
      R"({"question": {"id": "q1"}})",
      {
          {"answer", kAnswer, R"({"answers": {"q1": {"answers": ["Yes"]}}})"},
          {"grant for turn", kGrantForTurn,
           R"({"permissions": {"network": {"enabled": true}}, "scope": "turn"})"},
          {"grant for session", kGrantForSession,
           R"({"permissions": {"fileSystem": {"write": ["/repo"]}}, "scope": "session"})"},
          {"allowOnce", AgentDecision::allowOnce(), R"({"decision": "accept"})"},
          {"allowForSession", AgentDecision::allowForSession(),
           R"({"decision": "acceptForSession"})"},
          {"deny", AgentDecision::deny(), R"({"answers": {}})"},
          {"cancel", AgentDecision::cancel(), R"({"answers": {}})"},
          {"openInAgent", AgentDecision::openInAgent(), nullptr},
      });
}

TEST(CodexAppServerAdapterTest, PlainApprovalTakesADecisionWord) {
  const std::vector<Case> cases{
      {"answer", kAnswer, R"({"answers": {"q1": {"answers": ["Yes"]}}})"},
      {"grant for session", kGrantForSession,
       R"({"permissions": {"fileSystem": {"write": ["/repo"]}}, "scope": "session"})"},
      {"allowOnce", AgentDecision::allowOnce(), R"({"decision": "accept"})"},
      {"allowForSession", AgentDecision::allowForSession(), R"({"decision": "acceptForSession"})"},
      {"deny", AgentDecision::deny(), R"({"decision": "decline"})"},
      {"cancel", AgentDecision::cancel(), R"({"decision": "cancel"})"},
      {"openInAgent", AgentDecision::openInAgent(), nullptr},
  };
  // Any payload without the two members reads as a plain approval, objects or not.
  for (const char* payload : {R"({"command": "ls"})", "{}", "null", R"(["permissions"])"}) {
    // In the last payload "permissions" is an element of an array and not a member, so it does not
    // count.
    expectResults(payload, cases);
  }
}

// This differs from the top level of a message, where a null member counts as absent.
TEST(CodexAppServerAdapterTest, MembersCountByPresenceWhateverTheirValue) {
  // A null "permissions" still marks a permissions request, and is what gets granted back.
  expectResults(R"({"permissions": null})", {{"allowOnce", AgentDecision::allowOnce(),
                                              R"({"permissions": null, "scope": "turn"})"}});
  expectResults(R"({"question": null})", {{"deny", AgentDecision::deny(), R"({"answers": {}})"}});
}

}  // namespace
}  // namespace zembrol
