#include "model/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace zembrol::text {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

Code compile(const char* pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                                   nullptr);
  if (!code) throw std::logic_error("text: bad built-in pattern");
  return Code(code);
}

const pcre2_code* edgeSpacePattern() {
  // Leading run, or trailing run, of Unicode White_Space (\s with UCP covers exactly that).
  static const Code code = compile("\\A\\s+|\\s+\\z");
  return code.get();
}

// Calls `visit(start, end)` for each match of `code` in `s` until it returns false.
template <class Visit>
void forEachMatch(const pcre2_code* code, std::string_view s, Visit visit) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  const auto subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  PCRE2_SIZE start = 0;
  while (start <= s.size()) {
    const int rc = pcre2_match(code, subject, s.size(), start, 0, data.get(), nullptr);
    if (rc < 0) return;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    if (!visit(ovector[0], ovector[1])) return;
    start = ovector[1] > ovector[0] ? ovector[1] : ovector[1] + 1;
  }
}

}  // namespace

std::string trimmedWhitespaceAndNewlines(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  forEachMatch(edgeSpacePattern(), s, [&](std::size_t from, std::size_t to) {
    if (from == 0) begin = to;
    else end = from;
    return true;
  });
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

namespace {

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
    for (int32_t end = ubrk_next(iterator.get()); end != UBRK_DONE; end = ubrk_next(iterator.get())) {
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

}  // namespace zembrol::text
