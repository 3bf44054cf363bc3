#pragma once
// OpenCode's SQLite database, only ever read: the read-only connection and statement handles,
// and which table holds its sessions. The one place that knows OpenCode's two layouts; the
// activity monitor and the usage reader both read through it. No Qt.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zembrol::opencodedb {

struct CloseDatabase {
  void operator()(sqlite3* database) const;
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const;
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The database at `path` opened read-only (never created) with SQLite's busy time-out; null
// when no file is there or SQLite cannot open it.
Database openReadOnly(const std::string& path, std::chrono::milliseconds busyTimeout);
// `sql` prepared on `database`; null when it does not prepare (a missing table or column).
Statement prepare(sqlite3* database, std::string_view sql);

// Where the sessions are: "session_v2" with their busy and idle times in newer layouts, or
// "session" (OpenCode 1.19.5), where a session's turns show only in its rows of "message".
// The two share the columns of tokens, cost and times.
enum class SessionTable { v2, legacy };
std::string_view tableName(SessionTable table);
// "session_v2" when the database has it, else "session"; none when it has neither.
std::optional<SessionTable> sessionTable(sqlite3* database);

}  // namespace zembrol::opencodedb
