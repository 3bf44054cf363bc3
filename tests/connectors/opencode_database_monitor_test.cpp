/*
 * Checks how OpenCodeDatabaseMonitor reads sessions from OpenCode's SQLite file in two table
 * layouts, and how its polling thread delivers them. Helper classes write a database in a
 * temporary folder; the tests then call the static readSessions or run a monitor with a period of
 * 1 ms and collect what its callback receives. Stored times are milliseconds counted back from a
 * ManualClock that no test here moves, so the edges of the time windows are exact. Other checks
 * cover a file of another shape, a file that is no database, and a missing file, which must not be
 * created.
 */
#include "connectors/opencode_database_monitor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <filesystem>

#include "support/files_and_processes.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Session = OpenCodeActivityMonitor::Session;

// The time columns hold whole milliseconds since the epoch; anything finer in the Date is cut off.
std::int64_t ms(Date date) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// A database the test writes as OpenCode would, with the tables of `schema`.
class TestDatabase {
 public:
  TestDatabase(const fs::path& path, const std::string& schema) {
    // The file is created if it does not exist. EXPECT is used because a failing ASSERT returns
    // from its function, which GoogleTest does not allow in a constructor.
    EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
    // The monitor reads on its own thread; a write waits for its read to end, as OpenCode's do.
    sqlite3_busy_timeout(m_db, 10'000);
    run(schema);
  }
  ~TestDatabase() { sqlite3_close(m_db); }
  // The object owns its connection, and a copy would close the same handle a second time.
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Callers paste ids and message data into the SQL without escaping, so these must not contain a
  // single quote.
  void run(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n"
        << sql;
    // SQLite allocates the error text, and the caller has to free it. The pointer stays null on
    // success, which sqlite3_free accepts.
    sqlite3_free(error);
  }
  // An absent time becomes the SQL word NULL, so the column is really null and not a time of zero.
  static std::string value(std::optional<std::int64_t> v) {
    return v ? std::to_string(*v) : "NULL";
  }

 private:
  sqlite3* m_db = nullptr;
};

// OpenCode's session tables as the monitor reads them.
class SessionDatabase : public TestDatabase {
 public:
  explicit SessionDatabase(const fs::path& path)
      : TestDatabase(path,
                     "CREATE TABLE session_v2 (id TEXT PRIMARY KEY, time_busy INTEGER,"
                     " time_idle INTEGER, time_updated INTEGER NOT NULL, time_archived INTEGER);"
                     "CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
                     " time_updated INTEGER NOT NULL);") {}

  // `updated` is the session row's own time, which decides whether the session is listed. The
  // times of its messages are written separately by message().
  void session(const std::string& id, std::optional<std::int64_t> busy,
               std::optional<std::int64_t> idle, std::int64_t updated,
               std::optional<std::int64_t> archived = std::nullopt) {
    run("INSERT INTO session_v2 VALUES ('" + id + "', " + value(busy) + ", " + value(idle) + ", " +
        std::to_string(updated) + ", " + value(archived) + ");");
  }
  void message(const std::string& session, std::int64_t updated) {
    run("INSERT INTO session_message VALUES ('m" + std::to_string(++m_messages) + "', '" + session +
        "', " + std::to_string(updated) + ");");
  }

 private:
  int m_messages = 0;
};

constexpr std::int64_t kMinute = 60'000;

// A session is listed if it has been busy, is not archived and was updated less than six hours
// ago. It works if no idle time as late as its busy time exists and its last sign of life is
// recent. That sign is its newest message or, without messages, its busy time.
TEST(OpenCodeDatabaseMonitorTest, ListsRecentSessionsAndTellsWhichWork) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "opencode.db";
  testing::ManualClock clock;
  const std::int64_t now = ms(clock.now());
  {
    SessionDatabase db(path);
    // id, busy, idle, last message (none: no messages)
    db.session("recent-message", now - 10 * kMinute, std::nullopt, now);
    db.message("recent-message", now - 12 * kMinute);
    db.message("recent-message", now - 2 * kMinute);
    // Busy 10 minutes ago, yet its message is 26 minutes old: where there are messages their time
    // decides, and the more recent busy time does not help.
    db.session("stale-message", now - 10 * kMinute, std::nullopt, now);
    db.message("stale-message", now - 26 * kMinute);
    db.session("idle-after-busy", now - 10 * kMinute, now - 5 * kMinute, now);
    db.message("idle-after-busy", now - 1 * kMinute);
    // An idle time equal to the busy time already ends the turn. Only one strictly earlier, as in
    // the next session, belongs to a turn before the present one.
    db.session("idle-equals-busy", now - 10 * kMinute, now - 10 * kMinute, now);
    db.message("idle-equals-busy", now - 1 * kMinute);
    db.session("idle-before-busy", now - 10 * kMinute, now - 20 * kMinute, now);
    db.message("idle-before-busy", now - 1 * kMinute);
    // The window is 25 minutes and excludes its end: a busy time 24 minutes ago still works, and
    // exactly 25 minutes ago does not.
    db.session("no-messages-fresh", now - 24 * kMinute, std::nullopt, now);
    db.session("no-messages-old", now - 25 * kMinute, std::nullopt, now);
    // Listed in spite of its old busy time, because the six-hour limit looks at the row's update
    // time, which is now.
    db.session("busy-seven-hours", now - 7 * 60 * kMinute, std::nullopt, now);
    // Not listed at all.
    db.session("archived", now - kMinute, std::nullopt, now, now);
    db.session("never-busy", std::nullopt, std::nullopt, now);
    // Exactly six hours is already too old.
    db.session("updated-six-hours-ago", now - kMinute, std::nullopt, now - 6 * 60 * kMinute);
    db.session("updated-earlier", now - kMinute, std::nullopt, now - 7 * 60 * kMinute);
  }
  const std::vector<Session> expected = {
      {"recent-message", true, now - 10 * kMinute},
      {"stale-message", false, now - 10 * kMinute},
      {"idle-after-busy", false, now - 10 * kMinute},
      {"idle-equals-busy", false, now - 10 * kMinute},
      {"idle-before-busy", true, now - 10 * kMinute},
      {"no-messages-fresh", true, now - 24 * kMinute},
      {"no-messages-old", false, now - 25 * kMinute},
      {"busy-seven-hours", false, now - 7 * 60 * kMinute},
  };
  // The comparison is ordered, so the sessions must come back in the order they were inserted.
  // Their start is the busy time whether they work or not.
  EXPECT_EQ(OpenCodeDatabaseMonitor::readSessions(path.string(), clock.now()), expected);
}

