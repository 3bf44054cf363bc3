/*
 * Scans each chunk byte by byte, keeping nesting depth and string state between calls, so an
 * object cut anywhere, even right after a backslash, resumes correctly.
 */
#include "integration/envelope_framer.h"

namespace zembrol {

EnvelopeFramer::Status EnvelopeFramer::feed(std::string_view chunk) {
  if (m_status != Status::needMore) return m_status;
  // m_bytes never exceeds m_maxBytes, so this subtraction cannot wrap, whereas adding the two
  // sizes could.
  if (chunk.size() > m_maxBytes - m_bytes.size()) return m_status = Status::tooLarge;
  m_bytes.append(chunk);

  for (char c : chunk) {
    if (m_status == Status::complete) break;
    if (!m_started) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '{') return m_status = Status::invalid;
      m_started = true;
      m_depth = 1;
      continue;
    }
    if (m_inString) {
      if (m_escaped)
        m_escaped = false;
      else if (c == '\\')
        m_escaped = true;
      else if (c == '"')
        m_inString = false;
      continue;
    }
    switch (c) {
      case '"':
        m_inString = true;
        break;
      case '{':
      case '[':
        ++m_depth;
        break;
      case '}':
      case ']':
        // For {"a":[1]} the depth runs 1, 2, 1, 0.
        if (--m_depth == 0) m_status = Status::complete;
        break;
      default:
        break;
    }
  }
  return m_status;
}

}  // namespace zembrol
