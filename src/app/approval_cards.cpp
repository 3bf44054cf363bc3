/*
 * Stands between the approval popup, the mock preview and the rest of the shell. Calls come in
 * through short verbs, the popup's questions go out through hooks, and notices leave as Qt
 * signals. Popup and preview are each made on first use and then kept. Until connect() has run,
 * the popup's questions to the shell get neutral answers, though a user's decision is passed on
 * regardless. While the preview is active, the real working agents are withheld from the popup.
 */
#include "app/approval_cards.h"

#include <QPointer>

#include <set>

#include "activity/live_activity_tracker.h"
#include "app/required_part.h"
#include "approval/approval_popup_coordinator.h"
#include "model/user_defaults.h"
#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"
#include "windows/window_controllers.h"

namespace zembrol {

ApprovalCards::ApprovalCards(Agents agents, ZembrolSettings& settings, Environment environment,
                             Hooks hooks, QObject* parent)
    : QObject(parent),
      m_agents(std::move(agents)),
      m_settings(settings),
      m_env(std::move(environment)),
      m_hooks(std::move(hooks)) {
  // Checked here although the popup is made later, so a missing part is reported at construction
  // and not when the first card is due.
  requirePart(m_env.scheduler, "ApprovalCards::Environment::scheduler");
  requirePart(m_env.clock, "ApprovalCards::Environment::clock");
  requirePart(m_env.defaults, "ApprovalCards::Environment::defaults");
  requirePart(m_env.screens, "ApprovalCards::Environment::screens");
  requirePart(bool(m_env.makePanel), "ApprovalCards::Environment::makePanel");
  requirePart(bool(m_env.makePillPanel), "ApprovalCards::Environment::makePillPanel");
  requirePart(m_env.preferences, "ApprovalCards::Environment::preferences");
}

ApprovalCards::~ApprovalCards() = default;

ApprovalPopupCoordinator& ApprovalCards::popup() {
  if (m_popup) return *m_popup;
  ApprovalPopupCoordinator::Environment env;
  env.makePanel = m_env.makePanel;
  env.makePillPanel = m_env.makePillPanel;
  env.defaults = m_env.defaults;
  env.screens = m_env.screens;
  env.scheduler = m_env.scheduler;
  env.clock = m_env.clock;  // the collapse after 20 s runs on the shell's clock
  env.preferences = m_env.preferences;
  ZembrolSettings* settings = &m_settings;
  // The settings are passed as functions, so each question reads the current value and a changed
  // setting needs no new popup.
  ApprovalPopupCoordinator::Settings popupSettings{
      [settings] { return settings->approvalPopupMode(); },
      [settings] { return settings->queueLayoutMode(); },
      [settings] { return settings->showExternalDisplayPill(); },
      [settings] { return settings->externalDisplayPillScale(); }};
  const QPointer<ApprovalCards> self(this);
  // The user's click goes to the agent.
  auto decide = [self](const std::string& id, const AgentDecision& decision) {
    // Not tied to m_connected, unlike the hooks below. The popup names the request first, while
    // submit takes the decision first.
    if (self && self->m_agents.submit) self->m_agents.submit(decision, id);
  };
  // The cards may be made before launch connects them; until then each hook answers as none
  // given would.
  const auto connected = [self] { return self && self->m_connected; };
  ApprovalPopupCoordinator::Hooks hooks;
  hooks.activity = [self, connected] {
    return connected() ? self->activeProviders() : std::vector<AgentActivity>{};
  };
  hooks.notchFrames = [self, connected] {
    if (!connected() || !self->m_hooks.notchFrames) return std::vector<Rect>{};
    return self->m_hooks.notchFrames();
  };
  hooks.glowChanged = [self, connected](std::optional<AgentProvider> provider, bool attention) {
    if (connected()) self->tellGlow(provider, attention);
  };
  hooks.visibilityAuthority = [self, connected] {
    // No authority means the cards may show. The answer is false only when connected, with a
    // hudMayShow hook given, and that hook says false.
    if (!connected()) return true;
    return !self->m_hooks.hudMayShow || self->m_hooks.hudMayShow();
  };
  hooks.escalation = [self, connected](const std::string& id) -> std::optional<EscalationInfo> {
    if (!connected() || !self->m_hooks.escalation) return std::nullopt;
    return self->m_hooks.escalation(id);
  };
  m_popup = std::make_unique<ApprovalPopupCoordinator>(m_agents.store, std::move(popupSettings),
                                                       std::move(decide), std::move(env),
                                                       std::move(hooks));
  return *m_popup;
}

MockAgentService& ApprovalCards::preview() {
  if (m_preview) return *m_preview;
  m_preview = std::make_unique<MockAgentService>(m_settings);
  // Set after construction, so the preview emits previewChanged only for changes made from here
  // on.
  m_preview->presentationDidChange = [self = QPointer(this)] {
    if (self) Q_EMIT self->previewChanged();
  };
  return *m_preview;
}

std::function<MockAgentService*()> ApprovalCards::previewSource() {
  // Nothing is made yet: the preview comes into being when the returned function is first called.
  // Once this object is gone the function answers null.
  return
      [self = QPointer(this)]() -> MockAgentService* { return self ? &self->preview() : nullptr; };
}

std::unique_ptr<InspectorWindowController> ApprovalCards::makeInspector(
    std::function<void()> openDiagnostics) {
  return std::make_unique<InspectorWindowController>(preview(), m_settings,
                                                     std::move(openDiagnostics));
}

void ApprovalCards::evaluate() { popup().evaluate(); }

void ApprovalCards::showPending() { popup().showPendingApproval(); }

void ApprovalCards::focus() { popup().focusCard(); }

void ApprovalCards::screensChanged() { popup().screensDidChange(); }

void ApprovalCards::updatePills() { popup().updatePills(); }

void ApprovalCards::refreshPreview() { preview().refreshPresentation(); }

void ApprovalCards::showPreviewScenario(MockScenario scenario) {
  // The flag is set before the scenario loads, so whoever reacts to previewChanged already finds
  // activeProviders() empty.
  markPreviewActive(true);
  preview().loadScenario(scenario);
}

void ApprovalCards::resetPreview() {
  // Cleared first for the same reason: reactions to the idle scenario see the real agents again.
  // The end is announced with previewActiveChanged, the start with previewMarked.
  setPreviewActive(false);
  preview().loadScenario(MockScenario::allIdle);
}

// The flag marks the time spent inside the signal. A followGlow() reached from a slot then skips
// the pill update, so the popup is not called back for pills in the middle of its own report.
void ApprovalCards::tellGlow(std::optional<AgentProvider> provider, bool attention) {
  const QPointer<ApprovalCards> self(this);
  m_tellingGlow = true;
  Q_EMIT glowChanged(provider, attention);
  // A slot may have destroyed this object, so the member is written only if it still exists.
  if (self) m_tellingGlow = false;
}

void ApprovalCards::connect() {
  // From here on the cards' hooks reach the shell: the working agents, the HUD's notches and
  // visibility, the glow and the countdowns to the phone.
  m_connected = true;
  // Makes the popup now if nothing has yet. The flag is already set, so questions asked while it
  // is being made get real answers.
  popup();
}

void ApprovalCards::setPreviewActive(bool active) {
  m_previewActive = active;
  Q_EMIT previewActiveChanged(active);
}

void ApprovalCards::markPreviewActive(bool active) {
  m_previewActive = active;
  Q_EMIT previewMarked(active);
}

void ApprovalCards::openInspectorForPreview() {
  const auto& primary = preview().presentation().primaryRequest;
  // The inspector is requested even when the preview has no primary request; the id is then empty.
  Q_EMIT inspectorRequested(primary ? std::optional(primary->id) : std::nullopt);
}

std::vector<AgentActivity> ApprovalCards::activeProviders() {
  std::vector<AgentActivity> list;
  if (m_previewActive) return list;
  const std::set<AgentProvider> working = m_agents.activity.workingProviders(m_env.clock->now());
  // Walking allCases instead of the set gives the list the enumeration's order, whatever order the
  // agents began working in.
  for (AgentProvider provider : allCases<AgentProvider>()) {
    if (working.contains(provider)) list.push_back({provider});
  }
  return list;
}

void ApprovalCards::followGlow() {
  // For example, a glow report from the popup that leads back here updates the monitor only, while
  // a glow change from elsewhere updates the pills as well.
  if (!m_tellingGlow) popup().updatePills();
  popup().updateMonitor();
}

void ApprovalCards::hideForWorkspaceSwitch() {
  ApprovalPopupCoordinator& cards = popup();
  // Suppression is switched on first, so the pill update and both hides below already run under
  // it.
  cards.setSpaceSuppressed(true);
  cards.hideCornerCards(false);
  cards.updatePills();
  cards.hideNotchCard(false);
}

void ApprovalCards::showAfterWorkspaceSwitch() {
  // Lifted before evaluate(), which would otherwise decide what to show while the cards are still
  // suppressed.
  popup().setSpaceSuppressed(false);
  popup().evaluate();
}

void ApprovalCards::teardown() {
  // Looks at m_popup directly, because popup() would make one just to tear it down. The object is
  // kept afterwards, so a late call reaches the same popup and does not create a second.
  if (!m_popup) return;
  if (m_env.traceStep) m_env.traceStep("approvalPopup.teardown");
  m_popup->teardown();
}

}  // namespace zembrol