// The tables of OpenCode 1.19.5, which has no "session_v2": its sessions' turns show only in
// their messages (the columns the monitor reads, and a part-free "data" as OpenCode writes it).
class LegacySessionDatabase : public TestDatabase {
 public:
  explicit LegacySessionDatabase(const fs::path& path)
      : TestDatabase(path,
                     "CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '',"
                     " time_created INTEGER NOT NULL DEFAULT 0, time_updated INTEGER NOT NULL,"
                     " time_archived INTEGER);"
                     "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
                     " time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL,"
                     " data TEXT NOT NULL);"
                     "CREATE INDEX message_session_time_created_id_idx ON message"
                     " (session_id, time_created, id);") {}

  void session(const std::string& id, std::int64_t updated,
               std::optional<std::int64_t> archived = std::nullopt) {
    // Naming the columns lets the title and the creation time fall back to their defaults.
    run("INSERT INTO session (id, time_updated, time_archived) VALUES ('" + id + "', " +
        std::to_string(updated) + ", " + value(archived) + ");");
  }
  void user(const std::string& session, std::int64_t created) {
    message(session, created, created,
            R"({"role":"user","time":{"created":)" + std::to_string(created) + "}}");
  }
  // An assistant step; `completed` none while it runs.
  void assistant(const std::string& session, std::int64_t created, std::int64_t updated,
                 std::optional<std::int64_t> completed) {
    // The time object is put together in steps because "completed" has to be absent, not null,
    // while the step runs. Its closing brace is added below.
    std::string time = R"({"created":)" + std::to_string(created);
    if (completed) time += R"(,"completed":)" + std::to_string(*completed);
    message(session, created, updated,
            R"({"role":"assistant","mode":"build","time":)" + time + "}}");
  }
  // The data is stored as given, so a test can also write text that is not JSON.
  void message(const std::string& session, std::int64_t created, std::int64_t updated,
               const std::string& data) {
    char id[32];
    // Padding to four digits keeps the text order of the ids equal to their number order:
    // "msg_0009" sorts before "msg_0010", while "msg_9" would sort after "msg_10".
    std::snprintf(id, sizeof id, "msg_%04d", ++m_messages);  // OpenCode's ids rise with time
    run("INSERT INTO message VALUES ('" + std::string(id) + "', '" + session + "', " +
        std::to_string(created) + ", " + std::to_string(updated) + ", '" + data + "');");
  }

 private:
  int m_messages = 0;
};

