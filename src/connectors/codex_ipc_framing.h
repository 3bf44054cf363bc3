#pragma once
// The Codex desktop app's hub frames: a 4-byte little-endian length, then that many bytes of
// one JSON object. Bytes in, frame bodies out; nothing here touches a socket or reads JSON.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/byte_queue.h"

namespace zembrol::codexipc {

// A received frame may hold at most this many bytes; a longer one ends the session.
inline constexpr std::uint64_t kMaxFrameBytes = 67'108'864;

// `body` behind its length.
std::string encodeFrame(std::string_view body);

class FrameReader {
 public:
  struct Event {
    enum class Kind { frame, oversized };
    Kind kind = Kind::frame;
    std::string body;  // for `frame`
  };

  void append(std::string_view bytes);
  // The next whole frame body, or `oversized` (once; the reader is spent after it) when a
  // length above kMaxFrameBytes arrives; nothing until more bytes arrive.
  std::optional<Event> next();

 private:
  ByteQueue m_held;
  bool m_spent = false;
};

}  // namespace zembrol::codexipc
