#include "model/risk_classifier.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "model/text.h"

// Engine: PCRE2 with PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, each pattern compiled (and
// JIT-compiled where the platform allows) once, on first use, in function-local statics.
// Every search runs under a match limit (growing with the text), a depth limit and a heap limit;
// a search that hits one of them (or runs out of memory) counts as "no match". When the
// thread's JIT stack overflows, the search is run once more with a large temporary JIT stack.
//
// Lower-casing: a small UTF-8 helper (below) applies the Unicode full lower-case mapping code
// point by code point (Unicode 14 data, context-free: "Σ" always becomes "σ", "İ" becomes
// "i" + U+0307). PCRE2's caseless option is not used: it is not equivalent (with UCP it lets
// [a-z] match "ſ" and "K", which lower-casing leaves alone or changes differently).
// Ill-formed UTF-8 is replaced by U+FFFD while lower-casing (maximal-subpart rule), so the
// lower-cased texts the rules see are always valid UTF-8.

namespace zembrol::RiskClassifier {
namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8 decoding, encoding and lower-casing.

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `s[i]`; sets `length` to the bytes used. An ill-formed sequence
// yields U+FFFD and the length of its maximal subpart (at least 1 byte).
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  int trailing = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    trailing = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    trailing = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    trailing = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    length = 1;
    return kReplacement;
  }
  std::size_t used = 1;
  for (int k = 0; k < trailing; ++k) {
    if (i + used >= s.size()) {
      length = used;
      return kReplacement;
    }
    const unsigned char b = byte(i + used);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      length = used;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
    ++used;
  }
  length = used;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Simple lower-case mappings of the code points above U+007F, as runs: every code point from
// `first` to `last` in steps of `stride` maps to itself plus `delta`. Generated from the
// Unicode 14 data (str.lower() of each code point); the one multi-code-point mapping, U+0130,
// is handled in appendLowercased.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::int32_t stride;
};
constexpr LowerRun kLowerRuns[] = {
    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},
    {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},
    {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},
    {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2},
    {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},
    {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},
    {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},
    {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1},
    {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},
    {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},
    {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},
    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},
    {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1},
    {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1},
    {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

void appendLowercased(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    return;
  }
  if (cp == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE -> "i" + COMBINING DOT ABOVE
    out.push_back('i');
    appendUtf8(out, 0x0307);
    return;
  }
  const auto* end = std::end(kLowerRuns);
  const auto* it = std::upper_bound(std::begin(kLowerRuns), end, cp,
                                    [](char32_t c, const LowerRun& run) { return c < run.first; });
  if (it != std::begin(kLowerRuns)) {
    const LowerRun& run = *(it - 1);
    if (cp <= run.last && (cp - run.first) % static_cast<char32_t>(run.stride) == 0) {
      appendUtf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta));
      return;
    }
  }
  appendUtf8(out, cp);
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Unicode White_Space.
bool isWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The text lower-cased (full Unicode mapping), ill-formed UTF-8 replaced by U+FFFD.
std::string lowercased(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  if (isAscii(s)) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    return out;
  }
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 1;
    const char32_t cp = decodeAt(s, i, length);
    appendLowercased(out, cp);
    i += length;
  }
  return out;
}

