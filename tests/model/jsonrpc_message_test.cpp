/*
 * Pins how JSONRPCMessage reads and writes one line of JSON. The tests parse a line, compare dump
 * with the expected text and often parse again, since equality of messages and equality of text
 * are checked separately. A line that is no message gives an empty result from parse, while the
 * conversion through nlohmann throws.
 */
#include "model/jsonrpc_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_text.h"

namespace zembrol {
namespace {

using testing::jsonText;

// Nothing is written for a member that was not set, so an empty message becomes "{}". The ID is
// held as a double, and 17.0 must still go out as 17.
TEST(JSONRPCMessageTest, WritesOnlyPresentMembersAndIntegerIds) {
  JSONRPCMessage request;
  request.id = JSONValue(17.0);
  request.method = "thread/start";
  request.params = jsonText(R"({"ephemeral": true, "cwd": "/tmp"})");
  EXPECT_EQ(request.dump(),
            R"({"id":17,"method":"thread/start","params":{"cwd":"/tmp","ephemeral":true}})");

  JSONRPCMessage response;
  response.id = JSONValue("abc");
  response.result = jsonText(R"({"decision": "accept"})");
  EXPECT_EQ(response.dump(), R"({"id":"abc","result":{"decision":"accept"}})");

  EXPECT_EQ(JSONRPCMessage{}.dump(), "{}");
}

TEST(JSONRPCMessageTest, WritesAMemberSetToNullAsNull) {
  JSONRPCMessage response;
  // A member set to a null value is present, unlike one left unset, and is written. Reading that
  // text back gives an absent member, so such a message does not survive a round trip.
  response.id = JSONValue(nullptr);
  response.result = JSONValue(nullptr);
  EXPECT_EQ(response.dump(), R"({"id":null,"result":null})");
}

// A member whose value is null is absent: a null "method" is no reason to refuse the line, and
// a null "id" makes no request.
TEST(JSONRPCMessageTest, ReadsANullMemberAsAbsent) {
  const struct {
    const char* line;
    const char* read;  // as dump() writes what was read
  } cases[] = {
      {R"({"id": null, "error": {"code": -32600}})", R"({"error":{"code":-32600}})"},
      {R"({"method": null, "id": 1})", R"({"id":1})"},
      {R"({"id": 7, "method": null, "result": {"ok": true}})", R"({"id":7,"result":{"ok":true}})"},
      {R"({"id": null, "method": "turn/started", "params": {"threadId": "t"}})",
       R"({"method":"turn/started","params":{"threadId":"t"}})"},
      {R"({"id": 3, "method": "thread/start", "params": null})",
       R"({"id":3,"method":"thread/start"})"},
      {R"({"id": 0, "result": null, "error": null})", R"({"id":0})"},
      {R"({"id": null, "method": null, "params": null, "result": null, "error": null})", "{}"},
      {R"({"id": 2, "result": {"value": null}, "params": [null]})",
       R"({"id":2,"params":[null],"result":{"value":null}})"},
  };
  // Null counts as absent for the message's own members. Nulls inside params or result are data
  // and stay, as the last case shows.
  for (const auto& c : cases) {
    const auto message = JSONRPCMessage::parse(c.line);
    ASSERT_TRUE(message.has_value()) << c.line;
    EXPECT_EQ(message->dump(), c.read) << c.line;
    // The shortened text must give an equal message, so nothing remembers that a null was there.
    EXPECT_EQ(JSONRPCMessage::parse(c.read), message) << c.line;
  }
}

TEST(JSONRPCMessageTest, ReadsEveryShapeBackEqual) {
  // Written with sorted keys, as dump() writes them.
  const char* lines[] = {
      R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"zembrol"}}})",
      R"({"method":"initialized"})",
      R"({"id":1,"result":{"thread":{"id":"t-1"}}})",
      R"({"error":{"code":-32601,"message":"no such method"},"id":"req-9"})",
      R"({"id":2.5,"method":"item/commandExecution/requestApproval","params":[1,"two",null]})",
  };
  for (const char* line : lines) {
    const auto message = JSONRPCMessage::parse(line);
    ASSERT_TRUE(message.has_value()) << line;
    // Comparing the text needs the sorted keys, which is why "error" stands before "id" in the
    // input.
    EXPECT_EQ(message->dump(), line);
    EXPECT_EQ(JSONRPCMessage::parse(message->dump()), message) << line;
  }
}

TEST(JSONRPCMessageTest, IgnoresUnknownMembers) {
  const auto message = JSONRPCMessage::parse(R"({"jsonrpc":"2.0","method":"turn/started"})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->dump(), R"({"method":"turn/started"})");
}

TEST(JSONRPCMessageTest, RefusesWhatIsNotAMessage) {
  // Valid JSON that is not an object is refused, and so is a method that is neither a string nor
  // null. The last line lacks its closing brace.
  const char* lines[] = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      "17",
      "null",
      R"({"method": 5})",
      R"({"method": false, "id": 1})",
      R"({"id": 1)",
  };
  for (const char* line : lines) EXPECT_FALSE(JSONRPCMessage::parse(line).has_value()) << line;
}

TEST(JSONRPCMessageTest, ConvertsThroughNlohmann) {
  JSONRPCMessage message;
  message.id = JSONValue(3);
  message.method = "turn/start";
  const nlohmann::json j = message;
  EXPECT_EQ(j.dump(), R"({"id":3,"method":"turn/start"})");
  EXPECT_EQ(j.get<JSONRPCMessage>(), message);
  // This route has no empty result to return, so a method of the wrong type is reported by an
  // exception.
  EXPECT_THROW(nlohmann::json::parse(R"({"method": []})").get<JSONRPCMessage>(),
               std::invalid_argument);
}

}  // namespace
}  // namespace zembrol
