#pragma once
// RemoteLimitsPayload: the agents' usage limits as a paired phone shows them. Only the limit
// window is here so far; the payload around it comes with the phone payloads.

#include <optional>

#include "model/clock.h"

namespace zembrol {

struct RemoteLimitsPayload {
  struct Window {
    int windowMinutes = 0;   // the window's length
    double usedPercent = 0;  // percent of the limit used
    std::optional<Date> resetsAt;
    friend bool operator==(const Window&, const Window&) = default;
  };
};

}  // namespace zembrol