// Step 1 of classifyCommand: lower-case, split at every white-space character, drop empty
// pieces, join with one space.
std::string normalizedCommand(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    std::size_t length = 1;
    const char32_t cp = byte < 0x80 ? byte : decodeAt(s, i, length);
    i += length;
    if (isWhiteSpace(cp)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.empty()) out.push_back(' ');
    pendingSpace = false;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    } else {
      appendLowercased(out, cp);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Compiled patterns.

// Limits of one search. The match limit grows with the subject so that a linear scan of a long
// text never hits it, while a super-linear blow-up is cut off (a 1 MB text gets 17 million
// steps, some tens of milliseconds per pattern). The depth and heap limits bind the interpreter
// only, used when JIT compilation is unavailable; the interpreter counts the match limit per
// start position, so there the rules that scan to the end of the command from every keyword
// (rules 2, 4, 13) can take quadratic time on long crafted text. JIT's own early-fail
// optimisation keeps those scans linear.
constexpr std::uint32_t kBaseMatchLimit = 1'000'000;
constexpr std::uint32_t kMatchLimitPerByte = 16;
constexpr std::uint32_t kMaxMatchLimit = 50'000'000;
constexpr std::uint32_t kDepthLimit = 1'000'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
// The JIT stack kept by each thread, and the larger one lent for a single search that overflows
// it (long runs of repeated groups, such as "rm -r -r -r ..."); the large one is only reserved
// address space until used, and is released right after that search.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;
constexpr std::size_t kLargeJitStackMax = 64 * 1024 * 1024;

struct JitStackDeleter {
  void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using JitStack = std::unique_ptr<pcre2_jit_stack, JitStackDeleter>;
using MatchContext = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Per-thread match context, JIT stack and match data (none of them may be used by two threads
// at once). The match data holds one offset pair: only "matched or not" is needed.
class MatchState {
 public:
  MatchState()
      : m_context(pcre2_match_context_create(nullptr)),
        m_jitStack(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)),
        m_data(pcre2_match_data_create(1, nullptr)) {
    if (m_context) {
      pcre2_set_depth_limit(m_context.get(), kDepthLimit);
      pcre2_set_heap_limit(m_context.get(), kHeapLimitKiB);
      if (m_jitStack) pcre2_jit_stack_assign(m_context.get(), nullptr, m_jitStack.get());
    }
  }

  bool usable() const { return m_context && m_data; }
  // The thread's context, its match limit set for a subject of `length` bytes.
  pcre2_match_context* context(std::size_t length) {
    const std::uint64_t limit = kBaseMatchLimit + kMatchLimitPerByte * std::uint64_t{length};
    pcre2_set_match_limit(m_context.get(),
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kMaxMatchLimit)));
    return m_context.get();
  }
  pcre2_match_data* data() { return m_data.get(); }

 private:
  MatchContext m_context;
  JitStack m_jitStack;
  MatchData m_data;
};

MatchState& matchState() {
  thread_local MatchState state;
  return state;
}

class Pattern {
 public:
  explicit Pattern(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                           PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                           nullptr);
    if (!m_code) throw std::logic_error("RiskClassifier: bad built-in pattern");
    pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE);  // silently interpreted when JIT is missing
  }
  ~Pattern() { pcre2_code_free(m_code); }
  Pattern(Pattern&& other) noexcept : m_code(other.m_code) { other.m_code = nullptr; }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Unanchored search. Hitting a limit, running out of memory or any other failure counts as
  // no match.
  bool search(std::string_view subject) const {
    MatchState& state = matchState();
    if (!state.usable()) return false;
    const auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    pcre2_match_context* context = state.context(subject.size());
    int rc = pcre2_match(m_code, text, subject.size(), 0, 0, state.data(), context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // Once more with a large JIT stack of its own, released afterwards.
      const JitStack large(pcre2_jit_stack_create(kJitStackMax, kLargeJitStackMax, nullptr));
      const MatchContext copy(pcre2_match_context_copy(context));
      if (!large || !copy) return false;
      pcre2_jit_stack_assign(copy.get(), nullptr, large.get());
      rc = pcre2_match(m_code, text, subject.size(), 0, 0, state.data(), copy.get());
    }
    return rc >= 0;  // 0 also means a match (the one-pair offset vector was too small)
  }

 private:
  pcre2_code* m_code = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Tables.

struct Rule {
  const char* pattern;
  RequestRisk risk;
  const char* reason;
};

