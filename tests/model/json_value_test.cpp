/*
 * Pins how JSONValue reads, compares and writes JSON, and which input is turned away. Text goes in
 * through jsonText or JSONValue::parse and comes out through dump, so a round trip can be checked
 * by equality. Refused text shows as an empty result from parse, or as false from safeToParseJson
 * and jsonNestingWithin.
 */
#include "model/json_value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_text.h"

namespace zembrol {
namespace {

using testing::jsonText;

TEST(JSONValueTest, ReadsEachJsonKindAsItsOwnCase) {
  EXPECT_EQ(jsonText("1"), JSONValue(1.0));
  EXPECT_TRUE(jsonText("1").isNumber());
  EXPECT_EQ(jsonText("true"), JSONValue(true));
  EXPECT_TRUE(jsonText("false").isBool());
  EXPECT_EQ(jsonText("\"1\""), JSONValue("1"));
  EXPECT_TRUE(jsonText("null").isNull());
  const JSONValue object = jsonText(R"({"a": [null, false]})");
  EXPECT_EQ(object, JSONValue(JSONValue::Object{{"a", JSONValue::Array{nullptr, false}}}));
}

TEST(JSONValueTest, ComparesNumbersAsDoubles) {
  EXPECT_EQ(jsonText("1"), jsonText("1.0"));
  // The two zeros are equal but not written alike: dump keeps the sign, as checked below.
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(JSONValue(nan), JSONValue(nan));
  EXPECT_NE(JSONValue(1.0), JSONValue(true));
  EXPECT_NE(JSONValue("1"), JSONValue(1.0));
}

TEST(JSONValueTest, ObjectsCompareByKeysAndValuesNotOrder) {
  EXPECT_EQ(jsonText(R"({"a":1,"b":[1,2]})"), jsonText(R"({"b":[1,2],"a":1})"));
  EXPECT_NE(jsonText(R"({"a":1})"), jsonText(R"({"a":1,"b":null})"));
  EXPECT_NE(jsonText("[1,2]"), jsonText("[2,1]"));
}

TEST(JSONValueTest, WritesCompactJsonThatReadsBackEqual) {
  const JSONValue value =
      jsonText(R"({"pid": 4242, "ratio": 0.5, "ok": true, "list": ["x", null]})");
  // Keys come out sorted, not in the order they were read, so equal objects give the same text.
  EXPECT_EQ(value.dump(), R"({"list":["x",null],"ok":true,"pid":4242,"ratio":0.5})");
  EXPECT_EQ(jsonText(value.dump()), value);
  // Integral numbers keep looking like integers for peers that care (JSON-RPC ids).
  EXPECT_EQ(JSONValue(17.0).dump(), "17");
  EXPECT_EQ(JSONValue(-0.0).dump(), "-0.0");
}

TEST(JSONValueTest, RefusesMalformedAndTooDeeplyNestedInput) {
  for (std::string_view bad : {"", "{", "[1,]", "tru", "{\"a\":1}x", "\"\xff\""}) {
    EXPECT_FALSE(JSONValue::parse(bad).has_value()) << bad;
  }
  // The limit is inclusive: exactly kMaxJsonNestingDepth levels parse, one more is refused.
  const std::string deepest(kMaxJsonNestingDepth, '[');
  EXPECT_TRUE(JSONValue::parse(deepest + std::string(kMaxJsonNestingDepth, ']')).has_value());
  const std::string tooDeep(kMaxJsonNestingDepth + 1, '[');
  EXPECT_FALSE(JSONValue::parse(tooDeep + std::string(kMaxJsonNestingDepth + 1, ']')).has_value());
  // A million brackets must be refused, not overflow the stack.
  EXPECT_FALSE(JSONValue::parse(std::string(1'000'000, '[')).has_value());
}

TEST(JSONValueTest, NestingScanIgnoresBracketsInsideStrings) {
  // The real depth is one. The 2000 brackets are inside a string, and the escaped quote after them
  // must not be taken for its end.
  const std::string text = "[\"" + std::string(2000, '[') + "\\\"]\"]";
  EXPECT_TRUE(jsonNestingWithin(text));
  EXPECT_TRUE(JSONValue::parse(text).has_value());
}

TEST(JSONValueTest, BinaryNlohmannValuesAreUnsupported) {
  nlohmann::json binary = nlohmann::json::binary({1, 2, 3});
  try {
    // JSON text has no binary kind, so the conversion must throw; reaching FAIL means that it
    // returned.
    binary.get<JSONValue>();
    FAIL() << "expected an error";
  } catch (const UnsupportedJsonValue& error) {
    EXPECT_STREQ(error.what(), "Unsupported JSON value");
  }
}

// Found by fuzzing: nlohmann's parser stops at a NUL byte as if the input ended there.
TEST(JSONValueTest, ANulByteAnywhereIsMalformed) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL. A plain literal converted to a string would end
  // there and test nothing.
  for (const std::string& text : {"{}\0"s, "{\"a\":1}\0{\"b\":2}"s, "[1]\0\0\0"s, "\0{}"s}) {
    EXPECT_FALSE(JSONValue::parse(text)) << text.size();
    EXPECT_FALSE(safeToParseJson(text));
  }
  EXPECT_TRUE(JSONValue::parse(R"({"a":"\u0000"})")) << "an escaped NUL is fine";
  EXPECT_TRUE(safeToParseJson("{}"));
  EXPECT_FALSE(safeToParseJson("[[]]", 1)) << "and nesting still counts";
}

}  // namespace
}  // namespace zembrol
