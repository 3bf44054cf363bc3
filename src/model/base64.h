#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding is strict: whole groups of four,
// padding only at the very end, nothing outside the alphabet (no line breaks, no spaces), so
// one text always means one byte string. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrol::base64 {

using Bytes = std::vector<std::uint8_t>;

std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const Bytes& data) { return encode(data.data(), data.size()); }

// Nothing when the text is not strict Base64.
std::optional<Bytes> decode(std::string_view text);

}  // namespace zembrol::base64
