#include "connectors/opencode_bridge.h"

#include <gtest/gtest.h>

#include "support/json_text.h"
#include "support/manual_clock.h"

namespace zembrol {
namespace {

using testing::jsonText;

TEST(OpenCodeBridgeTest, ParsesAListedPermissionRequest) {
  const Date now = testing::ManualClock().now();
  const JSONValue listed = jsonText(R"({"id": "per_1", "sessionID": "ses_9", "permission": "bash",
                                   "patterns": ["rm -rf build"], "metadata": {}})");

  const auto request = OpenCodeBridge::parsePermissionRequest(listed, "/home/ann/src/api", now);
  ASSERT_TRUE(request.has_value());

  NormalizedAgentRequest expected;
  expected.id = "opencode:per_1";
  expected.provider = AgentProvider::openCode;
  expected.providerRequestID = "per_1";
  expected.sessionID = "ses_9";
  expected.projectName = "api";
  expected.title = "Permission request";
  expected.scope = "/home/ann/src/api";
  expected.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce(),
                                 AgentDecision::openInAgent()};
  expected.createdAt = now;
  expected.state = AgentRequestState::pending;
  expected.deliveryStatus = DecisionDeliveryState::notSent;
  expected.origin = AgentRequestOrigin::openCodeServer;
  expected.providerPayload = listed;
  EXPECT_EQ(*request, expected);
  EXPECT_FALSE(request->expiresAt.has_value());
  EXPECT_FALSE(request->hostApp.has_value());
}

TEST(OpenCodeBridgeTest, ReadsEitherSpellingOfTheIds) {
  struct Case {
    const char* json;
    const char* requestID;
    const char* sessionID;
  };
  const Case cases[] = {
      {R"({"id": "a", "sessionID": "s"})", "a", "s"},
      {R"({"requestID": "b", "sessionId": "t"})", "b", "t"},
      {R"({"id": "a", "requestID": "b", "sessionID": "s", "sessionId": "t"})", "a", "s"},
      // A spelling whose value is not text gives way to the other one.
      {R"({"id": 7, "requestID": "b", "sessionID": null, "sessionId": "t"})", "b", "t"},
  };
  for (const Case& c : cases) {
    const auto request = OpenCodeBridge::parsePermissionRequest(jsonText(c.json), "/p", Date());
    ASSERT_TRUE(request.has_value()) << c.json;
    EXPECT_EQ(request->providerRequestID, c.requestID) << c.json;
    EXPECT_EQ(request->id, std::string("opencode:") + c.requestID) << c.json;
    EXPECT_EQ(request->sessionID, c.sessionID) << c.json;
  }
}

TEST(OpenCodeBridgeTest, RefusesWhatLacksTextIds) {
  const char* values[] = {
      R"("per_1")",
      R"(["per_1", "ses_9"])",
      "null",
      R"({"sessionID": "s"})",
      R"({"id": "a"})",
      R"({"id": 1, "sessionID": "s"})",
      R"({"id": "a", "sessionID": 2})",
      R"({"ID": "a", "sessionid": "s"})",
  };
  for (const char* value : values) {
    EXPECT_FALSE(OpenCodeBridge::parsePermissionRequest(jsonText(value), "/p", Date()).has_value())
        << value;
  }
}

TEST(OpenCodeBridgeTest, ProjectNameIsTheDirectorysLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/ann/src/api", "api"},
      {"/home/ann/src/api/", "api"},
      {"/home/ann/src/api//", "api"},
      {"relative/dir", "dir"},
      {"single", "single"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
  };
  for (const auto& [directory, project] : cases) {
    const auto request = OpenCodeBridge::parsePermissionRequest(
        jsonText(R"({"id": "a", "sessionID": "s"})"), directory, Date());
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->projectName, project) << directory;
    EXPECT_EQ(request->scope, directory);
  }
}

}  // namespace
}  // namespace zembrol
