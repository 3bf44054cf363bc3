/*
 * Checks byte-level text helpers that parse integers strictly and that trim, validate, cut and
 * count UTF-8. The tests share two small predicates and no state, so their order is free. Inputs
 * sit on boundaries, such as the first value past 32 bits or a cut inside a character, and
 * ill-formed bytes have expected results of their own.
 */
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
  // 4294967296 and hexadecimal 100000000 are both 2^32, one more than the type holds, and must
  // give no value instead of wrapping to 0.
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
  // Joined from two literals because the hexadecimal escape would otherwise swallow the 'a'. Both
  // digits go, then the incomplete C3 stops the front and 'a' stops the back.
  const std::string s = std::string("1\xC3") + "a1";
  EXPECT_EQ(text::trimmedCodePoints(s, isDigit),
            "\xC3"
            "a");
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

// Every cut of a text of one-, two-, three- and four-byte characters at every offset: the parts
// are whole UTF-8, and as long as the bound allows, never longer.
TEST(TextHeadAndTail, CutsOnlyWhereACharacterBegins) {
  const std::string text = "aé€😀bé€😀c";
  for (std::size_t part = 0; part <= text.size() + 1; ++part) {
    SCOPED_TRACE(part);
    const auto [head, tail] = text::headAndTail(text, part);
    EXPECT_TRUE(text::isValidUtf8(head));
    EXPECT_TRUE(text::isValidUtf8(tail));
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    if (part >= text.size()) {
      EXPECT_EQ(head, text);
      EXPECT_EQ(tail, text);
    } else {
      EXPECT_LE(head.size(), part);
      EXPECT_LE(tail.size(), part);
      // With part 9 the cut falls on the last byte of the four-byte character that begins at 6, so
      // the head has 6 bytes, and 6 + 4 > 9.
      EXPECT_GT(head.size() + 4, part) << "at most one character short";
      EXPECT_GT(tail.size() + 4, part);
    }
  }
}

TEST(TextHeadAndTail, BytesThatAreNotUtf8AreCutWhereTheyFall) {
  const std::string continuations(10, '\x80');
  EXPECT_EQ(text::headAndTail(continuations, 4).head.size(), 4u);
  EXPECT_EQ(text::headAndTail(continuations, 4).tail.size(), 4u);
  // A cut at 3 lands on 82, inside the unfinished character: the head backs up before E2 and the
  // tail moves on to 'c', so neither part holds those two bytes.
  const std::string cutShort = std::string("ab\xE2\x82") + "cd";
  EXPECT_EQ(text::headAndTail(cutShort, 3).head, "ab");
  EXPECT_EQ(text::headAndTail(cutShort, 3).tail, "cd");
}

TEST(TextCodePointCount, CountsTheBytesThatBeginACharacter) {
  EXPECT_EQ(text::codePointCount(""), 0u);
  EXPECT_EQ(text::codePointCount("abc"), 3u);
  EXPECT_EQ(text::codePointCount("é€😀"), 3u);
  EXPECT_EQ(text::codePointCount("é"), 2u) << "code points, not clusters";
  EXPECT_EQ(text::codePointCount("\xFF\x80"), 1u);
  // Long texts are counted eight bytes at a time: every alignment, and a tail of each length.
  for (std::size_t lead = 0; lead < 8; ++lead) {
    for (std::size_t pieces : {1u, 2u, 99u, 100u}) {
      std::string s(lead, 'x');
      // A piece has 11 bytes, of which 4 begin a character; the stray 80 must add nothing. Lead 3
      // with 2 pieces is 25 bytes and counts 3 + 8 = 11.
      for (std::size_t i = 0; i < pieces; ++i) s += "a\u00E9\u20AC\U0001F600\x80";
      EXPECT_EQ(text::codePointCount(s), lead + 4 * pieces) << lead << " " << pieces;
    }
  }
}

}  // namespace
}  // namespace zembrol
