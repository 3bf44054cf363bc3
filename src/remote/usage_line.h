#pragma once
// One line of a Claude Code session log, read for what the usage reader sums. Most lines are
// plain JSON that a quick scanner reads without copying a string; anything else goes to the
// full parser, which alone decides what is not JSON. No Qt.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zembrol {

// a + b, held at the int64 bounds instead of wrapping: token counts come from outside.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// Reads line after line, keeping its buffers between them.
class UsageLineReader {
 public:
  UsageLineReader();
  ~UsageLineReader();
  UsageLineReader(const UsageLineReader&) = delete;
  UsageLineReader& operator=(const UsageLineReader&) = delete;

  // Whether `line` is a JSON object with a "message" object holding a "usage" object, and a
  // string "timestamp"; the accessors then tell what it said. A member named twice counts as
  // its last value; a line nested deeper than kMaxJsonNestingDepth is refused.
  bool read(std::string_view line);
  // The same through the full parser alone: `read` must agree with it on every line.
  bool readWithFullParser(std::string_view line);

  const std::string& timestamp() const;
  // The top level's "requestId" and "message"'s "id"; none when the line has no such string.
  const std::string* requestID() const;
  const std::string* messageID() const;
  // "input_tokens" + "output_tokens" + "cache_creation_input_tokens" of "message"'s "usage".
  std::int64_t tokens() const;

 private:
  class Handler;
  std::unique_ptr<Handler> m_handler;
};

}  // namespace zembrol
