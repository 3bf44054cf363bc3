#include "model/risk_classifier.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/log.h"
#include "model/regex.h"
#include "model/text.h"

// Patterns: model/regex.h, each compiled once, on first use, in function-local statics. A search
// that stops at one of its limits counts as a match of that pattern: a command built to exhaust
// a rule must not slip out of it (fail closed). The one safe-build pattern, which lowers a risk,
// counts such a search as no match.
//
// Lower-casing: ICU's lower-case mapping, code point by code point (context-free: "Σ" always
// becomes "σ", so a path and its project root lower-case alike whatever follows; "İ" becomes
// "i" + U+0307). PCRE2's caseless option is not used: it is not equivalent (with UCP it lets
// [a-z] match "ſ" and "K", which lower-casing leaves alone or changes differently).
// Ill-formed UTF-8 is replaced by U+FFFD while lower-casing (maximal-subpart rule), so the
// lower-cased texts the rules see are always valid UTF-8.

namespace zembrol::RiskClassifier {
namespace {

// ---------------------------------------------------------------------------------------------
// Lower-casing.

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The code point at `s[i]`, `i` moved past it; an ill-formed sequence reads as U+FFFD and
// `i` moves past its maximal subpart.
UChar32 nextCodePoint(std::string_view s, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  UChar32 cp = 0;
  U8_NEXT_OR_FFFD(bytes, i, s.size(), cp);
  return cp;
}

void appendUtf8(std::string& out, UChar32 cp) {
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, cp);
  out.append(reinterpret_cast<const char*>(bytes), length);
}

void appendLowercased(std::string& out, UChar32 cp) {
  if (cp < 0x80) {
    out.push_back(asciiLower(static_cast<char>(cp)));
  } else if (cp == 0x0130) {
    // The one full lower-case mapping longer than one code point (u_tolower gives plain "i").
    out.push_back('i');
    appendUtf8(out, 0x0307);
  } else {
    appendUtf8(out, u_tolower(cp));
  }
}

// Unicode White_Space; ASCII without a call into ICU, since commands are mostly ASCII.
bool isWhiteSpace(UChar32 cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return u_isUWhiteSpace(cp);
}

bool isTrimmedWhiteSpace(char32_t c) { return isWhiteSpace(static_cast<UChar32>(c)); }

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text lower-cased (full Unicode mapping), ill-formed UTF-8 replaced by U+FFFD.
std::string lowercased(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  if (isAscii(s)) {
    for (char c : s) out.push_back(asciiLower(c));
    return out;
  }
  for (std::size_t i = 0; i < s.size();) appendLowercased(out, nextCodePoint(s, i));
  return out;
}

// Step 1 of classifyCommand: lower-case, split at every white-space character, drop empty
// pieces, join with one space.
std::string normalizedCommand(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    const UChar32 cp = nextCodePoint(s, i);
    if (isWhiteSpace(cp)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.empty()) out.push_back(' ');
    pendingSpace = false;
    appendLowercased(out, cp);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tables.

// The first rule's reason, and the one it gives for a path that is not broad.
constexpr const char* kBroadPathReason = "Deletes a broad path (rm -rf)";
constexpr const char* kForcedDeleteReason = "Deletes without asking (rm -rf)";

struct Rule {
  const char* pattern;
  RequestRisk risk;
  const char* reason;
};

constexpr Rule kRules[] = {
    {R"re(\brm\s+(-[a-z]*\s+)*-[a-z]*(rf|fr)[a-z]*\s+(-[a-z-]+\s+)*("?/|"?~|"?\$home|\*|\.(\s|$)|\.\.))re",
     RequestRisk::destructive, kBroadPathReason},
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

const std::vector<Regex>& rulePatterns() {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> list;
    list.reserve(std::size(kRules));
    for (const Rule& rule : kRules) list.emplace_back(rule.pattern);
    return list;
  }();
  return patterns;
}

const Regex& safeBuildPattern() {
  static const Regex pattern(
      R"re(^(swift\s+(build|test)|xcodebuild(\s+-(list|showsdks))?|npm\s+(test|run\s+(test|lint|build|dev|typecheck))|pnpm\s+(test|lint|build)|yarn\s+(test|lint|build)|cargo\s+(build|test|check|clippy|fmt)|go\s+(build|test|vet)|make(\s+(test|build|check))?|pytest|python3?\s+-m\s+pytest)\b)re");
  return pattern;
}

const Regex& secretPathPattern() {
  static const Regex pattern(
      R"re(\.ssh/|id_rsa|id_ed25519|\.aws/|\.gnupg|\.netrc|\.npmrc|\.pypirc|(^|/)\.env(\.|$)|keychain|credentials|\.pem$|\.p12$|secrets?\.(json|ya?ml)$)re");
  return pattern;
}

