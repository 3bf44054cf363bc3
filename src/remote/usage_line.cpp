/*
 * Pulls a timestamp, two optional identifiers and three token counts out of one JSON log line
 * without building a document tree. A line goes first through a small hand-written scanner and,
 * when that gives up, from its start through nlohmann's SAX parser. Both drive the same event
 * methods, so one state machine, built on the nesting depth and the member awaiting a value,
 * decides what is kept. That state is reused between lines: results hold only after a read that
 * returned true, until the next read.
 */
#include "remote/usage_line.h"

#include <string.h>

#include <array>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "model/json_value.h"
#include "model/text.h"

namespace zembrol {

// Gathers the members the reader needs while the line is parsed, from the quick scanner or the
// full parser's events alike. The quick scanner takes plain lines only: strings without escapes
// in the members looked at, whole numbers, little nesting; anything else (an escape where a
// value is kept, a fraction, odd bytes, any syntax fault) goes to the full parser.
class UsageLineReader::Handler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `quickScan` false leaves every line to the full parser.
  bool read(std::string_view line, bool quickScan) {
    // The parser would take a NUL for the end of the line.
    if (memchr(line.data(), '\0', line.size())) return false;
    begin();
    if (!quickScan || !PlainScanner(line, *this).scan()) {
      // The scanner reports as it goes, so a line it gives up on has already changed the state.
      // Without this second reset the full parse would start at the depth where the scan stopped.
      begin();
      if (!nlohmann::json::sax_parse(line.begin(), line.end(), this)) return false;
    }
    // Well-formed JSON is not enough: {"timestamp":"x"} is refused for want of a message.
    // Identifiers may be missing, and a usage object without counts passes with zero tokens.
    return m_messageIsObject && m_usageIsObject && m_hasTimestamp;
  }

  const std::string& timestamp() const { return m_timestamp; }
  const std::string* requestID() const { return m_hasRequestID ? &m_requestID : nullptr; }
  const std::string* messageID() const { return m_hasMessageID ? &m_messageID : nullptr; }
  std::int64_t tokens() const {
    return saturatingAdd(saturatingAdd(m_counts[0], m_counts[1]), m_counts[2]);
  }

