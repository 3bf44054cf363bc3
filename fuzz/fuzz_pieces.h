#pragma once
// The frame fuzzers' pieces: the sizes of the chunks a reader gets, read from the front of the
// input, and the feeding of a stream in chunks of those sizes.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// From the front of `input` (not empty): a byte whose low three bits give a count, then that
// many chunk sizes, two bytes each (little-endian). All of it is removed from `input`.
inline std::vector<std::size_t> takePieceSizes(std::string_view& input) {
  const std::size_t count = static_cast<std::uint8_t>(input[0]) & 0x07;
  input.remove_prefix(1);
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < count && input.size() >= 2; ++i) {
    pieces.push_back(static_cast<std::uint8_t>(input[0]) |
                     (static_cast<std::size_t>(static_cast<std::uint8_t>(input[1])) << 8));
    input.remove_prefix(2);
  }
  return pieces;
}

// `reader.append()` gets `stream` in chunks of the sizes in `pieces` (each cut to what is
// left), then the rest as one chunk; `drain()` runs after each.
template <class Reader, class Drain>
void feedInPieces(Reader& reader, std::string_view stream, const std::vector<std::size_t>& pieces,
                  Drain drain) {
  for (std::size_t piece : pieces) {
    const std::size_t n = piece < stream.size() ? piece : stream.size();
    reader.append(stream.substr(0, n));
    stream.remove_prefix(n);
    drain();
  }
  reader.append(stream);
  drain();
}
