// The Codex daemon's side of the WebSocket exchange as the client reads it: the upgrade
// answer, then server frames fed to the frame reader in fuzzer-chosen pieces. The reader must
// give the same frames as one straightforward reading of the whole stream, however it is cut;
// and every client frame it would send unmasks back to its payload.
//
// Input: byte 0 gives the number of pieces (low three bits); two bytes (little-endian) follow
// per piece length; then byte for the mask; the rest is the stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/websocket_framing.h"
#include "fuzz_check.h"
#include "fuzz_pieces.h"

namespace {

using namespace zembrol::websocket;
using Frame = FrameReader::Frame;

struct Reading {
  std::vector<Frame> frames;
  bool oversized = false;
  friend bool operator==(const Reading&, const Reading&) = default;
};

// The whole stream read the plain way, one frame after the other.
Reading reference(std::string_view stream) {
  Reading reading;
  for (;;) {
    if (stream.size() < 2) return reading;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(stream[i]); };
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (stream.size() < 4) return reading;
      length = byte(2) * 256u + byte(3);
      header = 4;
    } else if (length == 127) {
      if (stream.size() < 10) return reading;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = length * 256 + byte(i);
      header = 10;
      if (length > kMaxPayloadBytes) {
        reading.oversized = true;
        return reading;
      }
    }
    if (stream.size() - header < length) return reading;
    reading.frames.push_back(
        {static_cast<std::uint8_t>(byte(0) & 0x0F),
         std::string(stream.substr(header, static_cast<std::size_t>(length)))});
    stream.remove_prefix(header + static_cast<std::size_t>(length));
  }
}

void drain(FrameReader& reader, Reading& reading) {
  while (auto event = reader.next()) {
    FUZZ_CHECK(!reading.oversized);  // nothing after an oversized frame
    if (event->kind == FrameReader::Event::Kind::oversized)
      reading.oversized = true;
    else
      reading.frames.push_back(std::move(event->frame));
  }
}

Reading readInPieces(std::string_view stream, const std::vector<std::size_t>& pieces) {
  FrameReader reader;
  Reading reading;
  feedInPieces(reader, stream, pieces, [&] { drain(reader, reading); });
  return reading;
}

void checkClientFrame(std::string_view payload, std::uint8_t seed) {
  const std::array<std::uint8_t, 4> mask{seed, static_cast<std::uint8_t>(seed * 7 + 1),
                                         static_cast<std::uint8_t>(seed ^ 0x5A), 0xFF};
  const std::string frame = encodeClientTextFrame(payload, mask);
  FUZZ_CHECK(static_cast<std::uint8_t>(frame[0]) == 0x81);
  FUZZ_CHECK((static_cast<std::uint8_t>(frame[1]) & 0x80) != 0);
  // Unmasked, the client's frame reads back as its payload with the server's reader.
  std::string unmasked = frame;
  unmasked[1] = static_cast<char>(static_cast<std::uint8_t>(unmasked[1]) & 0x7F);
  const std::size_t header = frame.size() - payload.size();
  unmasked.erase(header - 4, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    unmasked[header - 4 + i] =
        static_cast<char>(static_cast<std::uint8_t>(frame[header + i]) ^ mask[i % 4]);
  }
  FrameReader reader;
  reader.append(unmasked);
  const auto event = reader.next();
  FUZZ_CHECK(event && event->kind == FrameReader::Event::Kind::frame);
  FUZZ_CHECK(event->frame.opcode == kOpText && event->frame.payload == payload);
  FUZZ_CHECK(!reader.next() && reader.buffered() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::vector<std::size_t> pieces = takePieceSizes(input);
  if (input.empty()) return 0;
  const auto seed = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);

  // The upgrade answer: what follows its blank line is the frame reader's.
  std::string_view stream = input;
  if (const auto answer = findUpgradeAnswer(input)) {
    FUZZ_CHECK(answer->consumed == answer->head.size() + 4);
    FUZZ_CHECK(input.substr(0, answer->consumed) == answer->head + "\r\n\r\n");
    FUZZ_CHECK(answer->head.find("\r\n\r\n") == std::string::npos);
    (void)acceptsUpgrade(answer->head);
    stream = input.substr(answer->consumed);
  }

  const Reading expected = reference(stream);
  FUZZ_CHECK(readInPieces(stream, {}) == expected);
  FUZZ_CHECK(readInPieces(stream, pieces) == expected);
  std::vector<std::size_t> bytewise(stream.size() < 64 ? stream.size() : 64, 1);
  FUZZ_CHECK(readInPieces(stream, bytewise) == expected);

  checkClientFrame(stream, seed);
  return 0;
}
