#include "model/text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace zembrol::text {

std::string trimmedWhitespaceAndNewlines(std::string_view s) {
  // One pass from each end over code points; ill-formed bytes count as text, not space.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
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
