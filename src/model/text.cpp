#include "model/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

const pcre2_code* graphemePattern() {
  static const Code code = compile("\\X");
  return code.get();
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

std::size_t graphemeCount(std::string_view s) {
  std::size_t count = 0;
  forEachMatch(graphemePattern(), s, [&](std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string prefixGraphemes(std::string_view s, std::size_t maxCount) {
  if (maxCount == 0) return {};
  std::size_t count = 0;
  std::size_t cut = s.size();
  forEachMatch(graphemePattern(), s, [&](std::size_t, std::size_t to) {
    if (++count < maxCount) return true;
    cut = to;
    return false;
  });
  return std::string(s.substr(0, cut));
}

}  // namespace zembrol::text
