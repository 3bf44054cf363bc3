// The composition root's wiring map: which notice reaches which owner's verb. Each connection
// between owners has the receiver as its context, so it ends with either side; the integration
// manager's hooks hold the root through a QPointer.

#include "app/app_lifecycle.h"
#include "app/auxiliary_windows.h"

namespace zembrol {

// The hooks reach the owners from launch's wiring step on, and not once the root is being torn
// down: they are made before the owners.
AgentIntegrationManager::Hooks AppLifecycle::agentHooks() {
  const QPointer<AppLifecycle> self(this);
  const auto wired = [self] { return self && self->m_wired; };
  AgentIntegrationManager::Hooks hooks;
  // The requests reach the phones and the cards; the cards' evaluation tells the glow.
  hooks.requestsChanged = [self, wired] {
    if (wired()) self->m_remote->reconcileRequests();
    if (wired()) self->m_cards->evaluate();
  };
  hooks.activityChanged = [self, wired] {
    if (wired()) self->m_glow->refreshGlow();
  };
  // The chat apps' choice cards are answered in the apps.
  hooks.pressDesktopChatOption = [self, wired](const DesktopChatQuestion& question,
                                               const DesktopChatQuestion::Option& option,
                                               std::function<void(bool)> done) {
    if (!wired()) return done(false);
    self->m_chats->press(question, option, std::move(done));
  };
  // A new request is heard; a finished one reaches the phones' history; a finished turn is
  // told, with its sound.
  hooks.store.newPendingRequest.push_back([self, wired](const NormalizedAgentRequest& request) {
    if (wired()) self->m_tray->playRequestSound(request);
  });
  hooks.store.finished.push_back([self, wired](const NormalizedAgentRequest& request,
                                               const std::optional<AgentDecision>& decision,
                                               const std::string& source) {
    if (wired()) self->m_remote->requestFinished(request, decision, source);
  });
  hooks.turnFinished = [self, wired](const LiveActivityTracker::TurnSummary& summary) {
    if (wired()) self->m_tray->turnFinished(summary);
  };
  return hooks;
}

// The tray's menu lists no sessions while the preview stands in for the agents, and its glow
// row shows the HUD's visibility.
TrayPresenter::Hooks AppLifecycle::trayHooks() {
  const QPointer<AppLifecycle> self(this);
  TrayPresenter::Hooks hooks;
  hooks.previewActive = [self] { return self && self->m_cards->previewActive(); };
  hooks.visibility = [self] {
    return self ? self->m_glow->visibilityPolicy() : HudVisibilityPolicy::allowed();
  };
  return hooks;
}

// The cards show over the HUD's notches while the HUD may show, and count down to the phone.
ApprovalCards::Hooks AppLifecycle::cardHooks() {
  const QPointer<AppLifecycle> self(this);
  ApprovalCards::Hooks hooks;
  hooks.notchFrames = [self] { return self ? self->m_glow->notchFrames() : std::vector<Rect>{}; };
  hooks.hudMayShow = [self] { return self && self->m_glow->hudMayShow(); };
  hooks.escalation = [self](const std::string& id) -> std::optional<EscalationInfo> {
    if (!self) return std::nullopt;
    return self->m_remote->escalation(id);
  };
  return hooks;
}

void AppLifecycle::connectOwners() {
  GlowController* glow = m_glow.get();
  ApprovalCards* cards = m_cards.get();
  TrayPresenter* tray = m_tray.get();
  AuxiliaryWindows* windows = m_windows.get();
  ShellDeveloperActions* developer = m_developer.get();
  // The glow follows the chat apps, the cards (with their attention flag) and the preview; the
  // cards' pills and the tray icon follow the glow.
  connect(m_chats.get(), &DesktopChatApps::activityChanged, glow, &GlowController::refreshGlow);
  connect(cards, &ApprovalCards::glowChanged, glow, &GlowController::followCards);
  connect(cards, &ApprovalCards::previewMarked, glow, &GlowController::markPreviewActive);
  connect(cards, &ApprovalCards::previewActiveChanged, glow, &GlowController::setPreviewActive);
  connect(cards, &ApprovalCards::previewChanged, glow, &GlowController::followPreview);
  connect(cards, &ApprovalCards::previewChanged, tray, &TrayPresenter::updateStatusIcon);
  connect(glow, &GlowController::liveGlowChanged, cards, &ApprovalCards::followGlow);
  connect(glow, &GlowController::liveGlowChanged, tray, &TrayPresenter::followLiveGlow);
  // Each pass of the glow loop: the phones forget the silent ones, the hooks' last events are
  // remembered, the cards evaluate.
  connect(glow, &GlowController::loopPassed, m_remote.get(),
          &RemoteApprovalWiring::forgetInactiveDevices);
  connect(glow, &GlowController::loopPassed, m_setup.get(), &SetupSupport::rememberHookEvents);
  connect(glow, &GlowController::loopPassed, cards, &ApprovalCards::evaluate);
  // Around a workspace switch the cards hide at once and the other windows with them.
  connect(glow, &GlowController::workspaceSwitchStarted, cards,
          &ApprovalCards::hideForWorkspaceSwitch);
  connect(glow, &GlowController::workspaceSwitchStarted, windows,
          &AuxiliaryWindows::suppressAuxiliaryWindows);
  connect(glow, &GlowController::workspaceSwitchEnded, cards,
          &ApprovalCards::showAfterWorkspaceSwitch);
  connect(glow, &GlowController::workspaceSwitchEnded, windows,
          &AuxiliaryWindows::restoreAuxiliaryWindows);
  connect(glow, &GlowController::screensChanged, cards, &ApprovalCards::screensChanged);
  connect(glow, &GlowController::inspectorRequested, cards,
          &ApprovalCards::openInspectorForPreview);
  connect(cards, &ApprovalCards::inspectorRequested, windows, &AuxiliaryWindows::showInspector);
  // The guide the setup opens by itself, and its "Restart".
  connect(m_setup.get(), &SetupSupport::guideRequested, windows, &AuxiliaryWindows::openGuide);
  connect(m_setup.get(), &SetupSupport::relaunchRequested, this,
          &AppLifecycle::relaunchApplication);
  // The tray's menu. Quitting drops the tray item and its menu: not from inside its own click.
  connect(tray, &TrayPresenter::hudToggleRequested, glow, &GlowController::toggleHUD);
  connect(tray, &TrayPresenter::answerRequested, cards, &ApprovalCards::focus);
  connect(tray, &TrayPresenter::guideRequested, windows, &AuxiliaryWindows::showGuide);
  connect(tray, &TrayPresenter::setupRequested, windows, &AuxiliaryWindows::showSetup);
  connect(tray, &TrayPresenter::settingsRequested, windows, &AuxiliaryWindows::showSettings);
  connect(tray, &TrayPresenter::developerItemsWanted, developer,
          &ShellDeveloperActions::addDeveloperItems);
  connect(tray, &TrayPresenter::quitRequested, this, &AppLifecycle::terminate,
          Qt::QueuedConnection);
  // The developer rows.
  using Developer = ShellDeveloperActions;
  connect(developer, &Developer::guideRequested, windows, &AuxiliaryWindows::showGuide);
  connect(developer, &Developer::diagnosticsRequested, windows,
          &AuxiliaryWindows::openDiagnosticsWindow);
  connect(developer, &Developer::inspectorRequested, cards,
          &ApprovalCards::openInspectorForPreview);
  connect(developer, &Developer::pendingApprovalRequested, cards, &ApprovalCards::showPending);
  connect(developer, &Developer::scenarioChosen, cards, &ApprovalCards::showPreviewScenario);
  connect(developer, &Developer::previewResetRequested, cards, &ApprovalCards::resetPreview);
  connect(developer, &Developer::windowProfileChosen, glow, &GlowController::applyWindowProfile);
  connect(developer, &Developer::appearanceChosen, glow, &GlowController::setVisualState);
  connect(developer, &Developer::contourDebugModeChosen, glow,
          &GlowController::setContourDebugMode);
  connect(developer, &Developer::hudHidingForced, glow, &GlowController::forceHide);
  connect(developer, &Developer::spaceTransitionRestoreRequested, glow,
          &GlowController::restoreAfterSpaceTransition);
  connect(developer, &Developer::hudRestoreRequested, glow, &GlowController::restoreHUD);
  connect(developer, &Developer::gestureSimulated, glow, &GlowController::handleGesture);
  connect(developer, &Developer::detectionModeChosen, glow, &GlowController::startDetector);
}

}  // namespace zembrol
