#include "model/agent_action_wording.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "model/app_paths.h"
#include "model/file_io.h"
#include "model/json_value.h"
#include "model/text.h"

namespace zembrol::AgentActionWording {
namespace {

// Read limits. The Claude config is a small settings file; a LevelDB log or table file stays
// far below 16 MiB (Chromium rolls them over at a few MiB), and the whole scan is capped so
// that a runaway folder cannot stall a caller.
constexpr std::size_t kMaxClaudeConfigBytes = 1024 * 1024;
constexpr std::size_t kMaxLevelDBFileBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxLevelDBScanBytes = 64 * 1024 * 1024;

// Bytes per character that a refusal's title may hold on average: room for letters with a few
// marks, or emoji sequences.
constexpr std::size_t kMaxCharacterBytes = 64;

// First words of a plain refusal.
constexpr std::array<std::string_view, 21> kRefusalWords = {
    "no",       "nope",     "deny",       "denied",    "reject",   "decline", "cancel",
    "never",    "don't",    "don\u2019t", "dont",      "disallow", "нет",     "отклонить",
    "отклоняю", "отказать", "отказаться", "запретить", "никогда",  "отмена",  "отменить",
};

// A title holding one of these names a destructive action even when it begins with "no".
constexpr std::array<std::string_view, 17> kDestructiveStems = {
    "delet",  "remov", "eras", "wip",  "destroy", "drop",      "overwrit",   "force", "purg",
    "format", "удал",  "стер", "стир", "уничтож", "перезапис", "принудител", "очист",
};

struct CacheEntry {
  Date computedAt;
  Words words;
};

struct State {
  std::mutex mutex;
  Environment environment;
  std::map<AgentProvider, CacheEntry> cache;
  // Bumped by setEnvironment, so that a computation begun under the old sources is not stored.
  std::uint64_t generation = 0;
};

State& state() {
  static State instance;
  return instance;
}

// ---- Text ----

std::string lowercased(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string uppercased(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// First character upper case, the rest lower case.
std::string capitalised(std::string_view s) {
  const std::string lower = lowercased(s);
  const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
  const auto length = static_cast<int32_t>(lower.size());
  int32_t next = 0;
  UChar32 first = 0;
  U8_NEXT(bytes, next, length, first);
  if (first < 0) return lower;
  return uppercased(std::string_view(lower).substr(0, static_cast<std::size_t>(next))) +
         lower.substr(static_cast<std::size_t>(next));
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- Files ----

// A regular file of at most `maxBytes`, whole. A FIFO or device is refused after an open that
// cannot wait; a larger file counts as unreadable rather than being judged on a part.
std::optional<std::string> readSmallRegularFile(const std::string& path, std::size_t maxBytes) {
  fileio::ReadResult read = fileio::readRegularFile(path, maxBytes);
  if (read.status != fileio::ReadStatus::ok) return std::nullopt;
  return std::move(read.bytes);
}

// Where Electron apps keep their data on Linux: $XDG_CONFIG_HOME, by default ~/.config.
std::optional<std::string> configHome() { return applicationConfigDirectory(); }

// ---- OpenCode's stored language ----

template <auto Free>
struct Deleter {
  void operator()(auto* p) const { Free(p); }
};
using MatchData = std::unique_ptr<pcre2_match_data, Deleter<pcre2_match_data_free>>;

// Chromium keeps localStorage in LevelDB; the value of OpenCode's key "opencode.global.dat:
// language" is JSON such as {"locale":"de"}, separated from the key by a few binary bytes.
// Compiled without UTF, so each byte is one character: the file is searched as Latin-1 text,
// which no byte sequence can fail. UCP lets \s see Latin-1 spaces as Unicode does.
const pcre2_code* openCodeLocalePattern() {
  static const pcre2_code* const code = [] {
    constexpr std::string_view pattern =
        R"re(opencode\.global\.dat:language[^{]{0,40}\{[^}]{0,80}?"locale"\s*:\s*"([A-Za-z-]+)")re";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return static_cast<const pcre2_code*>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UCP,
                      &error, &offset, nullptr));
  }();
  return code;
}

// The capture of the last match in `text`, or nothing.
std::optional<std::string> lastOpenCodeLocale(std::string_view text) {
  const pcre2_code* code = openCodeLocalePattern();
  if (!code) return std::nullopt;
  const MatchData match(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!match) return std::nullopt;
  std::optional<std::string> found;
  PCRE2_SIZE from = 0;
  while (from <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                               0, match.get(), nullptr);
    if (rc < 2) break;  // no match, a failure, or (impossible) no capture
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    found = std::string(text.substr(ovector[2], ovector[3] - ovector[2]));
    from = ovector[1];  // matches are never empty: the literal prefix alone is 28 bytes
  }
  return found;
}

// ---- Resolution ----

std::optional<Words> row(const std::map<std::string, Words>& table, const std::string& key) {
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

Words claudeCodeWords(const std::vector<std::string>& preferredLanguages,
                      const std::optional<std::string>& claudeLocale) {
  // A tag that names no language falls to the next candidate, then to English.
  std::string language;
  if (claudeLocale) language = parseLocaleTag(*claudeLocale).language;
  if (language.empty() && !preferredLanguages.empty())
    language = parseLocaleTag(preferredLanguages.front()).language;
  if (language.empty()) language = "en";
  const auto& table = claudeCodeWordsTable();
  if (auto words = row(table, language)) return *words;
  if (auto english = row(table, "en")) return *english;
  return defaultWords(AgentProvider::claudeCode);
}

Words codexWordsFor(const std::vector<std::string>& preferredLanguages) {
  for (const std::string& language : preferredLanguages) {
    if (auto words = codexWords(parseLocaleTag(language))) return *words;
    // English has no row: it is the app's own language, and ends the search.
    if (startsWith(lowercased(language), "en")) break;
  }
  return defaultWords(AgentProvider::codex);
}

Words openCodeWords(const std::vector<std::string>& preferredLanguages,
                    const std::optional<std::string>& openCodeLocale) {
  std::vector<std::string> candidates;
  if (openCodeLocale) candidates.push_back(*openCodeLocale);
  candidates.insert(candidates.end(), preferredLanguages.begin(), preferredLanguages.end());
  for (const std::string& candidate : candidates) {
    const std::string key = openCodeLanguage(parseLocaleTag(candidate));
    if (key == "en") break;
    if (auto words = row(openCodeWordsTable(), key)) return *words;
  }
  return defaultWords(AgentProvider::openCode);
}

bool isTrimmedAtEnds(UChar32 c) {
  if (c == '\'' || c == 0x2019) return false;
  return u_isUWhiteSpace(c) || u_ispunct(c);
}

}  // namespace

void setEnvironment(Environment environment) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.environment = std::move(environment);
  s.cache.clear();
  ++s.generation;
}

Words words(AgentProvider provider, Date now) {
  State& s = state();
  PreferredLanguagesSource preferredLanguages;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.mutex);
    if (const auto it = s.cache.find(provider); it != s.cache.end()) {
      // An entry from the future (the wall clock was set back) is stale too, or it would stick.
      const auto age = now - it->second.computedAt;
      if (age >= Date::duration::zero() && age < kCacheLifetime) return it->second.words;
    }
    preferredLanguages = s.environment.preferredLanguages;
    generation = s.generation;
  }

  // Outside the lock: file reads must not hold up other providers or other threads.
  const std::vector<std::string> languages =
      preferredLanguages ? preferredLanguages() : std::vector<std::string>{};
  const std::optional<std::string> claudeLocale = claudeDesktopLocale();
  const std::optional<std::string> openCodeLocale = openCodeDesktopLocale();
  Words result = resolveWords(provider, languages, claudeLocale, openCodeLocale);

  std::lock_guard lock(s.mutex);
  if (s.generation == generation) s.cache[provider] = CacheEntry{now, result};
  return result;
}

