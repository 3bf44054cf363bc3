#pragma once
// The WebSocket wire format as the Codex daemon client needs it: the upgrade request, masked
// client text frames, and a reader that cuts the daemon's frames out of the byte stream. Bytes
// in, frames out; nothing here touches a socket or knows about JSON-RPC.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/byte_queue.h"

namespace zembrol::websocket {

// A frame may announce at most this many payload bytes; more ends the exchange.
inline constexpr std::uint64_t kMaxPayloadBytes = 16'777'215;

inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpClose = 0x8;

// The upgrade request for `key` (24 Base64 characters).
std::string upgradeRequest(std::string_view key);

// One final text frame carrying `payload`, masked with `mask` as a client must.
std::string encodeClientTextFrame(std::string_view payload, std::array<std::uint8_t, 4> mask);

// Finds the end of the upgrade answer ("\r\n\r\n"): the answer's head (without the
// terminator) and how many bytes of `bytes` it used; nothing until the terminator is there.
struct UpgradeAnswer {
  std::string head;
  std::size_t consumed = 0;
};
std::optional<UpgradeAnswer> findUpgradeAnswer(std::string_view bytes);
// True when the answer's head accepts the upgrade ("HTTP/1.1 101").
bool acceptsUpgrade(std::string_view head);

class FrameReader {
 public:
  struct Frame {
    std::uint8_t opcode = 0;  // FIN and mask bits are not looked at: server frames are unmasked
    std::string payload;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  struct Event {
    enum class Kind { frame, oversized };
    Kind kind = Kind::frame;
    Frame frame;  // for `frame`
  };

  void append(std::string_view bytes);
  // The next whole frame, or `oversized` (once; the reader is spent after it) when a frame
  // announces more than kMaxPayloadBytes; nothing until more bytes arrive.
  std::optional<Event> next();
  // Bytes held and not yet handed out.
  std::size_t buffered() const { return m_held.size(); }

 private:
  ByteQueue m_held;
  bool m_spent = false;
};

}  // namespace zembrol::websocket