const Regex& systemPathPattern() {
  static const Regex pattern(
      R"re(^/(etc|usr|system|library|bin|sbin|private)(/|$)|^~?/?library/(launchagents|launchdaemons)|/library/launch(agents|daemons)/)re");
  return pattern;
}

const Regex& shellStartupPattern() {
  static const Regex pattern(R"re(\.(zshrc|zprofile|zshenv|bashrc|bash_profile|profile)$)re");
  return pattern;
}

// English stems first, then Russian stems (no word boundary in front).
const std::array<Regex, 2>& approvalVerbPatterns() {
  static const std::array<Regex, 2> patterns{
      Regex(
          R"re(\b(delet|remov|eras|wip|destroy|drop|truncat|overwrit|reset|force|purg|uninstall|publish|deploy|releas|push|merg|revok|grant|allow|permit|disabl|sudo|chmod|chown|format|install|execut|run|launch|approv)\w*)re"),
      Regex(
          R"re((удал|стер|стир|уничтож|перезапис|сброс|принудител|запуст|выполн|установ|опубликов|разверн|разреш|предостав|отключ|очист|одобр|запуш))re"),
  };
  return patterns;
}

// True when `pattern` matches `text` or its search stops at a limit; the latter is logged once
// per pattern (`name` says which; never the text, which is the agent's).
bool matchesFailingClosed(const Regex& pattern, std::string_view text, const std::string& name) {
  const Regex::Outcome outcome = pattern.test(text);
  if (outcome != Regex::Outcome::stoppedAtLimit) return outcome == Regex::Outcome::match;
  static std::mutex mutex;
  static std::set<const Regex*> logged;
  std::unique_lock lock(mutex);
  if (logged.insert(&pattern).second) {
    lock.unlock();
    logWarning("risk", "zembrol.risk search stopped at its limit, counted as a match rule=" + name +
                           " length=" + std::to_string(text.size()));
  }
  return true;
}

using WordSet = std::unordered_set<std::string_view>;

const WordSet& readOnlyCommands() {
  static const WordSet words{"ls",    "cat",   "pwd",  "echo",  "head",     "tail",    "wc",
                             "grep",  "rg",    "find", "which", "whoami",   "date",    "stat",
                             "file",  "tree",  "sort", "uniq",  "cd",       "printf",  "env",
                             "uname", "diff",  "du",   "df",    "basename", "dirname", "realpath",
                             "true",  "false", "test", "["};
  return words;
}

