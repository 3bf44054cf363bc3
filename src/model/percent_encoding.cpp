/*
 * Copies permitted bytes as they are and writes the rest as '%' and two hex digits, byte by byte,
 * so a multi-byte UTF-8 character becomes several escapes.
 */
#include "model/percent_encoding.h"

namespace zembrol {

std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool letterOrDigit =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (letterOrDigit || alsoAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Unsigned, since a negative char would index before kHex; 0xC3 gives 12 and 3, hence "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace zembrol
