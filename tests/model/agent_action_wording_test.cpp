// The agents' button wording: language resolution, the word tables, the per-agent cache and the
// button titles. Locale sources are real files under a temporary HOME; time is a manual clock.

#include "model/agent_action_wording.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_environment.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace zembrol::AgentActionWording {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Words.
// A failed comparison then prints the four words in quotes instead of the raw bytes of the object.
void PrintTo(const Words& w, std::ostream* os) {
  *os << "{\"" << w.allowOnce << "\", \"" << w.deny << "\", \"" << w.session << "\", \"" << w.skip
      << "\"}";
}

// An absent script or region prints as a bare none and a present one in quotes, so a failure
// message tells an unset part from an empty string.
void PrintTo(const LocaleTag& tag, std::ostream* os) {
  *os << "{\"" << tag.language << "\", " << (tag.script ? "\"" + *tag.script + "\"" : "none")
      << ", " << (tag.region ? "\"" + *tag.region + "\"" : "none") << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;
namespace fs = std::filesystem;

using Languages = std::vector<std::string>;
using Locale = std::optional<std::string>;

// These serve as the defaults for Claude Code, Codex and ChatGPT alike; only OpenCode has its own
// set.
const Words kCodexDefaults{"Allow once", "Deny", "Allow this conversation", "Skip"};
const Words kOpenCodeDefaults{"Allow once", "Deny", "Allow always", "Dismiss"};
// Differs from the shared defaults in the session word alone, so that one word shows whether
// Claude Code took its English row or the defaults.
const Words kClaudeEnglish{"Allow once", "Deny", "Allow for this session", "Skip"};
const Words kClaudeJapanese{"一度だけ許可", "拒否", "このセッションで許可", "スキップ"};
const Words kClaudeGerman{"Einmal erlauben", "Ablehnen", "Für diese Sitzung erlauben",
                          "Überspringen"};
const Words kClaudeFrench{"Autoriser une fois", "Refuser", "Autoriser pour cette session",
                          "Passer"};
// The Claude, Codex and OpenCode German rows differ from one another as whole rows, though single
// words coincide. Comparing all four words therefore catches a lookup in the wrong agent's table.
const Words kCodexGerman{"Einmal zulassen", "Ablehnen", "Dieses Gespräch zulassen", "Überspringen"};
// Only the session phrase departs from the defaults; a Hinglish user who wrongly fell back to them
// would be noticed by that field alone.
const Words kCodexHinglish{"Allow once", "Deny", "Iss conversation ke liye allow karein", "Skip"};
const Words kOpenCodeBrazilian{"Permitir uma vez", "Negar", "Permitir sempre", "Descartar"};
const Words kOpenCodeGerman{"Einmal erlauben", "Verweigern", "Immer erlauben", "Verwerfen"};
const Words kOpenCodeHebrew{"אפשר פעם אחת", "דחה", "אפשר תמיד", "סגור"};
const Words kOpenCodeTraditional{"允許一次", "拒絕", "永遠允許", "忽略"};

// at() throws for a missing key, so an expectation that names a row the table lacks fails the test
// instead of comparing against empty words.
Words codexRow(const std::string& key) { return codexWordsTable().at(key); }

// ---- Tables ----

// A row is worth only what a user can reach: someone whose language is the row's own tag sees
// exactly that row. A mistyped key ("pt-br", "zh_TW") or a mapping that sends its language
// elsewhere leaves a row nobody sees, and fails here.
TEST(AgentActionWordingTables, EveryRowIsWhatAUserOfItsLanguageSees) {
  // The provider is paired with its table by hand here: the provider drives resolveWords, the
  // table supplies both the tag to ask for and the row expected back.
  struct Table {
    AgentProvider provider;
    const std::map<std::string, Words>& rows;
  };
  const Table tables[] = {
      {AgentProvider::claudeCode, claudeCodeWordsTable()},
      {AgentProvider::codex, codexWordsTable()},
      {AgentProvider::openCode, openCodeWordsTable()},
  };
  for (const Table& table : tables) {
    // Without this an empty table would pass, since the loop below would check nothing.
    EXPECT_FALSE(table.rows.empty());
    for (const auto& [key, row] : table.rows) {
      // The row's key is the only preferred language and both desktop locales are absent, so
      // nothing else can supply the words. For the Codex key "es-419", the tag must parse to es
      // plus 419 and map back to "es-419" for the row to be found.
      EXPECT_EQ(resolveWords(table.provider, {key}, std::nullopt, std::nullopt), row)
          << rawValue(table.provider) << " " << key;
    }
  }
}

TEST(AgentActionWordingTables, EveryRowHasFourWordsWithoutStraySpace) {
  for (const auto* table : {&claudeCodeWordsTable(), &codexWordsTable(), &openCodeWordsTable()}) {
    for (const auto& [key, words] : *table) {
      // The braces build a temporary list of four copied strings, which lives until this inner
      // loop ends, so binding word by reference is fine.
      for (const std::string& word : {words.allowOnce, words.deny, words.session, words.skip}) {
        EXPECT_FALSE(word.empty()) << key;
        EXPECT_NE(word.front(), ' ') << key;
        EXPECT_NE(word.back(), ' ') << key;
      }
    }
  }
}

// The table is held as a function pointer, so a case names its table without calling it; the call
// comes in the loop of the test.
struct RowCase {
  const std::map<std::string, Words>& (*table)();
  const char* key;
  Words words;
};

// The expected words are spelled out rather than read from the tables, so changing a listed row
// means changing it here too. The list is a selection: Codex rows such as "it-IT" and "fr-FR" are
// used by later tests but not spelled out.
TEST(AgentActionWordingTables, ShippedRowsAreWordForWord) {
  const std::vector<RowCase> cases = {
      {claudeCodeWordsTable, "de", kClaudeGerman},
      {claudeCodeWordsTable, "en", kClaudeEnglish},
      {claudeCodeWordsTable,
       "es",
       {"Permitir una vez", "Denegar", "Permitir para esta sesión", "Omitir"}},
      {claudeCodeWordsTable, "fr", kClaudeFrench},
      {claudeCodeWordsTable, "hi", {"एक बार अनुमति दें", "अस्वीकार करें", "इस सत्र के लिए अनुमति दें", "छोड़ें"}},
      {claudeCodeWordsTable, "id", {"Izinkan sekali", "Tolak", "Izinkan untuk sesi ini", "Lewati"}},
      {claudeCodeWordsTable,
       "it",
       {"Consenti una volta", "Nega", "Consenti per questa sessione", "Salta"}},
      {claudeCodeWordsTable, "ja", kClaudeJapanese},
      {claudeCodeWordsTable, "ko", {"한 번만 허용", "거부", "이 세션 동안 허용", "건너뛰기"}},
      {claudeCodeWordsTable,
       "pt",
       {"Permitir uma vez", "Negar", "Permitir para esta sessão", "Pular"}},
      {codexWordsTable, "de-DE", kCodexGerman},
      {codexWordsTable,
       "es-419",
       {"Permitir una vez", "Rechazar", "Permitir esta conversación", "Omitir"}},
      {codexWordsTable,
       "es-ES",
       {"Permitir una vez", "Denegar", "Permitir esta conversación", "Omitir"}},
      {codexWordsTable, "hi-Latn", kCodexHinglish},
      {codexWordsTable,
       "pt-PT",
       {"Permitir uma vez", "Recusar", "Permitir esta conversa", "Saltar"}},
      {codexWordsTable, "zh-CN", {"允许一次", "拒绝", "允许此对话", "跳过"}},
      {codexWordsTable, "zh-TW", {"允許一次", "拒絕", "允許此對話", "跳過"}},
      {openCodeWordsTable, "de", kOpenCodeGerman},
      {openCodeWordsTable, "br", kOpenCodeBrazilian},
      {openCodeWordsTable, "he", kOpenCodeHebrew},
      {openCodeWordsTable, "zh", {"允许一次", "拒绝", "始终允许", "忽略"}},
      {openCodeWordsTable, "zht", kOpenCodeTraditional},
      // OpenCode's own strings, as its question and permission docks show them.
      {openCodeWordsTable, "ja", {"今回のみ許可", "拒否", "常に許可", "閉じる"}},
      {openCodeWordsTable,
       "fr",
       {"Autoriser une fois", "Refuser", "Toujours autoriser", "Ignorer"}},
      {openCodeWordsTable,
       "ru",
       {"Разрешить один раз", "Запретить", "Разрешить всегда", "Закрыть"}},
  };
  for (const RowCase& c : cases) {
    const auto& table = c.table();
    const auto it = table.find(c.key);
    // ASSERT rather than EXPECT, because the next line dereferences the iterator and must not run
    // when the key is missing.
    ASSERT_NE(it, table.end()) << c.key;
    EXPECT_EQ(it->second, c.words) << c.key;
  }
}

// These are the fallback words, not necessarily what a user with no known language sees. Claude
// Code resolves that user to its English row, whose session word is "Allow for this session", as
// the resolution test below checks.
TEST(AgentActionWordingTables, DefaultsPerProvider) {
  EXPECT_EQ(defaultWords(AgentProvider::claudeCode), kCodexDefaults);
  EXPECT_EQ(defaultWords(AgentProvider::codex), kCodexDefaults);
  EXPECT_EQ(defaultWords(AgentProvider::chatGPT), kCodexDefaults);
  EXPECT_EQ(defaultWords(AgentProvider::openCode), kOpenCodeDefaults);
}

// ---- Tags and keys ----

TEST(AgentActionWordingTags, ParseLocaleTag) {
  // The cases fix the parsing rules: hyphen and underscore both separate, empty pieces are
  // skipped, and case is normalised. "sr-lATN-rs" gives sr, Latn, RS: the language in lower case,
  // the four-letter script capitalised, the region in upper case. Three digits also count as a
  // region. A tag with no language yields an empty string there, not an absent value.
  struct Case {
    const char* tag;
    LocaleTag expected;
  };
  const std::vector<Case> cases = {
      {"zh-Hant-HK", {"zh", "Hant", "HK"}},
      {"zh_TW", {"zh", std::nullopt, "TW"}},
      {"EN-us", {"en", std::nullopt, "US"}},
      {"es-419", {"es", std::nullopt, "419"}},
      {"hi-Latn", {"hi", "Latn", std::nullopt}},
      {"sr-lATN-rs", {"sr", "Latn", "RS"}},
      {"--de__at-", {"de", std::nullopt, "AT"}},
      {"de-AT-CH", {"de", std::nullopt, "CH"}},              // a later region replaces
      {"en-x-private", {"en", std::nullopt, std::nullopt}},  // one letter, seven: ignored
      {"", {"", std::nullopt, std::nullopt}},
      {"-_-", {"", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLocaleTag(c.tag), c.expected) << c.tag;
}

TEST(AgentActionWordingTags, CodexKey) {
  struct Case {
    const char* tag;
    // No key means only that there is no row. English and the unknown "xx" both give none here,
    // yet the resolver treats them differently: English ends the Codex search with the defaults,
    // an unknown language lets it go on.
    std::optional<std::string> key;
  };
  // For Chinese the script decides before the region: "zh-Hans-HK" is zh-CN despite Hong Kong,
  // while "zh-Hant" is zh-TW unless the region is HK. Without a script, TW and HK pick their own
  // rows and the other cases go to zh-CN. Portuguese, Spanish and French have one exception each,
  // PT, ES and CA, and otherwise use pt-BR, es-419 and fr-FR. The single letter "h" guards against
  // matching a language by prefix.
  const std::vector<Case> cases = {
      {"zh-Hant-HK", "zh-HK"},
      {"zh-Hant", "zh-TW"},
      {"zh-Hant-MO", "zh-TW"},
      {"zh-Hans", "zh-CN"},
      {"zh-Hans-HK", "zh-CN"},
      {"zh_TW", "zh-TW"},
      {"zh-HK", "zh-HK"},
      {"zh", "zh-CN"},
      {"zh-SG", "zh-CN"},
      {"pt", "pt-BR"},
      {"pt-PT", "pt-PT"},
      {"pt-AO", "pt-BR"},
      {"es-MX", "es-419"},
      {"es", "es-419"},
      {"es-ES", "es-ES"},
      {"fr", "fr-FR"},
      {"fr-CA", "fr-CA"},
      {"fr-BE", "fr-FR"},
      {"nn-NO", "nb-NO"},
      {"nb", "nb-NO"},
      {"no", "nb-NO"},
      {"he-IL", std::nullopt},
      {"iw", std::nullopt},
      {"it-CH", "it-IT"},
      {"hi", "hi-IN"},
      {"hi-IN", "hi-IN"},
      {"hi-Latn", "hi-Latn"},
      {"hi-Latn-IN", "hi-Latn"},
      {"am", "am"},
      {"kk-KZ", "kk"},
      {"TL", "tl"},
      {"ja", "ja-JP"},
      {"sr-Latn-RS", "sr-RS"},
      {"en", std::nullopt},
      {"en-US", std::nullopt},
      {"xx", std::nullopt},
      {"", std::nullopt},
      {"h", std::nullopt},
  };
  for (const Case& c : cases) {
    // The key and the words are checked separately, so a right key whose row is missing or wrong
    // still fails on the words.
    EXPECT_EQ(codexKey(parseLocaleTag(c.tag)), c.key) << c.tag;
    if (c.key) {
      EXPECT_EQ(codexWords(parseLocaleTag(c.tag)), codexRow(*c.key)) << c.tag;
    } else {
      // No row has to come back as none rather than as the defaults, because the resolver needs to
      // tell the two apart to try the next language.
      EXPECT_EQ(codexWords(parseLocaleTag(c.tag)), std::nullopt) << c.tag;
    }
  }
}

TEST(AgentActionWordingTags, OpenCodeLanguage) {
  // The result is a plain string, not an optional: a language without a special mapping comes back
  // as itself and an empty tag as an empty string. Both "pt" and "pt-PT" become "br", since there
  // is one Portuguese row, and "br" and "zht" map to themselves so that the app's stored keys work
  // as tags. "zh-Hant-CN" gives "zht" because the script outranks the region.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"pt", "br"},     {"pt-BR", "br"},   {"pt-PT", "br"},       {"nb", "no"},
      {"nn-NO", "no"},  {"no", "no"},      {"zh", "zh"},          {"zh-Hant", "zht"},
      {"zh-TW", "zht"}, {"zh-HK", "zht"},  {"zh-Hant-CN", "zht"}, {"zh-CN", "zh"},
      {"zh-SG", "zh"},  {"zh-Hans", "zh"}, {"de-AT", "de"},       {"EN", "en"},
      {"br", "br"},     {"zht", "zht"},    {"he-IL", "he"},       {"", ""},
  };
  for (const auto& [tag, key] : cases) EXPECT_EQ(openCodeLanguage(parseLocaleTag(tag)), key) << tag;
}

// ---- Resolution ----

TEST(AgentActionWordingResolve, ClaudeCode) {
  struct Case {
    Languages preferred;
    Locale claudeLocale;
    Words expected;
  };
  // Candidates are tried in order: the desktop app's locale, then the first preferred language,
  // then English. With {"sv-SE", "de"}, Swedish has no row and the search stops there, so German
  // is not used and the English row results.
  const std::vector<Case> cases = {
      {{"de-DE"}, "ja-JP", kClaudeJapanese},  // the desktop app's language wins
      {{"fr-CA", "en-US"}, std::nullopt, kClaudeFrench},
      {{"sv"}, std::nullopt, kClaudeEnglish},
      {{"sv-SE", "de"}, std::nullopt, kClaudeEnglish},  // only the first preferred language
      {{}, std::nullopt, kClaudeEnglish},
      {{}, "DE_de", kClaudeGerman},
      {{"de"}, "", kClaudeGerman},  // a locale naming no language falls to the next candidate
      {{"de"}, "-", kClaudeGerman},
      {{}, "", kClaudeEnglish},
  };
  for (const Case& c : cases) {
    // "de" is passed as OpenCode's locale in each case. The cases that expect English would turn
    // German if Claude Code ever looked at it.
    EXPECT_EQ(resolveWords(AgentProvider::claudeCode, c.preferred, c.claudeLocale, "de"),
              c.expected)
        << (c.claudeLocale ? *c.claudeLocale : "no locale");
  }
}

TEST(AgentActionWordingResolve, Codex) {
  struct Case {
    Languages preferred;
    Words expected;
  };
  // The whole preference list is walked, unlike for Claude Code. In {"xx", "EN_gb", "de"}, "xx"
  // has no row and is skipped, "EN_gb" parses to English and ends the search with the defaults,
  // and "de" is not reached. An empty entry is skipped like an unknown one.
  const std::vector<Case> cases = {
      {{"en-US", "de-DE"}, kCodexDefaults},  // English ends the search
      {{"he-IL", "de"}, kCodexGerman},       // Hebrew has no row, the search goes on
      {{"xx", "EN_gb", "de"}, kCodexDefaults},
      {{"it-CH"}, codexRow("it-IT")},
      {{"hi"}, codexRow("hi-IN")},
      {{"hi-Latn"}, kCodexHinglish},
      {{"zh-Hant-HK"}, codexRow("zh-HK")},
      {{"", "ja"}, codexRow("ja-JP")},
      {{}, kCodexDefaults},
      {{"xx"}, kCodexDefaults},
  };
  for (const Case& c : cases) {
    // The desktop apps' languages play no part for Codex.
    EXPECT_EQ(resolveWords(AgentProvider::codex, c.preferred, "ja", "ja"), c.expected)
        << (c.preferred.empty() ? "none" : c.preferred.front());
  }
}

TEST(AgentActionWordingResolve, OpenCode) {
  struct Case {
    Languages preferred;
    Locale openCodeLocale;
    Words expected;
  };
  // OpenCode's own locale comes first and is used if a row or English answers to it; "xx" and an
  // empty one fall through to the preferred languages. English ends the search here as well:
  // {"en-GB", "de"} gives the defaults, not German.
  const std::vector<Case> cases = {
      {{"en-US"}, "pt-BR", kOpenCodeBrazilian},
      {{"en-US"}, "br", kOpenCodeBrazilian},  // the app's own key
      {{"en-GB", "de"}, std::nullopt, kOpenCodeDefaults},
      {{"de"}, "en", kOpenCodeDefaults},
      {{"de"}, "xx", kOpenCodeGerman},
      {{"de"}, "", kOpenCodeGerman},
      {{"he-IL"}, std::nullopt, kOpenCodeHebrew},
      {{"zh-TW"}, std::nullopt, kOpenCodeTraditional},
      {{"xx", "yy"}, std::nullopt, kOpenCodeDefaults},
      {{}, std::nullopt, kOpenCodeDefaults},
  };
  for (const Case& c : cases) {
    // "ja" stands in for Claude's locale in each case, and no case expects Japanese, so a mix-up
    // of the two locale arguments would show.
    EXPECT_EQ(resolveWords(AgentProvider::openCode, c.preferred, "ja", c.openCodeLocale),
              c.expected)
        << (c.openCodeLocale ? *c.openCodeLocale : "no locale");
  }
}

TEST(AgentActionWordingResolve, ChatGPTAlwaysGetsTheDefaults) {
  // Each argument names a language that another agent would have words for, so a result other than
  // the defaults means one of them was consulted.
  EXPECT_EQ(resolveWords(AgentProvider::chatGPT, {"de-DE"}, "ja", "br"), kCodexDefaults);
  EXPECT_EQ(resolveWords(AgentProvider::chatGPT, {}, std::nullopt, std::nullopt), kCodexDefaults);
}

// ---- Files, the cache and titles, under a temporary HOME ----

using testing::ScopedEnvironmentVariable;

// One Chromium localStorage write as LevelDB logs it: record header, batch header, then the
// key (origin, NUL, 0x01, the name) and the value (0x01 for Latin-1, then the JSON).
std::string levelDBRecord(std::string_view name, std::string_view json) {
  // The NUL is added as a single char because a string literal would be cut at it when converted
  // to std::string.
  std::string key = std::string("_oc://renderer") + '\0' + '\x01' + std::string(name);
  std::string value = std::string("\x01") + std::string(json);
  // The explicit length of 12 is needed because the literal contains NULs; without it only the
  // first byte would be kept. The bytes are an eight-byte little-endian sequence number, 7, and a
  // four-byte count of one entry.
  std::string batch = std::string("\x07\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 12);
  // Marks the entry as a stored value rather than a deletion.
  batch += '\x01';
  // LevelDB writes lengths as varints, which fit in one byte only below 128, so names and JSON
  // passed in must stay short. For the language record the key is 14 + 1 + 1 + 28 = 44 bytes.
  batch += static_cast<char>(key.size());
  batch += key;
  // This length byte and the leading 0x01 of the value are what lies between the key name and the
  // opening brace of the JSON, so the search for the locale has to tolerate a few binary bytes
  // there.
  batch += static_cast<char>(value.size());
  batch += value;
  std::string record = "\xa3\x9c\xff\x8e";  // a checksum, high bytes and all
  // The record length is two bytes, low byte first. The high byte is fixed at zero, so a batch
  // must stay under 256 bytes; one with "pt-BR" has 12 + 2 + 44 + 1 + 19 = 78.
  record += static_cast<char>(batch.size());
  record += '\0';
  // The record type for an entry that is whole in one piece, not split over blocks.
  record += '\x01';
  return record + batch;
}

std::string languageRecord(std::string_view locale) {
  return levelDBRecord("opencode.global.dat:language",
                       R"({"locale":")" + std::string(locale) + R"("})");
}

// Gives each test its own HOME, clock and language source. Setting the environment also drops
// cached words, so no test sees words computed in an earlier one.
class AgentActionWordingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnvironment(Environment{[this] {
                                 // The source is asked once for each computation of words, so this
                                 // counter tells a cache miss from a hit. It is atomic because
                                 // several threads may compute at once.
                                 ++m_sourceReads;
                                 // The module calls the source outside its own lock, so the list
                                 // needs its own mutex. The returned copy is made before the lock
                                 // is released.
                                 std::lock_guard lock(m_mutex);
                                 return m_languages;
                               },
                               &m_clock});
  }
  // The installed source captures this fixture and the environment points at m_clock, so both must
  // be replaced before the members are destroyed.
  void TearDown() override { setEnvironment({}); }

  // Changes only what the source will return next. Words already cached stay until they expire or
  // the environment is replaced, so tests call this before first asking for words.
  void setLanguages(Languages languages) {
    std::lock_guard lock(m_mutex);
    m_languages = std::move(languages);
  }

  fs::path configHome() const { return m_home.path() / ".config"; }
  fs::path claudeConfig() const { return configHome() / "Claude" / "config.json"; }
  fs::path levelDB() const {
    return configHome() / "ai.opencode.desktop" / "Local Storage" / "leveldb";
  }

  // Replaces the whole file and creates missing folders. The temporary stream is closed at the end
  // of the statement, so the content is on disk before the test reads it back. The string_view
  // carries its length, so NUL bytes are written too.
  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  void writeClaudeLocale(std::string_view locale) {
    write(claudeConfig(), R"({"theme":"dark","locale":")" + std::string(locale) + R"("})");
  }

  // Declared before the HOME variable because that member's initialiser reads the path, and
  // members are initialised in declaration order.
  TempDir m_home;
  ScopedEnvironmentVariable m_homeVariable{"HOME", m_home.str().c_str()};
  // A value inherited from the machine running the tests would move the config folder out of the
  // temporary HOME.
  ScopedEnvironmentVariable m_xdgVariable{"XDG_CONFIG_HOME", nullptr};
  ManualClock m_clock;
  std::atomic<int> m_sourceReads{0};
  std::mutex m_mutex;
  Languages m_languages;
};

TEST_F(AgentActionWordingFiles, DefaultPathsFollowTheConfigHome) {
  EXPECT_EQ(claudeConfigPath(), claudeConfig().string());
  EXPECT_EQ(openCodeLocalStoragePath(), levelDB().string());

  const ScopedEnvironmentVariable absolute("XDG_CONFIG_HOME", "/elsewhere/config");
  EXPECT_EQ(claudeConfigPath(), "/elsewhere/config/Claude/config.json");
  EXPECT_EQ(openCodeLocalStoragePath(),
            "/elsewhere/config/ai.opencode.desktop/Local Storage/leveldb");

  // The absolute value set above is still in scope, but the result is the folder under HOME: a
  // relative value is ignored, as the XDG rules require, and does not fall back to an earlier one.
  const ScopedEnvironmentVariable relative("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(claudeConfigPath(), claudeConfig().string());
}

TEST_F(AgentActionWordingFiles, ClaudeDesktopLocale) {
  struct Case {
    const char* content;
    Locale expected;
  };
  // Only a string stored under "locale" in a top-level object counts, and it comes back as
  // written, unparsed. Wrong types, other top-level values, truncated JSON and bytes that are not
  // UTF-8 all give none rather than an error.
  const std::vector<Case> cases = {
      {R"({"locale":"ja-JP"})", "ja-JP"},
      {R"({"locale":"ja-JP","locale2":5})", "ja-JP"},
      {R"({"locale":5})", std::nullopt},
      {R"({"locale":null})", std::nullopt},
      {R"({"other":"de"})", std::nullopt},
      {R"(["locale","de"])", std::nullopt},
      {R"("de")", std::nullopt},
      {R"({"locale":"de")", std::nullopt},  // cut short
      {"", std::nullopt},
      {"\xff\xfe{}", std::nullopt},
  };
  for (const Case& c : cases) {
    write(claudeConfig(), c.content);
    EXPECT_EQ(claudeDesktopLocale(), c.expected) << c.content;
  }
}

TEST_F(AgentActionWordingFiles, UnreadableClaudeConfigGivesNone) {
  EXPECT_EQ(claudeDesktopLocale(), std::nullopt);  // no file

  // Creates config.json itself as a folder, and with it the parent folders that mkfifo needs
  // below.
  fs::create_directories(claudeConfig());  // a folder in its place
  EXPECT_EQ(claudeDesktopLocale(), std::nullopt);
  // mkfifo fails if the path already exists, so the folder has to go first.
  fs::remove(claudeConfig());

  ASSERT_EQ(::mkfifo(claudeConfig().c_str(), 0600), 0);  // never blocks on a FIFO
  EXPECT_EQ(claudeDesktopLocale(), std::nullopt);
  // Left in place, the FIFO would make the write below wait for a reader instead of creating a
  // regular file.
  fs::remove(claudeConfig());

  // The JSON is complete and names a locale, so size is the only reason to refuse it. The file
  // comes to 29 + 1048576 + 2 bytes, just above one mebibyte.
  std::string huge = R"({"locale":"ja-JP","padding":")";
  huge.append(1024 * 1024, 'x');
  write(claudeConfig(), huge + "\"}");
  EXPECT_EQ(claudeDesktopLocale(), std::nullopt);
}

TEST_F(AgentActionWordingFiles, OpenCodeLocaleFromChromiumLevelDB) {
  EXPECT_EQ(openCodeDesktopLocale(), std::nullopt);  // no folder

  fs::create_directories(levelDB());
  EXPECT_EQ(openCodeDesktopLocale(), std::nullopt);  // empty folder

  // The record before the language has a "locale" of its own under another key, so a search for
  // the JSON alone would find "xx". The one after it shows that trailing data does no harm.
  write(levelDB() / "000003.log", levelDBRecord("opencode.global.dat:theme", R"({"locale":"xx"})") +
                                      languageRecord("pt-BR") + levelDBRecord("other", "1"));
  EXPECT_EQ(openCodeDesktopLocale(), "pt-BR");

  // Later writes in the same file win, and so do later files in name order.
  write(levelDB() / "000003.log", languageRecord("de") + languageRecord("fr"));
  EXPECT_EQ(openCodeDesktopLocale(), "fr");
  // Written last but named before 000003.log, so the order is by file name and not by time of
  // writing.
  write(levelDB() / "000002.ldb", languageRecord("ja"));
  EXPECT_EQ(openCodeDesktopLocale(), "fr");
  // The count of 3 keeps the leading NUL, which would otherwise end the string at once. NUL and
  // high bytes ahead of the record must not stop the search.
  write(levelDB() / "000007.ldb", std::string("\0\x80\xff", 3) + languageRecord("zht"));
  EXPECT_EQ(openCodeDesktopLocale(), "zht");
  // A file without a match leaves the result alone.
  write(levelDB() / "000009.log", "nothing of interest");
  EXPECT_EQ(openCodeDesktopLocale(), "zht");
  // Only .log and .ldb files are searched.
  for (const char* other : {"LOG", "LOG.old", "MANIFEST-000001", "CURRENT", "000010.log.bak"})
    write(levelDB() / other, languageRecord("ko"));
  EXPECT_EQ(openCodeDesktopLocale(), "zht");
  // An unreadable one is passed over.
  fs::create_directories(levelDB() / "000011.log");
  EXPECT_EQ(openCodeDesktopLocale(), "zht");
}

TEST_F(AgentActionWordingFiles, OpenCodeLocalePatternBounds) {
  struct Case {
    std::string content;
    Locale expected;
  };
  const std::string key = "opencode.global.dat:language";
  // Pairs of cases mark the limits: up to 40 bytes may lie between the key and the brace, and up
  // to 80 between the brace and "locale", none of them a closing brace. The locale must be
  // non-empty and may hold a hyphen but not an underscore. The dots in the key are literal, so
  // "opencode_global" does not match.
  const std::vector<Case> cases = {
      {key + std::string(40, '\x01') + R"({"locale":"de"})", "de"},
      {key + std::string(41, '\x01') + R"({"locale":"de"})", std::nullopt},
      {key + "\x80\xa0\xff" + R"({"x":"y", "locale" :  "sv-SE"})", "sv-SE"},
      {key + R"({)" + std::string(80, 'a') + R"("locale":"de"})", "de"},
      {key + R"({)" + std::string(81, 'a') + R"("locale":"de"})", std::nullopt},
      {key + R"({"a":{}, "locale":"de"})", std::nullopt},  // a closing brace on the way
      {key + "{\"locale\"\xa0:\x85\"de\"}", "de"},         // Latin-1 spaces are spaces
      {key + R"({"locale":"de_DE"})", std::nullopt},
      {key + R"({"locale":""})", std::nullopt},
      {"opencode_global.dat:language" + std::string(R"({"locale":"de"})"), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The same file is overwritten for each case, so a locale found in the previous case cannot
    // leak into one that expects none.
    write(levelDB() / "000003.log", cases[i].content);
    EXPECT_EQ(openCodeDesktopLocale(), cases[i].expected) << "case " << i;
  }
}

TEST_F(AgentActionWordingFiles, WordsComeFromTheFilesAndThePreferredLanguages) {
  const Date now = m_clock.now();
  writeClaudeLocale("ja-JP");
  write(levelDB() / "000003.log", languageRecord("pt-BR"));
  // Hebrew comes first so that each agent's rule shows: Codex has no Hebrew row and moves on to
  // German, while Claude Code and OpenCode take their own files' locales before looking at this
  // list.
  setLanguages({"he-IL", "de"});

  EXPECT_EQ(words(AgentProvider::claudeCode, now), kClaudeJapanese);
  EXPECT_EQ(words(AgentProvider::codex, now), kCodexGerman);
  EXPECT_EQ(words(AgentProvider::openCode, now), kOpenCodeBrazilian);
  EXPECT_EQ(words(AgentProvider::chatGPT, now), kCodexDefaults);
}

TEST_F(AgentActionWordingFiles, CacheKeepsWordsForTwentySeconds) {
  writeClaudeLocale("ja-JP");
  const Date start = m_clock.now();

  EXPECT_EQ(words(AgentProvider::claudeCode, start), kClaudeJapanese);
  EXPECT_EQ(m_sourceReads, 1);

  writeClaudeLocale("de-DE");
  EXPECT_EQ(words(AgentProvider::claudeCode, start + 19s), kClaudeJapanese);
  // The entry is kept while its age is under 20 seconds and recomputed at exactly 20, so this
  // checks the last millisecond before the limit.
  EXPECT_EQ(words(AgentProvider::claudeCode, start + 19999ms), kClaudeJapanese);
  EXPECT_EQ(m_sourceReads, 1);

  EXPECT_EQ(words(AgentProvider::claudeCode, start + 20s), kClaudeGerman);
  EXPECT_EQ(m_sourceReads, 2);
  // The new entry counts from its own computation.
  writeClaudeLocale("fr");
  // 39 seconds after the start but only 19 after the entry computed at 20, so it is still German.
  // A hit does not extend an entry's life.
  EXPECT_EQ(words(AgentProvider::claudeCode, start + 39s), kClaudeGerman);
  EXPECT_EQ(m_sourceReads, 2);
  EXPECT_EQ(words(AgentProvider::claudeCode, start + 40s), kClaudeFrench);
  EXPECT_EQ(m_sourceReads, 3);
}

TEST_F(AgentActionWordingFiles, EachProviderHasItsOwnEntry) {
  const Date now = m_clock.now();
  words(AgentProvider::claudeCode, now);
  words(AgentProvider::codex, now);
  words(AgentProvider::openCode, now);
  words(AgentProvider::chatGPT, now);
  // ChatGPT counts too: its words are fixed, but the language source is still asked when its entry
  // is computed.
  EXPECT_EQ(m_sourceReads, 4);
  words(AgentProvider::codex, now + 10s);
  words(AgentProvider::openCode, now + 10s);
  EXPECT_EQ(m_sourceReads, 4);
}

TEST_F(AgentActionWordingFiles, ClockSetBackRecomputes) {
  writeClaudeLocale("ja");
  const Date start = m_clock.now();
  EXPECT_EQ(words(AgentProvider::claudeCode, start), kClaudeJapanese);
  writeClaudeLocale("de");
  // An entry stamped in the future would otherwise stick for as long as the clock went back.
  EXPECT_EQ(words(AgentProvider::claudeCode, start - 1h), kClaudeGerman);
  EXPECT_EQ(m_sourceReads, 2);
  // The recomputed entry carries the earlier time, so its age here is 19 seconds and it is served
  // from the cache as usual.
  EXPECT_EQ(words(AgentProvider::claudeCode, start - 1h + 19s), kClaudeGerman);
  EXPECT_EQ(m_sourceReads, 2);
}

TEST_F(AgentActionWordingFiles, NewEnvironmentDropsCachedWords) {
  const Date now = m_clock.now();
  setLanguages({"de"});
  EXPECT_EQ(words(AgentProvider::codex, now), kCodexGerman);
  // The time has not moved, so only dropping the cache on replacement can make the next call see
  // the new language.
  setEnvironment(Environment{[] { return Languages{"hi-Latn"}; }, &m_clock});
  EXPECT_EQ(words(AgentProvider::codex, now), kCodexHinglish);
  setEnvironment({});  // no source: no preferred languages
  EXPECT_EQ(words(AgentProvider::codex, now), kCodexDefaults);
}

TEST_F(AgentActionWordingFiles, WordsFromReplacedSourcesAreNotKept) {
  const Date now = m_clock.now();
  // The source runs outside the lock; it swaps the environment while words are computed.
  setEnvironment(
      Environment{[this] {
                    // This would deadlock if the module held its lock while calling the source.
                    setEnvironment(Environment{[] { return Languages{"de"}; }, &m_clock});
                    return Languages{"hi-Latn"};
                  },
                  &m_clock});
  // The caller still gets words from the languages its own source returned, but they are not
  // stored because the environment changed meanwhile. Had they been kept, the next call at the
  // same instant would return Hinglish again instead of German.
  EXPECT_EQ(words(AgentProvider::codex, now), kCodexHinglish);
  EXPECT_EQ(words(AgentProvider::codex, now), kCodexGerman);
}

TEST_F(AgentActionWordingFiles, TitlesAskTheEnvironmentClock) {
  writeClaudeLocale("ja");
  const auto allow = AgentDecision::allowOnce();
  // title() takes no time argument, so the cache's age is measured on the environment's clock; the
  // test moves m_clock instead of passing a date.
  EXPECT_EQ(title(allow, AgentProvider::claudeCode, AgentRequestType::bashCommand), "一度だけ許可");
  writeClaudeLocale("de");
  m_clock.advance(19s);
  EXPECT_EQ(title(allow, AgentProvider::claudeCode, AgentRequestType::bashCommand), "一度だけ許可");
  m_clock.advance(1s);
  EXPECT_EQ(title(allow, AgentProvider::claudeCode, AgentRequestType::bashCommand),
            "Einmal erlauben");
  EXPECT_EQ(m_sourceReads, 2);
}

// Builds the answers for one question, "a", or for two, "a" and "b".
AgentDecision::Answers answers(JSONValue first, std::optional<JSONValue> second = std::nullopt) {
  AgentDecision::Answers result{{"a", std::move(first)}};
  if (second) result.emplace("b", std::move(*second));
  return result;
}

// Wraps the values in the shape title() reads an answer from: an object whose "answers" member is
// an array.
JSONValue answerList(JSONValue::Array values) {
  return JSONValue(JSONValue::Object{{"answers", JSONValue(std::move(values))}});
}

TEST_F(AgentActionWordingFiles, ButtonTitles) {
  // Only OpenCode gets a locale. With no Claude config and no preferred languages, Claude Code
  // shows its English row, Codex and ChatGPT the defaults, and OpenCode German, so the expected
  // text also shows which agent's words were used.
  write(levelDB() / "000003.log", languageRecord("de"));
  using T = AgentRequestType;
  using P = AgentProvider;
  struct Case {
    AgentDecision decision;
    P provider;
    T type;
    std::optional<std::string> expected;
  };
  // Cancelling an approval reads "Cancel" untranslated, even for OpenCode in German; on a choice
  // or free-text question it takes the agent's skip word, here "Verwerfen". An answer is titled by
  // its first entry and only if that is a string: {5, "Yes"} gives none instead of moving on to
  // "Yes". Granting permissions and opening the agent have no title here.
  const std::vector<Case> cases = {
      {AgentDecision::allowOnce(), P::claudeCode, T::bashCommand, "Allow once"},
      {AgentDecision::allowForSession(), P::claudeCode, T::fileWrite, "Allow for this session"},
      {AgentDecision::deny(), P::claudeCode, T::bashCommand, "Deny"},
      {AgentDecision::allowForSession(), P::codex, T::bashCommand, "Allow this conversation"},
      {AgentDecision::allowForSession(), P::openCode, T::bashCommand, "Immer erlauben"},
      {AgentDecision::deny(), P::openCode, T::bashCommand, "Verweigern"},
      {AgentDecision::cancel(), P::claudeCode, T::bashCommand, "Cancel"},
      {AgentDecision::cancel(), P::openCode, T::planApproval, "Cancel"},
      {AgentDecision::cancel(), P::claudeCode, T::singleChoice, "Skip"},
      {AgentDecision::cancel(), P::openCode, T::multipleChoice, "Verwerfen"},
      {AgentDecision::cancel(), P::chatGPT, T::freeText, "Skip"},
      {AgentDecision::answer(answers(answerList({"Yes"}))), P::claudeCode, T::singleChoice, "Yes"},
      {AgentDecision::answer(answers(answerList({"First", "Second"}))), P::codex, T::multipleChoice,
       "First"},
      {AgentDecision::answer(answers(answerList({"A"}), answerList({"B"}))), P::codex,
       T::singleChoice, "A"},
      {AgentDecision::answer(answers(answerList({}))), P::claudeCode, T::singleChoice,
       std::nullopt},
      {AgentDecision::answer(answers(answerList({5, "Yes"}))), P::claudeCode, T::singleChoice,
       std::nullopt},
      {AgentDecision::answer(answers(JSONValue(JSONValue::Object{{"answers", "Yes"}}))),
       P::claudeCode, T::singleChoice, std::nullopt},
      {AgentDecision::answer(answers(JSONValue("Yes"))), P::claudeCode, T::singleChoice,
       std::nullopt},
      {AgentDecision::answer({}), P::claudeCode, T::singleChoice, std::nullopt},
      {AgentDecision::grantPermissions(JSONValue(JSONValue::Object{}), true), P::codex,
       T::filesystemPermission, std::nullopt},
      {AgentDecision::openInAgent(), P::claudeCode, T::bashCommand, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(title(c.decision, c.provider, c.type), c.expected) << "case " << i;
  }
}

// The files and languages stay fixed, so the right answer is the same whichever thread fills the
// cache and whatever time it passes.
TEST_F(AgentActionWordingFiles, ManyThreadsAskAtOnce) {
  writeClaudeLocale("ko");
  setLanguages({"de"});
  const Date start = m_clock.now();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The loop counter is captured by copy because it changes while the threads run; start and
    // wrong are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The times jump both ways to mix hits, expiry and a clock set back. Thread 0 asks at 0,
        // 7, 14 and 21 seconds, and its tenth round, 63 % 60, returns to 3. As 7 and 60 share no
        // factor, each thread goes through all 60 offsets.
        const Date now = start + std::chrono::seconds((i * 7 + t) % 60);
        if (words(AgentProvider::claudeCode, now) != claudeCodeWordsTable().at("ko")) ++wrong;
        if (words(AgentProvider::codex, now) != kCodexGerman) ++wrong;
      }
    });
  }
  // Joining comes before the check so that the count is final, and before the fixture is torn
  // down, since the source the threads call uses its members.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// ---- Plain refusals ----

