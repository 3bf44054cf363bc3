#include "remote/usage_readers.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "model/file_io.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Usage = RemoteLimitsPayload::Usage;
using testing::TempDir;
namespace fs = std::filesystem;

// Whole seconds, so that file times and log dates compare as written.
Date wholeSecondsNow() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string stamp(Date date, bool fraction) {
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(date);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(text) + (fraction ? ".123Z" : "Z");
}

std::string usageLine(Date at, const std::string& messageID, const std::string& requestID,
                      int input, int output, int cacheCreation, bool fraction = true) {
  std::string message = R"({"usage":{"input_tokens":)" + std::to_string(input) +
                        R"(,"output_tokens":)" + std::to_string(output) +
                        R"(,"cache_creation_input_tokens":)" + std::to_string(cacheCreation) +
                        R"(,"cache_read_input_tokens":100000}})";
  if (!messageID.empty()) message.insert(1, R"("id":")" + messageID + R"(",)");
  std::string line = R"({"type":"assistant","timestamp":")" + stamp(at, fraction) + R"(",)";
  if (!requestID.empty()) line += R"("requestId":")" + requestID + R"(",)";
  return line + R"("message":)" + message + "}";
}

void writeLog(const fs::path& path, const std::vector<std::string>& lines, Date changedAt) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path);
  for (const std::string& line : lines) out << line << "\n";
  out.close();
  fs::last_write_time(path, std::chrono::file_clock::from_sys(changedAt));
}

std::vector<Usage> windows(std::int64_t fiveHours, std::int64_t sevenDays) {
  return {{300, fiveHours, std::nullopt}, {10080, sevenDays, std::nullopt}};
}

TEST(ClaudeUsageTest, SumsEachLoggedMessageOnceWithinItsWindows) {
  TempDir home;
  const fs::path root = home.path() / ".claude" / "projects";
  const Date now = wholeSecondsNow();
  // A message logged in two files (a resumed session) counts once; lines without a message id
  // always count.
  writeLog(root / "project-a" / "one.jsonl",
           {usageLine(now - 1h, "msg_1", "req_1", 1, 2, 3),
            usageLine(now - 1h, "", "req_2", 10, 0, 0), usageLine(now - 1h, "", "req_2", 10, 0, 0)},
           now);
  writeLog(root / "project-b" / "nested" / ".hidden" / "two.jsonl",
           {usageLine(now - 1h, "msg_1", "req_1", 1, 2, 3),
            // Six hours old: only the week counts it.
            usageLine(now - 6h, "msg_2", "req_3", 100, 0, 0, /*fraction=*/false),
            // Eight days old in a file changed today: skipped by its own date.
            usageLine(now - 192h, "msg_3", "req_4", 1000, 0, 0),
            // Same message id, another request: a different key.
            usageLine(now - 2h, "msg_1", "req_9", 0, 10000, 0)},
           now);
  // A file changed eight days ago is not read, whatever its lines say.
  writeLog(root / "old.jsonl", {usageLine(now - 1h, "msg_4", "req_5", 100000, 0, 0)}, now - 192h);
  // Only *.jsonl files count.
  writeLog(root / "notes.json", {usageLine(now - 1h, "msg_5", "req_6", 1000000, 0, 0)}, now);

  EXPECT_EQ(claudeUsageWindows(now, root), windows(6 + 20 + 10000, 6 + 20 + 10000 + 100));
}

