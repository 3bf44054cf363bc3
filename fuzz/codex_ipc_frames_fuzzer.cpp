// The Codex desktop hub's frames as the bridge reads them: the frame reader fed in
// fuzzer-chosen pieces must give the same bodies as one straightforward reading of the whole
// stream, however it is cut, and the bodies framed again give the stream back.
//
// Input: byte 0 gives the number of pieces (low three bits); two bytes (little-endian) follow
// per piece length; the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/codex_ipc_framing.h"
#include "fuzz_check.h"
#include "fuzz_pieces.h"

namespace {

using zembrol::codexipc::FrameReader;
namespace codexipc = zembrol::codexipc;

struct Reading {
  std::vector<std::string> bodies;
  bool oversized = false;
  friend bool operator==(const Reading&, const Reading&) = default;
};

Reading reference(std::string_view stream) {
  Reading reading;
  while (stream.size() >= 4) {
    std::uint64_t length = 0;
    for (int i = 3; i >= 0; --i)
      length = length * 256 + static_cast<std::uint8_t>(stream[static_cast<std::size_t>(i)]);
    if (length > codexipc::kMaxFrameBytes) {
      reading.oversized = true;
      break;
    }
    if (stream.size() - 4 < length) break;
    reading.bodies.emplace_back(stream.substr(4, static_cast<std::size_t>(length)));
    stream.remove_prefix(4 + static_cast<std::size_t>(length));
  }
  return reading;
}

Reading readInPieces(std::string_view stream, const std::vector<std::size_t>& pieces) {
  FrameReader reader;
  Reading reading;
  const auto drain = [&] {
    while (auto event = reader.next()) {
      FUZZ_CHECK(!reading.oversized);
      if (event->kind == FrameReader::Event::Kind::oversized)
        reading.oversized = true;
      else
        reading.bodies.push_back(std::move(event->body));
    }
  };
  feedInPieces(reader, stream, pieces, drain);
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::vector<std::size_t> pieces = takePieceSizes(input);

  const Reading expected = reference(input);
  FUZZ_CHECK(readInPieces(input, {}) == expected);
  FUZZ_CHECK(readInPieces(input, pieces) == expected);
  std::vector<std::size_t> bytewise(input.size() < 64 ? input.size() : 64, 1);
  FUZZ_CHECK(readInPieces(input, bytewise) == expected);

  // Re-encoding the bodies gives back the stream up to where reading stopped.
  std::string again;
  for (const std::string& body : expected.bodies) again += codexipc::encodeFrame(body);
  FUZZ_CHECK(input.substr(0, again.size()) == again);
  return 0;
}
