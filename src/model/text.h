#pragma once
// Unicode-aware text helpers for UTF-8 strings. Lengths count user-perceived characters
// (extended grapheme clusters), so a cut never splits an accent or an emoji from its base.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zembrol::text {

// Removes white space and line breaks (Unicode White_Space, which covers tabs, line and
// paragraph separators, NEL and the no-break spaces) from both ends.
std::string trimmedWhitespaceAndNewlines(std::string_view s);

// `s` without the code points at either end for which `trimmed` holds, in one pass from each
// end; ill-formed bytes count as text and stop the trim.
std::string_view trimmedCodePoints(std::string_view s, bool (*trimmed)(char32_t));

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view s);

// `s` as valid UTF-8: well-formed sequences are copied, each maximal ill-formed subpart becomes
// one U+FFFD.
std::string decodeUtf8Lossy(std::string_view s);

// Number of grapheme clusters in `s`.
std::size_t graphemeCount(std::string_view s);

// Number of bytes of `s` that begin a character (all but UTF-8 continuation bytes): the code
// points of valid UTF-8, counted far faster than grapheme clusters.
std::size_t codePointCount(std::string_view s);

// The first `maxCount` grapheme clusters of `s` (all of `s` when it is shorter).
std::string prefixGraphemes(std::string_view s, std::size_t maxCount);

// The first and the last `partBytes` bytes of `s` at most, each cut where a UTF-8 character
// begins, so that neither splits a sequence (in a run of more continuation bytes than a sequence
// holds, which is not UTF-8 anyway, the cut stays at `partBytes`). For reading a text of any
// length in bounded time; the two overlap when `s` is shorter than twice `partBytes`.
struct HeadAndTail {
  std::string_view head;
  std::string_view tail;
};
HeadAndTail headAndTail(std::string_view s, std::size_t partBytes);

// All of `s` as an integer in `base`; nothing when it is empty, holds anything else (spaces
// included) or does not fit in `Int`.
template <class Int>
std::optional<Int> wholeInteger(std::string_view s, int base = 10) {
  Int value{};
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace zembrol::text
