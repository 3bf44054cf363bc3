/*
 * Checks the gate that decides when a swipe has settled enough to show the HUD again. The gate has
 * no clock: beginGesture opens an epoch, endGesture picks the settling interval,
 * recordDisplayFrame counts frames once that interval has been quiet, and evaluate gives the
 * verdict with its reason. Times are passed in as nanoseconds, so boundaries are tested to the
 * exact value. Callers must hand back the epoch they got from beginGesture, because calls with
 * another one are refused.
 */
#include "hud/visual_stability_gate.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t s = 1'000'000'000;

// Three distinct intervals, so a wrong choice shows.
SpaceVisualStabilityGate::Configuration distinctConfiguration() {
  // Only the settling intervals differ from the defaults; the tests still rely on the default 700
  // ms window, 180 ms swipe limit and four frames.
  SpaceVisualStabilityGate::Configuration c;
  c.normalSettlingNanoseconds = 215 * ms;
  c.rapidSettlingNanoseconds = 120 * ms;
  c.cancelledSettlingNanoseconds = 330 * ms;
  return c;
}

TEST(VisualStabilityGate, SettlingIntervalFollowsTheSwipe) {
  struct Case {
    const char* what;
    std::uint64_t end;
    GesturePhase phase;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"150 ms swipe is rapid", s + 150 * ms, GesturePhase::ended, 120 * ms},
      {"180 ms swipe is still rapid", s + 180 * ms, GesturePhase::ended, 120 * ms},
      {"300 ms swipe is normal", s + 300 * ms, GesturePhase::ended, 215 * ms},
      {"300 ms cancelled swipe", s + 300 * ms, GesturePhase::cancelled, 330 * ms},
  };
  for (const Case& c : cases) {
    // A fresh gate per case: an earlier end within the 700 ms window would make the next swipe
    // rapid whatever its length.
    SpaceVisualStabilityGate gate(distinctConfiguration());
    gate.beginGesture(s);
    gate.endGesture(c.phase, c.end);
    EXPECT_EQ(gate.settlingIntervalNanoseconds, c.expected) << c.what;
    EXPECT_EQ(gate.previousTerminalNanoseconds, c.end) << c.what;
  }
}

TEST(VisualStabilityGate, RapidSequenceWindowIsInclusive) {
  // The window runs from one end to the next, not from end to start: the second swipe starts about
  // 300 ms after the first end in both runs, yet one extra nanosecond between the ends changes the
  // interval from 120 to 215 ms.
  for (std::uint64_t gap : {700 * ms, 700 * ms + 1}) {
    SpaceVisualStabilityGate gate(distinctConfiguration());
    gate.beginGesture(s);
    gate.endGesture(GesturePhase::ended, 2 * s);
    gate.beginGesture(2 * s + gap - 400 * ms);  // a 400 ms swipe: not rapid by its duration
    gate.endGesture(GesturePhase::ended, 2 * s + gap);
    EXPECT_EQ(gate.settlingIntervalNanoseconds, gap == 700 * ms ? 120 * ms : 215 * ms) << gap;
  }
}

TEST(VisualStabilityGate, EndWithoutStartIsRapidOnlyByTheWindow) {
  SpaceVisualStabilityGate gate(distinctConfiguration());
  // With neither a start nor an earlier end there is nothing to measure, so the normal interval
  // applies.
  gate.endGesture(GesturePhase::ended, 5 * s);
  EXPECT_EQ(gate.settlingIntervalNanoseconds, 215 * ms);
  // Only 100 ms after the previous end, so the rapid interval of 120 ms wins over the 330 ms for
  // cancelled swipes.
  gate.endGesture(GesturePhase::cancelled, 5 * s + 100 * ms);
  EXPECT_EQ(gate.settlingIntervalNanoseconds, 120 * ms);
}

TEST(VisualStabilityGate, BeganOrChangedLeaveTheGateAlone) {
  SpaceVisualStabilityGate gate(distinctConfiguration());
  gate.beginGesture(s);
  const int epoch = gate.epoch;
  const std::uint64_t relevant = gate.lastRelevantNanoseconds;
  // Only ended and cancelled are terminal. Other phases must not move the last relevant time, or
  // the quiet period would be measured from the wrong moment.
  gate.endGesture(GesturePhase::began, 3 * s);
  gate.endGesture(GesturePhase::changed, 3 * s);
  EXPECT_TRUE(gate.gestureActive);
  EXPECT_FALSE(gate.terminalPhase);
  EXPECT_EQ(gate.epoch, epoch);
  EXPECT_EQ(gate.lastRelevantNanoseconds, relevant);
}

TEST(VisualStabilityGate, CancellationsCountOnlySupersededEndedSwipes) {
  SpaceVisualStabilityGate gate(distinctConfiguration());
  gate.beginGesture(s);
  gate.beginGesture(s + 10 * ms);  // still active: no terminal phase
  EXPECT_EQ(gate.epoch, 2);
  EXPECT_EQ(gate.restoreCancellationCount, 0);
  gate.endGesture(GesturePhase::ended, s + 300 * ms);
  gate.beginGesture(s + 400 * ms);  // ended but not restored
  EXPECT_EQ(gate.restoreCancellationCount, 1);
  gate.endGesture(GesturePhase::ended, 2 * s);
  // Set directly, as if the HUD had been shown again; the next begin then opens epoch 4 but
  // supersedes nothing.
  gate.restoreCompleted = true;
  gate.beginGesture(3 * s);
  EXPECT_EQ(gate.restoreCancellationCount, 1);
  EXPECT_EQ(gate.epoch, 4);
}

