#pragma once
// Codex's usage limits, asked of the Codex command-line tool: one `codex app-server` child (a
// JsonRpcChild) for one exchange (initialize, initialized, "account/rateLimits/read"), ended at
// the answer or at the time-out, and always reaped. Blocks the calling thread for up to the
// time-out: call it from a worker thread, never from the main thread. No Qt.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "model/cancellation.h"
#include "remote/remote_limits_payload.h"

namespace zembrol {

// How long the application lets the exchange take.
inline constexpr std::chrono::seconds kCodexLimitsTimeout{15};
// A longer output line is skipped up to its line feed (the app-server client's own bound).
inline constexpr std::size_t kCodexLimitsMaxLineBytes = 1048576;

// The item of a reply to "account/rateLimits/read" (its "primary" and "secondary" windows and
// "planType"); nothing when it holds no readable window.
std::optional<RemoteLimitsPayload::Item> codexLimitsItem(const nlohmann::json& reply);

// Runs `executable app-server` and asks it for the account's rate limits. Nothing when it
// cannot be started, does not answer within `timeout`, answers without a readable window, or
// `cancelled` fires first.
std::optional<RemoteLimitsPayload::Item> fetchCodexLimits(const std::string& executable,
                                                          std::chrono::milliseconds timeout,
                                                          const CancellationToken& cancelled = {});

}  // namespace zembrol
