// The shell's developer actions: what the rows of the status menu's developer section do.

#include <QAction>
#include <QMenu>

#include "app/app_lifecycle.h"
#include "app/auxiliary_windows.h"
#include "app/mock_agent_service.h"
#include "approval/approval_popup_coordinator.h"
#include "hud/diagnostics_service.h"
#include "model/log.h"
#include "model/user_defaults.h"

namespace zembrol {

UserDefaults& AppLifecycle::userDefaults() {
  return m_options.defaults ? *m_options.defaults : standardUserDefaults();
}

void AppLifecycle::addDeveloperItems(QMenu& menu) {
  DeveloperMenuState state;
  state.windowProfile = currentWindowProfile(userDefaults());
  zembrol::addDeveloperItems(menu, *this, state);
}

void AppLifecycle::showOnboarding() { m_windows->showGuide(); }

void AppLifecycle::showOnboardingPermissions() { m_windows->showGuide(); }

void AppLifecycle::showInspector() { openInspectorForPreview(); }

void AppLifecycle::showPendingApproval() { approvalPopup().showPendingApproval(); }

void AppLifecycle::startManagedCodex() {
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
  const std::optional<MockScenario> scenario = id ? fromRawValue<MockScenario>(*id) : std::nullopt;
  if (!scenario) return;
  // Set first: the preview's own change report then finds the live glow withheld.
  m_mockPreviewActive = true;
  mockService().loadScenario(*scenario);
  m_diagnostics->record("mock", "scenario", {{"name", *id}});
}

void AppLifecycle::resetMockState() {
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
  storeWindowProfile(userDefaults(), *profile);
  checkOnly(item);
}

// These act through the HUD window manager, which the shell does not have yet.
void AppLifecycle::selectAppearance(QAction&) {}
void AppLifecycle::selectContourDebugMode(QAction&) {}
void AppLifecycle::preHiddenSwipeTest() {}
void AppLifecycle::forceHideHUD() {}
void AppLifecycle::restoreHUD() {}
void AppLifecycle::simulateGestureBegan() {}
void AppLifecycle::simulateGestureCancelled() {}
void AppLifecycle::selectDetectionMode(QAction&) {}

}  // namespace zembrol
