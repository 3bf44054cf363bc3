#include "model/claude_limits_snapshot.h"

namespace zembrol {
namespace {

std::optional<UsageLimitWindow> readWindow(const JSONValue& rateLimits, const char* key,
                                           int minutes, Date seenAt) {
  const JSONValue* member = rateLimits.find(key);
  if (!member) return std::nullopt;
  const JSONValue* used = member->find("used_percentage");
  if (!used || !used->isNumber()) return std::nullopt;

  UsageLimitWindow window{minutes, *used->asNumber(), std::nullopt};
  if (const JSONValue* resets = member->find("resets_at"); resets && resets->isNumber()) {
    // A double-seconds date holds any JSON number, far past and far future included.
    window.resetsAt = remoteDate(*resets->asNumber());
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
