/*
 * Turns untrusted UTF-8 into text that can be shown, and shortens it. Sanitising decodes one code
 * point at a time and copies, escapes or replaces it; device names are sanitised first and only
 * then cut to a line, so the cut works on what will really be shown. The two shortening functions
 * do not sanitise: one counts bytes to bound its cost, the other counts graphemes and so walks the
 * text.
 */
#include "model/display_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

#include "model/text.h"

namespace zembrol {
namespace {

// Shorter limits would leave too little of the text to be worth a marker.
constexpr std::size_t kMinTruncationLength = 40;

// Invisible or layout-changing scalars that are always escaped.
bool isHiddenCharacter(UChar32 c) {
  switch (c) {
    case 0x061C:
    case 0x180E:
    case 0x200B:
    case 0x200E:
    case 0x200F:
    case 0xFEFF:
      return true;
    default:
      return (c >= 0x2060 && c <= 0x2064) || (c >= 0x202A && c <= 0x202E) ||
             (c >= 0x2066 && c <= 0x2069);
  }
}

bool needsEscape(UChar32 c) {
  // Both are control characters (Cc) to ICU, so they must be let through before the category test
  // below.
  if (c == '\t' || c == '\n') return false;
  if (isHiddenCharacter(c) || (c >= 0xE0000 && c <= 0xE007F)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_CONTROL_CHAR || category == U_LINE_SEPARATOR ||
         category == U_PARAGRAPH_SEPARATOR;
}

void appendEscape(std::string& out, UChar32 c) {
  char buffer[16];
  // Pads to four digits and grows beyond: 0x7 gives U+0007, 0xE0001 gives U+E0001.
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  out += "\u27E6";
  out += buffer;
  out += "\u27E7";
}

}  // namespace

std::string sanitizedDisplayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const std::int64_t length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    // Only the carriage return is dropped; the next pass copies the line feed. A "\r" on its own
    // goes on to be escaped as U+000D.
    if (c == '\r' && i < length && bytes[i] == '\n') continue;  // "\r\n" is one line break
    if (needsEscape(c)) {
      appendEscape(out, c);
    } else if (c == 0xFFFD) {
      out += "\uFFFD";  // also where the input was not valid UTF-8
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string sanitizedDeviceName(std::string_view text) {
  const std::string clean = sanitizedDisplayText(text);
  std::string_view rest = clean;
  std::string_view firstLine;
  // Skips empty lines only: "\n\nPixel\nx" yields "Pixel", while a first line of blanks ends the
  // search and falls back to "Phone" after trimming.
  while (!rest.empty() && firstLine.empty()) {
    const std::size_t end = rest.find('\n');
    firstLine = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // Once sanitised, the only white space left in a line is tab and the space separators (Zs):
  // other line breaks and controls are escapes now. So this trims exactly spaces and tabs.
  const std::string trimmed = text::trimmedWhitespaceAndNewlines(firstLine);
  if (trimmed.empty()) return "Phone";
  return text::prefixGraphemes(trimmed, kMaxDeviceNameCharacters);
}

std::string displayPreview(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  // The ellipsis takes 3 bytes in UTF-8: with maxBytes 512 each side gets 254, 511 in all.
  const std::size_t half = maxBytes > kEllipsis.size() ? (maxBytes - kEllipsis.size()) / 2 : 0;
  const auto [head, tail] = text::headAndTail(text, half);
  std::string out;
  out.reserve(head.size() + kEllipsis.size() + tail.size());
  out.append(head);
  out.append(kEllipsis);
  out.append(tail);
  return out;
}

std::string truncatedMiddle(std::string_view text, std::size_t maxLength) {
  if (maxLength <= kMinTruncationLength) return std::string(text);
  const std::size_t count = text::graphemeCount(text);
  if (count <= maxLength) return std::string(text);
  const std::size_t half = maxLength / 2;
  // Counted from the halves, not from maxLength, because an odd limit rounds down: 100 characters
  // with limit 41 keep 20 + 20 and omit 60.
  const std::size_t omitted = count - 2 * half;
  const std::size_t headBytes = text::prefixGraphemes(text, half).size();
  // The byte length of everything before the last `half` graphemes is the offset at which the tail
  // starts.
  const std::size_t tailStart = text::prefixGraphemes(text, count - half).size();
  std::string out(text.substr(0, headBytes));
  out += "\n\u27E6\u2026 ";
  out += std::to_string(omitted);
  out += " characters not shown \u2026\u27E7\n";
  out += text.substr(tailStart);
  return out;
}

}  // namespace zembrol
