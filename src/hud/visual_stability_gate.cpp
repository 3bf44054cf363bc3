/*
 * Keeps the facts of one swipe and derives from them whether a restore is allowed. beginGesture
 * resets them under a new epoch, endGesture picks the settling interval, and recordDisplayFrame
 * counts frames once that interval is over. evaluate only reads, so it can be called at any time.
 */
#include "hud/visual_stability_gate.h"

#include <algorithm>
#include <limits>

namespace zembrol {

int SpaceVisualStabilityGate::beginGesture(std::uint64_t t) {
  // A swipe that had ended but not yet been restored is superseded.
  if (!restoreCompleted && terminalPhase) ++restoreCancellationCount;
  // Calls that still carry the former number are refused from here on. previousTerminalNanoseconds
  // is kept on purpose: endGesture needs it to spot swipes in quick succession.
  ++epoch;
  gestureActive = true;
  terminalPhase.reset();
  terminalNanoseconds.reset();
  lastSpaceChangeNanoseconds.reset();
  transitionStartedNanoseconds = t;
  lastRelevantNanoseconds = t;
  displayFramesAfterSettling = 0;
  restoreCompleted = false;
  settlingIntervalNanoseconds = configuration.normalSettlingNanoseconds;
  return epoch;
}

void SpaceVisualStabilityGate::endGesture(GesturePhase phase, std::uint64_t t) {
  if (phase != GesturePhase::ended && phase != GesturePhase::cancelled) return;
  gestureActive = false;
  terminalPhase = phase;
  terminalNanoseconds = t;
  noteRelevant(t);
  const std::uint64_t duration = transitionStartedNanoseconds
                                     ? t - *transitionStartedNanoseconds
                                     : std::numeric_limits<std::uint64_t>::max();
  const bool rapidSequence =
      previousTerminalNanoseconds &&
      t - *previousTerminalNanoseconds <= configuration.rapidSequenceWindowNanoseconds;
  // Rapid wins over cancelled. By default a 150 ms swipe is rapid by its length (at most 180 ms),
  // and a 300 ms one is if the previous swipe ended 600 ms before its end (at most 700 ms).
  if (rapidSequence || duration <= configuration.rapidGestureDurationNanoseconds) {
    settlingIntervalNanoseconds = configuration.rapidSettlingNanoseconds;
  } else if (phase == GesturePhase::cancelled) {
    settlingIntervalNanoseconds = configuration.cancelledSettlingNanoseconds;
  } else {
    settlingIntervalNanoseconds = configuration.normalSettlingNanoseconds;
  }
  // Stored after the comparison above; earlier, each swipe would be measured against itself and
  // count as rapid.
  previousTerminalNanoseconds = t;
  displayFramesAfterSettling = 0;
}

std::uint64_t SpaceVisualStabilityGate::quietDuration(std::uint64_t now) const {
  return now >= lastRelevantNanoseconds ? now - lastRelevantNanoseconds : 0;
}

void SpaceVisualStabilityGate::noteRelevant(std::uint64_t t) {
  // Times from the tap and from the main thread can arrive out of order; an older one must not
  // lengthen the quiet period.
  lastRelevantNanoseconds = std::max(lastRelevantNanoseconds, t);
}

RestoreEvaluation SpaceVisualStabilityGate::evaluate(std::uint64_t now, int forEpoch) const {
  const std::uint64_t quiet = quietDuration(now);
  RestoreBlockedReason reason = RestoreBlockedReason::none;
  // The first reason that applies is reported, and the coordinator acts on it: it sets a timer for
  // settlingInterval, so that must come before the missing frames.
  if (forEpoch != epoch) {
    reason = RestoreBlockedReason::staleEpoch;
  } else if (restoreCompleted) {
    reason = RestoreBlockedReason::alreadyRestored;
  } else if (gestureActive) {
    reason = RestoreBlockedReason::gestureActive;
  } else if (!terminalPhase) {
    reason = RestoreBlockedReason::noTerminalEvent;
  } else if (displayReconfigurationActive) {
    reason = RestoreBlockedReason::displayReconfiguration;
  } else if (quiet < settlingIntervalNanoseconds) {
    reason = RestoreBlockedReason::settlingInterval;
  } else if (displayFramesAfterSettling < configuration.requiredFrames) {
    reason = RestoreBlockedReason::awaitingDisplayFrames;
  }
  const bool allowed = reason == RestoreBlockedReason::none;
  return {epoch,
          allowed,
          allowed,
          reason,
          settlingIntervalNanoseconds,
          quiet,
          displayFramesAfterSettling};
}

void SpaceVisualStabilityGate::recordDisplayFrame(std::uint64_t now, int forEpoch) {
  if (forEpoch != epoch || gestureActive || !terminalPhase || displayReconfigurationActive) return;
  // With 215 ms to settle after an event at 1000 ms, a frame at 1200 ms is not counted; those at
  // 1216, 1232, 1248 and 1264 ms are, and the fourth meets the default requirement.
  if (quietDuration(now) < settlingIntervalNanoseconds) return;
  ++displayFramesAfterSettling;
}

}  // namespace zembrol
