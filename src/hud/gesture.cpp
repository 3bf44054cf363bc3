/*
 * Decodes raw dock-swipe fields into gestures, converts the raw events to and from JSON, and
 * condenses latency samples into four figures. The functions keep no state. Input that fits no
 * gesture, or an empty sample set, gives an empty optional rather than an error.
 */
#include "hud/gesture.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace zembrol {

// Exactly one phase bit is accepted: 0, or a combination such as 3, gives nothing.
std::optional<GesturePhase> gesturePhaseFromRaw(std::int64_t raw) {
  switch (raw) {
    case 1:
      return GesturePhase::began;
    case 2:
      return GesturePhase::changed;
    case 4:
      return GesturePhase::ended;
    case 8:
      return GesturePhase::cancelled;
    default:
      return std::nullopt;
  }
}

std::string_view gesturePhaseName(GesturePhase phase) {
  switch (phase) {
    case GesturePhase::began:
      return "began";
    case GesturePhase::changed:
      return "changed";
    case GesturePhase::ended:
      return "ended";
    case GesturePhase::cancelled:
      return "cancelled";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

std::optional<DecodedGesture> decodeDockSwipe(std::uint32_t eventType, std::int64_t subtype,
                                              std::int64_t flag, std::int64_t phase) {
  if (eventType != kDockSwipeEventType || subtype != kDockSwipeSubtype || flag != kHorizontalAxis) {
    return std::nullopt;
  }
  const std::optional<GesturePhase> decoded = gesturePhaseFromRaw(phase);
  if (!decoded) return std::nullopt;
  // The check above has pinned `flag` to kHorizontalAxis, so the gesture's axis is 1 here.
  return DecodedGesture{*decoded, flag};
}

void to_json(nlohmann::json& j, const RawDockSwipeEvent& e) {
  j = nlohmann::json{{"callbackNanoseconds", e.callbackNanoseconds},
                     {"eventType", e.eventType},
                     {"subtype", e.subtype},
                     {"axis", e.axis},
                     {"progress", e.progress},
                     {"velocityX", e.velocityX},
                     {"velocityY", e.velocityY},
                     {"phase", e.phase},
                     {"progressBits", e.progressBits},
                     {"callbackThread", e.callbackThread},
                     {"decoderAccepted", e.decoderAccepted}};
}

// The keys must match those in to_json. at() throws on a missing key, and the fields read before
// it have then already been overwritten.
void from_json(const nlohmann::json& j, RawDockSwipeEvent& e) {
  j.at("callbackNanoseconds").get_to(e.callbackNanoseconds);
  j.at("eventType").get_to(e.eventType);
  j.at("subtype").get_to(e.subtype);
  j.at("axis").get_to(e.axis);
  j.at("progress").get_to(e.progress);
  j.at("velocityX").get_to(e.velocityX);
  j.at("velocityY").get_to(e.velocityY);
  j.at("phase").get_to(e.phase);
  j.at("progressBits").get_to(e.progressBits);
  j.at("callbackThread").get_to(e.callbackThread);
  j.at("decoderAccepted").get_to(e.decoderAccepted);
}

std::optional<LatencyStatistics> LatencyStatistics::fromSamples(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const std::size_t last = samples.size() - 1;
  const auto percentile = [&](double p) {
    // The rank is taken over the last index and rounded up. For 20 samples the last index is 19:
    // the median is at ceil(9.5) = 10, the 11th smallest, and p95 at ceil(18.05) = 19, the
    // maximum. A single sample gives all four figures.
    const auto index = static_cast<std::size_t>(std::ceil(static_cast<double>(last) * p));
    return samples[std::min(last, index)];
  };
  return LatencyStatistics{samples.front(), percentile(0.5), percentile(0.95), samples.back()};
}

}  // namespace zembrol
