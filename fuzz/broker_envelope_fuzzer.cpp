// The broker's first road: bytes as they arrive on the socket, gathered by EnvelopeFramer in
// fuzzer-chosen pieces, then BrokerEnvelope::decode, as a connection thread does.
//
// Input: byte 0 gives the number of pieces (low four bits) and, in bit 4, a small size limit
// (half the stream) instead of the real one; then two bytes (little-endian) per piece length;
// the rest is the stream, whose remainder after the last piece arrives as one more chunk.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "integration/broker_envelope.h"
#include "integration/envelope_framer.h"
#include "integration/hook_protocol.h"
#include "model/json_value.h"

namespace {

using zembrol::BrokerEnvelope;
using zembrol::EnvelopeFramer;

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

void checkRoundTrip(const BrokerEnvelope& envelope) {
  const std::string encoded = envelope.encode();
  const auto again = BrokerEnvelope::decode(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == envelope);
  EnvelopeFramer framer;
  FUZZ_CHECK(framer.feed(encoded) == EnvelopeFramer::Status::complete);
  FUZZ_CHECK(framer.bytes() == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieces = data[0] & 0x0F;
  const bool smallLimit = (data[0] & 0x10) != 0;
  std::size_t position = 1;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < pieces && position + 2 <= size; ++i, position += 2) {
    lengths.push_back(std::size_t(data[position]) | std::size_t(data[position + 1]) << 8);
  }
  const std::string_view stream(reinterpret_cast<const char*>(data) + position, size - position);
  const std::size_t limit =
      smallLimit ? stream.size() / 2 : zembrol::hookprotocol::kMaxEnvelopeBytes;

  // As the broker reads it: piece by piece, stopping once the framer has decided.
  EnvelopeFramer split(limit);
  std::size_t offset = 0;
  for (std::size_t length : lengths) {
    const std::string_view chunk = stream.substr(offset, length);
    offset += chunk.size();
    split.feed(chunk);
  }
  split.feed(stream.substr(offset));
  FUZZ_CHECK(split.bytes().size() <= limit);

  // The reference: one byte at a time, so bytes() ends exactly where the object ends.
  EnvelopeFramer bytewise(limit);
  for (char c : stream) {
    if (bytewise.feed(std::string_view(&c, 1)) != EnvelopeFramer::Status::needMore) break;
  }
  EnvelopeFramer whole(limit);
  whole.feed(stream);

  if (stream.size() <= limit) {
    FUZZ_CHECK(split.status() == bytewise.status());
    FUZZ_CHECK(whole.status() == bytewise.status());
    if (bytewise.status() == EnvelopeFramer::Status::complete) {
      const std::string& object = bytewise.bytes();
      FUZZ_CHECK(split.bytes().compare(0, object.size(), object) == 0);
      FUZZ_CHECK(whole.bytes() == stream);
    }
    // A well-formed JSON object, and so every envelope the decoder takes, is framed whole, with
    // nothing but blanks after it.
    const nlohmann::json parsed = zembrol::safeToParseJson(stream)
                                      ? nlohmann::json::parse(stream, nullptr, false)
                                      : nlohmann::json(nlohmann::json::value_t::discarded);
    if (parsed.is_object() || BrokerEnvelope::decode(stream)) {
      FUZZ_CHECK(bytewise.status() == EnvelopeFramer::Status::complete);
      FUZZ_CHECK(isBlank(stream.substr(bytewise.bytes().size())));
    }
  }

  if (split.status() == EnvelopeFramer::Status::complete) {
    if (const auto envelope = BrokerEnvelope::decode(split.bytes())) checkRoundTrip(*envelope);
  }
  if (const auto envelope = BrokerEnvelope::decode(stream)) checkRoundTrip(*envelope);
  return 0;
}