const WordSet& readOnlyGitSubcommands() {
  static const WordSet words{"status",    "diff",   "log",      "show",  "branch",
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

// The higher of the two risks, and the reasons of both (the higher one's first, at most two for
// a destructive result, as for a whole command); then at least high, and kTooLongReason.
RiskClassification unreadMiddle(RiskClassification head, RiskClassification tail) {
  const bool tailHigher = sortRank(tail.risk) > sortRank(head.risk);
  RiskClassification result = std::move(tailHigher ? tail : head);
  for (std::string& reason : (tailHigher ? head : tail).reasons) {
    if (std::find(result.reasons.begin(), result.reasons.end(), reason) == result.reasons.end()) {
      result.reasons.push_back(std::move(reason));
    }
  }
  if (result.risk == RequestRisk::destructive && result.reasons.size() > 2)
    result.reasons.resize(2);
  if (sortRank(result.risk) < sortRank(RequestRisk::high)) result.risk = RequestRisk::high;
  result.reasons.emplace_back(kTooLongReason);
  return result;
}

// `classifyWhole` of the text when it is short enough to be read whole; otherwise of its head
// and of its tail, joined by unreadMiddle.
template <class Classify>
RiskClassification readBounded(std::string_view text, Classify classifyWhole) {
  if (text.size() <= kMaxClassifiedBytes) return classifyWhole(text);
  const auto [head, tail] = text::headAndTail(text, kClassifiedPartBytes);
  return unreadMiddle(classifyWhole(head), classifyWhole(tail));
}

RiskClassification classifyWholeCommand(std::string_view command);
RiskClassification classifyWholePath(std::string_view path, std::string_view projectRoot);
RiskClassification classifyWholeQuestion(std::string_view question);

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
  const std::string_view trimmed = text::trimmedCodePoints(request.summary, isTrimmedWhiteSpace);
  if (looksLikePath(trimmed)) return classifyPath(trimmed, request.scope);
  const bool commandLike = request.requestType == AgentRequestType::unknown ||
                           request.requestType == AgentRequestType::networkAccess;
  if (commandLike && contains(trimmed, " ")) return classifyCommand(trimmed);
  return {};
}

RiskClassification classifyCommand(std::string_view command) {
  return readBounded(command, classifyWholeCommand);
}

RiskClassification classifyPath(std::string_view path, std::string_view projectRoot) {
  const std::string_view trimmed = text::trimmedCodePoints(path, isTrimmedWhiteSpace);
  return readBounded(trimmed, [&](std::string_view part) {
    // Only the head begins where the path does, so only the head is held against the root.
    return classifyWholePath(part,
                             part.data() == trimmed.data() ? projectRoot : std::string_view());
  });
}

RiskClassification classifyQuestion(std::string_view question) {
  return readBounded(question, classifyWholeQuestion);
}

namespace {

// Whether one of the targets the first rule matched is broad: the root, the home folder, the
// current or parent folder, a wildcard, or a single folder right under one of those. A folder
// deeper down (a project's cache) is not, though the rule still counts it as destructive.
bool deletesBroadPath(const Regex& rule, std::string_view command) {
  const auto isSpace = [](char c) { return c == ' '; };
  std::size_t from = 0;
  // The rule matched: a first search that finds nothing stopped at its limit, and a path it
  // cannot read counts as broad (fail closed).
  if (!rule.find(command)) return true;
  while (const std::optional<Regex::Match> match = rule.find(command, from)) {
    from = std::max(match->end, match->begin + 1);
    std::size_t last = match->end > 0 ? match->end - 1 : 0;
    if (last > match->begin && isSpace(command[last])) --last;  // "." matched with its space
    std::size_t start = last;
    while (start > 0 && !isSpace(command[start - 1])) --start;
    std::size_t end = last;
    while (end < command.size() && !isSpace(command[end]) && command[end] != ';' &&
           command[end] != '&' && command[end] != '|') {
      ++end;
    }
    std::string target(command.substr(start, end - start));
    std::erase(target, '"');
    if (target.find('*') != std::string::npos) return true;
    for (const std::string_view prefix : {"$home", "~", "..", "."}) {
      if (target.starts_with(prefix)) {
        target.erase(0, prefix.size());
        break;
      }
    }
    while (!target.empty() && target.front() == '/') target.erase(0, 1);
    while (!target.empty() && target.back() == '/') target.pop_back();
    if (target.find('/') == std::string::npos) return true;
  }
  return false;
}

RiskClassification classifyWholeCommand(std::string_view command) {
  const std::string normalized = normalizedCommand(command);
  if (normalized.empty()) return {};

  const std::vector<Regex>& patterns = rulePatterns();
  bool matched = false;
  RequestRisk risk = RequestRisk::unknown;
  std::vector<std::string> reasons;
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    const Rule& rule = kRules[i];
    if (!matchesFailingClosed(patterns[i], normalized, std::to_string(i + 1))) continue;
    if (!matched || sortRank(rule.risk) > sortRank(risk)) risk = rule.risk;
    matched = true;
    if (rule.risk == RequestRisk::high || rule.risk == RequestRisk::destructive) {
      std::string reason = rule.reason;
      if (reason == kBroadPathReason && !deletesBroadPath(patterns[i], normalized)) {
        reason = kForcedDeleteReason;
      }
      if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
        reasons.push_back(std::move(reason));
      }
    }
  }
  if (!matched) {
    return {isReadOnlyCommand(normalized) ? RequestRisk::low : RequestRisk::unknown, {}};
  }
  if (risk == RequestRisk::destructive && reasons.size() > 2) reasons.resize(2);
  return {risk, std::move(reasons)};
}

RiskClassification classifyWholePath(std::string_view path, std::string_view projectRoot) {
  const std::string lowered = lowercased(path);
  if (lowered.empty()) return {};
  if (matchesFailingClosed(secretPathPattern(), lowered, "secretPath"))
    return highWith("Touches secrets or keys");
  if (matchesFailingClosed(systemPathPattern(), lowered, "systemPath"))
    return highWith("Writes to a system location");
  if (matchesFailingClosed(shellStartupPattern(), lowered, "shellStartup"))
    return highWith("Changes a shell startup file");
  if (contains(lowered, "/.git/")) return highWith("Changes git internals or hooks");
  if (startsWith(lowered, "/") || startsWith(lowered, "~")) {
    // A root too long to read whole is not shown to hold the path.
    if (!projectRoot.empty() && (projectRoot.size() > kMaxClassifiedBytes ||
                                 !startsWith(lowered, lowercased(projectRoot)))) {
      return highWith("Writes outside the project");
    }
  }
  return {RequestRisk::medium, {}};
}

RiskClassification classifyWholeQuestion(std::string_view question) {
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
        classifyWholeCommand(std::string_view(lowered).substr(open + 1, close - open - 1));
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

  for (const Regex& pattern : approvalVerbPatterns()) {
    if (matchesFailingClosed(pattern, lowered, "approvalVerb"))
      return highWith("Asks you to approve an action");
  }
  return {};
}

}  // namespace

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