constexpr Rule kRules[] = {
    {R"re(\brm\s+(-[a-z]*\s+)*-[a-z]*(rf|fr)[a-z]*\s+(-[a-z-]+\s+)*("?/|"?~|"?\$home|\*|\.(\s|$)|\.\.))re",
     RequestRisk::destructive, "Deletes a broad path (rm -rf)"},
    {R"re(\bgit\s+push\b.*(--force\b|--force-with-lease|\s-f\b))re", RequestRisk::destructive,
     "Force push"},
    {R"re((curl|wget)\b[^|;&]*\|\s*(sudo\s+)?(sh|bash|zsh)\b)re", RequestRisk::destructive,
     "Downloads and runs a script"},
    {R"re(\bdd\s+[^|;&]*\bof=|\bmkfs|\bdiskutil\s+(erase|partition|secure)|>\s*/dev/(r?disk|sd))re",
     RequestRisk::destructive, "Writes to a disk device"},
    {R"re(\bdrop\s+(table|database|schema)\b|\btruncate\s+table\b)re", RequestRisk::destructive,
     "Deletes database data"},
    {R"re(\brm\s+(-[a-z]*\s+)*-[a-z]*r[a-z]*\b)re", RequestRisk::high, "Deletes files recursively"},
    {R"re(\brm\b)re", RequestRisk::high, "Deletes files"},
    {R"re(\bsudo\b)re", RequestRisk::high, "Runs with administrator rights"},
    {R"re(\bgit\s+push\b)re", RequestRisk::high, "Publishes commits (git push)"},
    {R"re(\bgit\s+(reset\s+--hard|clean\s+-[a-z]*f|checkout\s+--\s+\.|restore\s+\.))re",
     RequestRisk::high, "Discards local changes"},
    {R"re(\b(npm|pnpm|yarn|cargo|twine|pip)\s+(publish|upload)\b|\bdocker\s+push\b|\bgh\s+(release|pr\s+merge|repo\s+delete)\b)re",
     RequestRisk::high, "Publishes a package or release"},
    {R"re(\b(ssh|scp|sftp|rsync|nc|ncat|telnet)\b)re", RequestRisk::high, "Talks to a remote host"},
    {R"re(\b(curl|wget)\b[^|;&]*(\s-d\b|--data|--upload-file|\s-t\s|\s-x\s+(post|put|delete|patch)|--form|\s-f\s))re",
     RequestRisk::high, "Sends data over the network"},
    {R"re(\.ssh\b|id_rsa|id_ed25519|\.aws\b|\.gnupg|\.netrc|\.npmrc|\.pypirc|\.env\b|keychain|credentials|\.pem\b|\.p12\b|secrets?\.(json|ya?ml))re",
     RequestRisk::high, "Touches secrets or keys"},
    {R"re(\bsecurity\s+(find|add|delete|dump|import|export))re", RequestRisk::high,
     "Reads or changes the keychain"},
    {R"re(\b(launchctl|defaults\s+write|crontab|osascript|spctl|csrutil|nvram|pmset|networksetup|systemsetup)\b)re",
     RequestRisk::high, "Changes system settings"},
    {R"re(\b(chmod|chown)\s+-r\b)re", RequestRisk::high, "Changes permissions recursively"},
    {R"re((^|\s)/(etc|usr|system|library|bin|sbin|private)/)re", RequestRisk::high,
     "Touches system paths"},
    {R"re(\b(kill|pkill|killall)\b)re", RequestRisk::high, "Terminates processes"},
    {R"re(\beval\b|base64\s+(-d|--decode)[^|]*\|\s*(sh|bash|zsh))re", RequestRisk::high,
     "Runs obfuscated code"},
    {R"re(\b(npm|pnpm|bun)\s+(install|i|add|ci)\b|\byarn(\s+(add|install))?\s*$|\byarn\s+(add|install)\b|\bpip3?\s+install\b|\bbrew\s+(install|upgrade|uninstall)\b|\b(cargo|gem|go)\s+install\b|\bpod\s+install\b)re",
     RequestRisk::medium, "Installs packages"},
    {R"re(\bgit\s+(commit|merge|rebase|checkout|switch|stash|pull|fetch|add|cherry-pick|tag|branch\s+-d)\b)re",
     RequestRisk::medium, "Changes the git repository"},
    {R"re(\b(mv|cp|mkdir|touch|ln|chmod|chown|tee|sed\s+-i)\b|(^|[^>])>>?(?!>)\s*\S)re",
     RequestRisk::medium, "Writes files"},
    {R"re(\b(curl|wget|ping|nslookup|dig)\b)re", RequestRisk::medium, "Network access"},
};
static_assert(std::size(kRules) == 24);

const std::vector<Pattern>& rulePatterns() {
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> list;
    list.reserve(std::size(kRules));
    for (const Rule& rule : kRules) list.emplace_back(rule.pattern);
    return list;
  }();
  return patterns;
}

const Pattern& safeBuildPattern() {
  static const Pattern pattern(
      R"re(^(swift\s+(build|test)|xcodebuild(\s+-(list|showsdks))?|npm\s+(test|run\s+(test|lint|build|dev|typecheck))|pnpm\s+(test|lint|build)|yarn\s+(test|lint|build)|cargo\s+(build|test|check|clippy|fmt)|go\s+(build|test|vet)|make(\s+(test|build|check))?|pytest|python3?\s+-m\s+pytest)\b)re");
  return pattern;
}

