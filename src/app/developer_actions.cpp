#include "app/developer_actions.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include "hud/diagnostics_service.h"
#include "hud/hud_window_manager.h"
#include "hud/space_transition_coordinator.h"
#include "integration/agent_integration_manager.h"
#include "model/scheduler.h"
#include "model/user_defaults.h"
#include "shell/mock_agent_service.h"

namespace zembrol {

ShellDeveloperActions::ShellDeveloperActions(DiagnosticsService& diagnostics, Scheduler& scheduler,
                                             UserDefaults& defaults, Hooks hooks, QObject* parent)
    : QObject(parent),
      m_diagnostics(diagnostics),
      m_scheduler(scheduler),
      m_defaults(defaults),
      m_hooks(std::move(hooks)) {}

void ShellDeveloperActions::addDeveloperItems(QMenu& menu) {
  DeveloperMenuState state;
  state.windowProfile = currentWindowProfile(m_defaults);
  state.detectionMode = m_hooks.detectionMode();
  zembrol::addDeveloperItems(menu, *this, state);
}

void ShellDeveloperActions::showOnboarding() { m_hooks.showGuide(0); }

void ShellDeveloperActions::showOnboardingPermissions() { m_hooks.showGuide(1); }

void ShellDeveloperActions::showInspector() { m_hooks.showInspector(); }

void ShellDeveloperActions::showPendingApproval() { m_hooks.showPendingApproval(); }

void ShellDeveloperActions::startManagedCodex() {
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
  // Set first: the preview's own change report then finds the live glow withheld.
  m_hooks.markPreviewActive(true);
  m_hooks.preview().loadScenario(*scenario);
  m_diagnostics.record("mock", "scenario", {{"name", *id}});
}

void ShellDeveloperActions::resetMockState() {
  m_hooks.markPreviewActive(false);
  m_hooks.preview().loadScenario(MockScenario::allIdle);
  m_hooks.refreshGlow();
}

void ShellDeveloperActions::showDiagnostics() { m_hooks.showDiagnostics(); }

void ShellDeveloperActions::selectWindowProfile(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<HudWindowProfile> profile =
      text ? fromRawValue<HudWindowProfile>(*text) : std::nullopt;
  if (!profile) return;
  storeWindowProfile(m_defaults, *profile);
  checkOnly(item);
  m_hooks.hud().applyWindowProfile();
}

void ShellDeveloperActions::selectAppearance(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<HudVisualState> state =
      text ? fromRawValue<HudVisualState>(*text) : std::nullopt;
  if (!state) return;
  m_hooks.hud().setVisualState(*state);
  m_diagnostics.record("appearance", *text);
}

void ShellDeveloperActions::selectContourDebugMode(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<ContourDebugMode> mode =
      text ? fromRawValue<ContourDebugMode>(*text) : std::nullopt;
  if (!mode) return;
  m_hooks.hud().setContourDebugMode(*mode);
  checkOnly(item);
}

void ShellDeveloperActions::preHiddenSwipeTest() {
  m_hooks.hud().forceHide();
  m_diagnostics.record("experiment", "preHidden.begin",
                       {{"profile", std::string(rawValue(currentWindowProfile(m_defaults)))}});
  m_scheduler.scheduleAfter(kPreHiddenSwipeDelay, [self = QPointer(this)] {
    if (!self) return;
    // The normal restore, which also brings the other windows back.
    self->m_hooks.hud().restoreAfterSpaceTransition();
    self->m_diagnostics.record("experiment", "preHidden.end");
  });
}

void ShellDeveloperActions::forceHideHUD() { m_hooks.hud().forceHide(); }

void ShellDeveloperActions::restoreHUD() {
  SpaceTransitionCoordinator& coordinator = m_hooks.spaces();
  coordinator.stop();
  m_hooks.hud().restoreAfterSpaceTransition();
  coordinator.setState(TransitionState::visible);  // also tells the diagnostics
}

void ShellDeveloperActions::simulateGestureBegan() { simulateGesture(GesturePhase::began); }

void ShellDeveloperActions::simulateGestureCancelled() { simulateGesture(GesturePhase::cancelled); }

void ShellDeveloperActions::simulateGesture(GesturePhase phase) {
  SpaceTransitionCoordinator& coordinator = m_hooks.spaces();
  coordinator.handleGesture(simulatedGesture(phase, coordinator.now()));
}

void ShellDeveloperActions::selectDetectionMode(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<DetectionMode> mode =
      text ? fromRawValue<DetectionMode>(*text) : std::nullopt;
  if (!mode) return;
  m_hooks.startDetector(*mode);
  checkOnly(item);
}

}  // namespace zembrol
