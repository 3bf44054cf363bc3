#include "activity/completion_notifier.h"

#include <cmath>
#include <cstdio>

#include "model/localization.h"

namespace zembrol {
namespace {

// Fills "%1" and "%2" of a looked-up pattern; a translation may put them in either order.
std::string fill(std::string pattern, const std::string& first, const std::string& second = {}) {
  for (const auto& [mark, value] : {std::pair{"%1", &first}, std::pair{"%2", &second}}) {
    if (const auto at = pattern.find(mark); at != std::string::npos) pattern.replace(at, 2, *value);
  }
  return pattern;
}

std::string twoDigits(long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%02lld", value);
  return text;
}

}  // namespace

void CompletionNotifier::notify(const LiveActivityTracker::TurnSummary& summary) {
  if (!isEnabled()) return;
  // Also drops a duration that is not a number.
  if (!(summary.duration >= minimumDuration())) return;

  const std::string title = localized(std::string(displayName(summary.provider)) + " finished");
  std::string body;
  if (summary.project && !summary.project->empty()) body = *summary.project + " \u00B7 ";
  body += durationText(summary.duration);

  if (sink) {
    sink(title, body);
    return;
  }
  if (m_poster) {
    m_poster(Banner{title, body, std::string(rawValue(summary.provider)), soundEnabled()});
  }
}

std::string CompletionNotifier::durationText(double seconds) {
  // std::round rounds halves away from zero; a turn has no negative or endless length.
  const long long total =
      std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::round(seconds)) : 0;
  if (total < 60) return fill(localized("%1s"), std::to_string(total));
  if (total < 3600) {
    return fill(localized("%1m %2s"), std::to_string(total / 60), twoDigits(total % 60));
  }
  return fill(localized("%1h %2m"), std::to_string(total / 3600), twoDigits(total % 3600 / 60));
}

}  // namespace zembrol
