/*
 * Checks how OpenCodeBridge::parsePermissionRequest turns one listed permission object, a
 * directory and a time into a NormalizedAgentRequest. The tests build the JSON, parse it and
 * compare ids, request type, summary and details with expected values. Input without two text ids
 * gives an empty optional, so the tests assert that a value exists before reading it. The length
 * test dereferences without that check, because the JSON it builds has both ids. No server or
 * thread takes part, and the time is passed in as an argument.
 */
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

  // The directory travels beside the JSON, because the listed object names no folder. It becomes
  // the scope unchanged, and its last component becomes the project name.
  const auto request = OpenCodeBridge::parsePermissionRequest(listed, "/home/ann/src/api", now);
  ASSERT_TRUE(request.has_value());

  NormalizedAgentRequest expected;
  expected.id = "opencode:per_1";
  expected.provider = AgentProvider::openCode;
  expected.providerRequestID = "per_1";
  expected.sessionID = "ses_9";
  expected.projectName = "api";
  expected.requestType = AgentRequestType::bashCommand;
  expected.title = "Permission request";
  expected.summary = "rm -rf build";
  // The metadata is empty here, so the pattern serves as the summary, and the details repeat it
  // behind the permission's name and a colon.
  expected.details = "bash: rm -rf build";
  expected.scope = "/home/ann/src/api";
  expected.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce(),
                                 AgentDecision::openInAgent()};
  expected.createdAt = now;
  expected.state = AgentRequestState::pending;
  expected.deliveryStatus = DecisionDeliveryState::notSent;
  expected.origin = AgentRequestOrigin::openCodeServer;
  // The payload is the whole listed object, including the fields that were already copied out of
  // it.
  expected.providerPayload = listed;
  EXPECT_EQ(*request, expected);
  EXPECT_FALSE(request->expiresAt.has_value());
  EXPECT_FALSE(request->hostApp.has_value());
}

// Where both spellings hold text with different values, "id" wins over "requestID" and "sessionID"
// over "sessionId": the third case gives "a" and "s", not "b" and "t".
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
    // The std::string is needed, as two C strings cannot be joined with +.
    EXPECT_EQ(request->id, std::string("opencode:") + c.requestID) << c.json;
    EXPECT_EQ(request->sessionID, c.sessionID) << c.json;
  }
}

// The values fail in different ways: not an object at all, an id missing, an id that is a number,
// or keys in another case. The last one shows that keys are matched exactly, although the kind of
// a request is read without regard to case.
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

// Trailing slashes are ignored when the last component is taken, but a path made only of slashes
// gives "/" rather than an empty name. The scope keeps the directory exactly as passed, trailing
// slashes included.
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

// `count` copies of a two-code-point character (e + combining acute): one grapheme each.
std::string accents(std::size_t count) {
  std::string text;
  // Each copy takes 3 bytes in UTF-8, so 300 copies are 900 bytes and 600 code points. A limit
  // counted in either of those units would cut at another place and fail the tests below.
  for (std::size_t i = 0; i < count; ++i) text += "e\u0301";
  return text;
}

