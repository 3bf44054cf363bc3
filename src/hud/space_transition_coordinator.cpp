/*
 * Runs each swipe as one epoch of the gate. A begin hides the panels and starts the watchdog; the
 * end starts the frame source and a timer for the moment the quiet period should be over. Timer
 * and frames both lead to evaluateRestore, which restores the windows, re-arms the timer or leaves
 * the next try to a later frame or event. Space and screen changes in between restart the quiet
 * period and the frame count.
 */
#include "hud/space_transition_coordinator.h"

#include <QPointer>

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "hud/diagnostics_service.h"

namespace zembrol {

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// Three decimals, so 1500000 ns gives "1.500".
std::string millisecondsText(std::uint64_t nanoseconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(nanoseconds) / 1'000'000.0);
  return text;
}

std::string optionalText(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : "none";
}

}  // namespace

SpaceTransitionCoordinator::SpaceTransitionCoordinator(
    HudWindowControlling& windows, DiagnosticsService& diagnostics, Scheduler& scheduler,
    std::function<std::uint64_t()> now, DisplayFrameSourceFactory frameSourceFactory,
    SpaceVisualStabilityGate gate, QObject* parent)
    : QObject(parent),
      m_windows(windows),
      m_diagnostics(diagnostics),
      m_scheduler(scheduler),
      m_now(std::move(now)),
      m_frameSourceFactory(std::move(frameSourceFactory)),
      m_gate(gate) {}

SpaceTransitionCoordinator::~SpaceTransitionCoordinator() { stop(); }

void SpaceTransitionCoordinator::setState(TransitionState state) {
  m_state = state;
  m_diagnostics.setTransitionState(state);
}

void SpaceTransitionCoordinator::handleGesture(const GestureSignal& signal) {
  // Two times are in play: t0 is when this handler ran, tc when the tap saw the gesture. The gate
  // is fed tc, and the diagnostics get t0 as well.
  const std::uint64_t t0 = m_now();
  const std::uint64_t tc = signal.callbackNanoseconds;
  switch (signal.gesture.phase) {
    case GesturePhase::began: {
      // Ends the previous swipe's timer and frame source. The new epoch then turns away callbacks
      // of the old one that still arrive.
      stop();
      const int epoch = m_gate.beginGesture(tc);
      m_state = TransitionState::gestureTracking;
      // Hide first: the time to the panels' order-out is what the diagnostics measure.
      const std::uint64_t t1 = m_now();
      m_windows.hideForSpaceTransition(tc);
      m_diagnostics.recordMainThreadHideStart(t1, t0);
      m_diagnostics.recordGesture(signal, t0);
      m_diagnostics.setTransitionState(TransitionState::gestureTracking);
      startWatchdog(epoch);
      return;
    }
    case GesturePhase::changed: {
      // Movement after an end, without a new begin, counts as a new swipe: it gets its own epoch,
      // and the pending restore is dropped.
      if (m_state == TransitionState::awaitingSystemStability) {
        stop();
        m_gate.beginGesture(tc);
      } else if (m_state != TransitionState::gestureTracking) {
        return;
      }
      if (!m_gate.restoreCompleted) {
        m_gate.gestureActive = true;
        m_gate.terminalPhase.reset();
        m_gate.terminalNanoseconds.reset();
        // Each movement restarts the quiet period and voids the frames counted so far.
        m_gate.noteRelevant(tc);
        m_gate.displayFramesAfterSettling = 0;
      }
      m_state = TransitionState::gestureTracking;
      m_windows.hideForSpaceTransition(tc);
      m_diagnostics.recordGesture(signal, t0);
      m_diagnostics.setTransitionState(TransitionState::gestureTracking);
      // Restarted on each movement, so it fires once 1500 ms pass without one.
      startWatchdog(m_gate.epoch);
      return;
    }
    case GesturePhase::ended:
    case GesturePhase::cancelled: {
      // A second end, or one without a tracked swipe, must not choose the settling interval again
      // or restart the frames.
      if (m_state != TransitionState::gestureTracking) return;
      m_gate.endGesture(signal.gesture.phase, tc);
      m_state = TransitionState::awaitingSystemStability;
      m_diagnostics.recordGesture(signal, t0);
      m_diagnostics.setTransitionState(TransitionState::awaitingSystemStability);
      startFrameSource(m_gate.epoch);
      // Replaces the watchdog, which uses the same timer slot.
      scheduleEvaluation(m_gate.epoch);
      recordTransitionDiagnostics(std::nullopt);
      return;
    }
  }
}