const Pattern& secretPathPattern() {
  static const Pattern pattern(
      R"re(\.ssh/|id_rsa|id_ed25519|\.aws/|\.gnupg|\.netrc|\.npmrc|\.pypirc|(^|/)\.env(\.|$)|keychain|credentials|\.pem$|\.p12$|secrets?\.(json|ya?ml)$)re");
  return pattern;
}

const Pattern& systemPathPattern() {
  static const Pattern pattern(
      R"re(^/(etc|usr|system|library|bin|sbin|private)(/|$)|^~?/?library/(launchagents|launchdaemons)|/library/launch(agents|daemons)/)re");
  return pattern;
}

const Pattern& shellStartupPattern() {
  static const Pattern pattern(R"re(\.(zshrc|zprofile|zshenv|bashrc|bash_profile|profile)$)re");
  return pattern;
}

// English stems first, then Russian stems (no word boundary in front).
const std::array<Pattern, 2>& approvalVerbPatterns() {
  static const std::array<Pattern, 2> patterns{
      Pattern(R"re(\b(delet|remov|eras|wip|destroy|drop|truncat|overwrit|reset|force|purg|uninstall|publish|deploy|releas|push|merg|revok|grant|allow|permit|disabl|sudo|chmod|chown|format|install|execut|run|launch|approv)\w*)re"),
      Pattern(R"re((удал|стер|стир|уничтож|перезапис|сброс|принудител|запуст|выполн|установ|опубликов|разверн|разреш|предостав|отключ|очист|одобр|запуш))re"),
  };
  return patterns;
}

using WordSet = std::unordered_set<std::string_view>;

const WordSet& readOnlyCommands() {
  static const WordSet words{"ls",   "cat",    "pwd",      "echo",     "head",  "tail",  "wc",
                             "grep", "rg",     "find",     "which",    "whoami", "date", "stat",
                             "file", "tree",   "sort",     "uniq",     "cd",    "printf", "env",
                             "uname", "diff",  "du",       "df",       "basename", "dirname",
                             "realpath", "true", "false",  "test",     "["};
  return words;
}

const WordSet& readOnlyGitSubcommands() {
  static const WordSet words{"status", "diff",     "log",   "show",  "branch",
                             "rev-parse", "remote", "describe", "blame", "ls-files"};
  return words;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

RiskClassification highWith(const char* reason) {
  return RiskClassification{RequestRisk::high, {reason}};
}

}  // namespace

RiskClassification classify(const NormalizedAgentRequest& request) {
  switch (request.requestType) {
    case AgentRequestType::bashCommand:
      return classifyCommand(request.summary);
    case AgentRequestType::fileWrite:
      return classifyPath(request.summary, request.scope);
    case AgentRequestType::planApproval:
      return {};
    case AgentRequestType::singleChoice:
    case AgentRequestType::multipleChoice:
    case AgentRequestType::freeText:
      return classifyQuestion(request.summary);
    case AgentRequestType::filesystemPermission:
    case AgentRequestType::networkAccess:
    case AgentRequestType::mcpTool:
    case AgentRequestType::unknown:
      break;
  }
  const std::string trimmed = text::trimmedWhitespaceAndNewlines(request.summary);
  if (looksLikePath(trimmed)) return classifyPath(trimmed, request.scope);
  const bool commandLike = request.requestType == AgentRequestType::unknown ||
                           request.requestType == AgentRequestType::networkAccess;
  if (commandLike && contains(trimmed, " ")) return classifyCommand(trimmed);
  return {};
}

