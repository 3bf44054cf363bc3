/*
 * Opens an SQLite file read-only, prepares statements on it and probes sqlite_master for the table
 * that holds the sessions. Handles go straight into owning pointers, so early returns release
 * them, and failures come back as null or nullopt without SQLite's error text.
 */
#include "model/opencode_database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace zembrol::opencodedb {

// sqlite3_close refuses with SQLITE_BUSY while statements are still unfinalized, so a Statement
// must be destroyed before its Database.
void CloseDatabase::operator()(sqlite3* database) const { sqlite3_close(database); }

void FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Database openReadOnly(const std::string& path, std::chrono::milliseconds busyTimeout) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return nullptr;
  sqlite3* handle = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  Database database(handle);  // closed also when the open failed
  if (opened != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(database.get(),
                       static_cast<int>(std::min<std::int64_t>(busyTimeout.count(), INT_MAX)));
  return database;
}

Statement prepare(sqlite3* database, std::string_view sql) {
  if (sql.size() > INT_MAX) return nullptr;
  sqlite3_stmt* handle = nullptr;
  const int prepared =
      sqlite3_prepare_v2(database, sql.data(), static_cast<int>(sql.size()), &handle, nullptr);
  Statement statement(handle);
  if (prepared != SQLITE_OK) return nullptr;
  return statement;
}

std::string_view tableName(SessionTable table) {
  switch (table) {
    case SessionTable::v2:
      return "session_v2";
    case SessionTable::legacy:
      return "session";
  }
  return "session";
}

std::optional<SessionTable> sessionTable(sqlite3* database) {
  const Statement statement =
      prepare(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!statement) return std::nullopt;
  // The newer table is asked for first, so a database holding both tables reports v2.
  for (const SessionTable table : {SessionTable::v2, SessionTable::legacy}) {
    const std::string_view name = tableName(table);
    // SQLite rejects a bind on a statement that has been stepped and not reset, so the second
    // round depends on this.
    sqlite3_reset(statement.get());
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because tableName
    // returns views of literals.
    sqlite3_bind_text(statement.get(), 1, name.data(), static_cast<int>(name.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(statement.get()) == SQLITE_ROW) return table;
  }
  return std::nullopt;
}

}  // namespace zembrol::opencodedb