TEST(AgentActionWordingRefusal, IsPlainRefusal) {
  struct Case {
    std::string title;
    bool expected;
  };
  // The first word, after trimming, must be a whole refusal word, so "Canceled", "Nothing" and
  // "Keep, no" fail. A later word such as "delete", "remove" or "wipe" spoils it, because the
  // button then does more than refuse. The limit is 40 characters, with end punctuation counted:
  // the same sentence passes at 40 and fails once "!" makes it 41. Characters are counted, not
  // bytes, as the 36-character Russian title takes more than 40 bytes in UTF-8.
  const std::vector<Case> cases = {
      {"No, not now", true},
      {"Don't allow", true},
      {"Don\u2019t allow", true},
      {"Dont", true},
      {"Cancel.", true},
      {"No\u2014thanks", true},
      {"No-go", true},
      {"NO", true},
      {"  No  ", true},
      {"\u00abNo\u00bb", true},  // guillemets are punctuation
      {"No\tthanks", true},
      {"Never mind", true},
      {"Nope!", true},
      {"Denied: policy", true},
      {"Reject", true},
      {"Decline", true},
      {"Disallow", true},
      {"Нет, спасибо", true},
      {"Отменить", true},
      {"Отказаться", true},
      {"Никогда", true},
      {"No, delete it", false},
      {"No, force push", false},
      {"Cancel and remove", false},
      {"Нет, удалить", false},
      {"No, wipe it", false},
      {"Nothing", false},
      {"Not now", false},
      {"Canceled", false},
      {"Keep, no", false},
      {"'No'", false},  // apostrophes are not trimmed
      {"Yes", false},
      {"", false},
      {"...", false},
      {"No, I would rather not do this right now!", false},   // 41 characters
      {"No, I would rather not do this right now", true},     // 40
      {"Нет, я бы не хотел делать это прямо сейчас", false},  // 42 characters
      {"Нет, я бы не хотел делать это сейчас", true},         // 36
  };
  for (const Case& c : cases) EXPECT_EQ(isPlainRefusal(c.title), c.expected) << c.title;
}

TEST(AgentActionWordingRefusal, WordSeparators) {
  // The function takes whole code points, not UTF-8 bytes, so the no-break space, the em space and
  // the em dash can be recognised as separators.
  for (char32_t c :
       {U' ', U'\t', U'\n', U'\u00a0', U'\u2003', U',', U'.', U'!', U'\u2014', U'-', U':'})
    EXPECT_TRUE(isWordSeparator(c)) << static_cast<std::uint32_t>(c);
  // Neither apostrophe separates, which keeps "Don't" one word in both spellings. The en dash does
  // not separate although the em dash does. The last value lies just past the Unicode range, which
  // ends at 0x10FFFF, and must simply give false.
  for (char32_t c : {U'a', U';', U'?', U'\'', U'\u2019', U'\u2013', U'_', U'/', U'\0',
                     static_cast<char32_t>(0x110000)})
    EXPECT_FALSE(isWordSeparator(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace zembrol::AgentActionWording