std::optional<std::string> title(const AgentDecision& decision, AgentProvider provider,
                                 AgentRequestType requestType) {
  const Clock* clock = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    clock = s.environment.clock;
  }
  const Words w = words(provider, (clock ? *clock : systemClock()).now());
  switch (decision.kind()) {
    case AgentDecision::Kind::allowOnce:
      return w.allowOnce;
    case AgentDecision::Kind::allowForSession:
      return w.session;
    case AgentDecision::Kind::deny:
      return w.deny;
    case AgentDecision::Kind::cancel:
      switch (requestType) {
        case AgentRequestType::singleChoice:
        case AgentRequestType::multipleChoice:
        case AgentRequestType::freeText:
          return w.skip;
        case AgentRequestType::bashCommand:
        case AgentRequestType::fileWrite:
        case AgentRequestType::filesystemPermission:
        case AgentRequestType::networkAccess:
        case AgentRequestType::mcpTool:
        case AgentRequestType::planApproval:
        case AgentRequestType::unknown:
          return std::string("Cancel");
      }
      return std::string("Cancel");
    case AgentDecision::Kind::answer: {
      const AgentDecision::Answers& answers = decision.answers();
      if (answers.empty()) return std::nullopt;
      const JSONValue* list = answers.begin()->second.find("answers");
      const JSONValue::Array* array = list ? list->asArray() : nullptr;
      if (!array || array->empty()) return std::nullopt;
      if (const std::string* first = array->front().asString()) return *first;
      return std::nullopt;
    }
    case AgentDecision::Kind::grantPermissions:
    case AgentDecision::Kind::openInAgent:
      return std::nullopt;
  }
  return std::nullopt;
}

