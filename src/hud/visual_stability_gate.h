#pragma once
// The rules for when the HUD may come back after a Space swipe: the swipe has ended, nothing
// relevant happened for a settling interval, no screen change is being absorbed, and the display
// has drawn enough frames since. A plain value: no timers, no side effects; the coordinator owns
// one and feeds it times (monotonic nanoseconds; differences taken as unsigned).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "hud/gesture.h"
#include "model/raw_enum.h"

namespace zembrol {

enum class RestoreBlockedReason {
  noTerminalEvent,
  gestureActive,
  settlingInterval,
  displayReconfiguration,
  awaitingDisplayFrames,
  staleEpoch,
  alreadyRestored,
  none,
};

template <>
struct RawEnumNames<RestoreBlockedReason> {
  static constexpr std::array<std::string_view, 8> names{
      "noTerminalEvent",       "gestureActive", "settlingInterval", "displayReconfiguration",
      "awaitingDisplayFrames", "staleEpoch",    "alreadyRestored",  "none"};
};

struct RestoreEvaluation {
  int epoch = 0;
  bool systemStabilityCandidate = false;
  bool restoreAllowed = false;
  RestoreBlockedReason reason = RestoreBlockedReason::noTerminalEvent;
  std::uint64_t settlingIntervalNanoseconds = 0;
  std::uint64_t quietDurationNanoseconds = 0;
  int displayFrames = 0;
  friend bool operator==(const RestoreEvaluation&, const RestoreEvaluation&) = default;
};

struct SpaceVisualStabilityGate {
  struct Configuration {
    std::uint64_t normalSettlingNanoseconds = 215'000'000;
    std::uint64_t rapidSettlingNanoseconds = 215'000'000;
    std::uint64_t cancelledSettlingNanoseconds = 215'000'000;
    std::uint64_t rapidSequenceWindowNanoseconds = 700'000'000;
    std::uint64_t rapidGestureDurationNanoseconds = 180'000'000;
    int requiredFrames = 4;
    friend bool operator==(const Configuration&, const Configuration&) = default;
  };

  // The application's values.
  static Configuration applicationConfiguration() { return {}; }

  int epoch = 0;
  bool gestureActive = false;
  std::optional<GesturePhase> terminalPhase;
  std::optional<std::uint64_t> transitionStartedNanoseconds;
  std::optional<std::uint64_t> terminalNanoseconds;
  std::uint64_t lastRelevantNanoseconds = 0;
  std::optional<std::uint64_t> lastSpaceChangeNanoseconds;
  int displayFramesAfterSettling = 0;
  bool displayReconfigurationActive = false;
  bool restoreCompleted = false;
  int restoreCancellationCount = 0;
  std::optional<std::uint64_t> previousTerminalNanoseconds;
  std::uint64_t settlingIntervalNanoseconds;
  Configuration configuration;

  explicit SpaceVisualStabilityGate(Configuration config = applicationConfiguration())
      : settlingIntervalNanoseconds(config.normalSettlingNanoseconds), configuration(config) {}

  // Starts a new transition at t; returns its epoch.
  int beginGesture(std::uint64_t t);
  // Only `ended` and `cancelled` change anything; chooses the settling interval.
  void endGesture(GesturePhase phase, std::uint64_t t);
  RestoreEvaluation evaluate(std::uint64_t now, int forEpoch) const;
  // Counts a frame only once the quiet period has reached the settling interval.
  void recordDisplayFrame(std::uint64_t now, int forEpoch);

  // now − lastRelevantNanoseconds, 0 when now is earlier.
  std::uint64_t quietDuration(std::uint64_t now) const;
  // lastRelevantNanoseconds = max(itself, t).
  void noteRelevant(std::uint64_t t);
};

}  // namespace zembrol
