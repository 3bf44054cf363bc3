#include "model/line_framer.h"

namespace zembrol {

LineFramer::LineFramer(std::size_t maxLineBytes) : m_maxLineBytes(maxLineBytes) {}

void LineFramer::append(std::string_view bytes) {
  // Lines already handed out are dropped here, once per chunk rather than once per line.
  if (m_start > 0) {
    m_buffer.erase(0, m_start);
    m_scanned -= m_start;
    m_start = 0;
  }
  m_buffer.append(bytes);
}

std::optional<LineFramer::Event> LineFramer::next() {
  for (;;) {
    const std::size_t feed = m_buffer.find('\n', m_scanned);
    if (feed == std::string::npos) {
      m_scanned = m_buffer.size();
      const std::size_t pending = m_buffer.size() - m_start;
      if (m_discarding) {
        clear();
        return std::nullopt;
      }
      if (pending <= m_maxLineBytes) return std::nullopt;
      clear();
      m_discarding = true;
      return Event{Event::Kind::overlong, {}};
    }
    const std::size_t length = feed - m_start;
    const std::size_t lineStart = m_start;
    m_start = feed + 1;
    m_scanned = m_start;
    if (m_discarding) {
      m_discarding = false;  // the over-long line ends here; it was reported when it began
      continue;
    }
    if (length > m_maxLineBytes) return Event{Event::Kind::overlong, {}};
    if (length == 0) continue;
    return Event{Event::Kind::line, m_buffer.substr(lineStart, length)};
  }
}

void LineFramer::clear() {
  m_buffer.clear();
  m_start = 0;
  m_scanned = 0;
}

}  // namespace zembrol
