#pragma once
// A compiled PCRE2 pattern for code that must stay free of Qt. Patterns are UTF-8 with Unicode
// properties (\w, \b, \s follow Unicode); the subject may be any bytes, ill-formed UTF-8 included.
// Each search runs under a match limit (growing with the subject), a depth limit and a heap
// limit. Safe to use from several threads at once.

#include <cstddef>
#include <optional>
#include <string_view>

struct pcre2_real_code_8;  // pcre2_code, kept out of this header

namespace zembrol {

class Regex {
 public:
  // JIT-compiled where the platform allows, else interpreted. Throws std::logic_error when the
  // pattern does not compile: patterns are built in.
  explicit Regex(const char* pattern);
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // The first match at or after byte `from`. Hitting a limit, running out of memory or any
  // other failure counts as no match.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;

  enum class Outcome { noMatch, match, stoppedAtLimit };
  // Whether the pattern matches anywhere in `subject`, telling a search that stopped at its
  // match, depth, heap or JIT stack limit (or ran out of memory) apart from one that found
  // nothing, so that callers can fail closed.
  Outcome test(std::string_view subject) const;

  // Searches made on the calling thread run interpreted, as where JIT is unavailable (false
  // again: as compiled). For tests of both paths.
  static void setInterpreterOnThisThread(bool interpreted);

  // True when the pattern matches anywhere in `subject` (failures as in find).
  bool search(std::string_view subject) const { return find(subject).has_value(); }

 private:
  // pcre2_match's result for one search; the match is in the thread's match data.
  int run(std::string_view subject, std::size_t from) const;

  pcre2_real_code_8* m_code = nullptr;
};

}  // namespace zembrol