void SpaceTransitionCoordinator::activeSpaceDidChange() {
  if (m_state != TransitionState::gestureTracking &&
      m_state != TransitionState::awaitingSystemStability) {
    return;
  }
  const std::uint64_t t0 = m_now();
  m_gate.lastSpaceChangeNanoseconds = t0;
  m_gate.noteRelevant(t0);
  m_gate.displayFramesAfterSettling = 0;
  // The pending timer was set for the old quiet period, so it is set anew. While the fingers are
  // still moving there is nothing to schedule; the end of the swipe does that.
  if (m_state == TransitionState::awaitingSystemStability) scheduleEvaluation(m_gate.epoch);
  recordTransitionDiagnostics(std::nullopt);
}

void SpaceTransitionCoordinator::displayConfigurationDidChange() {
  if (m_state != TransitionState::gestureTracking &&
      m_state != TransitionState::awaitingSystemStability) {
    return;
  }
  const std::uint64_t t0 = m_now();
  // Blocks the restore even if the quiet period runs out before the posted follow-up has run. The
  // frame source keeps running, but the gate counts no frames while this is set.
  m_gate.displayReconfigurationActive = true;
  m_gate.noteRelevant(t0);
  m_gate.displayFramesAfterSettling = 0;
  cancelEvaluationTask();
  recordTransitionDiagnostics(std::nullopt);
  // After the main thread's other pending work: the screen change is absorbed by then.
  m_scheduler.post([self = QPointer(this)] {
    if (!self) return;
    const std::uint64_t t = self->m_now();
    // Cleared whatever the epoch is by now: beginGesture leaves this flag alone, so a swipe begun
    // in the meantime would otherwise stay blocked.
    self->m_gate.displayReconfigurationActive = false;
    self->m_gate.noteRelevant(t);
    self->m_gate.displayFramesAfterSettling = 0;
    if (self->m_state == TransitionState::awaitingSystemStability) {
      self->scheduleEvaluation(self->m_gate.epoch);
    }
  });
}

// Leaves the state and the gate as they are; callers that end a transition set those themselves.
void SpaceTransitionCoordinator::stop() {
  cancelEvaluationTask();
  if (m_frameSource) {
    m_frameSource->stop();
    m_frameSource.reset();
  }
}

// Zero means that no timer is pending. The timer callbacks reset the id first, so a later cancel
// does not name a timer that has already fired.
void SpaceTransitionCoordinator::cancelEvaluationTask() {
  if (m_evaluationTask) m_scheduler.cancel(m_evaluationTask);
  m_evaluationTask = 0;
}

void SpaceTransitionCoordinator::startFrameSource(int epoch) {
  if (m_frameSource) m_frameSource->stop();
  // Without a factory no frames are counted, and a gate that requires some stays shut.
  m_frameSource = m_frameSourceFactory ? m_frameSourceFactory([self = QPointer(this), epoch] {
    if (self) self->handleDisplayFrame(epoch);
  })
                                       : nullptr;
  if (m_frameSource) m_frameSource->start();
}

void SpaceTransitionCoordinator::handleDisplayFrame(int epoch) {
  if (epoch != m_gate.epoch || m_state != TransitionState::awaitingSystemStability) return;
  // Counted before evaluating, so the frame that completes the required number restores the
  // windows at once.
  m_gate.recordDisplayFrame(m_now(), epoch);
  evaluateRestore(epoch);
}

