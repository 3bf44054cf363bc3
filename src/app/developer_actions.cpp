/*
 * Turns clicks on the developer rows into signals, diagnostics records, a stored window profile or
 * calls through the hooks. A row that stands for a choice hands over its action; the text in it is
 * parsed back into an enum value, and a text that does not parse ends the call before anything
 * changes. Codex starts and the delayed half of the swipe test go through the scheduler. Some
 * methods need the object again after a signal, so they ask a QPointer whether a receiver has
 * deleted it.
 */
#include "app/developer_actions.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include "hud/diagnostics_service.h"
#include "hud/hud_window_manager.h"
#include "integration/agent_integration_manager.h"
#include "model/clock.h"
#include "model/scheduler.h"
#include "model/user_defaults.h"

namespace zembrol {

ShellDeveloperActions::ShellDeveloperActions(DiagnosticsService& diagnostics, Scheduler& scheduler,
                                             const Clock& clock, UserDefaults& defaults,
                                             Hooks hooks, QObject* parent)
    : QObject(parent),
      m_diagnostics(diagnostics),
      m_scheduler(scheduler),
      m_clock(clock),
      m_defaults(defaults),
      m_hooks(std::move(hooks)) {}

void ShellDeveloperActions::addDeveloperItems(QMenu& menu) {
  DeveloperMenuState state;
  // Read at each call, so the marks show the profile and the detector mode in force when the rows
  // are built.
  state.windowProfile = currentWindowProfile(m_defaults);
  state.detectionMode = m_hooks.detectionMode();
  // The qualifier is needed: inside the class the bare name finds the one-argument member, which
  // hides the free function.
  zembrol::addDeveloperItems(menu, *this, state);
}

void ShellDeveloperActions::showOnboarding() { Q_EMIT guideRequested(0); }

void ShellDeveloperActions::showOnboardingPermissions() { Q_EMIT guideRequested(1); }

void ShellDeveloperActions::showInspector() { Q_EMIT inspectorRequested(); }

void ShellDeveloperActions::showPendingApproval() { Q_EMIT pendingApprovalRequested(); }

void ShellDeveloperActions::startManagedCodex() {
  // The task may run after this object is gone, hence the QPointer. nullopt means that no first
  // prompt is given.
  m_scheduler.post([self = QPointer(this)] {
    if (self) self->m_hooks.startManagedCodex(std::nullopt);
  });
}

void ShellDeveloperActions::runCodexTestPrompt() {
  m_scheduler.post([self = QPointer(this)] {
    if (self) {
      self->m_hooks.startManagedCodex(std::string(AgentIntegrationManager::kCodexTestPrompt));
    }
  });
}

void ShellDeveloperActions::selectScenario(QAction& item) {
  const std::optional<std::string> id = representedText(item);
  const std::optional<MockScenario> scenario = id ? fromRawValue<MockScenario>(*id) : std::nullopt;
  if (!scenario) return;
  const QPointer<ShellDeveloperActions> self(this);
  Q_EMIT scenarioChosen(*scenario);
  // m_diagnostics is reached through this object, so the record depends on its surviving the
  // signal. The logged name comes from a local copy of the row's text, not from the row.
  if (self) m_diagnostics.record("mock", "scenario", {{"name", *id}});
}

void ShellDeveloperActions::resetMockState() { Q_EMIT previewResetRequested(); }

void ShellDeveloperActions::showDiagnostics() { Q_EMIT diagnosticsRequested(); }

void ShellDeveloperActions::selectWindowProfile(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<HudWindowProfile> profile =
      text ? fromRawValue<HudWindowProfile>(*text) : std::nullopt;
  if (!profile) return;
  // Stored before the signal, which carries no value: a receiver that reads the defaults already
  // finds the new profile.
  storeWindowProfile(m_defaults, *profile);
  // The menu undoes the mark that the click itself made, so an accepted choice has to set it here.
  checkOnly(item);
  Q_EMIT windowProfileChosen();
}

void ShellDeveloperActions::selectAppearance(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<HudVisualState> state =
      text ? fromRawValue<HudVisualState>(*text) : std::nullopt;
  if (!state) return;
  const QPointer<ShellDeveloperActions> self(this);
  Q_EMIT appearanceChosen(*state);
  if (self) m_diagnostics.record("appearance", *text);
}

void ShellDeveloperActions::selectContourDebugMode(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<ContourDebugMode> mode =
      text ? fromRawValue<ContourDebugMode>(*text) : std::nullopt;
  if (!mode) return;
  Q_EMIT contourDebugModeChosen(*mode);
  checkOnly(item);
}

void ShellDeveloperActions::preHiddenSwipeTest() {
  const QPointer<ShellDeveloperActions> self(this);
  Q_EMIT hudHidingForced();
  if (!self) return;
  m_diagnostics.record("experiment", "preHidden.begin",
                       {{"profile", std::string(rawValue(currentWindowProfile(m_defaults)))}});
  // For one call: panels hidden and the begin record written at 0 s, the restore signalled and the
  // end record written about 10 s later. The object is checked on both sides of the restore
  // signal, since it can go during the wait or in a receiver.
  m_scheduler.scheduleAfter(kPreHiddenSwipeDelay, [self] {
    if (!self) return;
    // The normal restore, which also brings the other windows back.
    Q_EMIT self->spaceTransitionRestoreRequested();
    if (self) self->m_diagnostics.record("experiment", "preHidden.end");
  });
}

void ShellDeveloperActions::forceHideHUD() { Q_EMIT hudHidingForced(); }

void ShellDeveloperActions::restoreHUD() { Q_EMIT hudRestoreRequested(); }

void ShellDeveloperActions::simulateGestureBegan() { simulateGesture(GesturePhase::began); }

void ShellDeveloperActions::simulateGestureCancelled() { simulateGesture(GesturePhase::cancelled); }

void ShellDeveloperActions::simulateGesture(GesturePhase phase) {
  // The Space coordinator's time, read where it reads it.
  Q_EMIT gestureSimulated(simulatedGesture(phase, monotonicNanoseconds(m_clock.monotonicNow())));
}

void ShellDeveloperActions::selectDetectionMode(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<DetectionMode> mode =
      text ? fromRawValue<DetectionMode>(*text) : std::nullopt;
  if (!mode) return;
  Q_EMIT detectionModeChosen(*mode);
  checkOnly(item);
}

}  // namespace zembrol
