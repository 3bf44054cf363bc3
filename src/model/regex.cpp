#include "model/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace zembrol {
namespace {

// Limits of one search. The match limit grows with the subject so that a linear scan of a long
// text never hits it, while a super-linear blow-up is cut off (a 1 MB text gets 17 million
// steps, some tens of milliseconds per pattern). The depth and heap limits bind the interpreter
// only, used when JIT compilation is unavailable; the interpreter counts the match limit per
// start position, so there a pattern that scans to the end of the subject from every keyword
// can take quadratic time on long crafted text. JIT's own early-fail optimisation keeps such
// scans linear.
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

template <auto Free>
struct Deleter {
  void operator()(auto* p) const { Free(p); }
};
using JitStack = std::unique_ptr<pcre2_jit_stack, Deleter<pcre2_jit_stack_free>>;
using MatchContext = std::unique_ptr<pcre2_match_context, Deleter<pcre2_match_context_free>>;
using MatchData = std::unique_ptr<pcre2_match_data, Deleter<pcre2_match_data_free>>;

// Per-thread match context, JIT stack and match data (none of them may be used by two threads
// at once). The match data holds one offset pair: only the whole match is ever read.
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
    pcre2_set_match_limit(m_context.get(), static_cast<std::uint32_t>(
                                               std::min<std::uint64_t>(limit, kMaxMatchLimit)));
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

thread_local bool interpretedOnThisThread = false;

bool isLimit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT ||
         rc == PCRE2_ERROR_NOMEMORY;
}

}  // namespace

Regex::Regex(const char* pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!m_code) throw std::logic_error(std::string("bad built-in pattern: ") + pattern);
  // Silently interpreted when JIT is missing.
  pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE);
}

void Regex::setInterpreterOnThisThread(bool interpreted) { interpretedOnThisThread = interpreted; }

Regex::~Regex() { pcre2_code_free(m_code); }

Regex::Regex(Regex&& other) noexcept : m_code(std::exchange(other.m_code, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(m_code);
    m_code = std::exchange(other.m_code, nullptr);
  }
  return *this;
}

int Regex::run(std::string_view subject, std::size_t from) const {
  MatchState& state = matchState();
  if (!m_code || !state.usable()) return PCRE2_ERROR_NOMEMORY;
  const auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const std::uint32_t options = interpretedOnThisThread ? PCRE2_NO_JIT : 0;
  pcre2_match_context* context = state.context(subject.size());
  int rc = pcre2_match(m_code, text, subject.size(), from, options, state.data(), context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // Once more with a large JIT stack of its own, released afterwards.
    const JitStack large(pcre2_jit_stack_create(kJitStackMax, kLargeJitStackMax, nullptr));
    const MatchContext copy(pcre2_match_context_copy(context));
    if (!large || !copy) return PCRE2_ERROR_NOMEMORY;
    pcre2_jit_stack_assign(copy.get(), nullptr, large.get());
    rc = pcre2_match(m_code, text, subject.size(), from, options, state.data(), copy.get());
  }
  return rc;
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t from) const {
  // 0 also means a match (the one-pair offset vector was too small).
  if (run(subject, from) < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(matchState().data());
  return Match{ovector[0], ovector[1]};
}

Regex::Outcome Regex::test(std::string_view subject) const {
  const int rc = run(subject, 0);
  if (rc >= 0) return Outcome::match;
  return isLimit(rc) ? Outcome::stoppedAtLimit : Outcome::noMatch;
}

}  // namespace zembrol