  // The full parser's events.
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t value) override { return number(value); }
  // nlohmann reports non-negative whole numbers here. Above INT64_MAX the cast would turn them
  // negative, so they are clamped: 9223372036854775808 becomes 9223372036854775807.
  bool number_unsigned(number_unsigned_t value) override {
    return number(value > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(value));
  }
  // Fractions, exponent forms and whole numbers beyond 64 bits arrive here as a value of the wrong
  // kind: "input_tokens": 1e3 leaves that count at 0.
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override { return text(value); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return startObject(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return startArray(); }
  bool end_array() override { return leave(); }
  bool key(string_t& name) override { return key(std::string_view(name)); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The members whose values matter, by depth: timestamp, requestID and message at 1, messageID
  // and usage at 2, the counts at 3. Anything else is `other`, and its value passes without
  // touching what was kept.
  enum class Member {
    other,
    timestamp,
    requestID,
    message,
    messageID,
    usage,
    inputTokens,
    outputTokens,
    cacheCreationTokens
  };

  // Reads a line of plain JSON, reporting to the handler as the full parser would; false as
  // soon as the line leaves that subset (the handler's state is then meaningless).
  class PlainScanner {
   public:
    PlainScanner(std::string_view line, Handler& handler)
        : m_at(line.data()), m_end(line.data() + line.size()), m_handler(handler) {}

    bool scan() {
      skipSpace();
      if (m_at == m_end || *m_at != '{' || !value(0)) return false;
      skipSpace();
      return m_at == m_end;
    }

   private:
    // Bounds the recursion of value(), object() and array(). The 65th nested container ends the
    // scan, and the full parser takes the line.
    static constexpr int kPlainDepth = 64;

    void skipSpace() {
      while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\r' || *m_at == '\n')) {
        ++m_at;
      }
    }

    // Picks a reader by the first byte; the caller has already skipped white space. On success
    // m_at is just behind the value. The handler's answer is passed on, so its refusal stops the
    // scan too.
    bool value(int depth) {
      if (m_at == m_end) return false;
      switch (*m_at) {
        case '{':
          return depth < kPlainDepth && object(depth + 1);
        case '[':
          return depth < kPlainDepth && array(depth + 1);
        case '"': {
          bool escaped = false;
          std::string_view contents;
          if (!string(contents, escaped)) return false;
          // An escaped string the handler keeps needs the full parser to decode it.
          if (escaped && m_handler.keepsText()) return false;
          return m_handler.text(contents);
        }
        case 't':
          return literal("true");
        case 'f':
          return literal("false");
        case 'n':
          return literal("null");
        default:
          return number();
      }
    }

    bool object(int depth) {
      ++m_at;
      if (!m_handler.startObject()) return false;
      skipSpace();
      if (m_at != m_end && *m_at == '}') {
        ++m_at;
        return m_handler.leave();
      }
      for (;;) {
        bool escaped = false;
        std::string_view name;
        if (m_at == m_end || *m_at != '"' || !string(name, escaped) || escaped) return false;
        m_handler.key(name);
        skipSpace();
        if (m_at == m_end || *m_at != ':') return false;
        ++m_at;
        skipSpace();
        if (!value(depth)) return false;
        skipSpace();
        if (m_at == m_end) return false;
        if (*m_at == '}') {
          ++m_at;
          return m_handler.leave();
        }
        if (*m_at != ',') return false;
        ++m_at;
        skipSpace();
      }
    }

    bool array(int depth) {
      ++m_at;
      if (!m_handler.startArray()) return false;
      skipSpace();
      if (m_at != m_end && *m_at == ']') {
        ++m_at;
        return m_handler.leave();
      }
      for (;;) {
        if (!value(depth)) return false;
        skipSpace();
        if (m_at == m_end) return false;
        if (*m_at == ']') {
          ++m_at;
          return m_handler.leave();
        }
        if (*m_at != ',') return false;
        ++m_at;
        skipSpace();
      }
    }

    // A string's contents between its quotes; `escaped` when it holds an escape. Only well
    // formed escapes (no surrogate code points) and well formed UTF-8.
    bool string(std::string_view& contents, bool& escaped) {
      // The view points into the line itself, with escapes left undecoded; nothing is copied until
      // the handler keeps it. m_at goes from the opening quote to just behind the closing one.
      const char* start = ++m_at;
      bool ascii = true;
      for (;;) {
        if (m_at == m_end) return false;
        const auto c = static_cast<unsigned char>(*m_at);
        if (c == '"') break;
        if (c < 0x20) return false;
        if (c == '\\') {
          escaped = true;
          if (!escape()) return false;
        } else {
          ascii = ascii && c < 0x80;
          ++m_at;
        }
      }
      contents = std::string_view(start, std::size_t(m_at - start));
      ++m_at;
      return ascii || text::isValidUtf8(contents);
    }

    bool escape() {
      if (m_end - m_at < 2) return false;
      switch (m_at[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          m_at += 2;
          return true;
        case 'u': {
          if (m_end - m_at < 6) return false;
          unsigned code = 0;
          for (int i = 2; i < 6; ++i) {
            const char h = m_at[i];
            const int digit = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            code = code * 16 + unsigned(digit);
          }
          // Surrogate pairs are left to the full parser.
          if (code >= 0xD800 && code <= 0xDFFF) return false;
          m_at += 6;
          return true;
        }
        default:
          return false;
      }
    }

    bool literal(std::string_view word) {
      // Only the word's own length is compared, so truex passes here; the caller then fails on the
      // x, where it wants a comma or a closing bracket.
      if (std::size_t(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word) {
        return false;
      }
      m_at += word.size();
      return m_handler.scalar();
    }

    // Whole numbers of up to 18 digits; fractions, exponents and longer ones go to the parser.
    bool number() {
      bool negative = false;
      if (*m_at == '-') {
        negative = true;
        ++m_at;
      }
      const char* digits = m_at;
      std::int64_t value = 0;
      while (m_at != m_end && *m_at >= '0' && *m_at <= '9') {
        // Eighteen digits stay below 10^18 and cannot overflow int64; a nineteenth ends the scan
        // before it is added.
        if (m_at - digits == 18) return false;
        value = value * 10 + (*m_at - '0');
        ++m_at;
      }
      const std::size_t count = std::size_t(m_at - digits);
      // JSON allows neither a bare minus nor leading zeros: 07 is refused, 0 and -0 pass.
      if (count == 0 || (count > 1 && *digits == '0')) return false;
      if (m_at != m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E')) return false;
      return m_handler.number(negative ? -value : value);
    }

    const char* m_at;
    const char* m_end;
    Handler& m_handler;
  };

  // The strings keep their old contents and room; the flags say whether they count. m_path needs
  // no reset, as a level is written when its container opens, before key() looks at it.
  void begin() {
    m_depth = 0;
    m_member = Member::other;
    m_hasTimestamp = m_hasRequestID = false;
    forgetMessage();
  }

  // Has to name the same members that text() stores. One missing here would be stored with its
  // escapes undecoded by the quick scan, and the two ways of reading would disagree.
  bool keepsText() const {
    return (m_depth == 1 && (m_member == Member::timestamp || m_member == Member::requestID)) ||
           (m_depth == 2 && m_member == Member::messageID);
  }
  bool text(std::string_view value) {
    if (m_depth == 1 && m_member == Member::timestamp) {
      m_timestamp.assign(value);
      m_hasTimestamp = true;
      return true;
    }
    if (m_depth == 1 && m_member == Member::requestID) {
      m_requestID.assign(value);
      m_hasRequestID = true;
      return true;
    }
    if (m_depth == 2 && m_member == Member::messageID) {
      m_messageID.assign(value);
      m_hasMessageID = true;
      return true;
    }
    return scalar();
  }

  // A second "message" or "usage" object starts from nothing, so its predecessor's members do not
  // mix with its own.
  bool startObject() {
    if (m_depth == 1 && m_member == Member::message) {
      forgetMessage();
      m_messageIsObject = true;
    } else if (m_depth == 2 && m_member == Member::usage) {
      forgetUsage();
      m_usageIsObject = true;
    } else {
      clearMember();
    }
    // Indexed by the depth before the step down: the message object opens at depth 1 and lands in
    // m_path[1], its usage object in m_path[2]. Deeper levels are not recorded, since key() never
    // asks for them.
    if (m_depth < m_path.size()) m_path[m_depth] = m_member;
    if (++m_depth > kMaxJsonNestingDepth) return false;
    m_member = Member::other;
    return true;
  }
  bool startArray() {
    // A line that is not an object is no log entry.
    if (m_depth == 0) return false;
    clearMember();
    if (m_depth < m_path.size()) m_path[m_depth] = Member::other;
    if (++m_depth > kMaxJsonNestingDepth) return false;
    m_member = Member::other;
    return true;
  }

  // Matches a name only on its exact path, so an "id" inside usage or under another top-level
  // member stays `other`.
  bool key(std::string_view name) {
    m_member = Member::other;
    if (m_depth == 1) {
      if (name == "timestamp")
        m_member = Member::timestamp;
      else if (name == "requestId")
        m_member = Member::requestID;
      else if (name == "message")
        m_member = Member::message;
    } else if (m_depth == 2 && m_path[1] == Member::message) {
      if (name == "id")
        m_member = Member::messageID;
      else if (name == "usage")
        m_member = Member::usage;
    } else if (m_depth == 3 && m_path[1] == Member::message && m_path[2] == Member::usage) {
      if (name == "input_tokens")
        m_member = Member::inputTokens;
      else if (name == "output_tokens")
        m_member = Member::outputTokens;
      else if (name == "cache_creation_input_tokens")
        m_member = Member::cacheCreationTokens;
    }
    return true;
  }

  void forgetUsage() {
    m_usageIsObject = false;
    m_counts = {};
  }
  void forgetMessage() {
    m_messageIsObject = false;
    m_hasMessageID = false;
    forgetUsage();
  }
  // The member now being given a value that is not the one looked for: its earlier value goes.
  void clearMember() {
    // Makes the last value win even when it is unusable: {"timestamp":"x","timestamp":5} ends
    // without a timestamp, and the line is refused.
    switch (m_member) {
      case Member::timestamp:
        m_hasTimestamp = false;
        break;
      case Member::requestID:
        m_hasRequestID = false;
        break;
      case Member::message:
        forgetMessage();
        break;
      case Member::messageID:
        m_hasMessageID = false;
        break;
      case Member::usage:
        forgetUsage();
        break;
      case Member::inputTokens:
        m_counts[0] = 0;
        break;
      case Member::outputTokens:
        m_counts[1] = 0;
        break;
      case Member::cacheCreationTokens:
        m_counts[2] = 0;
        break;
      case Member::other:
        break;
    }
  }
  bool scalar() {
    // At depth 0 the whole line is a lone value such as 42, which is no log entry.
    if (m_depth == 0) return false;
    clearMember();
    return true;
  }
  // Replaces an earlier count rather than adding to it: "output_tokens" given as 5 and then 7
  // counts 7. A number anywhere else is a value of the wrong kind.
  bool number(std::int64_t value) {
    if (m_depth == 3) {
      switch (m_member) {
        case Member::inputTokens:
          m_counts[0] = value;
          return true;
        case Member::outputTokens:
          m_counts[1] = value;
          return true;
        case Member::cacheCreationTokens:
          m_counts[2] = value;
          return true;
        default:
          break;
      }
    }
    return scalar();
  }
  bool leave() {
    --m_depth;
    m_member = Member::other;
    return true;
  }

  std::size_t m_depth = 0;
  Member m_member = Member::other;
  // The member each open container is the value of, for the levels looked into.
  std::array<Member, 3> m_path{};
  std::string m_timestamp;
  std::string m_requestID;
  std::string m_messageID;
  bool m_hasTimestamp = false;
  bool m_hasRequestID = false;
  bool m_hasMessageID = false;
  bool m_messageIsObject = false;
  bool m_usageIsObject = false;
  // Input, output and cache creation tokens, in that order; number() and clearMember() rely on
  // these positions.
  std::array<std::int64_t, 3> m_counts{};
};

UsageLineReader::UsageLineReader() : m_handler(std::make_unique<Handler>()) {}
// Defined here, where Handler is complete: the header's unique_ptr cannot destroy a type it knows
// only by name.
UsageLineReader::~UsageLineReader() = default;

bool UsageLineReader::read(std::string_view line) { return m_handler->read(line, true); }
bool UsageLineReader::readWithFullParser(std::string_view line) {
  return m_handler->read(line, false);
}
const std::string& UsageLineReader::timestamp() const { return m_handler->timestamp(); }
const std::string* UsageLineReader::requestID() const { return m_handler->requestID(); }
const std::string* UsageLineReader::messageID() const { return m_handler->messageID(); }
std::int64_t UsageLineReader::tokens() const { return m_handler->tokens(); }

}  // namespace zembrol