bool isPlainRefusal(std::string_view title) {
  // Refused by its length in bytes first, so that a title of any length costs the same.
  if (title.size() > kMaxRefusalCharacters * kMaxCharacterBytes) return false;
  const std::string lower = lowercased(title);
  if (text::graphemeCount(lower) > kMaxRefusalCharacters) return false;
  for (std::string_view stem : kDestructiveStems) {
    if (lower.find(stem) != std::string::npos) return false;
  }

  const std::string_view kept = text::trimmedCodePoints(
      lower, [](char32_t c) { return isTrimmedAtEnds(static_cast<UChar32>(c)); });
  const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
  const auto begin = static_cast<int32_t>(kept.data() - lower.data());
  const auto end = static_cast<int32_t>(begin + kept.size());

  // The first word runs to the first separator; every separator is white space or
  // punctuation, so none is left at the front after trimming.
  int32_t position = begin;
  while (position < end) {
    int32_t next = position;
    UChar32 c = 0;
    U8_NEXT(bytes, next, end, c);
    if (c >= 0 && isWordSeparator(static_cast<char32_t>(c))) break;
    position = next;
  }
  const std::string_view firstWord(lower.data() + begin,
                                   static_cast<std::size_t>(position - begin));
  return std::find(kRefusalWords.begin(), kRefusalWords.end(), firstWord) != kRefusalWords.end();
}

Words defaultWords(AgentProvider provider) {
  switch (provider) {
    case AgentProvider::openCode:
      return Words{"Allow once", "Deny", "Allow always", "Dismiss"};
    case AgentProvider::claudeCode:
    case AgentProvider::codex:
    case AgentProvider::chatGPT:
      return Words{"Allow once", "Deny", "Allow this conversation", "Skip"};
  }
  return Words{"Allow once", "Deny", "Allow this conversation", "Skip"};
}

Words resolveWords(AgentProvider provider, const std::vector<std::string>& preferredLanguages,
                   const std::optional<std::string>& claudeLocale,
                   const std::optional<std::string>& openCodeLocale) {
  switch (provider) {
    case AgentProvider::claudeCode:
      return claudeCodeWords(preferredLanguages, claudeLocale);
    case AgentProvider::codex:
      return codexWordsFor(preferredLanguages);
    case AgentProvider::openCode:
      return openCodeWords(preferredLanguages, openCodeLocale);
    case AgentProvider::chatGPT:
      return defaultWords(AgentProvider::chatGPT);
  }
  return defaultWords(provider);
}

std::optional<std::string> claudeConfigPath() {
  const auto base = configHome();
  if (!base) return std::nullopt;
  return *base + "/Claude/config.json";
}

std::optional<std::string> openCodeLocalStoragePath() {
  const auto base = configHome();
  if (!base) return std::nullopt;
  return *base + "/ai.opencode.desktop/Local Storage/leveldb";
}

std::optional<std::string> claudeDesktopLocale() {
  const auto path = claudeConfigPath();
  if (!path) return std::nullopt;
  const auto content = readSmallRegularFile(*path, kMaxClaudeConfigBytes);
  if (!content) return std::nullopt;
  const auto config = JSONValue::parse(*content);
  if (!config || !config->isObject()) return std::nullopt;
  if (const std::string* locale = config->findString("locale")) return *locale;
  return std::nullopt;
}

