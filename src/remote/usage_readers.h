#pragma once
// Token usage measured from the files the agents leave on this computer: Claude Code's session
// logs and OpenCode's database. Both only read, report per window (the last 300 and the last
// 10080 minutes) and never fail: what cannot be read counts as nothing. Plain synchronous
// functions without shared state, meant for a worker thread. No Qt.

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "model/clock.h"
#include "remote/remote_limits_payload.h"

namespace zembrol {

// The windows both readers report, in this order.
inline constexpr std::array<std::int64_t, 2> kUsageWindowMinutes{300, 10080};

// Sums "input_tokens", "output_tokens" and "cache_creation_input_tokens" of the logged API
// messages dated within each window, each message counted once however often it was logged.
// Only "*.jsonl" files changed in the last seven days are read. `root` absent:
// ~/.claude/projects. A missing folder gives zero sums; one that cannot be opened, no entries.
std::vector<RemoteLimitsPayload::Usage> claudeUsageWindows(
    Date now, const std::optional<std::filesystem::path>& root = std::nullopt);

// The tokens and cost of OpenCode's sessions last updated within each window, read from its
// SQLite database opened read-only. `database` absent: ~/.local/share/opencode/opencode.db.
// No file, no sessions table, or a failed query: no entries.
std::vector<RemoteLimitsPayload::Usage> openCodeUsageWindows(
    Date now, const std::optional<std::filesystem::path>& database = std::nullopt);

// The date of an internet date-time ("2026-01-05T10:20:30Z", with or without fractional
// seconds, "Z" or a "+hh:mm" offset); nothing for any other form.
std::optional<Date> parseInternetDateTime(std::string_view text);

}  // namespace zembrol
