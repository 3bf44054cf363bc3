#include "model/text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace zembrol::text {

std::string_view trimmedCodePoints(std::string_view s, bool (*trimmed)(char32_t)) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !trimmed(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !trimmed(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string trimmedWhitespaceAndNewlines(std::string_view s) {
  return std::string(trimmedCodePoints(
      s, [](char32_t c) -> bool { return u_isUWhiteSpace(static_cast<UChar32>(c)); }));
}

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return false;
    i += length;
  }
  return true;
}

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Calls `visit(end)` with the end offset of each grapheme cluster until it returns false.
// ICU's character break iterator follows the current Unicode segmentation rules (emoji ZWJ
// sequences, flags, Hangul); one iterator per thread, since opening one is costly.
template <class Visit>
void forEachGraphemeEnd(std::string_view s, Visit visit) {
  struct IteratorDeleter {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
  };
  thread_local std::unique_ptr<UBreakIterator, IteratorDeleter> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, IteratorDeleter> it(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) throw std::runtime_error("text: no grapheme break iterator");
    return it;
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status)) return;
  ubrk_setUText(iterator.get(), text, &status);
  if (U_SUCCESS(status)) {
    for (int32_t end = ubrk_next(iterator.get()); end != UBRK_DONE;
         end = ubrk_next(iterator.get())) {
      if (!visit(static_cast<std::size_t>(end))) break;
    }
  }
  utext_close(text);
}

}  // namespace

std::size_t graphemeCount(std::string_view s) {
  std::size_t count = 0;
  forEachGraphemeEnd(s, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::size_t codePointCount(std::string_view s) {
  // Eight bytes at a time, since texts may be megabytes long: a continuation byte is the one
  // whose top bit is set and whose next bit is not. The flags, one a byte, are summed by a
  // multiplication (popcount is a library call on the baseline x86-64).
  constexpr std::uint64_t kLowBits = 0x0101010101010101u;
  std::size_t continuations = 0;
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= s.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    const std::uint64_t flags = ((word & ~(word << 1)) >> 7) & kLowBits;
    continuations += static_cast<std::size_t>((flags * kLowBits) >> 56);
  }
  for (; i < s.size(); ++i) continuations += isContinuationByte(s[i]);
  return s.size() - continuations;
}

std::string prefixGraphemes(std::string_view s, std::size_t maxCount) {
  if (maxCount == 0) return {};
  std::size_t count = 0;
  std::size_t cut = s.size();
  forEachGraphemeEnd(s, [&](std::size_t end) {
    if (++count < maxCount) return true;
    cut = end;
    return false;
  });
  return std::string(s.substr(0, cut));
}

namespace {
constexpr std::string_view kLossyReplacementCharacter = "\xEF\xBF\xBD";
}  // namespace

std::string decodeUtf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Trailing byte count and the range allowed for the first trailing byte (Unicode table
    // 3-7: no overlong forms, no surrogates, nothing above U+10FFFF).
    int trailing = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kLossyReplacementCharacter;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    int seen = 0;
    while (seen < trailing && end < s.size()) {
      const auto next = static_cast<unsigned char>(s[end]);
      if (next < low || next > high) break;
      low = 0x80;
      high = 0xBF;
      ++end;
      ++seen;
    }
    if (seen == trailing)
      out.append(s.substr(i, end - i));
    else
      out += kLossyReplacementCharacter;
    i = end;
  }
  return out;
}

namespace {

// A cut at byte `at` moved to where the character it falls in begins (`back`) or to where the
// next one begins.
std::size_t characterBoundary(std::string_view s, std::size_t at, bool back) {
  std::size_t cut = at;
  for (int step = 0; step < U8_MAX_LENGTH; ++step) {
    if (cut >= s.size() || !isContinuationByte(s[cut])) return cut;
    if (back && cut == 0) break;
    cut = back ? cut - 1 : cut + 1;
  }
  return at;
}

}  // namespace

HeadAndTail headAndTail(std::string_view s, std::size_t partBytes) {
  if (partBytes >= s.size()) return {s, s};
  const std::size_t headEnd = characterBoundary(s, partBytes, /*back=*/true);
  const std::size_t tailStart = characterBoundary(s, s.size() - partBytes, /*back=*/false);
  return {s.substr(0, headEnd), s.substr(tailStart)};
}

}  // namespace zembrol::text