TEST(VisualStabilityGate, EvaluationReasonsInOrder) {
  SpaceVisualStabilityGate gate(distinctConfiguration());
  // The epoch of a fresh gate is 0, so this call is not stale and reaches the check for a terminal
  // event.
  EXPECT_EQ(gate.evaluate(s, 0).reason, RestoreBlockedReason::noTerminalEvent);
  const int epoch = gate.beginGesture(s);
  EXPECT_EQ(gate.evaluate(s, epoch).reason, RestoreBlockedReason::gestureActive);
  gate.endGesture(GesturePhase::ended, s + 300 * ms);
  EXPECT_EQ(gate.evaluate(s + 400 * ms, epoch).reason, RestoreBlockedReason::settlingInterval);
  // Earlier than the last relevant time: quiet 0.
  const RestoreEvaluation early = gate.evaluate(s, epoch);
  EXPECT_EQ(early.quietDurationNanoseconds, 0u);
  EXPECT_EQ(early.reason, RestoreBlockedReason::settlingInterval);

  // That is 1.515 seconds; reaching the interval exactly is enough, both for counting frames and
  // for the verdict.
  const std::uint64_t settled = s + 300 * ms + 215 * ms;  // quiet exactly the interval
  for (int frame = 0; frame < 3; ++frame) gate.recordDisplayFrame(settled, epoch);
  EXPECT_EQ(gate.evaluate(settled, epoch).reason, RestoreBlockedReason::awaitingDisplayFrames);
  gate.recordDisplayFrame(settled, epoch);
  const RestoreEvaluation allowed = gate.evaluate(settled, epoch);
  EXPECT_EQ(allowed.reason, RestoreBlockedReason::none);
  EXPECT_TRUE(allowed.restoreAllowed);
  EXPECT_TRUE(allowed.systemStabilityCandidate);
  EXPECT_EQ(allowed.displayFrames, 4);
  EXPECT_EQ(allowed.quietDurationNanoseconds, 215 * ms);

  // The result carries the gate's current epoch, not the outdated one the caller passed.
  const RestoreEvaluation stale = gate.evaluate(settled, epoch - 1);
  EXPECT_EQ(stale.reason, RestoreBlockedReason::staleEpoch);
  EXPECT_FALSE(stale.restoreAllowed);
  EXPECT_EQ(stale.epoch, epoch);

  // Four frames are already counted, so the flag alone must block the restore.
  gate.displayReconfigurationActive = true;
  EXPECT_EQ(gate.evaluate(settled, epoch).reason, RestoreBlockedReason::displayReconfiguration);
  gate.displayReconfigurationActive = false;
  gate.restoreCompleted = true;
  EXPECT_EQ(gate.evaluate(settled, epoch).reason, RestoreBlockedReason::alreadyRestored);
}

TEST(VisualStabilityGate, FramesCountOnlyAfterTheQuietPeriod) {
  SpaceVisualStabilityGate gate(distinctConfiguration());
  const int epoch = gate.beginGesture(s);
  gate.recordDisplayFrame(2 * s, epoch);  // gesture active
  gate.endGesture(GesturePhase::ended, s + 300 * ms);
  // Quiet has lasted 214 of the required 215 ms.
  gate.recordDisplayFrame(s + 514 * ms, epoch);      // 1 ms short
  gate.recordDisplayFrame(s + 600 * ms, epoch + 1);  // another epoch
  gate.displayReconfigurationActive = true;
  gate.recordDisplayFrame(s + 600 * ms, epoch);
  EXPECT_EQ(gate.displayFramesAfterSettling, 0);
  gate.displayReconfigurationActive = false;
  // The refused calls left no trace: the first frame that meets all conditions counts as 1.
  gate.recordDisplayFrame(s + 515 * ms, epoch);
  EXPECT_EQ(gate.displayFramesAfterSettling, 1);
}

TEST(VisualStabilityGate, StartsAsTheApplicationConfiguresIt) {
  const SpaceVisualStabilityGate gate;
  EXPECT_EQ(gate.epoch, 0);
  EXPECT_EQ(gate.settlingIntervalNanoseconds, 215 * ms);
  EXPECT_EQ(gate.configuration.rapidSequenceWindowNanoseconds, 700 * ms);
  EXPECT_EQ(gate.configuration.rapidGestureDurationNanoseconds, 180 * ms);
  EXPECT_EQ(gate.configuration.requiredFrames, 4);
  // The text form is what the diagnostic events carry as restoreBlockedReason, so renaming it
  // would break their readers.
  EXPECT_EQ(rawValue(RestoreBlockedReason::awaitingDisplayFrames), "awaitingDisplayFrames");
}

}  // namespace
}  // namespace zembrol
