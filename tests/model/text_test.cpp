#include "model/text.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace zembrol {
namespace {

bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool isNoBreakSpace(char32_t c) { return c == 0xA0; }

TEST(TextWholeInteger, TakesOnlyTextThatIsAllOneNumberThatFits) {
  EXPECT_EQ(text::wholeInteger<int>("8080"), 8080);
  EXPECT_EQ(text::wholeInteger<int>("-3"), -3);
  EXPECT_EQ(text::wholeInteger<int>("1F90", 16), 8080);
  EXPECT_EQ(text::wholeInteger<std::uint32_t>("FFFFFFFF", 16), 0xFFFFFFFFu);
  for (const char* refused : {"", " 1", "1 ", "+1", "12x", "0x10", "1.0"}) {
    EXPECT_EQ(text::wholeInteger<int>(refused), std::nullopt) << '"' << refused << '"';
  }
  EXPECT_EQ(text::wholeInteger<std::uint32_t>("-1"), std::nullopt);
  EXPECT_EQ(text::wholeInteger<std::uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(text::wholeInteger<std::uint32_t>("100000000", 16), std::nullopt);
}

TEST(TextTrimmedCodePoints, TrimsWholeCodePointsFromBothEnds) {
  EXPECT_EQ(text::trimmedCodePoints("12ab34", isDigit), "ab");
  EXPECT_EQ(text::trimmedCodePoints("1234", isDigit), "");
  EXPECT_EQ(text::trimmedCodePoints("", isDigit), "");
  EXPECT_EQ(text::trimmedCodePoints("\u00A0x\u00A0", isNoBreakSpace), "x");
}

TEST(TextTrimmedCodePoints, IllFormedBytesStopTheTrim) {
  const std::string s = std::string("1\xC3") + "a1";
  EXPECT_EQ(text::trimmedCodePoints(s, isDigit), "\xC3" "a");
}

TEST(TextIsValidUtf8, AcceptsWellFormedText) {
  EXPECT_TRUE(text::isValidUtf8(""));
  EXPECT_TRUE(text::isValidUtf8("plain"));
  EXPECT_TRUE(text::isValidUtf8("caf\u00E9 \u20AC \U0001F600 \U0010FFFF"));
}

TEST(TextIsValidUtf8, RefusesOverlongSurrogatesAndCutSequences) {
  EXPECT_FALSE(text::isValidUtf8("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(text::isValidUtf8("\xE0\x80\xAF"));      // overlong, three bytes
  EXPECT_FALSE(text::isValidUtf8("\xED\xA0\x80"));      // U+D800
  EXPECT_FALSE(text::isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(text::isValidUtf8("\xE2\x82"));          // cut short
  EXPECT_FALSE(text::isValidUtf8("\x80"));              // a lone continuation byte
}

}  // namespace
}  // namespace zembrol