TEST(ClaudeUsageTest, ReadsTheDatesAndTheMembersItShould) {
  TempDir home;
  const fs::path root = home.path() / "projects";
  const Date now = wholeSecondsNow();
  const std::string at = stamp(now - 1h, false);
  const std::string base = R"("message":{"usage":{"output_tokens":1}})";
  struct Case {
    std::string line;
    std::int64_t tokens;
  };
  const Case cases[] = {
      {R"({"timestamp":")" + at + R"(",)" + base + "}", 1},
      {R"({"timestamp":")" + stamp(now - 1h, true) + R"(",)" + base + "}", 1},
      {R"({"timestamp":")" + at.substr(0, 19) + R"(+02:00",)" + base + "}", 1},
      // Other date forms skip the line.
      {R"({"timestamp":")" + at.substr(0, 10) + " " + at.substr(11) + R"(",)" + base + "}", 0},
      {R"({"timestamp":")" + at.substr(0, 19) + R"(",)" + base + "}", 0},
      {R"({"timestamp":")" + at.substr(0, 10) + R"(",)" + base + "}", 0},
      {R"({"timestamp":1767225600,)" + base + "}", 0},
      {R"({)" + base + "}", 0},
      // Only the three members are summed; cache reads and others are not tokens spent here.
      {R"({"timestamp":")" + at +
           R"(","message":{"usage":{"input_tokens":2,"output_tokens":3,)"
           R"("cache_creation_input_tokens":5,"cache_read_input_tokens":7,"other":11}}})",
       10},
      // Missing or mistyped members count as zero.
      {R"({"timestamp":")" + at +
           R"(","message":{"usage":{"output_tokens":"9","input_tokens":4.5}}})",
       0},
      // Without the quoted member name the line is not even parsed.
      {R"({"timestamp":")" + at + R"(","message":{"usage":{"input_tokens":4}}})", 0},
      {R"({"timestamp":")" + at + R"(","message":{"usage":[1]},"output_tokens":1})", 0},
      {R"(not json "output_tokens")", 0},
  };
  for (const Case& c : cases) {
    writeLog(root / "a.jsonl", {c.line}, now);
    EXPECT_EQ(claudeUsageWindows(now, root), windows(c.tokens, c.tokens)) << c.line;
  }
}

