#include "remote/usage_readers.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "model/app_paths.h"
#include "model/file_io.h"
#include "model/json_value.h"
#include "model/text.h"

namespace zembrol {

namespace {

using Usage = RemoteLimitsPayload::Usage;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kLookBack{604800};  // seven days
// A log file past this size is not read: the reader holds a whole file in memory.
constexpr std::size_t kMaxLogFileBytes = std::size_t(1) << 30;
// Lines that do not name it as written are not parsed: the cheap test before the parse.
constexpr std::string_view kOutputTokensMember = "\"output_tokens\"";
constexpr int kBusyTimeoutMilliseconds = 500;

std::optional<fs::path> underHome(const char* relative) {
  const auto home = homeDirectory();
  if (!home) return std::nullopt;
  return fs::path(*home) / relative;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// The members of one log line the reader needs, gathered while the line is parsed: the top
// level's "timestamp" and "requestId", and "message"'s "id" and "usage" with its three
// counts. A member named twice counts as its last value, as in a parsed document. A line nested
// deeper than kMaxJsonNestingDepth is refused, as everywhere else.
//
// Most lines are plain: strings without escapes in the members looked at, whole numbers, little
// nesting. A scanner of that plain subset of JSON reads them without copying a string; anything
// outside it (an escape where a value is needed, a fraction, odd bytes, any syntax fault) hands
// the line to the full parser, which alone decides what is not JSON.
class UsageLineHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Whether the line is a JSON object with a "message" object holding a "usage" object, and a
  // string "timestamp". No document is built for it.
  bool read(std::string_view line) {
    // The parser would take a NUL for the end of the line.
    if (memchr(line.data(), '\0', line.size())) return false;
    begin();
    if (!PlainScanner(line, *this).scan()) {
      begin();
      if (!nlohmann::json::sax_parse(line.begin(), line.end(), this)) return false;
    }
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
  bool number_unsigned(number_unsigned_t value) override {
    return number(value > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(value));
  }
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
  enum class Member {
    other, timestamp, requestID, message, messageID, usage, inputTokens, outputTokens,
    cacheCreationTokens
  };

  // Reads a line of plain JSON, reporting to the handler as the full parser would; false as
  // soon as the line leaves that subset (the handler's state is then meaningless).
  class PlainScanner {
   public:
    PlainScanner(std::string_view line, UsageLineHandler& handler)
        : m_at(line.data()), m_end(line.data() + line.size()), m_handler(handler) {}

    bool scan() {
      skipSpace();
      if (m_at == m_end || *m_at != '{' || !value(0)) return false;
      skipSpace();
      return m_at == m_end;
    }

   private:
    static constexpr int kPlainDepth = 64;

    void skipSpace() {
      while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\r' || *m_at == '\n')) {
        ++m_at;
      }
    }

    bool value(int depth) {
      if (m_at == m_end) return false;
      switch (*m_at) {
        case '{': return depth < kPlainDepth && object(depth + 1);
        case '[': return depth < kPlainDepth && array(depth + 1);
        case '"': {
          bool escaped = false;
          std::string_view contents;
          if (!string(contents, escaped)) return false;
          // An escaped string the handler keeps needs the full parser to decode it.
          if (escaped && m_handler.keepsText()) return false;
          return m_handler.text(contents);
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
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
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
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
      if (std::size_t(m_end - m_at) < word.size() ||
          std::string_view(m_at, word.size()) != word) {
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
        if (m_at - digits == 18) return false;
        value = value * 10 + (*m_at - '0');
        ++m_at;
      }
      const std::size_t count = std::size_t(m_at - digits);
      if (count == 0 || (count > 1 && *digits == '0')) return false;
      if (m_at != m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E')) return false;
      return m_handler.number(negative ? -value : value);
    }

    const char* m_at;
    const char* m_end;
    UsageLineHandler& m_handler;
  };

  void begin() {
    m_depth = 0;
    m_member = Member::other;
    m_hasTimestamp = m_hasRequestID = false;
    forgetMessage();
  }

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

  bool key(std::string_view name) {
    m_member = Member::other;
    if (m_depth == 1) {
      if (name == "timestamp") m_member = Member::timestamp;
      else if (name == "requestId") m_member = Member::requestID;
      else if (name == "message") m_member = Member::message;
    } else if (m_depth == 2 && m_path[1] == Member::message) {
      if (name == "id") m_member = Member::messageID;
      else if (name == "usage") m_member = Member::usage;
    } else if (m_depth == 3 && m_path[1] == Member::message && m_path[2] == Member::usage) {
      if (name == "input_tokens") m_member = Member::inputTokens;
      else if (name == "output_tokens") m_member = Member::outputTokens;
      else if (name == "cache_creation_input_tokens") m_member = Member::cacheCreationTokens;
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
    switch (m_member) {
      case Member::timestamp: m_hasTimestamp = false; break;
      case Member::requestID: m_hasRequestID = false; break;
      case Member::message: forgetMessage(); break;
      case Member::messageID: m_hasMessageID = false; break;
      case Member::usage: forgetUsage(); break;
      case Member::inputTokens: m_counts[0] = 0; break;
      case Member::outputTokens: m_counts[1] = 0; break;
      case Member::cacheCreationTokens: m_counts[2] = 0; break;
      case Member::other: break;
    }
  }
  bool scalar() {
    if (m_depth == 0) return false;
    clearMember();
    return true;
  }
  bool number(std::int64_t value) {
    if (m_depth == 3) {
      switch (m_member) {
        case Member::inputTokens: m_counts[0] = value; return true;
        case Member::outputTokens: m_counts[1] = value; return true;
        case Member::cacheCreationTokens: m_counts[2] = value; return true;
        default: break;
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
  std::array<std::int64_t, 3> m_counts{};
};

// The sqlite handle, closed at the end.
struct Database {
  sqlite3* handle = nullptr;
  ~Database() { sqlite3_close(handle); }
};

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// Reads a whole log file into `bytes`, reusing its room. Regular files only, opened without
// waiting, so a FIFO named *.jsonl cannot hold the reader; false for anything else, a failed
// read or a file past kMaxLogFileBytes.
bool readLogFile(const fs::path& path, std::string& bytes) {
  const fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size < 0 || std::uintmax_t(info.st_size) > kMaxLogFileBytes) {
    return false;
  }
  // One byte more than the size, to notice a file that grew since fstat.
  std::size_t filled = 0;
  bytes.resize(std::size_t(info.st_size) + 1);
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > kMaxLogFileBytes) return false;
      bytes.resize(std::min(bytes.size() * 2, kMaxLogFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    filled += std::size_t(n);
  }
  if (filled > kMaxLogFileBytes) return false;
  bytes.resize(filled);
  return true;
}

// Newer OpenCode versions keep their sessions in "session_v2"; earlier ones in "session", with
// the same columns.
std::optional<std::string> sessionTable(sqlite3* db) {
  for (const char* table : {"session_v2", "session"}) {
    Statement statement;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                           -1, &statement.handle, nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    sqlite3_bind_text(statement.handle, 1, table, -1, SQLITE_STATIC);
    if (sqlite3_step(statement.handle) == SQLITE_ROW) return std::string(table);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Date> parseInternetDateTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t nanos = 0;
    int scale = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (scale < 9) {
        nanos = nanos * 10 + (text[at] - '0');
        ++scale;
      }
      ++at;
    }
    if (at == start) return std::nullopt;
    while (scale++ < 9) nanos *= 10;
    fraction = std::chrono::nanoseconds(nanos);
  }
  std::chrono::seconds offset{0};
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offsetHours, offsetMinutes;
    if (!digits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours(offsetHours) + std::chrono::minutes(offsetMinutes);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                            std::chrono::day(unsigned(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const sys_seconds wall = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return Date(duration_cast<Date::duration>(wall.time_since_epoch() - offset + fraction));
}

std::vector<Usage> claudeUsageWindows(Date now, const std::optional<fs::path>& root) {
  const std::optional<fs::path> folder = root ? root : underHome(".claude/projects");
  std::array<std::int64_t, kUsageWindowMinutes.size()> sums{};
  const auto result = [&] {
    std::vector<Usage> usage;
    for (std::size_t i = 0; i < kUsageWindowMinutes.size(); ++i) {
      usage.push_back({kUsageWindowMinutes[i], sums[i], std::nullopt});
    }
    return usage;
  };
  if (!folder) return {};

  std::error_code error;
  fs::recursive_directory_iterator walk(*folder, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) {
    // No folder yet: nothing logged, which is zero usage.
    return error == std::errc::no_such_file_or_directory ? result() : std::vector<Usage>{};
  }

  const Date cutoff = now - kLookBack;
  std::array<Date, kUsageWindowMinutes.size()> starts;
  for (std::size_t i = 0; i < kUsageWindowMinutes.size(); ++i) {
    starts[i] = now - std::chrono::minutes(kUsageWindowMinutes[i]);
  }
  std::unordered_set<std::string> seen;
  std::string key;
  std::string buffer;  // one file at a time, its room kept for the next
  UsageLineHandler handler;

  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) {
      error.clear();
      continue;
    }
    const fs::directory_entry& entry = *walk;
    if (entry.path().extension() != ".jsonl") continue;
    std::error_code statError;
    const auto changed = entry.last_write_time(statError);
    if (statError) continue;
    const Date changedAt = std::chrono::time_point_cast<Date::duration>(
        std::chrono::file_clock::to_sys(changed));
    if (changedAt < cutoff) continue;
    if (!readLogFile(entry.path(), buffer)) continue;

    const std::string_view bytes = buffer;
    std::size_t start = 0;
    while (start < bytes.size()) {
      const void* feed = memchr(bytes.data() + start, '\n', bytes.size() - start);
      const std::size_t end =
          feed ? std::size_t(static_cast<const char*>(feed) - bytes.data()) : bytes.size();
      const std::string_view line(bytes.data() + start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      if (!memmem(line.data(), line.size(), kOutputTokensMember.data(),
                  kOutputTokensMember.size())) {
        continue;
      }
      if (!handler.read(line)) continue;
      const auto date = parseInternetDateTime(handler.timestamp());
      if (!date || *date < cutoff) continue;

      // A message without an id is never a duplicate of anything.
      if (handler.messageID()) {
        key = *handler.messageID();
        key += ':';
        if (handler.requestID()) key += *handler.requestID();
        if (!seen.insert(key).second) continue;
      }

      const std::int64_t tokens = handler.tokens();
      for (std::size_t i = 0; i < starts.size(); ++i) {
        if (*date >= starts[i]) sums[i] = saturatingAdd(sums[i], tokens);
      }
    }
  }
  return result();
}

std::vector<Usage> openCodeUsageWindows(Date now, const std::optional<fs::path>& database) {
  const std::optional<fs::path> file =
      database ? database : underHome(".local/share/opencode/opencode.db");
  std::error_code error;
  if (!file || !fs::exists(*file, error)) return {};

  Database db;
  if (sqlite3_open_v2(file->c_str(), &db.handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return {};
  }
  sqlite3_busy_timeout(db.handle, kBusyTimeoutMilliseconds);
  const std::optional<std::string> table = sessionTable(db.handle);
  if (!table) return {};
  const std::string sql =
      "SELECT COALESCE(SUM(tokens_input + tokens_output + tokens_reasoning), 0), "
      "COALESCE(SUM(cost), 0) FROM " + *table + " WHERE time_updated >= ?";

  std::vector<Usage> usage;
  for (const std::int64_t minutes : kUsageWindowMinutes) {
    const auto start = now - std::chrono::minutes(minutes);
    const auto startMilliseconds = static_cast<sqlite3_int64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count());
    Statement statement;
    if (sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &statement.handle, nullptr) != SQLITE_OK) {
      return {};
    }
    sqlite3_bind_int64(statement.handle, 1, startMilliseconds);
    if (sqlite3_step(statement.handle) != SQLITE_ROW) continue;
    const std::int64_t tokens = sqlite3_column_int64(statement.handle, 0);
    const double cost = sqlite3_column_double(statement.handle, 1);
    usage.push_back({minutes, tokens, cost > 0 ? std::optional(cost) : std::nullopt});
  }
  return usage;
}

}  // namespace zembrol
