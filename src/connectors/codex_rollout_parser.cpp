/*
 * Turns rollout lines into signals about calls that wait for the user. What parse() returns
 * depends on the lines before: session_meta sets the sessionID and project that later signals
 * carry, calls enter pending (asynchronous questions also asyncQuestions), and outputs, user
 * messages and turn ends take them out, so lines must come in file order. mayMatter() judges a
 * line mostly by its first 512 bytes and by the same two sets, so ask it just before that line
 * would be parsed. Whatever parse() learns to accept must also pass mayMatter(), or such lines are
 * dropped unparsed.
 */
#include "connectors/codex_rollout_parser.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "model/text.h"

namespace zembrol {
namespace {

using json = nlohmann::json;

// `s` cut to `limit` characters, with "…" when something was cut.
std::string cut(std::string_view s, std::size_t limit) {
  // Bytes bound characters from above: most texts need no count at all.
  if (s.size() <= limit || text::graphemeCount(s) <= limit) return std::string(s);
  // The ellipsis comes on top of the limit: 61 characters cut to 60 give 61 again, the last being
  // the ellipsis.
  return text::prefixGraphemes(s, limit) + "\u2026";
}

const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Null for a missing member and for one of another type alike, so callers need one test. The
// pointer leads into `object` and lasts no longer than it.
const std::string* stringMember(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Parses a line keeping the first of a repeated "type" or "payload" member at the top and the
// first "type" of the payload object.
std::optional<json> parseLine(std::string_view line) {
  // The library by itself keeps the last of repeated members, while readHead judges a line by the
  // first. Both must pick the same one, or mayMatter could drop a line that parse would act on:
  // {"type":"a","type":"b"} reads as "a" in both.
  bool topType = false, topPayload = false, payloadType = false;
  // Depth 2 alone does not mean the payload. In {"meta":{"type":"a"},"payload":{"type":"b"}} the
  // type inside meta would otherwise count as the first, and the payload would lose its own.
  bool lastTopKeyWasPayload = false, inPayload = false;
  const json::parser_callback_t firstWins = [&](int depth, json::parse_event_t event,
                                                json& parsed) {
    if (event == json::parse_event_t::key) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (depth == 1) {
        inPayload = false;
        lastTopKeyWasPayload = false;
        if (key == "type") {
          if (topType) return false;
          topType = true;
        } else if (key == "payload") {
          if (topPayload) return false;
          topPayload = true;
          lastTopKeyWasPayload = true;
        }
      } else if (depth == 2 && inPayload && key == "type") {
        if (payloadType) return false;
        payloadType = true;
      }
    } else if (event == json::parse_event_t::object_start && depth == 1) {
      // The key event comes before its value's start, so the flag tells whose object opens here.
      // Objects nested deeper start at depth 2 or more and leave inPayload alone.
      inPayload = lastTopKeyWasPayload;
    }
    return true;
  };
  json parsed = json::parse(line.begin(), line.end(), firstWins, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::vector<CodexRolloutSignal> resolvedInOrder(const std::set<std::string>& callIDs) {
  // std::set keeps byte order, which is ascending for ASCII ids.
  std::vector<CodexRolloutSignal> signals;
  for (const std::string& id : callIDs) signals.push_back({CodexRolloutSignal::Resolved{id}});
  return signals;
}

// \s of PCRE2 in UTF and UCP mode.
bool isPatternSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         c == 0x180E || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length in bytes; ill-formed bytes read as one non-space unit.
std::pair<char32_t, std::size_t> codePointAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t length = b < 0x80           ? 1
                       : (b >> 5) == 0x6  ? 2
                       : (b >> 4) == 0xE  ? 3
                       : (b >> 3) == 0x1E ? 4
                                          : 0;
  // A stray continuation byte or a sequence cut off by the end of the text becomes U+FFFD, which
  // is not a space, so the caller's skipping stops there.
  if (length == 0 || i + length > s.size()) return {0xFFFD, 1};
  if (length == 1) return {b, 1};
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for lengths 2, 3 and
  // 4. Bytes C2 A0 give 2, then (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t c = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

}  // namespace

// Finds the first `reason:` followed by optional space and a complete double-quoted string, and
// returns what stands between the quotes with its escapes still undecoded. In `reason: why,
// reason: "Read logs"` the first match has no quote, so the search goes on and gives Read logs.
// The view points into `text`.
std::optional<std::string_view> codexPermissionReason(std::string_view text) {
  constexpr std::string_view word = "reason:";
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    std::size_t i = at + word.size();
    while (i < text.size()) {
      const auto [c, length] = codePointAt(text, i);
      if (!isPatternSpace(c)) break;
      i += length;
    }
    if (i >= text.size() || text[i] != '"') continue;
    const std::size_t begin = ++i;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') return text.substr(begin, i - begin);
      if (c == '\\') {
        // A backslash escapes any character but a line feed; before one the string fails.
        if (i + 1 >= text.size() || text[i + 1] == '\n') break;
        // Stepping over two bytes is enough even when the escaped character is longer: its
        // remaining UTF-8 bytes are 0x80 or above and cannot be taken for a quote or backslash.
        i += 2;
      } else {
        ++i;
      }
    }
  }
  return std::nullopt;
}

// An empty result covers malformed lines, irrelevant ones and session_meta, which changes state
// without a signal. Otherwise the signals come in the order the owner should apply them,
// resolutions before the end of their turn.
std::vector<CodexRolloutSignal> CodexRolloutParser::parse(std::string_view line) {
  const std::optional<json> root = parseLine(line);
  if (!root) return {};
  const std::string* type = stringMember(*root, "type");
  const json* payload = member(*root, "payload");
  if (!type || !payload || !payload->is_object()) return {};

  if (*type == "session_meta") {
    if (const std::string* id = stringMember(*payload, "id")) sessionID = *id;
    if (const std::string* cwd = stringMember(*payload, "cwd"); cwd && !cwd->empty()) {
      // The last component of the path, as a file path reads it (a trailing slash ignored).
      std::filesystem::path path(*cwd);
      if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
      // "/home/u/app/" has become "/home/u/app" by now and gives "app". "/" has no last component,
      // so the project is then "/" itself.
      const std::string name = path.filename().string();
      project = name.empty() ? *cwd : name;
    }
    return {};
  }
  if (*type == "response_item") return parseResponseItem(*payload);
  if (*type != "event_msg") return {};

  const std::string* kind = stringMember(*payload, "type");
  if (!kind) return {};
  if (*kind == "task_started") return {{CodexRolloutSignal::TurnStarted{sessionID}}};
  if (*kind == "user_message" && !asyncQuestions.empty()) {
    std::set<std::string> answered;
    // One message answers every waiting asynchronous question, since nothing here matches it to a
    // particular one. They leave both sets together, which keeps asyncQuestions a subset of
    // pending.
    answered.swap(asyncQuestions);
    for (const std::string& id : answered) pending.erase(id);
    return resolvedInOrder(answered);
  }
  bool turnEnds = *kind == "task_complete" || *kind == "turn_aborted";
  if (*kind == "error") {
    const json* retry = member(*payload, "will_retry");
    // An error ends the turn only when will_retry is present and false; a missing or non-boolean
    // value leaves the turn running and its calls open.
    turnEnds = retry && retry->is_boolean() && !retry->get<bool>();
  }
  if (!turnEnds) return {};
  std::set<std::string> ended;
  for (const std::string& id : pending) {
    if (!asyncQuestions.count(id)) ended.insert(id);
  }
  // Asynchronous questions outlive the turn. With pending {a, b} and asyncQuestions {b}, this
  // reports a as resolved, keeps b waiting and then reports the turn's end.
  pending = asyncQuestions;
  std::vector<CodexRolloutSignal> signals = resolvedInOrder(ended);
  signals.push_back({CodexRolloutSignal::TurnEnded{sessionID}});
  return signals;
}

std::vector<CodexRolloutSignal> CodexRolloutParser::parseResponseItem(const json& payload) {
  if (!payload.is_object()) return {};
  const std::string* kind = stringMember(payload, "type");
  if (!kind) return {};
  const std::string* callID = stringMember(payload, "call_id");

  // Erasing from pending doubles as the test: an output for a call that was not reported, or was
  // already resolved, erases nothing and gives no signal.
  if (*kind == "function_call_output" || *kind == "custom_tool_call_output") {
    // An asynchronous question's call returns at once; the question itself stays.
    if (!callID || asyncQuestions.count(*callID) || !pending.erase(*callID)) return {};
    return {{CodexRolloutSignal::Resolved{*callID}}};
  }
  if (*kind == "function_call") {
    const std::string* name = stringMember(payload, "name");
    if (!callID || !name) return {};
    const std::string* argumentsText = stringMember(payload, "arguments");
    // Missing arguments read as empty text. A question is then dropped, while a permission request
    // is still reported, as "Filesystem access".
    const std::string_view arguments =
        argumentsText ? std::string_view(*argumentsText) : std::string_view();
    if (*name == "request_user_input" || *name == "request_user_input_async") {
      const bool isAsync = *name == "request_user_input_async";
      std::optional<CodexRolloutSignal> signal =
          questionSignal(*callID, arguments, isAsync, sessionID, project);
      if (!signal) return {};
      // The call is recorded only once its signal exists. If a malformed question were recorded,
      // its output or the turn's end would resolve a call that was not announced.
      pending.insert(*callID);
      if (isAsync) asyncQuestions.insert(*callID);
      return {std::move(*signal)};
    }
    if (*name == "request_permissions") {
      pending.insert(*callID);
      return {permissionSignal(*callID, arguments, sessionID, project)};
    }
    return {};
  }
  // Here the input is a script, not JSON, and it is not parsed: the name with its parenthesis
  // anywhere in the text is enough. The signal carries the exec call's own id, so that call's
  // output resolves it.
  if (*kind == "custom_tool_call") {
    const std::string* name = stringMember(payload, "name");
    const std::string* input = stringMember(payload, "input");
    if (!callID || !name || *name != "exec" || !input ||
        input->find("request_permissions(") == std::string::npos) {
      return {};
    }
    pending.insert(*callID);
    return {permissionSignal(*callID, *input, sessionID, project)};
  }
  return {};
}

// Builds the signal from the first question alone, yet gives nothing if any entry of `questions`
// is not an object. Nothing is recorded here; parseResponseItem does that when a signal comes
// back.
std::optional<CodexRolloutSignal> CodexRolloutParser::questionSignal(const std::string& callID,
                                                                     std::string_view arguments,
                                                                     bool isAsync,
                                                                     const std::string& sessionID,
                                                                     const std::string& project) {
  const json root =
      json::parse(arguments.begin(), arguments.end(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;
  const json* questions = member(root, "questions");
  if (!questions || !questions->is_array() || questions->empty()) return std::nullopt;
  if (!std::all_of(questions->begin(), questions->end(),
                   [](const json& q) { return q.is_object(); })) {
    return std::nullopt;
  }
  const json& q = questions->front();

  CodexRolloutSignal::Pending signal;
  signal.callID = callID;
  signal.sessionID = sessionID;
  signal.project = project;
  const std::string* header = stringMember(q, "header");
  signal.title = cut(header ? std::string_view(*header) : std::string_view("Question"), 60);
  const std::string* question = stringMember(q, "question");
  if (!question) question = stringMember(q, "title");
  signal.summary = cut(question ? std::string_view(*question) : std::string_view(), 300);

  const json* options = member(q, "options");
  const bool hasOptions = options && options->is_array() && !options->empty();
  signal.type = hasOptions ? AgentRequestType::singleChoice : AgentRequestType::freeText;
  // The type depends on the options for both kinds of question, but the labels are copied only for
  // asynchronous ones. A synchronous singleChoice signal therefore has an empty list. Entries with
  // neither text nor a label are left out.
  if (isAsync && hasOptions) {
    for (const json& option : *options) {
      if (option.is_string()) {
        signal.options.push_back(cut(option.get_ref<const std::string&>(), 200));
      } else if (option.is_object()) {
        if (const std::string* label = stringMember(option, "label"))
          signal.options.push_back(cut(*label, 200));
      }
    }
  }
  signal.isAsync = isAsync;
  return CodexRolloutSignal{std::move(signal)};
}

CodexRolloutSignal CodexRolloutParser::permissionSignal(const std::string& callID,
                                                        std::string_view arguments,
                                                        const std::string& sessionID,
                                                        const std::string& project) {
  // "network" in any case; lowering ASCII letters is enough to find that ASCII word.
  constexpr std::string_view network = "network";
  // The word counts anywhere in the arguments, the text of the reason included.
  const bool isNetwork = std::search(arguments.begin(), arguments.end(), network.begin(),
                                     network.end(), [](char a, char b) {
                                       return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
                                     }) != arguments.end();

  std::string reason;
  if (const std::optional<std::string_view> raw = codexPermissionReason(arguments)) {
    // Putting the quotes back lets the JSON parser decode the escapes: Read \"logs\" becomes Read
    // "logs". An escape JSON does not know, such as \', or a raw line break makes that fail, and
    // the undecoded text is used.
    std::string quoted;
    quoted.reserve(raw->size() + 2);
    quoted.append("\"").append(*raw).append("\"");
    const json decoded = json::parse(quoted, nullptr, /*allow_exceptions=*/false);
    reason = decoded.is_string() ? decoded.get<std::string>() : std::string(*raw);
  }
  std::string summary = isNetwork ? "Network access" : "Filesystem access";
  if (!reason.empty()) summary.append(": ").append(reason);

  CodexRolloutSignal::Pending signal;
  signal.callID = callID;
  signal.sessionID = sessionID;
  signal.project = project;
  signal.type =
      isNetwork ? AgentRequestType::networkAccess : AgentRequestType::filesystemPermission;
  signal.title = "Permission requested";
  // The limit covers the prefix too: "Network access: " takes 16 of the 300 characters and leaves
  // 284 for the reason.
  signal.summary = cut(summary, 300);
  return CodexRolloutSignal{std::move(signal)};
}

// --- The head test -------------------------------------------------------------------------

namespace {

// Reads the head of a line as far as the JSON grammar goes, never past `end`. Each step
// returns false when it runs out of head or meets something it will not judge.
class HeadReader {
 public:
  HeadReader(std::string_view line, std::size_t end)
      : m_s(line), m_end(std::min(end, line.size())) {}

  // Space is skipped even when the answer is false, but no other character is consumed, so a
  // caller can test for one character and then take another.
  bool at(char c) { return skipSpace() && m_s[m_i] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++m_i;
    return true;
  }
  // A string without escapes (false for one with a backslash).
  bool plainString(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t begin = m_i;
    while (m_i < m_end && m_s[m_i] != '"') {
      if (m_s[m_i] == '\\') return false;
      ++m_i;
    }
    if (m_i >= m_end) return false;
    out = m_s.substr(begin, m_i - begin);
    ++m_i;
    return true;
  }
  // Skips one value of any kind.
  bool skipValue() {
    if (!skipSpace()) return false;
    int depth = 0;
    while (m_i < m_end) {
      const char c = m_s[m_i];
      if (c == '"') {
        if (!skipString()) return false;
        if (depth == 0) return true;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;  // the end of the enclosing object: a bare value ended
        if (--depth == 0) {
          ++m_i;
          return true;
        }
      } else if (depth == 0 && (c == ',' || isSpace(c))) {
        return true;
      }
      ++m_i;
    }
    return false;
  }
  // Skips what is left of the object the reader stands in, its closing brace included.
  bool skipRestOfObject() {
    // Starts at 1 because firstType has already taken the payload's opening brace.
    int depth = 1;
    while (m_i < m_end) {
      const char c = m_s[m_i];
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++m_i;
        return true;
      }
      ++m_i;
    }
    return false;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool skipSpace() {
    while (m_i < m_end && isSpace(m_s[m_i])) ++m_i;
    return m_i < m_end;
  }
  bool skipString() {
    ++m_i;  // the opening quote
    while (m_i < m_end) {
      const char c = m_s[m_i++];
      if (c == '"') return true;
      // This may step one past m_end when the head stops at a backslash; the loop then ends and
      // the string counts as unfinished.
      if (c == '\\') ++m_i;
    }
    return false;
  }

  std::string_view m_s;
  // Bounds every read. m_s still spans the whole line, so its own size must not be used as the
  // limit.
  std::size_t m_end;
  std::size_t m_i = 0;
};

// The first "type" of the object the reader stands in, read up to that member.
std::optional<std::string_view> firstType(HeadReader& reader) {
  if (!reader.take('{')) return std::nullopt;
  if (reader.at('}')) return std::nullopt;
  while (true) {
    std::string_view key, value;
    if (!reader.plainString(key) || !reader.take(':')) return std::nullopt;
    if (key == "type") {
      if (reader.plainString(value)) return value;
      return std::nullopt;
    }
    // A payload without a "type" ends here as well: at its closing brace there is no comma to
    // take.
    if (!reader.skipValue() || !reader.take(',')) return std::nullopt;
  }
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// A line's first "type" and, for an event_msg or response_item line, its payload's first "type";
// nothing when the head leaves a doubt.
struct Head {
  // Both views point into the line and are valid only while its bytes are.
  std::string_view type;
  std::string_view payloadType;
};

std::optional<Head> readHead(std::string_view line) {
  // Keeps the test cheap on lines of megabytes. A line whose deciding members come later gives
  // nothing and is parsed in full.
  constexpr std::size_t kHead = 512;
  HeadReader reader(line, kHead);
  if (!reader.take('{')) return std::nullopt;
  std::optional<std::string_view> type, payloadType;
  while (true) {
    std::string_view key;
    if (!reader.plainString(key) || !reader.take(':')) return std::nullopt;
    if (key == "type" && !type) {
      std::string_view value;
      if (!reader.plainString(value)) return std::nullopt;
      type = value;
      // For other lines the type decides alone, so a payload that follows it is not looked at.
      if (!isOneOf(*type, {"event_msg", "response_item"})) return Head{*type, {}};
    } else if (key == "payload" && !payloadType) {
      payloadType = firstType(reader);
      if (!payloadType) return std::nullopt;
      // The rest of the payload does not count.
      if (type) break;
      // Reached when the payload precedes the line's type. Its remainder has to fit in the head
      // too, as the type comes after it.
      if (!reader.skipRestOfObject()) return std::nullopt;
    } else if (!reader.skipValue()) {
      return std::nullopt;
    }
    if (type && payloadType) break;
    if (!reader.take(',')) return std::nullopt;
  }
  return Head{*type, *payloadType};
}

bool contains(std::string_view text, std::string_view part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

}  // namespace

// False promises that parse() would return nothing and change nothing; true promises nothing. Each
// doubt must therefore end in true: a needless parse costs time, a wrongly skipped line loses a
// signal.
bool CodexRolloutParser::mayMatter(std::string_view line) const {
  const std::optional<Head> head = readHead(line);
  if (!head) return true;
  if (head->type == "event_msg") {
    // A user message only answers asynchronous questions.
    if (head->payloadType == "user_message") return !asyncQuestions.empty();
    // An error passes whatever its will_retry says, because the head test does not read that
    // member; parse() decides.
    return isOneOf(head->payloadType, {"task_started", "task_complete", "turn_aborted", "error"});
  }
  if (head->type == "response_item") {
    if (isOneOf(head->payloadType, {"function_call_output", "custom_tool_call_output"})) {
      // An output resolves only a call that waits, and never an asynchronous question.
      return std::any_of(pending.begin(), pending.end(),
                         [&](const std::string& id) { return !asyncQuestions.count(id); });
    }
    if (isOneOf(head->payloadType, {"function_call", "custom_tool_call"})) {
      // A question or permission call names itself. Escapes other than \u spell no letter or
      // underscore, so without one the name stands in the line as it is.
      return contains(line, "request_user_input") || contains(line, "request_permissions") ||
             contains(line, "\\u");
    }
    return false;
  }
  // session_meta gives no signal but must still be parsed, or later signals would carry an
  // outdated session id and project.
  return head->type == "session_meta";
}

}  // namespace zembrol