// The summary is a command, a file path or the joined items where there is one, and otherwise the
// kind itself. The details hold the description, then the kind with that same text on a line of
// its own. Either line is left out when it has nothing to say: a description "Why" without a
// command gives just "Why".
TEST(OpenCodeBridgeTest, ReadsKindItemsAndMetadataIntoTypeSummaryAndDetails) {
  struct Case {
    std::string json;
    AgentRequestType type;
    std::string summary;
    std::string details;
  };
  // A fragment and not a whole object: the case that uses it puts the comma before it and the
  // closing brace after it.
  const std::string cmd = R"("metadata": {"command": "ls -la", "description": "List files"})";
  const Case cases[] = {
      // The kind: "action", else "permission", else "permission"; tested in order, ignoring case.
      {R"({"id": "a", "sessionID": "s", "permission": "Bash"})", AgentRequestType::bashCommand,
       "Bash", ""},
      {R"({"id": "a", "sessionID": "s", "action": "webfetch", "permission": "bash"})",
       AgentRequestType::networkAccess, "webfetch", ""},
      {R"({"id": "a", "sessionID": "s", "action": 3, "permission": "edit"})",
       AgentRequestType::fileWrite, "edit", ""},
      {R"({"id": "a", "sessionID": "s", "permission": "command-edit"})",
       AgentRequestType::bashCommand, "command-edit", ""},
      {R"({"id": "a", "sessionID": "s", "permission": "read"})", AgentRequestType::unknown, "read",
       ""},
      {R"({"id": "a", "sessionID": "s"})", AgentRequestType::unknown, "permission", ""},
      {R"({"id": "a", "sessionID": "s", "permission": "apply_patch"})", AgentRequestType::fileWrite,
       "apply_patch", ""},
      {R"({"id": "a", "sessionID": "s", "permission": "network"})", AgentRequestType::networkAccess,
       "network", ""},
      // Items: "resources" when present at all, else "patterns"; non-texts skipped.
      {R"({"id": "a", "sessionID": "s", "permission": "read", "patterns": ["x", 1, "y"]})",
       AgentRequestType::unknown, "x, y", "read: x, y"},
      {R"({"id": "a", "sessionID": "s", "permission": "read", "resources": ["r"],
           "patterns": ["p"]})",
       AgentRequestType::unknown, "r", "read: r"},
      {R"({"id": "a", "sessionID": "s", "permission": "read", "resources": "r",
           "patterns": ["p"]})",
       AgentRequestType::unknown, "read", ""},
      // Metadata: command, else cmd; filepath, else path; description, else title.
      {R"({"id": "a", "sessionID": "s", "permission": "bash", "patterns": ["p"], )" + cmd + "}",
       AgentRequestType::bashCommand, "ls -la", "List files\nbash: ls -la"},
      {R"({"id": "a", "sessionID": "s", "permission": "bash", "metadata": {"cmd": "pwd"}})",
       AgentRequestType::bashCommand, "pwd", "bash: pwd"},
      {R"({"id": "a", "sessionID": "s", "permission": "edit",
           "metadata": {"path": "/a", "title": "Edit it", "command": 4}})",
       AgentRequestType::fileWrite, "/a", "Edit it\nedit: /a"},
      {R"({"id": "a", "sessionID": "s", "permission": "edit",
           "metadata": {"filepath": "/f", "path": "/a", "description": ""}})",
       AgentRequestType::fileWrite, "/f", "edit: /f"},
      {R"({"id": "a", "sessionID": "s", "permission": "bash", "metadata": {"description": "Why"}})",
       AgentRequestType::bashCommand, "bash", "Why"},
      {R"({"id": "a", "sessionID": "s", "permission": "bash", "metadata": ["command", "x"]})",
       AgentRequestType::bashCommand, "bash", ""},
  };
  for (const Case& c : cases) {
    const auto request = OpenCodeBridge::parsePermissionRequest(jsonText(c.json), "/p", Date());
    ASSERT_TRUE(request.has_value()) << c.json;
    EXPECT_EQ(request->requestType, c.type) << c.json;
    EXPECT_EQ(request->summary, c.summary) << c.json;
    EXPECT_EQ(request->details, c.details) << c.json;
  }
}

// The summary may hold 300 characters and the details 600. The ellipsis comes on top of the limit,
// so a cut summary is 301 characters long.
TEST(OpenCodeBridgeTest, CutsSummaryAndDetailsInGraphemeClusters) {
  const auto parse = [](const std::string& command, const std::string& description) {
    JSONValue::Object metadata{{"command", command}};
    if (!description.empty()) metadata["description"] = description;
    const JSONValue value(JSONValue::Object{
        {"id", "a"}, {"sessionID", "s"}, {"permission", "bash"}, {"metadata", metadata}});
    // The request is returned by value, since the optional it comes from is a temporary.
    return *OpenCodeBridge::parsePermissionRequest(value, "/p", Date());
  };
  EXPECT_EQ(parse(accents(300), "").summary, accents(300));
  EXPECT_EQ(parse(accents(301), "").summary, accents(300) + "\u2026");

  // "bash: " is 6 characters: a 594-character command makes 600 characters of details.
  EXPECT_EQ(parse(accents(594), "").details, "bash: " + accents(594));
  // The prefix's 6 and the command's 595 make 601 characters, one too many, so the last accent
  // gives way to the ellipsis.
  EXPECT_EQ(parse(accents(595), "").details, "bash: " + accents(594) + "\u2026");
  // The description line counts too, with its line feed.
  const auto both = parse("x", accents(600)).details;
  // The whole text would be 600 + 1 + 7 = 608 characters. The description fills the limit by
  // itself, so the line feed and "bash: x" are both cut away.
  EXPECT_EQ(both, accents(600) + "\u2026");
}

}  // namespace
}  // namespace zembrol