std::optional<std::string> openCodeDesktopLocale() {
  const auto folder = openCodeLocalStoragePath();
  if (!folder) return std::nullopt;

  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(*folder, error);
  if (error) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::nullopt;
    std::string name = it->path().filename().string();
    if (endsWith(name, ".log") || endsWith(name, ".ldb")) names.push_back(std::move(name));
  }
  if (error) return std::nullopt;
  std::sort(names.begin(), names.end());

  std::optional<std::string> result;
  std::size_t budget = kMaxLevelDBScanBytes;
  for (const std::string& name : names) {
    const auto content =
        readSmallRegularFile(*folder + "/" + name, std::min(kMaxLevelDBFileBytes, budget));
    if (!content) continue;
    budget -= content->size();
    if (auto locale = lastOpenCodeLocale(*content)) result = std::move(locale);
    if (budget == 0) break;
  }
  return result;
}

LocaleTag parseLocaleTag(std::string_view tag) {
  std::string normalised(tag);
  std::replace(normalised.begin(), normalised.end(), '_', '-');
  std::vector<std::string_view> pieces;
  std::string_view rest = normalised;
  while (!rest.empty()) {
    const std::size_t dash = rest.find('-');
    const std::string_view piece = rest.substr(0, dash);
    if (!piece.empty()) pieces.push_back(piece);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }

  LocaleTag result;
  if (pieces.empty()) return result;
  result.language = lowercased(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::size_t length = text::graphemeCount(pieces[i]);
    if (length == 4) {
      result.script = capitalised(pieces[i]);
    } else if (length == 2 || length == 3) {
      result.region = uppercased(pieces[i]);
    }
  }
  return result;
}

std::optional<std::string> codexKey(const LocaleTag& tag) {
  const std::string& language = tag.language;
  if (language == "zh") {
    if (tag.script == "Hant") return std::string(tag.region == "HK" ? "zh-HK" : "zh-TW");
    if (tag.script == "Hans") return std::string("zh-CN");
    if (tag.region == "TW") return std::string("zh-TW");
    if (tag.region == "HK") return std::string("zh-HK");
    return std::string("zh-CN");
  }
  if (language == "pt") return std::string(tag.region == "PT" ? "pt-PT" : "pt-BR");
  if (language == "es") return std::string(tag.region == "ES" ? "es-ES" : "es-419");
  if (language == "fr") return std::string(tag.region == "CA" ? "fr-CA" : "fr-FR");
  if (language == "nb" || language == "nn" || language == "no") return std::string("nb-NO");
  if (language == "he" || language == "iw") return std::nullopt;

  const auto& table = codexWordsTable();
  // A script row ("hi-Latn") would be out of reach of the language alone.
  if (tag.script) {
    const std::string scripted = lowercased(language + "-" + *tag.script);
    for (const auto& entry : table) {
      if (lowercased(entry.first) == scripted) return entry.first;
    }
  }
  for (const auto& entry : table) {
    if (lowercased(entry.first) == language) return entry.first;
  }
  // Ascending key order: "hi" finds "hi-IN" before "hi-Latn".
  const std::string prefix = language + "-";
  for (const auto& entry : table) {
    if (startsWith(lowercased(entry.first), prefix)) return entry.first;
  }
  return std::nullopt;
}

std::optional<Words> codexWords(const LocaleTag& tag) {
  const auto key = codexKey(tag);
  if (!key) return std::nullopt;
  return row(codexWordsTable(), *key);
}

std::string openCodeLanguage(const LocaleTag& tag) {
  const std::string& language = tag.language;
  if (language == "pt") return "br";
  if (language == "nb" || language == "nn" || language == "no") return "no";
  if (language == "zh") {
    if (tag.script == "Hant") return "zht";
    if (!tag.region) return "zh";
    if (tag.region == "TW" || tag.region == "HK") return "zht";
    return "zh";
  }
  return language;
}

bool isWordSeparator(char32_t c) {
  switch (c) {
    case U',':
    case U'.':
    case U'!':
    case U'\u2014':
    case U'-':
    case U':':
      return true;
    default:
      return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
  }
}

}  // namespace zembrol::AgentActionWording
