/*
 * Adds up token usage per time window from two sources. For the session logs it walks a folder
 * tree, discards files and lines by ever costlier tests (name, change time, a byte search, the
 * parse, the date), drops repeated messages and adds what remains to the windows it falls in. For
 * the database it lets SQLite do the summing, with one query per window. In both, an empty list
 * means the source could not be read, while zero sums mean it held no usage.
 */
#include "remote/usage_readers.h"

#include <sqlite3.h>
#include <string.h>

#include <string>
#include <system_error>
#include <unordered_set>

#include "model/app_paths.h"
#include "model/file_io.h"
#include "model/opencode_database.h"
#include "remote/usage_line.h"

namespace zembrol {

namespace {

using Usage = RemoteLimitsPayload::Usage;
namespace fs = std::filesystem;

// Equal to the longest window, 10080 minutes. Files and entries older than this are dropped before
// any summing, so a longer window would need this raised with it.
constexpr std::chrono::seconds kLookBack{604800};  // seven days
// A log file past this size is not read: the reader holds a whole file in memory.
constexpr std::size_t kMaxLogFileBytes = std::size_t(1) << 30;
// Lines that do not name it as written are not parsed: the cheap test before the parse.
constexpr std::string_view kOutputTokensMember = "\"output_tokens\"";
constexpr std::chrono::milliseconds kBusyTimeout{500};

std::optional<fs::path> underHome(const char* relative) {
  const auto home = homeDirectory();
  if (!home) return std::nullopt;
  return fs::path(*home) / relative;
}

// Checks the bounds itself, so callers may pass a position past the end. `value` is meaningful
// only when this returns true.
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

}  // namespace

std::optional<Date> parseInternetDateTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  // Twenty characters are the shortest form: nineteen of date and time, then "Z". Testing the size
  // first also makes the fixed positions below, up to text[19], valid to read.
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t nanos = 0;
    int scale = 0;
    // Keeps nine digits and skips further ones. Shorter fractions are scaled up afterwards: ".25"
    // gives nanos 25 at scale 2, then seven multiplications by ten make 250000000.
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
    // The offset says how far the written time is ahead of UTC, so it is subtracted at the end:
    // 10:20:30+02:00 becomes 08:20:30 UTC.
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
  // The calendar check refuses dates such as 30 February. Second 60 is let through for leap
  // seconds and lands on the start of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const sys_seconds wall = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return Date(duration_cast<Date::duration>(wall.time_since_epoch() - offset + fraction));
}

std::vector<Usage> claudeUsageWindows(Date now, const std::optional<fs::path>& root) {
  const std::optional<fs::path> folder = root ? root : underHome(".claude/projects");
  std::array<std::int64_t, kUsageWindowMinutes.size()> sums{};
  // Reads `sums` by reference at the time of the call: zeros when the folder does not exist, the
  // totals after the walk. The logs are read for tokens only, so no cost is given.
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
  // Shared by the whole walk, so a message repeated in another file is recognised too.
  std::unordered_set<std::string> seen;
  std::string key;
  fileio::ReadResult file;  // one file at a time, its room kept for the next
  UsageLineReader reader;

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
    const Date changedAt =
        std::chrono::time_point_cast<Date::duration>(std::chrono::file_clock::to_sys(changed));
    if (changedAt < cutoff) continue;
    // Regular files only, opened without waiting: a FIFO named *.jsonl cannot hold the reader.
    fileio::readRegularFile(entry.path().string(), kMaxLogFileBytes, file);
    if (file.status != fileio::ReadStatus::ok) continue;

    const std::string_view bytes = file.bytes;
    std::size_t start = 0;
    while (start < bytes.size()) {
      const void* feed = memchr(bytes.data() + start, '\n', bytes.size() - start);
      const std::size_t end =
          feed ? std::size_t(static_cast<const char*>(feed) - bytes.data()) : bytes.size();
      const std::string_view line(bytes.data() + start, end - start);
      // Steps over the newline. A last line without one puts `start` one past the size, which ends
      // the loop: for "a\nb" the starts are 0, 2 and 4.
      start = end + 1;
      if (line.empty()) continue;
      if (!memmem(line.data(), line.size(), kOutputTokensMember.data(),
                  kOutputTokensMember.size())) {
        continue;
      }
      if (!reader.read(line)) continue;
      const auto date = parseInternetDateTime(reader.timestamp());
      if (!date || *date < cutoff) continue;

      // A message without an id is never a duplicate of anything.
      if (reader.messageID()) {
        // The key is "id:request", or "id:" without a request, so one id under two requests counts
        // twice. The first copy met supplies the tokens; later ones are skipped whatever they say.
        key = *reader.messageID();
        key += ':';
        if (reader.requestID()) key += *reader.requestID();
        if (!seen.insert(key).second) continue;
      }

      const std::int64_t tokens = reader.tokens();
      for (std::size_t i = 0; i < starts.size(); ++i) {
        // The windows overlap: a message from 200 minutes ago adds to both sums, one from 400
        // minutes ago only to the 10080-minute sum.
        if (*date >= starts[i]) sums[i] = saturatingAdd(sums[i], tokens);
      }
    }
  }
  return result();
}

std::vector<Usage> openCodeUsageWindows(Date now, const std::optional<fs::path>& database) {
  const std::optional<fs::path> file =
      database ? database : underHome(".local/share/opencode/opencode.db");
  if (!file) return {};
  const opencodedb::Database db = opencodedb::openReadOnly(*file, kBusyTimeout);
  if (!db) return {};
  const std::optional<opencodedb::SessionTable> table = opencodedb::sessionTable(db.get());
  if (!table) return {};
  // SUM over no rows is NULL in SQL, which COALESCE turns into 0. A table name cannot be a bound
  // parameter, so it goes into the text, while the start time is bound.
  const std::string sql =
      "SELECT COALESCE(SUM(tokens_input + tokens_output + tokens_reasoning), 0), "
      "COALESCE(SUM(cost), 0) FROM " +
      std::string(opencodedb::tableName(*table)) + " WHERE time_updated >= ?";

  std::vector<Usage> usage;
  for (const std::int64_t minutes : kUsageWindowMinutes) {
    const auto start = now - std::chrono::minutes(minutes);
    const auto startMilliseconds = static_cast<sqlite3_int64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count());
    const opencodedb::Statement statement = opencodedb::prepare(db.get(), sql);
    if (!statement) return {};
    sqlite3_bind_int64(statement.get(), 1, startMilliseconds);
    // An aggregate without GROUP BY yields a row even when nothing matches, so any other result is
    // a failure. It leaves out this window alone; the next is still tried.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) continue;
    const std::int64_t tokens = sqlite3_column_int64(statement.get(), 0);
    const double cost = sqlite3_column_double(statement.get(), 1);
    usage.push_back({minutes, tokens, cost > 0 ? std::optional(cost) : std::nullopt});
  }
  return usage;
}

}  // namespace zembrol