void SpaceTransitionCoordinator::scheduleEvaluation(int epoch) {
  cancelEvaluationTask();
  const RestoreEvaluation evaluation = m_gate.evaluate(m_now(), epoch);
  // The comparison keeps the unsigned subtraction from wrapping once the quiet is long enough.
  // With 215 ms to settle and 100.4 ms quiet, 114.6 ms remain and the timer is set for 115 ms.
  const std::uint64_t delay =
      evaluation.quietDurationNanoseconds < evaluation.settlingIntervalNanoseconds
          ? evaluation.settlingIntervalNanoseconds - evaluation.quietDurationNanoseconds
          : 0;
  // Whole milliseconds, rounded up: an early wake-up would only find the quiet a little short.
  const auto wait = std::chrono::milliseconds((delay + 999'999) / 1'000'000);
  m_evaluationTask = m_scheduler.scheduleAfter(wait, [self = QPointer(this), epoch] {
    if (!self) return;
    self->m_evaluationTask = 0;
    self->evaluateRestore(epoch);
  });
}

void SpaceTransitionCoordinator::evaluateRestore(int epoch) {
  const RestoreEvaluation evaluation = m_gate.evaluate(m_now(), epoch);
  recordTransitionDiagnostics(evaluation);
  if (evaluation.restoreAllowed) {
    restoreWindows(epoch);
  } else if (evaluation.reason == RestoreBlockedReason::settlingInterval) {
    scheduleEvaluation(epoch);
  }
}

void SpaceTransitionCoordinator::startWatchdog(int epoch) {
  cancelEvaluationTask();
  // It only records: a swipe that never ends keeps the HUD hidden until one does.
  m_evaluationTask = m_scheduler.scheduleAfter(kWatchdogDelay, [self = QPointer(this), epoch] {
    if (!self) return;
    self->m_evaluationTask = 0;
    // Both checks are needed: the epoch rules out a newer swipe, the state one that has ended
    // since.
    if (self->m_gate.epoch == epoch && self->m_state == TransitionState::gestureTracking) {
      self->recordTransitionDiagnostics(std::nullopt);
    }
  });
}

void SpaceTransitionCoordinator::restoreWindows(int epoch) {
  if (m_state != TransitionState::awaitingSystemStability || epoch != m_gate.epoch ||
      m_gate.restoreCompleted) {
    return;
  }
  // Marked before the windows are touched, so a call that comes back here during the restore
  // returns at the guard above. The restoring state also makes Space changes and stray movements
  // be ignored.
  m_gate.restoreCompleted = true;
  m_state = TransitionState::restoring;
  m_diagnostics.setTransitionState(TransitionState::restoring);
  stop();
  m_windows.restoreAfterSpaceTransition();
  // Read after the windows are back, so the durations include the restore call itself.
  const std::uint64_t t = m_now();
  // Gives "none" when the event did not happen, such as a swipe that changed no Space.
  const auto since = [t](const std::optional<std::uint64_t>& start) -> std::string {
    return start ? millisecondsText(t - *start) : "none";
  };
  std::string windowIDs;
  for (std::int64_t number : m_windows.windowNumbers()) {
    if (!windowIDs.empty()) windowIDs += ",";
    windowIDs += std::to_string(number);
  }
  m_diagnostics.record(
      "space", "restoreCompleted",
      {{"transitionEpoch", std::to_string(epoch)},
       {"hiddenDurationMs", m_gate.transitionStartedNanoseconds
                                ? millisecondsText(t - *m_gate.transitionStartedNanoseconds)
                                : millisecondsText(0)},
       {"gestureEndedToRestoreMs", since(m_gate.terminalNanoseconds)},
       {"spaceChangedToRestoreMs", since(m_gate.lastSpaceChangeNanoseconds)},
       {"restoredWindowIDs", windowIDs},
       {"duplicateRestorePrevented", "false"}});
  m_state = TransitionState::visible;
  m_diagnostics.setTransitionState(TransitionState::visible);
}

void SpaceTransitionCoordinator::recordTransitionDiagnostics(
    std::optional<RestoreEvaluation> evaluation) {
  // A caller that has just decided passes its evaluation, so the record shows the values behind
  // that decision; otherwise the gate is asked now, which changes nothing in it.
  const RestoreEvaluation e = evaluation ? *evaluation : m_gate.evaluate(m_now(), m_gate.epoch);
  m_diagnostics.record(
      "space", "restoreEvaluation",
      {{"transitionEpoch", std::to_string(m_gate.epoch)},
       {"gesturePhase",
        m_gate.terminalPhase ? std::string(gesturePhaseName(*m_gate.terminalPhase)) : "none"},
       {"lastGestureEventTime", std::to_string(m_gate.lastRelevantNanoseconds)},
       {"lastSpaceChangeTime", optionalText(m_gate.lastSpaceChangeNanoseconds)},
       {"quietDurationMs", millisecondsText(e.quietDurationNanoseconds)},
       {"displayFramesAfterQuiet", std::to_string(e.displayFrames)},
       {"hasPendingGesture", flag(m_gate.gestureActive)},
       {"systemStabilityCandidate", flag(e.systemStabilityCandidate)},
       {"restoreAllowed", flag(e.restoreAllowed)},
       {"restoreBlockedReason", std::string(rawValue(e.reason))}});
}

}  // namespace zembrol
