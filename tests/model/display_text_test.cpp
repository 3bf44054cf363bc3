/*
 * Checks the functions that make strings fit to show. sanitizedDisplayText spells out hidden and
 * control characters as their code points in brackets, and sanitizedDeviceName also reduces the
 * text to one short line. truncatedMiddle and displayPreview shorten a text by keeping both ends:
 * the first counts user-perceived characters and adds its marker on top of the limit, the second
 * counts bytes and normally fits its ellipsis within the bound.
 */
#include "model/display_text.h"

#include <gtest/gtest.h>

#include "model/text.h"

namespace zembrol {
namespace {

// Man, woman, girl joined by U+200D: one user-perceived character.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

// UTF-8 of one scalar below U+10000.
std::string utf8(char32_t scalar) {
  // Only the two-byte and three-byte forms are built, so the scalar must be at least 0x80. U+061C
  // gives D8 9C, and U+200B gives E2 80 8B.
  if (scalar < 0x800)
    return {static_cast<char>(0xC0 | (scalar >> 6)), static_cast<char>(0x80 | (scalar & 0x3F))};
  return {static_cast<char>(0xE0 | (scalar >> 12)),
          static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)),
          static_cast<char>(0x80 | (scalar & 0x3F))};
}

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(SanitizedDisplayTextTest, EscapesHiddenAndControlCharacters) {
  // A CR directly before LF is folded into it, and any other CR is escaped: in "a\r\r\nb" the
  // first is shown and the second disappears. The NUL row passes its length because a plain
  // literal would end at the NUL. The row that is not UTF-8 splits its literal because the hex
  // escape would otherwise take in the "b".
  const SanitizeCase cases[] = {
      {"empty", "", ""},
      {"plain", "ls -la ~/src", "ls -la ~/src"},
      {"CRLF becomes LF", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR", "a\rb", "a\u27E6U+000D\u27E7b"},
      {"CR before CRLF", "a\r\r\nb", "a\u27E6U+000D\u27E7\nb"},
      {"LF CR", "a\n\rb", "a\n\u27E6U+000D\u27E7b"},
      {"tab and line feed stay", "\ta\n\tb", "\ta\n\tb"},
      {"right-to-left override", "abc\u202Etxt.exe", "abc\u27E6U+202E\u27E7txt.exe"},
      {"emoji joined by ZWJ", "hi " + kFamily + "!", "hi " + kFamily + "!"},
      {"zero-width non-joiner", "a\u200Cb", "a\u200Cb"},
      {"NUL", std::string("a\0b", 3), "a\u27E6U+0000\u27E7b"},
      {"escape", "\x1B[31mred", "\u27E6U+001B\u27E7[31mred"},
      {"delete", "a\x7F", "a\u27E6U+007F\u27E7"},
      {"vertical tab and form feed", "\v\f", "\u27E6U+000B\u27E7\u27E6U+000C\u27E7"},
      {"next line", "a\u0085b", "a\u27E6U+0085\u27E7b"},
      {"line separator", "a\u2028b", "a\u27E6U+2028\u27E7b"},
      {"paragraph separator", "a\u2029b", "a\u27E6U+2029\u27E7b"},
      {"tag character", "\U000E0041", "\u27E6U+E0041\u27E7"},
      {"last tag character", "\U000E007F", "\u27E6U+E007F\u27E7"},
      {"just past the tags", "\U000E0100", "\U000E0100"},
      {"unassigned beside the joiners", "\u2065", "\u2065"},
      {"combining accent", "e\u0301", "e\u0301"},
      {"not UTF-8",
       "a\xFF"
       "b",
       "a\uFFFDb"},
      {"cut UTF-8 sequence", "a\xE2\x80", "a\uFFFD"},
      {"real replacement character", "\uFFFD", "\uFFFD"},
  };
  for (const SanitizeCase& c : cases) {
    EXPECT_EQ(sanitizedDisplayText(c.input), c.expected) << c.name;
  }
}

TEST(SanitizedDisplayTextTest, EveryHiddenCharacterIsEscaped) {
  // The zero-width non-joiner U+200C and joiner U+200D are absent because they pass through
  // unchanged, as the table above expects.
  const std::pair<char32_t, const char*> hidden[] = {
      {0x061C, "061C"}, {0x180E, "180E"}, {0x200B, "200B"}, {0x200E, "200E"}, {0x200F, "200F"},
      {0x2060, "2060"}, {0x2061, "2061"}, {0x2062, "2062"}, {0x2063, "2063"}, {0x2064, "2064"},
      {0xFEFF, "FEFF"}, {0x202A, "202A"}, {0x202B, "202B"}, {0x202C, "202C"}, {0x202D, "202D"},
      {0x202E, "202E"}, {0x2066, "2066"}, {0x2067, "2067"}, {0x2068, "2068"}, {0x2069, "2069"},
  };
  for (const auto& [scalar, hex] : hidden) {
    EXPECT_EQ(sanitizedDisplayText("x" + utf8(scalar) + "y"),
              std::string("x\u27E6U+") + hex + "\u27E7y")
        << hex;
  }
}

struct DeviceNameCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(SanitizedDeviceNameTest, OneShortTrimmedLineOrPhone) {
  // Leading empty lines are skipped, but a first line of spaces counts as the name and, trimmed to
  // nothing, gives "Phone" even when text follows. The limit of 40 characters applies after
  // escaping: an escaped U+202E is 8 characters long, so six of them make 48 and only five remain.
  // The joined emoji counts as one, so 39 letters and the family just fit.
  const DeviceNameCase cases[] = {
      {"empty", "", "Phone"},
      {"spaces and newlines only", "  \n \n\t\n", "Phone"},
      {"first line blank, later line not", "   \nAnna's phone", "Phone"},
      {"leading empty lines and padding", "\n\n   Pixel 8  \nsecond", "Pixel 8"},
      {"CRLF first", "\r\nName", "Name"},
      {"lone CR is shown", "\rName", "\u27E6U+000D\u27E7Name"},
      {"tabs and space separators", "\t\u00A0iPhone\u3000\t", "iPhone"},
      {"fifty characters", std::string(50, 'a'), std::string(40, 'a')},
      {"forty characters", std::string(40, 'b'), std::string(40, 'b')},
      {"emoji kept whole at the cut", std::string(39, 'c') + kFamily + "dd",
       std::string(39, 'c') + kFamily},
      {"override shown", "Bob\u202E's phone", "Bob\u27E6U+202E\u27E7's phone"},
      {"escapes count as characters", "\u202E\u202E\u202E\u202E\u202E\u202E",
       "\u27E6U+202E\u27E7\u27E6U+202E\u27E7\u27E6U+202E\u27E7\u27E6U+202E\u27E7"
       "\u27E6U+202E\u27E7"},
  };
  for (const DeviceNameCase& c : cases) {
    EXPECT_EQ(sanitizedDeviceName(c.input), c.expected) << c.name;
  }
}

// Cycling through the alphabet makes a cut that is off by one character show up as a mismatch.
std::string alphabetText(std::size_t length) {
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// The number is the count of characters left out, not of bytes.
std::string marker(std::size_t omitted) {
  return "\n\u27E6\u2026 " + std::to_string(omitted) + " characters not shown \u2026\u27E7\n";
}

TEST(TruncatedMiddleTest, KeepsBothEndsAroundAMarker) {
  const std::string text = alphabetText(10000);
  // Each side keeps half the limit, 4000 characters, so 10000 - 8000 = 2000 are left out. 8001
  // halves to 4000 as well and gives the same result.
  const std::string expected = text.substr(0, 4000) + marker(2000) + text.substr(6000);
  EXPECT_EQ(truncatedMiddle(text, 8000), expected);
  EXPECT_EQ(truncatedMiddle(text, 8001), expected) << "an odd limit keeps one less";
  EXPECT_EQ(marker(2000), "\n\u27E6\u2026 2000 characters not shown \u2026\u27E7\n");
}

TEST(TruncatedMiddleTest, ShortLimitsAndShortTextsAreLeftAlone) {
  const std::string longText = alphabetText(10000);
  struct Row {
    std::size_t textLength;
    std::size_t maxLength;
    bool cut;
  };
  // A limit of 40 or less leaves the text whole however long it is; 41 is the smallest limit here
  // that cuts. From there on only a text longer than the limit is cut, so 1200 stays whole at 1200
  // and 1201 does not.
  const Row rows[] = {
      {10000, 40, false}, {10000, 0, false},   {10000, 41, true},  {41, 41, false},
      {42, 41, true},     {1200, 1200, false}, {1201, 1200, true},
  };
  for (const Row& row : rows) {
    const std::string text = longText.substr(0, row.textLength);
    const std::string result = truncatedMiddle(text, row.maxLength);
    EXPECT_EQ(result != text, row.cut) << row.textLength << " / " << row.maxLength;
  }
  // 41 halves to 20 a side, which leaves out 42 - 40 = 2 characters and starts the tail at index
  // 22.
  EXPECT_EQ(truncatedMiddle(alphabetText(42), 41),
            alphabetText(20) + marker(2) + alphabetText(42).substr(22));
}

TEST(TruncatedMiddleTest, CountsAndCutsWholeCharacters) {
  std::string text;
  // Two kinds of character alternate: an accented e of 3 bytes and a family emoji of 18. That
  // makes 100 characters in 1050 bytes, so counting bytes or scalars would cut in the wrong place.
  for (int i = 0; i < 100; ++i) text += (i % 2 ? kFamily : std::string("e\u0301"));
  const std::string result = truncatedMiddle(text, 50);
  std::string head;
  std::string tail;
  for (int i = 0; i < 25; ++i) head += (i % 2 ? kFamily : std::string("e\u0301"));
  // Starting at 75 keeps the alternation in step with the full text: the tail begins with an odd
  // index, a family emoji.
  for (int i = 75; i < 100; ++i) tail += (i % 2 ? kFamily : std::string("e\u0301"));
  EXPECT_EQ(result, head + marker(50) + tail);
  EXPECT_EQ(truncatedMiddle(text, 100), text) << "100 characters, however many bytes";
}

// Texts of every size up to and past the bound, in one-byte and in four-byte characters: a short
// one is shown whole; a longer one is its head and tail around "…", within the bound, whole UTF-8,
// and built in time that does not grow with the text.
TEST(DisplayPreviewTest, ShowsShortTextWholeAndLongTextAsHeadAndTail) {
  const std::string ellipsis = "\u2026";
  for (const std::string& piece : {std::string("a"), std::string("\U0001F600")}) {
    for (const std::size_t bytes :
         {std::size_t{0}, std::size_t{1000}, kMaxPreviewBytes, kMaxPreviewBytes + 1,
          std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
      SCOPED_TRACE(std::to_string(bytes) + " bytes of " + piece);
      std::string text = "HEAD";
      while (text.size() + piece.size() + 4 <= bytes) text += piece;
      // Whole four-byte pieces can leave up to three bytes open, and the filler brings the text to
      // the exact size asked for. For a size of 0 the text is still the 8 bytes of HEADTAIL.
      if (text.size() + 4 < bytes) text.resize(bytes - 4, 'x');
      text += "TAIL";
      const std::string preview = displayPreview(text);
      if (text.size() <= kMaxPreviewBytes) {
        EXPECT_EQ(preview, text);
        continue;
      }
      EXPECT_LE(preview.size(), kMaxPreviewBytes);
      // An odd byte can be lost in halving the room, and each side can stop up to three bytes
      // early so as not to split a four-byte character. That is at most seven bytes in all.
      EXPECT_GE(preview.size() + 8, kMaxPreviewBytes) << "no more than a character short a side";
      EXPECT_TRUE(text::isValidUtf8(preview));
      const std::size_t mark = preview.find(ellipsis);
      ASSERT_NE(mark, std::string::npos);
      // Whatever the exact cut, what stands before the ellipsis must be a prefix of the text, and
      // what stands after it a suffix.
      EXPECT_EQ(text.substr(0, mark), preview.substr(0, mark));
      const std::string tail = preview.substr(mark + ellipsis.size());
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
      EXPECT_EQ(preview.substr(0, 4), "HEAD");
      EXPECT_EQ(preview.substr(preview.size() - 4), "TAIL");
    }
  }
}

TEST(DisplayPreviewTest, TakesAnyBound) {
  EXPECT_EQ(displayPreview("abcdefghij", 10), "abcdefghij");
  // The ellipsis takes 3 bytes in UTF-8, so a bound of 10 leaves 7, which is 3 a side and 9 in
  // total. With a bound of 0 the ellipsis still appears, though it is longer than the bound.
  EXPECT_EQ(displayPreview("abcdefghijk", 10), "abc\u2026ijk");
  EXPECT_EQ(displayPreview("abcdefghijk", 0), "\u2026");
  EXPECT_EQ(displayPreview(std::string(12, '\xFF'), 9), "\xFF\xFF\xFF\u2026\xFF\xFF\xFF")
      << "bytes that are not UTF-8 are kept as they are";
}

}  // namespace
}  // namespace zembrol
