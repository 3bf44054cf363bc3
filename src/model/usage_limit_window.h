#pragma once
// UsageLimitWindow: one usage-limit window of an agent (how long it is, how much of it is
// used, when it resets). The phone's limits record calls it RemoteLimitsPayload::Window; the
// Claude limits snapshot keeps its windows in it.

#include <cstdint>
#include <optional>

#include "model/remote_date.h"

namespace zembrol {

struct UsageLimitWindow {
  std::int64_t windowMinutes = 0;  // the window's length
  double usedPercent = 0;          // percent of the limit used
  std::optional<RemoteDate> resetsAt;
  friend bool operator==(const UsageLimitWindow&, const UsageLimitWindow&) = default;
};

}  // namespace zembrol
