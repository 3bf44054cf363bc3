#pragma once
// The words on an approval card's buttons, as each agent's own interface says them in the
// language that agent shows: Claude Code's for Claude Code, the Codex app's for Codex and
// ChatGPT, OpenCode's for OpenCode. The language comes from the Claude and OpenCode desktop
// apps' settings and the user's preferred languages; the result is kept per agent for 20 s,
// so a language change in an agent shows within about that long.
//
// Files read (never written), under $XDG_CONFIG_HOME (default ~/.config), where Electron
// apps keep their data on Linux:
//   Claude/config.json                              key "locale"
//   ai.opencode.desktop/Local Storage/leveldb/      *.log and *.ldb, searched as Latin-1 text
// A source that is missing, unreadable, oversized or malformed gives no locale, silently.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent_models.h"
#include "model/clock.h"

namespace zembrol::AgentActionWording {

// One agent's four button words.
struct Words {
  std::string allowOnce;  // allow this one request
  std::string deny;
  std::string session;  // allow for the rest of the session (OpenCode: allow always)
  std::string skip;     // the dismiss word of question cards
  friend bool operator==(const Words&, const Words&) = default;
};

// Words computed for a provider are reused while younger than this.
inline constexpr std::chrono::seconds kCacheLifetime{20};
// Longest answer-option title that can count as a plain refusal, in characters.
inline constexpr std::size_t kMaxRefusalCharacters = 40;

// The user's preferred languages, most preferred first, as BCP 47 tags ("de-DE", "pt-BR").
using PreferredLanguagesSource = std::function<std::vector<std::string>()>;

struct Environment {
  // The application feeds QLocale::uiLanguages(). Empty: no preferred languages.
  PreferredLanguagesSource preferredLanguages;
  // The clock title() reads the current time from. Null: the system clock. Must outlive its use.
  const Clock* clock = nullptr;
};

// Installs the process-wide environment and drops every cached entry (they came from the old
// sources). Safe while other threads ask for words. Until called: no preferred languages and
// the system clock.
void setEnvironment(Environment environment);

// The provider's words at `now`: cached when the entry is younger than kCacheLifetime,
// otherwise computed from all three sources afresh. Any thread.
Words words(AgentProvider provider, Date now);

// The button title of a decision, at the environment clock's current time; nothing for a
// decision that has no button word. Any thread.
std::optional<std::string> title(const AgentDecision& decision, AgentProvider provider,
                                 AgentRequestType requestType);

// Whether an answer option's title is a plain refusal ("No, not now", "Don't allow"): at most
// kMaxRefusalCharacters long (and 64 bytes a character), no destructive stem anywhere, first
// word a refusal word.
bool isPlainRefusal(std::string_view title);

// ---- The steps above, for tests and for callers that already hold the inputs. ----

// Used when no table row applies.
Words defaultWords(AgentProvider provider);

Words resolveWords(AgentProvider provider, const std::vector<std::string>& preferredLanguages,
                   const std::optional<std::string>& claudeLocale,
                   const std::optional<std::string>& openCodeLocale);

// The default file locations; nothing when no home folder can be found.
std::optional<std::string> claudeConfigPath();
std::optional<std::string> openCodeLocalStoragePath();

// "locale" of the Claude desktop app's config file, when it is a string.
std::optional<std::string> claudeDesktopLocale();
// The language stored by the OpenCode desktop app: the last match in the last log or table
// file, in name order, that holds one.
std::optional<std::string> openCodeDesktopLocale();

struct LocaleTag {
  std::string language;               // lower case; empty when the tag has no piece
  std::optional<std::string> script;  // four letters, capitalised ("Hant")
  std::optional<std::string> region;  // two or three characters, upper case ("TW", "419")
  friend bool operator==(const LocaleTag&, const LocaleTag&) = default;
};

// "_" counts as "-"; later pieces of the same kind replace earlier ones.
LocaleTag parseLocaleTag(std::string_view tag);

// The key of codexWordsTable() for a tag, or nothing.
std::optional<std::string> codexKey(const LocaleTag& tag);
// That key's row.
std::optional<Words> codexWords(const LocaleTag& tag);

// OpenCode's own language key for a tag ("pt" -> "br", "nb" -> "no", Traditional Chinese ->
// "zht"); otherwise the language itself.
std::string openCodeLanguage(const LocaleTag& tag);

// White space, and , . ! — - :
bool isWordSeparator(char32_t c);

// The built-in tables: 10, 65 and 62 rows.
const std::map<std::string, Words>& claudeCodeWordsTable();
const std::map<std::string, Words>& codexWordsTable();
const std::map<std::string, Words>& openCodeWordsTable();

}  // namespace zembrol::AgentActionWording
