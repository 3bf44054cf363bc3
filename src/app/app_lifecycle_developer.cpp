// The shell's developer actions: what the rows of the status menu's developer section do.

#include <QAction>
#include <QMenu>

#include "app/app_lifecycle.h"
#include "app/auxiliary_windows.h"
#include "shell/mock_agent_service.h"
#include "approval/approval_popup_coordinator.h"
#include "hud/diagnostics_service.h"
#include "hud/hud_window_manager.h"
#include "model/user_defaults.h"

namespace zembrol {

UserDefaults& AppLifecycle::userDefaults() {
  return m_options.defaults ? *m_options.defaults : standardUserDefaults();
}

void AppLifecycle::addDeveloperItems(QMenu& menu) {
  DeveloperMenuState state;
  state.windowProfile = currentWindowProfile(userDefaults());
  state.detectionMode = m_glow->detectionMode();
  // The namespace is spelled out because this member has the same name and would hide the free
  // function.
  zembrol::addDeveloperItems(menu, *this, state);
}

void AppLifecycle::showOnboarding() { m_windows->showGuide(); }

void AppLifecycle::showOnboardingPermissions() { m_windows->showGuide(1); }

void AppLifecycle::showInspector() { openInspectorForPreview(); }

void AppLifecycle::showPendingApproval() { approvalPopup().showPendingApproval(); }

void AppLifecycle::startManagedCodex() {
  // Posted, so the menu action returns before the start begins. If the root is gone by the time
  // the task runs, nothing is started.
  m_scheduler->post([self = QPointer(this)] {
    if (self) self->m_integrations->startManagedCodex();
  });
}

void AppLifecycle::runCodexTestPrompt() {
  m_scheduler->post([self = QPointer(this)] {
    if (self) {
      self->m_integrations->startManagedCodex(std::string(AgentIntegrationManager::kCodexTestPrompt));
    }
  });
}

void AppLifecycle::selectScenario(QAction& item) {
  const std::optional<std::string> id = representedText(item);
  // An item without text, or with text that names no scenario, leaves both the preview and the
  // live glow as they are.
  const std::optional<MockScenario> scenario = id ? fromRawValue<MockScenario>(*id) : std::nullopt;
  if (!scenario) return;
  // Set first: the preview's own change report then finds the live glow withheld.
  m_mockPreviewActive = true;
  mockService().loadScenario(*scenario);
  // `id` holds a value here, since a scenario can only have come from one.
  m_diagnostics->record("mock", "scenario", {{"name", *id}});
}

void AppLifecycle::resetMockState() {
  // Cleared before the idle scenario loads, so the change this causes no longer finds the live
  // glow withheld. The refresh at the end then computes it from the real agents.
  m_mockPreviewActive = false;
  mockService().loadScenario(MockScenario::allIdle);
  refreshGlow();
}

void AppLifecycle::showDiagnostics() { m_windows->openDiagnosticsWindow(); }

void AppLifecycle::selectWindowProfile(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<HudWindowProfile> profile =
      text ? fromRawValue<HudWindowProfile>(*text) : std::nullopt;
  if (!profile) return;
  // applyWindowProfile is given no profile, so the new choice is stored before it runs.
  storeWindowProfile(userDefaults(), *profile);
  checkOnly(item);
  m_glow->windowManager().applyWindowProfile();
}

// Unlike the window profile, the chosen state is neither stored in the defaults nor check-marked
// here. It is handed to the window manager and recorded.
void AppLifecycle::selectAppearance(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<HudVisualState> state = text ? fromRawValue<HudVisualState>(*text) : std::nullopt;
  if (!state) return;
  m_glow->windowManager().setVisualState(*state);
  m_diagnostics->record("appearance", *text);
}

void AppLifecycle::selectContourDebugMode(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<ContourDebugMode> mode =
      text ? fromRawValue<ContourDebugMode>(*text) : std::nullopt;
  if (!mode) return;
  m_glow->windowManager().setContourDebugMode(*mode);
  checkOnly(item);
}

// Hides the HUD ahead of time and restores it after kPreHiddenSwipeDelay, which leaves that long
// to try a swipe with the HUD already gone. The begin and end records bracket the trial in the
// diagnostics.
void AppLifecycle::preHiddenSwipeTest() {
  m_glow->windowManager().forceHide();
  m_diagnostics->record("experiment", "preHidden.begin",
                        {{"profile", std::string(rawValue(currentWindowProfile(userDefaults())))}});
  m_scheduler->scheduleAfter(kPreHiddenSwipeDelay, [self = QPointer(this)] {
    // If the root ends during the delay, neither the restore nor the end record happens.
    if (!self) return;
    // The normal restore, which also brings the other windows back.
    self->m_glow->windowManager().restoreAfterSpaceTransition();
    self->m_diagnostics->record("experiment", "preHidden.end");
  });
}

// Starts no timer of its own, unlike the pre-hidden test; restoreHUD is the matching way back.
void AppLifecycle::forceHideHUD() { m_glow->windowManager().forceHide(); }

void AppLifecycle::restoreHUD() {
  SpaceTransitionCoordinator& coordinator = m_glow->spaceCoordinator();
  // The coordinator is stopped before the windows come back and is set to visible only after that,
  // so its state does not claim visibility too early.
  coordinator.stop();
  m_glow->windowManager().restoreAfterSpaceTransition();
  coordinator.setState(TransitionState::visible);  // also tells the diagnostics
}

void AppLifecycle::simulateGestureBegan() { simulateGesture(GesturePhase::began); }

void AppLifecycle::simulateGestureCancelled() { simulateGesture(GesturePhase::cancelled); }

void AppLifecycle::simulateGesture(GesturePhase phase) {
  SpaceTransitionCoordinator& coordinator = m_glow->spaceCoordinator();
  // The event is stamped with the coordinator's own time, so it lies on the same clock as the
  // coordinator's other readings.
  coordinator.handleGesture(simulatedGesture(phase, coordinator.now()));
}

void AppLifecycle::selectDetectionMode(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<DetectionMode> mode = text ? fromRawValue<DetectionMode>(*text) : std::nullopt;
  if (!mode) return;
  // The detector is started before the check mark moves, and an unknown mode has already returned
  // above, so it changes neither.
  m_glow->startDetector(*mode);
  checkOnly(item);
}

}  // namespace zembrol
