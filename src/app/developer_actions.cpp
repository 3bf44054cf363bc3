#include <QAction>
#include <QMenu>

#include "app/developer_actions.h"

#include "app/approval_cards.h"
#include "app/glow_controller.h"
#include "integration/agent_integration_manager.h"
#include "model/scheduler.h"
#include "app/auxiliary_windows.h"
#include "shell/mock_agent_service.h"
#include "approval/approval_popup_coordinator.h"
#include "hud/diagnostics_service.h"
#include "hud/hud_window_manager.h"
#include "model/user_defaults.h"

namespace zembrol {

ShellDeveloperActions::ShellDeveloperActions(AuxiliaryWindows& windows, GlowController& glow,
                                             ApprovalCards& cards, DiagnosticsService& diagnostics,
                                             AgentIntegrationManager& integrations,
                                             Scheduler& scheduler, UserDefaults& defaults,
                                             Hooks hooks, QObject* parent)
    : QObject(parent),
      m_windows(windows),
      m_glow(glow),
      m_cards(cards),
      m_diagnostics(diagnostics),
      m_integrations(integrations),
      m_scheduler(scheduler),
      m_defaults(defaults),
      m_hooks(std::move(hooks)) {}

void ShellDeveloperActions::addDeveloperItems(QMenu& menu) {
  DeveloperMenuState state;
  state.windowProfile = currentWindowProfile(m_defaults);
  state.detectionMode = m_glow.detectionMode();
  zembrol::addDeveloperItems(menu, *this, state);
}

void ShellDeveloperActions::showOnboarding() { m_windows.showGuide(); }

void ShellDeveloperActions::showOnboardingPermissions() { m_windows.showGuide(1); }

void ShellDeveloperActions::showInspector() { m_cards.openInspectorForPreview(); }

void ShellDeveloperActions::showPendingApproval() { m_cards.popup().showPendingApproval(); }

void ShellDeveloperActions::startManagedCodex() {
  m_scheduler.post([self = QPointer(this)] {
    if (self) self->m_integrations.startManagedCodex();
  });
}

void ShellDeveloperActions::runCodexTestPrompt() {
  m_scheduler.post([self = QPointer(this)] {
    if (self) {
      self->m_integrations.startManagedCodex(
          std::string(AgentIntegrationManager::kCodexTestPrompt));
    }
  });
}

void ShellDeveloperActions::selectScenario(QAction& item) {
  const std::optional<std::string> id = representedText(item);
  const std::optional<MockScenario> scenario = id ? fromRawValue<MockScenario>(*id) : std::nullopt;
  if (!scenario) return;
  // Set first: the preview's own change report then finds the live glow withheld.
  m_cards.markPreviewActive(true);
  m_cards.preview().loadScenario(*scenario);
  m_diagnostics.record("mock", "scenario", {{"name", *id}});
}

void ShellDeveloperActions::resetMockState() {
  m_cards.markPreviewActive(false);
  m_cards.preview().loadScenario(MockScenario::allIdle);
  m_hooks.refreshGlow();
}

void ShellDeveloperActions::showDiagnostics() { m_windows.openDiagnosticsWindow(); }

void ShellDeveloperActions::selectWindowProfile(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<HudWindowProfile> profile =
      text ? fromRawValue<HudWindowProfile>(*text) : std::nullopt;
  if (!profile) return;
  storeWindowProfile(m_defaults, *profile);
  checkOnly(item);
  m_glow.windowManager().applyWindowProfile();
}

void ShellDeveloperActions::selectAppearance(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<HudVisualState> state =
      text ? fromRawValue<HudVisualState>(*text) : std::nullopt;
  if (!state) return;
  m_glow.windowManager().setVisualState(*state);
  m_diagnostics.record("appearance", *text);
}

void ShellDeveloperActions::selectContourDebugMode(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<ContourDebugMode> mode =
      text ? fromRawValue<ContourDebugMode>(*text) : std::nullopt;
  if (!mode) return;
  m_glow.windowManager().setContourDebugMode(*mode);
  checkOnly(item);
}

void ShellDeveloperActions::preHiddenSwipeTest() {
  m_glow.windowManager().forceHide();
  m_diagnostics.record("experiment", "preHidden.begin",
                       {{"profile", std::string(rawValue(currentWindowProfile(m_defaults)))}});
  m_scheduler.scheduleAfter(kPreHiddenSwipeDelay, [self = QPointer(this)] {
    if (!self) return;
    // The normal restore, which also brings the other windows back.
    self->m_glow.windowManager().restoreAfterSpaceTransition();
    self->m_diagnostics.record("experiment", "preHidden.end");
  });
}

void ShellDeveloperActions::forceHideHUD() { m_glow.windowManager().forceHide(); }

void ShellDeveloperActions::restoreHUD() {
  SpaceTransitionCoordinator& coordinator = m_glow.spaceCoordinator();
  coordinator.stop();
  m_glow.windowManager().restoreAfterSpaceTransition();
  coordinator.setState(TransitionState::visible);  // also tells the diagnostics
}

void ShellDeveloperActions::simulateGestureBegan() { simulateGesture(GesturePhase::began); }

void ShellDeveloperActions::simulateGestureCancelled() { simulateGesture(GesturePhase::cancelled); }

void ShellDeveloperActions::simulateGesture(GesturePhase phase) {
  SpaceTransitionCoordinator& coordinator = m_glow.spaceCoordinator();
  coordinator.handleGesture(simulatedGesture(phase, coordinator.now()));
}

void ShellDeveloperActions::selectDetectionMode(QAction& item) {
  const std::optional<std::string> text = representedText(item);
  const std::optional<DetectionMode> mode =
      text ? fromRawValue<DetectionMode>(*text) : std::nullopt;
  if (!mode) return;
  m_glow.startDetector(*mode);
  checkOnly(item);
}

}  // namespace zembrol
