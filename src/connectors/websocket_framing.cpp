/*
 * Builds the client's side of a WebSocket connection and parses the server's, on byte strings
 * alone. The upgrade answer is located and judged first; bytes past its `consumed` count already
 * belong to the frame stream and go to FrameReader, which holds partial frames between calls.
 */
#include "connectors/websocket_framing.h"

namespace zembrol::websocket {

std::string upgradeRequest(std::string_view key) {
  std::string request =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: ";
  request += key;
  request += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return request;
}

std::string encodeClientTextFrame(std::string_view payload, std::array<std::uint8_t, 4> mask) {
  std::string frame;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | kOpText));
  const std::uint64_t n = payload.size();
  // The length takes the shortest form, high byte first: 5 gives 0x85, 300 gives 0xFE 0x01 0x2C.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  for (std::uint8_t byte : mask) frame.push_back(static_cast<char>(byte));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
  }
  return frame;
}

std::optional<UpgradeAnswer> findUpgradeAnswer(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return UpgradeAnswer{std::string(bytes.substr(0, end)), end + 4};
}

bool acceptsUpgrade(std::string_view head) { return head.starts_with("HTTP/1.1 101"); }

void FrameReader::append(std::string_view bytes) {
  if (!m_spent) m_held.append(bytes);
}

// Takes nothing from the queue until a frame is whole, so each call parses the header afresh.
std::optional<FrameReader::Event> FrameReader::next() {
  if (m_spent) return std::nullopt;
  const std::string_view held = m_held.held();
  if (held.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(held[i]); };
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    if (held.size() < 4) return std::nullopt;
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    header = 4;
  } else if (length == 127) {
    if (held.size() < 10) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    header = 10;
    // Tested before waiting for the payload, so ten bytes are enough to refuse a frame. The
    // shorter forms stop at 65535 and need no test.
    if (length > kMaxPayloadBytes) {
      m_spent = true;
      m_held.clear();
      return Event{Event::Kind::oversized, {}};
    }
  }
  // The checks above ensure `header` bytes are held, so the subtraction cannot wrap.
  if (held.size() - header < length) return std::nullopt;
  // The payload is copied before take() removes the bytes it came from.
  Frame frame{static_cast<std::uint8_t>(byte(0) & 0x0F),
              std::string(held.substr(header, static_cast<std::size_t>(length)))};
  m_held.take(header + static_cast<std::size_t>(length));
  return Event{Event::Kind::frame, std::move(frame)};
}

}  // namespace zembrol::websocket
