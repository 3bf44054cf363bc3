/*
 * Polls OpenCode's SQLite database and works out from stored times which sessions are in the
 * middle of a turn. The polling thread calls poll(), which has readSessions() open the database,
 * find out which table layout it has, run the matching query and judge each row; the list then
 * goes to the handler on that same thread. Both queries return the same four columns in the same
 * order, so one loop reads either layout. Nothing is carried over from one poll to the next.
 */
#include "connectors/opencode_database_monitor.h"

#include <sqlite3.h>

#include <limits>

#include "model/opencode_database.h"
#include "model/text.h"

namespace zembrol {
namespace {

// Six hours, as is the busy limit below in milliseconds: this one bounds a session's last update,
// that one the start of its turn.
constexpr std::int64_t kLookBackSeconds = 21'600;
constexpr std::int64_t kBusyAgeLimitMs = 21'600'000;
// 25 minutes without a newer message ends the working state, even when no idle time was ever
// stored.
constexpr std::int64_t kMessageAgeLimitMs = 1'500'000;
constexpr int kBusyTimeoutMs = 200;

// The columns are read by position: id, busy, idle, last message. A change to their order has to
// be made in both queries and in readSessions(). ?1 is a time in milliseconds.
constexpr std::string_view kQuery =
    "SELECT s.id, s.time_busy, s.time_idle,\n"
    "       (SELECT MAX(m.time_updated) FROM session_message m WHERE m.session_id = s.id) AS "
    "last_message\n"
    "FROM session_v2 s\n"
    "WHERE s.time_archived IS NULL AND s.time_busy IS NOT NULL AND s.time_updated > ?1";

// The same four columns from the "session" layout (OpenCode 1.19.5), which keeps no busy or
// idle times: a turn begins with a user message and has ended once the newest assistant
// message is completed. Only the messages' role and times are read, never their parts; the
// newest user and assistant messages are found walking back from the newest message.
constexpr std::string_view kLegacyQuery =
    "SELECT id, time_busy, time_idle, last_message FROM (\n"
    "  SELECT s.id,\n"
    "    (SELECT m.time_created FROM message m WHERE m.session_id = s.id\n"
    "       AND CASE WHEN json_valid(m.data) THEN json_extract(m.data, '$.role') END = 'user'\n"
    "       ORDER BY m.time_created DESC, m.id DESC LIMIT 1) AS time_busy,\n"
    "    (SELECT CASE WHEN json_valid(m.data) THEN json_extract(m.data, '$.time.completed') END\n"
    "       FROM message m WHERE m.session_id = s.id\n"
    "       AND CASE WHEN json_valid(m.data) THEN json_extract(m.data, '$.role') END = "
    "'assistant'\n"
    "       ORDER BY m.time_created DESC, m.id DESC LIMIT 1) AS time_idle,\n"
    "    (SELECT MAX(m.time_updated) FROM message m WHERE m.session_id = s.id) AS last_message\n"
    "  FROM session s\n"
    "  WHERE s.time_archived IS NULL AND s.time_updated > ?1)\n"
    "WHERE time_busy IS NOT NULL";

std::int64_t secondsSinceEpoch(Date now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::int64_t millisecondsSinceEpoch(Date now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// a - b < limit, with a difference that overflows counting as too old.
bool withinMs(std::int64_t a, std::int64_t b, std::int64_t limit) {
  std::int64_t difference = 0;
  // The times come from the database and can be extreme; a plain signed subtraction that
  // overflowed would be undefined behaviour.
  if (__builtin_sub_overflow(a, b, &difference)) return false;
  // A `b` later than `a` gives a negative difference and so counts as within the limit.
  return difference < limit;
}

}  // namespace

// The poller's callback keeps `this` and a reference to `clock`, and uses both on the polling
// thread. No poll runs before start().
OpenCodeDatabaseMonitor::OpenCodeDatabaseMonitor(Configuration configuration, const Clock& clock,
                                                 std::chrono::milliseconds pollInterval)
    : m_configuration(std::move(configuration)),
      // Paced in real time, whatever clock dates the sessions.
      m_poller(systemClock(), pollInterval, [this, &clock] { poll(clock.now()); }) {}

// The thread has to be gone before any member is destroyed, because poll() uses m_configuration.
OpenCodeDatabaseMonitor::~OpenCodeDatabaseMonitor() { m_poller.stopAndJoin(); }

void OpenCodeDatabaseMonitor::start() { m_poller.start(); }

void OpenCodeDatabaseMonitor::stop() noexcept { m_poller.stop(); }

void OpenCodeDatabaseMonitor::poll(Date now) {
  const auto sessions = readSessions(m_configuration.databasePath, now);
  // An empty list, whether nothing is recent or the database could not be read, is not passed on.
  if (!sessions.empty() && m_configuration.onSessions) m_configuration.onSessions(sessions);
}

std::vector<OpenCodeActivityMonitor::Session> OpenCodeDatabaseMonitor::readSessions(
    const std::string& databasePath, Date now) {
  std::vector<Session> sessions;
  const opencodedb::Database database =
      opencodedb::openReadOnly(databasePath, std::chrono::milliseconds(kBusyTimeoutMs));
  if (!database) return sessions;
  const std::optional<opencodedb::SessionTable> table = opencodedb::sessionTable(database.get());
  if (!table) return sessions;
  // Declared after `database`, so it is destroyed first: SQLite wants statements finalized before
  // their connection closes.
  const opencodedb::Statement prepared = opencodedb::prepare(
      database.get(), *table == opencodedb::SessionTable::v2 ? kQuery : kLegacyQuery);
  if (!prepared) return sessions;
  sqlite3_stmt* statement = prepared.get();
  // At 1,700,000,000 s the bound is 1,699,978,400 s, bound as 1,699,978,400,000 ms.
  sqlite3_bind_int64(statement, 1, (secondsSinceEpoch(now) - kLookBackSeconds) * 1000);
  const std::int64_t nowMs = millisecondsSinceEpoch(now);
  // Any result other than a row, an error included, ends the loop; the rows read so far are still
  // returned.
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (!id) continue;
    // Asked after sqlite3_column_text, so that it counts the bytes of the UTF-8 text. The text
    // itself is only valid until the next step.
    const int idLength = sqlite3_column_bytes(statement, 0);
    const std::int64_t busy = sqlite3_column_int64(statement, 1);
    // sqlite3_column_int64 turns NULL into 0, so only the column's type tells a missing idle time
    // from a stored one.
    const bool idleNull = sqlite3_column_type(statement, 2) == SQLITE_NULL;
    const std::int64_t idle = sqlite3_column_int64(statement, 2);
    // A session without messages is measured from the start of its turn instead.
    const std::int64_t last = sqlite3_column_type(statement, 3) == SQLITE_NULL
                                  ? busy
                                  : sqlite3_column_int64(statement, 3);
    // An idle time before the busy time belongs to an earlier turn; an equal one means the turn
    // has ended. With no idle time and busy and last both at 1,000,000, the session works at
    // 2,400,000 (1,400,000 ms old) but no longer at 2,500,000, where the age reaches the limit of
    // 1,500,000.
    const bool working = (idleNull || idle < busy) && withinMs(nowMs, busy, kBusyAgeLimitMs) &&
                         withinMs(nowMs, last, kMessageAgeLimitMs);
    // Sessions that are not working are listed too. The directory keeps its empty default, as
    // neither query reads one.
    sessions.push_back(
        {text::decodeUtf8Lossy(std::string_view(id, static_cast<std::size_t>(idLength))), working,
         busy});
  }
  return sessions;
}

OpenCodeActivityMonitor::Factory OpenCodeDatabaseMonitor::factory() {
  // Each call makes a separate monitor with the system clock and the default interval; the caller
  // still has to start it.
  return [](Configuration configuration) -> std::shared_ptr<OpenCodeActivityMonitor> {
    return std::make_shared<OpenCodeDatabaseMonitor>(std::move(configuration));
  };
}

}  // namespace zembrol