RiskClassification classifyCommand(std::string_view command) {
  const std::string normalized = normalizedCommand(command);
  if (normalized.empty()) return {};

  const std::vector<Pattern>& patterns = rulePatterns();
  bool matched = false;
  RequestRisk risk = RequestRisk::unknown;
  std::vector<std::string> reasons;
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    const Rule& rule = kRules[i];
    if (!patterns[i].search(normalized)) continue;
    if (!matched || sortRank(rule.risk) > sortRank(risk)) risk = rule.risk;
    matched = true;
    if (rule.risk == RequestRisk::high || rule.risk == RequestRisk::destructive) {
      if (std::find(reasons.begin(), reasons.end(), rule.reason) == reasons.end()) {
        reasons.emplace_back(rule.reason);
      }
    }
  }
  if (!matched) {
    return {isReadOnlyCommand(normalized) ? RequestRisk::low : RequestRisk::unknown, {}};
  }
  if (risk == RequestRisk::destructive && reasons.size() > 2) reasons.resize(2);
  return {risk, std::move(reasons)};
}

RiskClassification classifyPath(std::string_view path, std::string_view projectRoot) {
  const std::string lowered = lowercased(text::trimmedWhitespaceAndNewlines(path));
  if (lowered.empty()) return {};
  if (secretPathPattern().search(lowered)) return highWith("Touches secrets or keys");
  if (systemPathPattern().search(lowered)) return highWith("Writes to a system location");
  if (shellStartupPattern().search(lowered)) return highWith("Changes a shell startup file");
  if (contains(lowered, "/.git/")) return highWith("Changes git internals or hooks");
  if (startsWith(lowered, "/") || startsWith(lowered, "~")) {
    const std::string root = lowercased(projectRoot);
    if (!root.empty() && !startsWith(lowered, root)) {
      return highWith("Writes outside the project");
    }
  }
  return {RequestRisk::medium, {}};
}

RiskClassification classifyQuestion(std::string_view question) {
  const std::string lowered = lowercased(question);

  bool sawDestructive = false;
  bool sawHigh = false;
  RiskClassification spanResult;
  std::size_t position = 0;
  while (position < lowered.size()) {
    const std::size_t open = lowered.find('`', position);
    if (open == std::string::npos) break;
    const std::size_t close = lowered.find('`', open + 1);
    if (close == std::string::npos) break;
    RiskClassification span =
        classifyCommand(std::string_view(lowered).substr(open + 1, close - open - 1));
    if (span.risk == RequestRisk::destructive) {
      sawDestructive = true;
      spanResult = std::move(span);
    } else if (span.risk == RequestRisk::high && !sawDestructive) {
      sawHigh = true;
      spanResult = std::move(span);
    }
    position = close + 1;
  }
  if (sawDestructive || sawHigh) return spanResult;

  for (const Pattern& pattern : approvalVerbPatterns()) {
    if (pattern.search(lowered)) return highWith("Asks you to approve an action");
  }
  return {};
}

bool isReadOnlyCommand(std::string_view command) {
  if (contains(command, "$(") || contains(command, "`") || contains(command, ">")) return false;
  bool any = false;
  std::size_t start = 0;
  while (start <= command.size()) {
    std::size_t end = command.find_first_of("&|;", start);
    if (end == std::string_view::npos) end = command.size();
    std::string_view part = command.substr(start, end - start);
    const std::size_t first = part.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      const std::size_t last = part.find_last_not_of(" \t");
      part = part.substr(first, last - first + 1);
      if (!isSafeSegment(part)) return false;
      any = true;
    }
    start = end + 1;
  }
  return any;
}

bool isSafeSegment(std::string_view segment) {
  // Only the first two words (split at spaces, empty words dropped) are ever looked at.
  std::array<std::string_view, 2> words;
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < words.size()) {
    const std::size_t first = segment.find_first_not_of(' ', start);
    if (first == std::string_view::npos) break;
    std::size_t end = segment.find(' ', first);
    if (end == std::string_view::npos) end = segment.size();
    words[count++] = segment.substr(first, end - first);
    start = end;
  }
  if (count > 0 && words[0] == "git") {
    if (count == 1) return false;
    return readOnlyGitSubcommands().count(words[1]) != 0;
  }
  if (count > 0 && words[0] == "find") {
    return !contains(segment, "-delete") && !contains(segment, "-exec");
  }
  // Either test suffices; the set look-up is the cheaper one.
  if (count > 0 && readOnlyCommands().count(words[0]) != 0) return true;
  return safeBuildPattern().search(segment);
}

bool looksLikePath(std::string_view text) {
  if (text.empty() || contains(text, " ")) return false;
  return startsWith(text, "/") || startsWith(text, "~/") || startsWith(text, "./");
}

}  // namespace zembrol::RiskClassifier
