// Codex rollout lines as the rollout observer reads them: the input is cut at line feeds and
// each line goes to two parsers, one that parses every line and one that skips the lines that
// cannot matter (by their head, what waits and the names they hold). Both must give the same
// signals and end in the same state; a skipped line must also leave a parser unchanged on its
// own. The hand-written reason scanner must agree with the PCRE2 pattern it stands for.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "connectors/codex_rollout_parser.h"
#include "fuzz_check.h"
#include "model/regex.h"
#include "model/text.h"

namespace {

using namespace zembrol;

// The reason the PCRE2 pattern finds: the text between its quotes.
std::optional<std::string_view> patternReason(std::string_view text) {
  static const Regex pattern(R"re(reason:\s*"((?:[^"\\]|\\.)*+)")re");
  const std::optional<Regex::Match> match = pattern.find(text);
  if (!match) return std::nullopt;
  const std::string_view matched = text.substr(match->begin, match->end - match->begin);
  const std::size_t open = matched.find('"');
  return matched.substr(open + 1, matched.size() - open - 2);
}

bool invariantHolds(const CodexRolloutParser& parser) {
  for (const std::string& id : parser.asyncQuestions) {
    if (!parser.pending.count(id)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (text::isValidUtf8(input)) FUZZ_CHECK(codexPermissionReason(input) == patternReason(input));

  CodexRolloutParser everyLine, skipping;
  std::vector<CodexRolloutSignal> all, skipped;
  std::size_t begin = 0;
  while (begin <= input.size()) {
    const std::size_t end = std::min(input.find('\n', begin), input.size());
    const std::string_view line = input.substr(begin, end - begin);
    begin = end + 1;
    if (!text::isValidUtf8(line)) continue;
    for (CodexRolloutSignal& signal : everyLine.parse(line)) all.push_back(std::move(signal));
    const bool mayMatter = skipping.mayMatter(line);
    if (mayMatter) {
      for (CodexRolloutSignal& signal : skipping.parse(line)) skipped.push_back(std::move(signal));
    } else {
      CodexRolloutParser copy = skipping;
      FUZZ_CHECK(copy.parse(line).empty());
      FUZZ_CHECK(copy == skipping);
    }
    FUZZ_CHECK(invariantHolds(everyLine));
  }
  FUZZ_CHECK(all == skipped);
  FUZZ_CHECK(everyLine == skipping);
  return 0;
}
