#include "connectors/opencode_database_monitor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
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

std::int64_t ms(Date date) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// A database with OpenCode's session tables as the monitor reads them.
class SessionDatabase {
 public:
  explicit SessionDatabase(const fs::path& path) : m_path(path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
    // The monitor reads on its own thread; a write waits for its read to end, as OpenCode's do.
    sqlite3_busy_timeout(m_db, 10'000);
    run("CREATE TABLE session_v2 (id TEXT PRIMARY KEY, time_busy INTEGER, time_idle INTEGER,"
        " time_updated INTEGER NOT NULL, time_archived INTEGER);"
        "CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
        " time_updated INTEGER NOT NULL);");
  }
  ~SessionDatabase() { sqlite3_close(m_db); }

  void run(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n" << sql;
    sqlite3_free(error);
  }
  static std::string value(std::optional<std::int64_t> v) {
    return v ? std::to_string(*v) : "NULL";
  }
  void session(const std::string& id, std::optional<std::int64_t> busy,
               std::optional<std::int64_t> idle, std::int64_t updated,
               std::optional<std::int64_t> archived = std::nullopt) {
    run("INSERT INTO session_v2 VALUES ('" + id + "', " + value(busy) + ", " + value(idle) + ", " +
        std::to_string(updated) + ", " + value(archived) + ");");
  }
  void message(const std::string& session, std::int64_t updated) {
    run("INSERT INTO session_message VALUES ('m" + std::to_string(++m_messages) + "', '" +
        session + "', " + std::to_string(updated) + ");");
  }

 private:
  fs::path m_path;
  sqlite3* m_db = nullptr;
  int m_messages = 0;
};

constexpr std::int64_t kMinute = 60'000;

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
    db.session("stale-message", now - 10 * kMinute, std::nullopt, now);
    db.message("stale-message", now - 26 * kMinute);
    db.session("idle-after-busy", now - 10 * kMinute, now - 5 * kMinute, now);
    db.message("idle-after-busy", now - 1 * kMinute);
    db.session("idle-equals-busy", now - 10 * kMinute, now - 10 * kMinute, now);
    db.message("idle-equals-busy", now - 1 * kMinute);
    db.session("idle-before-busy", now - 10 * kMinute, now - 20 * kMinute, now);
    db.message("idle-before-busy", now - 1 * kMinute);
    db.session("no-messages-fresh", now - 24 * kMinute, std::nullopt, now);
    db.session("no-messages-old", now - 25 * kMinute, std::nullopt, now);
    db.session("busy-seven-hours", now - 7 * 60 * kMinute, std::nullopt, now);
    // Not listed at all.
    db.session("archived", now - kMinute, std::nullopt, now, now);
    db.session("never-busy", std::nullopt, std::nullopt, now);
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
  EXPECT_EQ(OpenCodeDatabaseMonitor::readSessions(path.string(), clock.now()), expected);
}

TEST(OpenCodeDatabaseMonitorTest, ReportsNothingFromADatabaseOfAnotherShape) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "opencode.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE session (id TEXT, time_updated INTEGER);"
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
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> probe = alive;
  {
    OpenCodeDatabaseMonitor monitor({path.string(),
                                     [&, alive = std::move(alive)](const std::vector<Session>& sessions) {
                                       std::lock_guard lock(mutex);
                                       lists.push_back(sessions);
                                     }},
                                    clock, 1ms);
    monitor.start();
    monitor.start();  // no second loop
    {
      SessionDatabase db(path);
      db.session("s", ms(clock.now()) - kMinute, std::nullopt, ms(clock.now()));
    }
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

TEST(OpenCodeDatabaseMonitorTest, AMissingDatabaseGivesNoCallAndNoFile) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "opencode.db";
  std::atomic<int> calls{0};
  testing::ManualClock clock;
  EXPECT_TRUE(OpenCodeDatabaseMonitor::readSessions(missing.string(), clock.now()).empty());
  {
    OpenCodeDatabaseMonitor monitor({missing.string(), [&](const auto&) { ++calls; }}, clock, 1ms);
    monitor.start();
    monitor.stop();
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace zembrol
