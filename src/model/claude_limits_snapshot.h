#pragma once
// ClaudeLimitsSnapshot: Claude Code's usage limits as its status line last showed them. The
// integration manager keeps the latest one; the limits publisher sends it to the phone.

#include <optional>
#include <vector>

#include "model/clock.h"
#include "model/json_value.h"
#include "model/usage_limit_window.h"

namespace zembrol {

struct ClaudeLimitsSnapshot {
  std::vector<UsageLimitWindow> windows;  // at most two, five-hour window first
  Date seenAt;

  // From the status line's "rate_limits" member (nothing when the status line had none):
  // its "five_hour" (300 minutes) and "seven_day" (10080 minutes) windows, each read when it
  // is an object with a number "used_percentage" and kept unless its "resets_at" (seconds
  // since 1970) is not later than `seenAt`. Nothing when no window is left.
  static std::optional<ClaudeLimitsSnapshot> fromStatusLine(
      const std::optional<JSONValue>& rateLimits, Date seenAt);

  friend bool operator==(const ClaudeLimitsSnapshot&, const ClaudeLimitsSnapshot&) = default;
};

}  // namespace zembrol