// In this layout a turn starts at the newest user message, and that time is reported. It is over
// once an assistant step after it is completed and no further step runs, or once nothing has been
// written for too long.
TEST(OpenCodeDatabaseMonitorTest, ReadsTheSessionsOfOpenCodesOlderLayout) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "opencode.db";
  testing::ManualClock clock;
  const std::int64_t now = ms(clock.now());
  {
    LegacySessionDatabase db(path);
    db.session("asked", now);  // the model has not answered yet
    db.user("asked", now - 2 * kMinute);
    db.session("streaming", now);
    db.user("streaming", now - 10 * kMinute);
    db.assistant("streaming", now - 9 * kMinute, now - 8 * kMinute, now - 8 * kMinute);
    // This step begins when the one before it ends, and it has no completion time. A finished step
    // therefore does not end the turn while a later one runs.
    db.assistant("streaming", now - 8 * kMinute, now - kMinute, std::nullopt);
    db.session("done", now);
    db.user("done", now - 10 * kMinute);
    db.assistant("done", now - 9 * kMinute, now - 5 * kMinute, now - 5 * kMinute);
    db.session("next-turn", now);
    db.user("next-turn", now - 20 * kMinute);
    db.assistant("next-turn", now - 19 * kMinute, now - 15 * kMinute, now - 15 * kMinute);
    db.user("next-turn", now - 3 * kMinute);
    db.session("stale", now);
    db.user("stale", now - 40 * kMinute);
    // The step was never completed, but its last write is 30 minutes old, so the session no longer
    // counts as working.
    db.assistant("stale", now - 39 * kMinute, now - 30 * kMinute, std::nullopt);
    db.session("unreadable-message", now);
    db.user("unreadable-message", now - 4 * kMinute);
    // Text that cannot be parsed must neither end the turn nor remove the session: the question
    // asked 4 minutes ago still gives the start.
    db.message("unreadable-message", now - 3 * kMinute, now - 3 * kMinute, "not json");
    // Not listed at all.
    db.session("never-asked", now);
    // An assistant message without a user message gives no start for a turn, so there is nothing
    // to report.
    db.assistant("never-asked", now - kMinute, now - kMinute, std::nullopt);
    db.session("archived", now, now);
    db.user("archived", now - kMinute);
    db.session("updated-earlier", now - 7 * 60 * kMinute);
    db.user("updated-earlier", now - kMinute);
  }
  const std::vector<Session> expected = {
      {"asked", true, now - 2 * kMinute},   {"streaming", true, now - 10 * kMinute},
      {"done", false, now - 10 * kMinute},  {"next-turn", true, now - 3 * kMinute},
      {"stale", false, now - 40 * kMinute}, {"unreadable-message", true, now - 4 * kMinute},
  };
  // The file's bytes are kept so that the check after the read can show that reading left the
  // database unchanged.
  const std::string before = testing::readFile(path);
  EXPECT_EQ(OpenCodeDatabaseMonitor::readSessions(path.string(), clock.now()), expected);
  EXPECT_EQ(testing::readFile(path), before);
}

// There is no "session_v2" here, and "session" lacks the columns of the older layout, so neither
// way of reading fits. The result must be an empty list, with the file left as it was.
TEST(OpenCodeDatabaseMonitorTest, ReportsNothingFromADatabaseOfAnotherShape) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "opencode.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE session (id TEXT, time_updated INTEGER);"
                           "INSERT INTO session VALUES ('a', 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = testing::readFile(path);
  EXPECT_TRUE(OpenCodeDatabaseMonitor::readSessions(path.string(), Date()).empty());
  EXPECT_EQ(testing::readFile(path), before);

  testing::writeFile(dir.path() / "garbage.db", "not a database at all, just text");
  EXPECT_TRUE(
      OpenCodeDatabaseMonitor::readSessions((dir.path() / "garbage.db").string(), Date()).empty());
}

TEST(OpenCodeDatabaseMonitorTest, DeliversEachPollOfADatabaseThatAppearsUntilDestroyed) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "opencode.db";
  testing::ManualClock clock;
  std::mutex mutex;
  std::vector<std::vector<Session>> lists;
  // The callback takes over this one strong reference. The weak pointer therefore expires only
  // when the monitor has let go of every copy of its callback.
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> probe = alive;
  {
    OpenCodeDatabaseMonitor monitor(
        {path.string(),
         [&, alive = std::move(alive)](const std::vector<Session>& sessions) {
           std::lock_guard lock(mutex);
           lists.push_back(sessions);
         }},
        clock, 1ms);
    // Started before the file exists: the monitor has to go on polling until the database appears.
    monitor.start();
    monitor.start();  // no second loop
    {
      SessionDatabase db(path);
      db.session("s", ms(clock.now()) - kMinute, std::nullopt, ms(clock.now()));
    }
    // Two deliveries are awaited although the session does not change, since an unchanged list is
    // delivered again at each poll.
    ASSERT_TRUE(testing::waitUntil([&] {
      std::lock_guard lock(mutex);
      return lists.size() >= 2;
    }));
    monitor.stop();
  }
  // Destroyed: its thread has ended and let go of the callback.
  EXPECT_TRUE(probe.expired());
  std::lock_guard lock(mutex);
  const std::vector<Session> expected = {{"s", true, ms(clock.now()) - kMinute}};
  for (const auto& list : lists) EXPECT_EQ(list, expected);
}

// SQLite creates a missing file when it opens one with its default flags. The checks at the end
// make sure that the monitor leaves no empty database in OpenCode's place.
TEST(OpenCodeDatabaseMonitorTest, AMissingDatabaseGivesNoCallAndNoFile) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "opencode.db";
  std::atomic<int> calls{0};
  testing::ManualClock clock;
  EXPECT_TRUE(OpenCodeDatabaseMonitor::readSessions(missing.string(), clock.now()).empty());
  {
    OpenCodeDatabaseMonitor monitor({missing.string(), [&](const auto&) { ++calls; }}, clock, 1ms);
    monitor.start();
    // The stop follows at once, so perhaps no poll has run. The direct call of readSessions above
    // is what surely tries the missing file.
    monitor.stop();
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(fs::exists(missing));
  // An empty folder also rules out side files, such as a journal.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace zembrol
