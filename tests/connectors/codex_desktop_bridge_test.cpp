/*
 * Checks how a JSONValue tree becomes an nlohmann::json tree: nesting is kept, whole numbers
 * arrive as integers, and a lone scalar converts without a container around it. A tree holding a
 * number that JSON cannot express becomes null as a whole.
 */
#include "connectors/codex_desktop_bridge.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace zembrol {
namespace {

TEST(CodexDesktopBridgeTest, FoundationObjectIsTheSameTreeInPlainJson) {
  const auto value = JSONValue::parse(
      R"({"requestId": 42, "ratio": 0.25, "response": {"decision": "accept",
          "answers": {"q": {"answers": ["a", "b"]}}, "flags": [true, false, null], "n": -3}})");
  ASSERT_TRUE(value.has_value());
  const nlohmann::json plain = CodexDesktopBridge::foundationObject(*value);

  // nlohmann compares an integer and a float by value, so 42.0 would pass here too. The type
  // checks below are what tell them apart.
  EXPECT_EQ(plain, nlohmann::json::parse(
                       R"({"requestId": 42, "ratio": 0.25, "response": {"decision": "accept",
                       "answers": {"q": {"answers": ["a", "b"]}}, "flags": [true, false, null],
                       "n": -3}})"));
  // Whole numbers are integers to the peer, not 42.0.
  EXPECT_TRUE(plain["requestId"].is_number_integer());
  EXPECT_TRUE(plain["response"]["n"].is_number_integer());
  EXPECT_TRUE(plain["ratio"].is_number_float());
  // The default nlohmann object sorts its keys, so "ratio" is written ahead of "requestId"
  // although the input has them the other way round.
  EXPECT_EQ(plain.dump(),
            R"({"ratio":0.25,"requestId":42,"response":{"answers":{"q":{"answers":["a","b"]}},)"
            R"("decision":"accept","flags":[true,false,null],"n":-3}})");
}

TEST(CodexDesktopBridgeTest, FoundationObjectOfScalars) {
  EXPECT_EQ(CodexDesktopBridge::foundationObject(JSONValue("text")), nlohmann::json("text"));
  EXPECT_EQ(CodexDesktopBridge::foundationObject(JSONValue(true)), nlohmann::json(true));
  EXPECT_TRUE(CodexDesktopBridge::foundationObject(JSONValue()).is_null());
  EXPECT_EQ(CodexDesktopBridge::foundationObject(JSONValue(JSONValue::Object{})),
            nlohmann::json::object());
}

TEST(CodexDesktopBridgeTest, FoundationObjectIsNullWhenATreeCannotBeWritten) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // The bad number sits inside an object, inside an array, beside a valid "ok". The result must
    // be null at the root, not a tree with a null at "bad".
    const JSONValue nested(
        JSONValue::Object{{"ok", 1}, {"deep", JSONValue::Array{JSONValue::Object{{"bad", bad}}}}});
    EXPECT_TRUE(CodexDesktopBridge::foundationObject(nested).is_null()) << bad;
    EXPECT_TRUE(CodexDesktopBridge::foundationObject(JSONValue(bad)).is_null()) << bad;
  }
}

}  // namespace
}  // namespace zembrol
