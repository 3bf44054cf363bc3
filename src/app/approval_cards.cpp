#include "app/approval_cards.h"

#include <QPointer>

#include <set>

#include "app/auxiliary_windows.h"
#include "app/glow_controller.h"
#include "app/remote_approval_wiring.h"
#include "approval/approval_popup_coordinator.h"
#include "approval/desktop_display_preferences.h"
#include "hud/hud_window_manager.h"
#include "integration/agent_integration_manager.h"
#include "remote/remote_bridge.h"
#include "model/user_defaults.h"
#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"

namespace zembrol {

ApprovalCards::ApprovalCards(AgentIntegrationManager& integrations, ZembrolSettings& settings,
                             Environment environment, Hooks hooks, QObject* parent)
    : QObject(parent),
      m_integrations(integrations),
      m_settings(settings),
      m_env(std::move(environment)),
      m_hooks(std::move(hooks)) {}

ApprovalCards::~ApprovalCards() = default;

ApprovalPopupCoordinator& ApprovalCards::popup() {
  if (m_popup) return *m_popup;
  ApprovalPopupCoordinator::Environment env;
  env.makePanel = m_env.makePanel;
  env.defaults = m_env.defaults ? m_env.defaults : &standardUserDefaults();
  env.screens = m_env.screens;
  env.scheduler = m_env.scheduler;
  env.clock = m_env.clock;  // the collapse after 20 s runs on the shell's clock
  env.preferences = m_env.preferences ? m_env.preferences : &desktopDisplayPreferences();
  ZembrolSettings* settings = &m_settings;
  ApprovalPopupCoordinator::Settings popupSettings{
      [settings] { return settings->approvalPopupMode(); },
      [settings] { return settings->queueLayoutMode(); },
      [settings] { return settings->showExternalDisplayPill(); },
      [settings] { return settings->externalDisplayPillScale(); }};
  // The user's click goes to the agent.
  auto decide = [self = QPointer(this)](const std::string& id, const AgentDecision& decision) {
    if (self) self->m_integrations.submit(decision, id);
  };
  m_popup = std::make_unique<ApprovalPopupCoordinator>(
      m_integrations.store(), std::move(popupSettings), std::move(decide), std::move(env));
  return *m_popup;
}

MockAgentService& ApprovalCards::preview() {
  if (m_preview) return *m_preview;
  m_preview = std::make_unique<MockAgentService>(m_settings);
  m_preview->presentationDidChange = [self = QPointer(this)] {
    if (self && self->m_hooks.previewDidChange) self->m_hooks.previewDidChange();
  };
  return *m_preview;
}

void ApprovalCards::connect(GlowController& glow, RemoteApprovalWiring& remote,
                            AuxiliaryWindows& windows) {
  const QPointer<ApprovalCards> self(this);
  const QPointer<GlowController> hud(&glow);
  const QPointer<RemoteApprovalWiring> phones(&remote);
  ApprovalPopupCoordinator& cards = popup();
  cards.activity = [self] { return self ? self->activeProviders() : std::vector<AgentActivity>{}; };
  cards.notchFrames = [hud] {
    return hud ? hud->windowManager().notchFrames() : std::vector<Rect>{};
  };
  cards.onGlowChange = [self](std::optional<AgentProvider>, bool) {
    if (self && self->m_hooks.refreshGlow) self->m_hooks.refreshGlow();
  };
  cards.visibilityAuthority = [hud] {
    return hud && hud->visibilityPolicy().kind == HudVisibilityPolicy::Kind::allowed;
  };
  cards.escalationProvider = [phones](const std::string& id) -> std::optional<EscalationInfo> {
    if (!phones || !phones->bridge()) return std::nullopt;
    return phones->bridge()->escalation(id);
  };
  windows.suppressPopups = [self] {
    if (self) self->hideForWorkspaceSwitch();
  };
  windows.restorePopups = [self] {
    if (self) self->showAfterWorkspaceSwitch();
  };
}

void ApprovalCards::setPreviewActive(bool active) {
  m_previewActive = active;
  if (m_hooks.refreshGlow) m_hooks.refreshGlow();
}

void ApprovalCards::openInspectorForPreview() {
  const auto& primary = preview().presentation().primaryRequest;
  if (m_hooks.showInspector)
    m_hooks.showInspector(primary ? std::optional(primary->id) : std::nullopt);
}

std::vector<AgentActivity> ApprovalCards::activeProviders() {
  std::vector<AgentActivity> list;
  if (m_previewActive) return list;
  const std::set<AgentProvider> working =
      m_integrations.liveActivity().workingProviders(m_env.clock->now());
  for (AgentProvider provider : allCases<AgentProvider>()) {
    if (working.contains(provider)) list.push_back({provider});
  }
  return list;
}

void ApprovalCards::followGlow() {
  popup().updatePills();
  popup().updateMonitor();
}

void ApprovalCards::hideForWorkspaceSwitch() {
  ApprovalPopupCoordinator& cards = popup();
  cards.isSpaceSuppressed = true;
  cards.hideCornerCards(false);
  cards.updatePills();
  cards.hideNotchCard(false);
}

void ApprovalCards::showAfterWorkspaceSwitch() {
  popup().isSpaceSuppressed = false;
  popup().evaluate();
}

void ApprovalCards::teardown() {
  if (!m_popup) return;
  if (m_env.traceStep) m_env.traceStep("approvalPopup.teardown");
  m_popup->teardown();
}

}  // namespace zembrol
