/*
 * Feeds LineFramer chunks of bytes cut at awkward places and compares the events that come back
 * with lists written by hand. Two tables go through frame(): one varies where chunks end, the
 * other the length of a line around the limit. The last test drives a framer directly, to see how
 * it behaves long after it has given up on a line. A framer carries an unfinished line from one
 * append() to the next, so frame() makes a new one for each case.
 */
#include "model/line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrol {
namespace {

// What the framer gives for `chunks` fed one after another: lines as they are, "<overlong>"
// for each skipped line.
std::vector<std::string> frame(const std::vector<std::string>& chunks, std::size_t max) {
  LineFramer framer(max);
  std::vector<std::string> out;
  for (const std::string& chunk : chunks) {
    framer.append(chunk);
    // Drained after each chunk, not once at the end, so that a case also covers next() coming back
    // empty in the middle of a line.
    while (auto event = framer.next()) {
      out.push_back(event->kind == LineFramer::Event::Kind::line ? event->line : "<overlong>");
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(LineFramerTest, CutsLinesWhereverTheChunksEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines expected;
  };
  const std::vector<Case> cases{
      {"one chunk, two lines", {"a\nbc\n"}, {"a", "bc"}},
      {"a line split over chunks", {"ab", "c", "\nd\n"}, {"abc", "d"}},
      {"line feed alone in a chunk", {"abc", "\n"}, {"abc"}},
      {"no line feed yet", {"abc"}, {}},
      {"empty lines skipped", {"\n\na\n\n", "\nb\n"}, {"a", "b"}},
      {"carriage return kept for the decoder", {"a\r\n"}, {"a\r"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame(c.chunks, 16), c.expected) << c.name;
  }
}

TEST(LineFramerTest, ALineAtTheLimitPassesAndOneByteMoreIsSkippedToItsLineFeed) {
  // The limit leaves out the line feed: with a maximum of 8, eight bytes and "\n" pass, nine are
  // reported as overlong.
  const std::string atLimit(8, 'x');
  const std::string overLimit(9, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines expected;
  };
  const std::vector<Case> cases{
      {"at the limit, whole", {atLimit + "\n"}, {atLimit}},
      {"at the limit, line feed later", {atLimit, "\n"}, {atLimit}},
      {"over, whole in one chunk", {overLimit + "\nok\n"}, {"<overlong>", "ok"}},
      {"over, reported once while it grows",
       {overLimit, "zzzz", "zzzz\nok\n"},
       {"<overlong>", "ok"}},
      {"over, line feed starts the next chunk", {overLimit, "\nok\n"}, {"<overlong>", "ok"}},
      {"two over-long lines",
       {overLimit + "\n" + overLimit + "\nok\n"},
       {"<overlong>", "<overlong>", "ok"}},
      {"nothing after it yet", {overLimit}, {"<overlong>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame(c.chunks, 8), c.expected) << c.name;
  }
}

TEST(LineFramerTest, DiscardsAnOverLongLineWithoutHoldingIt) {
  LineFramer framer(4);
  framer.append("0123456789");
  // Ten bytes against a limit of 4 are reported before any line feed arrives. This call uses up
  // that one event, so the loop below must get nothing.
  ASSERT_TRUE(framer.next());
  // A long stream of the same line: nothing is returned, nothing accumulates.
  for (int i = 0; i < 1000; ++i) {
    framer.append(std::string(1000, 'z'));
    EXPECT_FALSE(framer.next());
  }
  // "tail" still belongs to the skipped line; its line feed only ends the skipping. "next" is
  // exactly 4 bytes, so it passes.
  framer.append("tail\nnext\n");
  const auto next = framer.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->line, "next");
}

}  // namespace
}  // namespace zembrol
