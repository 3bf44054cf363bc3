#include "model/json_value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zembrol {
namespace {

JSONValue read(std::string_view text) {
  auto value = JSONValue::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(JSONValue());
}

TEST(JSONValueTest, ReadsEachJsonKindAsItsOwnCase) {
  EXPECT_EQ(read("1"), JSONValue(1.0));
  EXPECT_TRUE(read("1").isNumber());
  EXPECT_EQ(read("true"), JSONValue(true));
  EXPECT_TRUE(read("false").isBool());
  EXPECT_EQ(read("\"1\""), JSONValue("1"));
  EXPECT_TRUE(read("null").isNull());
  const JSONValue object = read(R"({"a": [null, false]})");
  EXPECT_EQ(object, JSONValue(JSONValue::Object{{"a", JSONValue::Array{nullptr, false}}}));
}

TEST(JSONValueTest, ComparesNumbersAsDoubles) {
  EXPECT_EQ(read("1"), read("1.0"));
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(JSONValue(nan), JSONValue(nan));
  EXPECT_NE(JSONValue(1.0), JSONValue(true));
  EXPECT_NE(JSONValue("1"), JSONValue(1.0));
}

TEST(JSONValueTest, ObjectsCompareByKeysAndValuesNotOrder) {
  EXPECT_EQ(read(R"({"a":1,"b":[1,2]})"), read(R"({"b":[1,2],"a":1})"));
  EXPECT_NE(read(R"({"a":1})"), read(R"({"a":1,"b":null})"));
  EXPECT_NE(read("[1,2]"), read("[2,1]"));
}

TEST(JSONValueTest, WritesCompactJsonThatReadsBackEqual) {
  const JSONValue value = read(R"({"pid": 4242, "ratio": 0.5, "ok": true, "list": ["x", null]})");
  EXPECT_EQ(value.dump(), R"({"list":["x",null],"ok":true,"pid":4242,"ratio":0.5})");
  EXPECT_EQ(read(value.dump()), value);
  // Integral numbers keep looking like integers for peers that care (JSON-RPC ids).
  EXPECT_EQ(JSONValue(17.0).dump(), "17");
  EXPECT_EQ(JSONValue(-0.0).dump(), "-0.0");
}

TEST(JSONValueTest, RefusesMalformedAndTooDeeplyNestedInput) {
  for (std::string_view bad : {"", "{", "[1,]", "tru", "{\"a\":1}x", "\"\xff\""}) {
    EXPECT_FALSE(JSONValue::parse(bad).has_value()) << bad;
  }
  const std::string deepest(kMaxJsonNestingDepth, '[');
  EXPECT_TRUE(JSONValue::parse(deepest + std::string(kMaxJsonNestingDepth, ']')).has_value());
  const std::string tooDeep(kMaxJsonNestingDepth + 1, '[');
  EXPECT_FALSE(JSONValue::parse(tooDeep + std::string(kMaxJsonNestingDepth + 1, ']')).has_value());
  // A million brackets must be refused, not overflow the stack.
  EXPECT_FALSE(JSONValue::parse(std::string(1'000'000, '[')).has_value());
}

TEST(JSONValueTest, NestingScanIgnoresBracketsInsideStrings) {
  const std::string text = "[\"" + std::string(2000, '[') + "\\\"]\"]";
  EXPECT_TRUE(jsonNestingWithin(text));
  EXPECT_TRUE(JSONValue::parse(text).has_value());
}

TEST(JSONValueTest, BinaryNlohmannValuesAreUnsupported) {
  nlohmann::json binary = nlohmann::json::binary({1, 2, 3});
  try {
    binary.get<JSONValue>();
    FAIL() << "expected an error";
  } catch (const UnsupportedJsonValue& error) {
    EXPECT_STREQ(error.what(), "Unsupported JSON value");
  }
}

}  // namespace
}  // namespace zembrol