// Plain lines are read by a quick scanner, the rest by the full parser: both must see the same
// members, whatever the spacing, order, escapes, bytes or faults of the line.
TEST(ClaudeUsageTest, EveryFormOfALineCountsAsItsParsedDocumentSays) {
  TempDir home;
  const fs::path root = home.path() / "projects";
  const Date now = wholeSecondsNow();
  const std::string at = stamp(now - 1h, false);
  const std::string ts = R"("timestamp":")" + at + R"(")";
  const auto line = [&](const std::string& usage, const std::string& rest = "") {
    return "{" + ts + R"(,"message":{"usage":{)" + usage + "}" + rest + "}}";
  };
  struct Case {
    std::vector<std::string> lines;
    std::int64_t tokens;
  };
  const Case cases[] = {
      // Spacing and order.
      {{" {\t" + ts + " ,\r\"message\" : { \"usage\" : { \"output_tokens\" : 5 } } } "}, 5},
      {{R"({"message":{"usage":{"output_tokens":5},"id":"m"},)" + ts + "}"}, 5},
      {{R"({"message":{"role":"assistant","usage":{"cache_creation_input_tokens":1,)"
        R"("output_tokens":2,"input_tokens":4}},"requestId":"r",)" +
        ts + "}"},
       7},
      // Escaped names and values are read decoded.
      {{R"({"time\u0073tamp":")" + at +
        R"(","mess\u0061ge":{"us\u0061ge":{"input\u005ftokens":3,)"
        R"("output_tokens":4}}})"},
       7},
      {{"{\"timestamp\":\"" + at.substr(0, 10) + "\\u0054" + at.substr(11) +
        R"(","message":{"usage":{"output_tokens":6}}})"},
       6},
      {{line(R"("output_tokens":1)", R"(,"id":"msg_1")"),
        line(R"("output_tokens":1)", R"(,"id":"msg\u005f1")")},
       1},
      // The member name is looked for as written.
      {{line(R"("output\u005ftokens":9)")}, 0},
      // Escapes, other scripts and emoji in the rest of the line.
      {{line(R"("output_tokens":2)",
             R"(,"content":"caf\u00e9 \"q\" \\ \/ \n \ud83d\ude00 café 😀 €")")},
       2},
      // Not JSON: bytes that are not UTF-8, a lone surrogate, a raw control character.
      {{line(R"("output_tokens":2)", ",\"content\":\"caf\xC3\"")}, 0},
      {{line(R"("output_tokens":2)", ",\"content\":\"\xED\xA0\x80\"")}, 0},
      {{line(R"("output_tokens":2)", R"(,"content":"\ud83d")")}, 0},
      {{line(R"("output_tokens":2)", ",\"content\":\"a\tb\"")}, 0},
      // A member named twice counts as its last value.
      {{line(R"("output_tokens":1,"output_tokens":7)")}, 7},
      {{"{" + ts + R"(,"message":{"usage":{"output_tokens":5}},"message":{"id":"m"}})"}, 0},
      {{line(R"("output_tokens":5)").insert(1, R"("timestamp":"late",)")}, 5},
      {{"{" + ts + R"(,"message":{"usage":{"output_tokens":5}},"timestamp":null})"}, 0},
      // Numbers: only whole ones count; a huge one saturates instead of wrapping.
      {{line(R"("output_tokens":1234567890123456789,"input_tokens":-4)")}, 1234567890123456785},
      {{line(R"("output_tokens":1.0,"input_tokens":3)", R"(,"cost":1.5e3)")}, 3},
      {{line(R"("output_tokens":18446744073709551615,"input_tokens":1)")}, INT64_MAX},
      // Syntax faults skip the line.
      {{line(R"("output_tokens":5,)")}, 0},
      {{line(R"("output_tokens":05)")}, 0},
      {{line(R"("output_tokens":5)", R"(,"done":tru)")}, 0},
      {{line(R"("output_tokens":5)").substr(1)}, 0},
      {{line(R"("output_tokens":5)") + " x"}, 0},
      {{line(R"("output_tokens":5)") + std::string(1, '\0') + "x"}, 0},
      {{line(R"("output_tokens":5)").substr(0, line(R"("output_tokens":5)").size() - 1)}, 0},
      // A byte order mark is allowed before the document.
      {{"\xEF\xBB\xBF" + line(R"("output_tokens":5)")}, 5},
      // Nesting: deep is fine, past the common limit the line is refused.
      {{line(R"("output_tokens":5)",
             R"(,"deep":)" + std::string(100, '[') + std::string(100, ']'))},
       5},
      {{line(R"("output_tokens":5)",
             R"(,"deep":)" + std::string(600, '[') + std::string(600, ']'))},
       0},
  };
  for (const Case& c : cases) {
    writeLog(root / "a.jsonl", c.lines, now);
    EXPECT_EQ(claudeUsageWindows(now, root), windows(c.tokens, c.tokens)) << c.lines.front();
  }
}

TEST(ClaudeUsageTest, NoFolderIsZeroUsage) {
  TempDir home;
  EXPECT_EQ(claudeUsageWindows(wholeSecondsNow(), home.path() / "missing"), windows(0, 0));
  // The default folder is under the home folder.
  testing::ScopedEnvironmentVariable homeVariable("HOME", home.str());
  EXPECT_EQ(claudeUsageWindows(wholeSecondsNow()), windows(0, 0));
}

