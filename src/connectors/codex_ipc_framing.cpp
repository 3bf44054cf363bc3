/*
 * Puts a length before each outgoing body and cuts incoming bytes back into bodies, holding
 * partial input between append() and next().
 */
#include "connectors/codex_ipc_framing.h"

namespace zembrol::codexipc {

std::string encodeFrame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(body.size() + 4);
  // Low byte first: a 258-byte body starts 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8)
    frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  frame.append(body);
  return frame;
}

void FrameReader::append(std::string_view bytes) {
  if (!m_spent) m_held.append(bytes);
}

std::optional<FrameReader::Event> FrameReader::next() {
  if (m_spent) return std::nullopt;
  const std::string_view held = m_held.held();
  if (held.size() < 4) return std::nullopt;
  std::uint64_t length = 0;
  for (int i = 3; i >= 0; --i)
    length = (length << 8) | static_cast<std::uint8_t>(held[static_cast<std::size_t>(i)]);
  // Judged from the four length bytes alone, before any wait for the body.
  if (length > kMaxFrameBytes) {
    m_spent = true;
    m_held.clear();
    return Event{Event::Kind::oversized, {}};
  }
  // The length stays queued too, so a later call decodes it again.
  if (held.size() - 4 < length) return std::nullopt;
  // Copied before take(), since `held` only views the queue's bytes.
  Event event{Event::Kind::frame, std::string(held.substr(4, static_cast<std::size_t>(length)))};
  m_held.take(4 + static_cast<std::size_t>(length));
  return event;
}

}  // namespace zembrol::codexipc
