#pragma once
// LineFramer: bytes in, whole lines out, for protocols that send one message per line. It
// knows nothing about what the lines mean. A line longer than the limit is never held whole:
// its bytes are dropped up to its line feed, it is reported once, and framing goes on with the
// next line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zembrol {

class LineFramer {
 public:
  struct Event {
    enum class Kind {
      line,      // `line` holds one whole, non-empty line without its line feed
      overlong,  // a line passed the limit; it is skipped up to its line feed
    };
    Kind kind = Kind::line;
    std::string line;
  };

  // A line may hold `maxLineBytes` bytes, not counting its line feed.
  explicit LineFramer(std::size_t maxLineBytes);

  // Adds bytes read from the stream. Call next() until it gives nothing before appending
  // more: that keeps the buffer within the limit plus one appended chunk.
  void append(std::string_view bytes);
  // The next line or over-long report; nothing until more bytes are appended. Empty lines are
  // skipped.
  std::optional<Event> next();

 private:
  void clear();

  std::size_t m_maxLineBytes;
  std::string m_buffer;
  std::size_t m_start = 0;    // where the line not yet handed out begins
  std::size_t m_scanned = 0;  // m_buffer holds no line feed between m_start and here
  bool m_discarding = false;  // inside an over-long line, until its line feed
};

}  // namespace zembrol