TEST(ClaudeUsageTest, AFifoNamedLikeALogDoesNotHoldTheReader) {
  TempDir home;
  const Date now = wholeSecondsNow();
  writeLog(home.path() / "a.jsonl", {usageLine(now - 1h, "m", "r", 1, 1, 1)}, now);
  ASSERT_EQ(::mkfifo((home.path() / "b.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(claudeUsageWindows(now, home.path()), windows(3, 3));
}

// An OpenCode database with the session table as the given version names it.
class OpenCodeDatabase {
 public:
  OpenCodeDatabase(const fs::path& path, const char* table) : m_path(path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
    if (table) {
      exec(std::string("CREATE TABLE ") + table +
           " (id TEXT PRIMARY KEY, tokens_input INTEGER, tokens_output INTEGER, "
           "tokens_reasoning INTEGER, cost REAL, time_updated INTEGER)");
    } else {
      exec("CREATE TABLE message (id TEXT)");
    }
    m_table = table ? table : "";
  }
  ~OpenCodeDatabase() { sqlite3_close(m_db); }
  void add(const std::string& id, int input, int output, int reasoning, double cost, Date updated) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(updated.time_since_epoch()).count();
    exec("INSERT INTO " + m_table + " VALUES ('" + id + "', " + std::to_string(input) + ", " +
         std::to_string(output) + ", " + std::to_string(reasoning) + ", " + std::to_string(cost) +
         ", " + std::to_string(ms) + ")");
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
  }

 private:
  fs::path m_path;
  sqlite3* m_db = nullptr;
  std::string m_table;
};

std::string fileBytes(const fs::path& path) {
  return fileio::readRegularFile(path.string(), 1 << 24).bytes;
}

TEST(OpenCodeUsageTest, SumsTheSessionsUpdatedWithinEachWindow) {
  // Newer versions have "session_v2"; 1.19.5 has "session" with the same columns.
  for (const char* table : {"session_v2", "session"}) {
    TempDir home;
    const fs::path file = home.path() / "opencode.db";
    const Date now = wholeSecondsNow();
    {
      OpenCodeDatabase db(file, table);
      db.add("a", 10, 20, 5, 0.25, now - 1h);
      db.add("b", 100, 0, 0, 1.5, now - 6h);
      db.add("c", 1000, 0, 0, 9.0, now - 200h);
    }
    const std::string before = fileBytes(file);
    const std::vector<Usage> expected{{300, 35, 0.25}, {10080, 135, 1.75}};
    EXPECT_EQ(openCodeUsageWindows(now, file), expected) << table;
    EXPECT_EQ(fileBytes(file), before) << "the database is only read";
  }
}

TEST(OpenCodeUsageTest, CostZeroGivesNoCost) {
  TempDir home;
  const fs::path file = home.path() / "opencode.db";
  const Date now = wholeSecondsNow();
  {
    OpenCodeDatabase db(file, "session_v2");
    db.add("a", 1, 2, 3, 0, now - 1h);
  }
  const std::vector<Usage> expected{{300, 6, std::nullopt}, {10080, 6, std::nullopt}};
  EXPECT_EQ(openCodeUsageWindows(now, file), expected);
}

TEST(OpenCodeUsageTest, NoDatabaseOrNoSessionTableGivesNothing) {
  TempDir home;
  EXPECT_TRUE(openCodeUsageWindows(wholeSecondsNow(), home.path() / "missing.db").empty());
  { OpenCodeDatabase db(home.path() / "other.db", nullptr); }
  EXPECT_TRUE(openCodeUsageWindows(wholeSecondsNow(), home.path() / "other.db").empty());
  std::ofstream(home.path() / "garbage.db") << "not a database";
  EXPECT_TRUE(openCodeUsageWindows(wholeSecondsNow(), home.path() / "garbage.db").empty());
  // The default database is under the home folder.
  testing::ScopedEnvironmentVariable homeVariable("HOME", home.str());
  EXPECT_TRUE(openCodeUsageWindows(wholeSecondsNow()).empty());
}

TEST(InternetDateTimeTest, ReadsTheInternetFormsOnly) {
  using namespace std::chrono;
  const Date base = sys_days(2026y / January / 5) + 10h + 20min + 30s;
  EXPECT_EQ(parseInternetDateTime("2026-01-05T10:20:30Z"), base);
  EXPECT_EQ(parseInternetDateTime("2026-01-05T10:20:30.5Z"), base + 500ms);
  EXPECT_EQ(parseInternetDateTime("2026-01-05T12:20:30.250+02:00"), base + 250ms);
  EXPECT_EQ(parseInternetDateTime("2026-01-05T09:20:30-01:00"), base);
  for (const char* text :
       {"2026-01-05 10:20:30Z", "2026-01-05T10:20:30", "2026-01-05", "2026-02-30T10:20:30Z",
        "2026-01-05T10:20:30.Z", "2026-01-05T10:20:30Zjunk", "2026-01-05T25:20:30Z", ""}) {
    EXPECT_FALSE(parseInternetDateTime(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace zembrol
