#include "remote/claude_limits_snapshot.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace zembrol {
namespace {

// Seconds since 1970 as a Date. The status line is outside input: a time beyond what Date can
// hold is pinned to its ends rather than overflowing.
std::optional<Date> dateFromEpochSeconds(double seconds) {
  if (std::isnan(seconds)) return std::nullopt;
  const double ticks = seconds * Date::period::den / Date::period::num;
  // The rep's maximum rounds up to a power of two as a double, so what lies strictly inside
  // plus or minus that bound converts without overflow.
  const double limit = static_cast<double>(std::numeric_limits<Date::rep>::max());
  if (ticks >= limit) return Date::max();
  if (ticks <= -limit) return Date::min();
  return Date(Date::duration(static_cast<Date::rep>(ticks)));
}

std::optional<RemoteLimitsPayload::Window> readWindow(const JSONValue& rateLimits, const char* key,
                                                      int minutes, Date seenAt) {
  const JSONValue* member = rateLimits.find(key);
  if (!member) return std::nullopt;
  const JSONValue* used = member->find("used_percentage");
  if (!used || !used->isNumber()) return std::nullopt;

  RemoteLimitsPayload::Window window{minutes, *used->asNumber(), std::nullopt};
  if (const JSONValue* resets = member->find("resets_at"); resets && resets->isNumber()) {
    window.resetsAt = dateFromEpochSeconds(*resets->asNumber());
  }
  // A window that has already reset says nothing about what is left now.
  if (window.resetsAt && *window.resetsAt <= seenAt) return std::nullopt;
  return window;
}

}  // namespace

std::optional<ClaudeLimitsSnapshot> ClaudeLimitsSnapshot::fromStatusLine(
    const std::optional<JSONValue>& rateLimits, Date seenAt) {
  if (!rateLimits || !rateLimits->isObject()) return std::nullopt;
  ClaudeLimitsSnapshot snapshot{{}, seenAt};
  if (auto window = readWindow(*rateLimits, "five_hour", 300, seenAt)) {
    snapshot.windows.push_back(*window);
  }
  if (auto window = readWindow(*rateLimits, "seven_day", 10080, seenAt)) {
    snapshot.windows.push_back(*window);
  }
  if (snapshot.windows.empty()) return std::nullopt;
  return snapshot;
}

}  // namespace zembrol
