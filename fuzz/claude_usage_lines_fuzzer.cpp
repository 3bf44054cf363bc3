// Claude Code log lines as the usage reader reads them: the input is cut at line feeds and each
// line goes to the quick scanner (with the full parser behind it) and to the full parser alone.
// Both must accept the same lines and read the same timestamp, ids and token sum from them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "remote/usage_line.h"

namespace {

bool sameText(const std::string* a, const std::string* b) {
  return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembrol;
  // Kept across lines, as the reader keeps them across a file's lines.
  static UsageLineReader quick;
  static UsageLineReader full;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t feed = input.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? input.size() : feed;
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;

    const bool quickRead = quick.read(line);
    FUZZ_CHECK(quickRead == full.readWithFullParser(line));
    if (!quickRead) continue;
    FUZZ_CHECK(quick.timestamp() == full.timestamp());
    FUZZ_CHECK(sameText(quick.requestID(), full.requestID()));
    FUZZ_CHECK(sameText(quick.messageID(), full.messageID()));
    FUZZ_CHECK(quick.tokens() == full.tokens());
  }
  return 0;
}
