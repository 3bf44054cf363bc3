#pragma once
// What the gesture detectors produce: decoded dock swipes, the raw events behind them, the tap's
// set-up state, and the records the diagnostics use to describe them. No Qt.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/raw_enum.h"

namespace zembrol {

enum class DetectionMode { enhanced, publicCompatibility };

template <>
struct RawEnumNames<DetectionMode> {
  static constexpr std::array<std::string_view, 2> names{"enhanced", "publicCompatibility"};
};

// Raw values are the dock-swipe phase field's bits.
enum class GesturePhase { began = 1, changed = 2, ended = 4, cancelled = 8 };

std::optional<GesturePhase> gesturePhaseFromRaw(std::int64_t raw);
// "began", "changed", "ended", "cancelled".
std::string_view gesturePhaseName(GesturePhase phase);

struct DecodedGesture {
  GesturePhase phase = GesturePhase::began;
  std::int64_t axis = 0;
  friend bool operator==(const DecodedGesture&, const DecodedGesture&) = default;
};

// One event as the tap saw it; the integer fields keep the dock-swipe field numbers' meaning.
struct RawDockSwipeEvent {
  std::uint64_t callbackNanoseconds = 0;
  std::uint32_t eventType = 0;
  std::int64_t subtype = 0;       // field 110
  std::int64_t axis = 0;          // field 123
  std::int64_t progress = 0;      // field 124
  std::int64_t velocityX = 0;     // field 129
  std::int64_t velocityY = 0;     // field 130
  std::int64_t phase = 0;         // field 132
  std::int64_t progressBits = 0;  // field 135
  std::string callbackThread;     // "main" or "background"
  bool decoderAccepted = false;
  friend bool operator==(const RawDockSwipeEvent&, const RawDockSwipeEvent&) = default;
};

void to_json(nlohmann::json& j, const RawDockSwipeEvent& event);
void from_json(const nlohmann::json& j, RawDockSwipeEvent& event);

struct GestureSignal {
  DecodedGesture gesture;
  RawDockSwipeEvent rawEvent;
  std::uint64_t callbackNanoseconds = 0;
  std::uint64_t decodedNanoseconds = 0;
};

// The event types a dock-swipe tap listens to, and the fields that make a Space swipe.
inline constexpr std::uint32_t kGestureEventType = 29;
inline constexpr std::uint32_t kDockSwipeEventType = 30;
inline constexpr std::int64_t kDockSwipeSubtype = 23;
inline constexpr std::int64_t kHorizontalAxis = 1;

// A horizontal dock swipe in one of the four phases; anything else is no gesture.
std::optional<DecodedGesture> decodeDockSwipe(std::uint32_t eventType, std::int64_t subtype,
                                              std::int64_t flag, std::int64_t phase);

struct EventTapLifecycle {
  bool permissionGranted = false;
  bool tapCreated = false;
  bool sourceCreated = false;
  bool sourceAdded = false;
  bool enabled = false;
  std::optional<std::string> creationFailure;
  friend bool operator==(const EventTapLifecycle&, const EventTapLifecycle&) = default;
};

enum class DetectorStatus {
  enhancedUnavailable,
  enhancedUnverified,
  enhancedVerified,
  publicBestEffort
};

// Also the display texts.
template <>
struct RawEnumNames<DetectorStatus> {
  static constexpr std::array<std::string_view, 4> names{
      "Enhanced \u2014 unavailable", "Enhanced \u2014 unverified", "Enhanced \u2014 verified",
      "Public \u2014 best effort"};
};

struct LatencyStatistics {
  double minimum = 0;
  double median = 0;
  double p95 = 0;
  double maximum = 0;

  // Nearest-rank percentiles of the sorted samples, no interpolation; nothing for no samples.
  static std::optional<LatencyStatistics> fromSamples(std::vector<double> samples);

  friend bool operator==(const LatencyStatistics&, const LatencyStatistics&) = default;
};

}  // namespace zembrol
