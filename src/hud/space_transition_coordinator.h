#pragma once
// SpaceTransitionCoordinator: hides every HUD panel the moment a horizontal Space swipe begins and
// brings them back only once the visual-stability gate allows it: the swipe has ended, nothing
// relevant happened for the settling interval, no screen change is being absorbed, and the
// display has drawn its frames since. It feeds the gate, runs the one pending timer (watchdog or
// next evaluation) and the frame source, and records each step in the diagnostics.
//
// Main thread only. Timers, frames and the reconfiguration follow-up carry their epoch and hold
// the coordinator through a QPointer, so a late or cancelled callback cannot restore a newer
// transition, nor run once the coordinator is gone.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "hud/frame_clock.h"
#include "hud/gesture.h"
#include "hud/transition_state.h"
#include "hud/visual_stability_gate.h"
#include "model/scheduler.h"

namespace zembrol {

class DiagnosticsService;

// What the coordinator asks of the HUD window manager.
class HudWindowControlling {
 public:
  virtual ~HudWindowControlling() = default;
  virtual std::vector<std::int64_t> windowNumbers() const = 0;
  virtual int panelCount() const = 0;
  // `callbackNanoseconds`: tap time of the gesture behind the hide, when known.
  virtual void hideForSpaceTransition(std::optional<std::uint64_t> callbackNanoseconds) = 0;
  virtual void restoreAfterSpaceTransition() = 0;
};

class SpaceTransitionCoordinator : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kWatchdogDelay{1500};

  SpaceTransitionCoordinator(HudWindowControlling& windows, DiagnosticsService& diagnostics,
                             Scheduler& scheduler, std::function<std::uint64_t()> now,
                             DisplayFrameSourceFactory frameSourceFactory,
                             SpaceVisualStabilityGate gate = SpaceVisualStabilityGate(),
                             QObject* parent = nullptr);
  ~SpaceTransitionCoordinator() override;

  void handleGesture(const GestureSignal& signal);
  void activeSpaceDidChange();
  // Each time the shell applies a screen list, before the HUD windows are reconciled.
  void displayConfigurationDidChange();
  // Cancels the pending timer and stops the frame source.
  void stop();

  TransitionState state() const { return m_state; }
  // The owner's writes: start-up, shut-down and a manual restore; also told to the diagnostics.
  void setState(TransitionState state);

  const SpaceVisualStabilityGate& gate() const { return m_gate; }
  // The coordinator's clock: monotonic nanoseconds, as gesture times are given.
  std::uint64_t now() const { return m_now(); }
  bool hasFrameSource() const { return m_frameSource != nullptr; }

 private:
  void startFrameSource(int epoch);
  void handleDisplayFrame(int epoch);
  void scheduleEvaluation(int epoch);
  void evaluateRestore(int epoch);
  void startWatchdog(int epoch);
  void restoreWindows(int epoch);
  void recordTransitionDiagnostics(std::optional<RestoreEvaluation> evaluation);
  void cancelEvaluationTask();

  HudWindowControlling& m_windows;
  DiagnosticsService& m_diagnostics;
  Scheduler& m_scheduler;
  std::function<std::uint64_t()> m_now;
  DisplayFrameSourceFactory m_frameSourceFactory;
  SpaceVisualStabilityGate m_gate;
  std::unique_ptr<DisplayFrameSource> m_frameSource;
  Scheduler::TimerId m_evaluationTask = 0;
  TransitionState m_state = TransitionState::hidden;
};

}  // namespace zembrol
