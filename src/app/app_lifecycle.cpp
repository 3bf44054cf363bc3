#include "app/app_lifecycle.h"

#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <set>

#include "activity/chat_app_watcher.h"
#include "app/agent_services.h"
#include "app/auxiliary_windows.h"
#include "app/required_part.h"
#include "app/single_instance.h"
#include "approval/approval_popup_coordinator.h"
#include "hud/diagnostics_service.h"
#include "hud/diagnostics_view.h"
#include "hud/hud_window_manager.h"
#include "hud/input_monitoring_access.h"
#include "integration/agent_detection.h"
#include "model/agent_action_wording.h"
#include "model/agent_colors.h"
#include "model/user_defaults.h"
#include "model/workspace.h"
#include "platform/qt_log_sink.h"
#include "platform/screens.h"
#include "remote/remote_bridge.h"
#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"

namespace zembrol {

AppLifecycle::AppLifecycle(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
  requirePart(m_options.scheduler, "AppLifecycle::Options::scheduler");
  requirePart(m_options.defaults, "AppLifecycle::Options::defaults");
  requirePart(m_options.colors, "AppLifecycle::Options::colors");
  requirePart(m_options.activationPolicy, "AppLifecycle::Options::activationPolicy");
  requirePart(m_options.screens, "AppLifecycle::Options::screens");
  requirePart(m_options.workspace, "AppLifecycle::Options::workspace");
  requirePart(m_options.clipboard, "AppLifecycle::Options::clipboard");
  requirePart(m_options.saveChooser, "AppLifecycle::Options::saveChooser");
  requirePart(bool(m_options.quitApplication), "AppLifecycle::Options::quitApplication");
  requirePart(bool(m_options.startNewInstance), "AppLifecycle::Options::startNewInstance");
  installQtLogSink();
  m_scheduler = m_options.scheduler;
  m_screens = m_options.screens;
  makeDiagnostics();
  // Every settings write applies at once, from launch on.
  m_settings = std::make_unique<ZembrolSettings>(userDefaults(), colors(), [self = QPointer(this)] {
    if (self && self->m_wired) self->applySettings();
  });
  makeAgentIntegrations();

  DesktopChatApps::Environment chats = std::move(m_options.chats);
  chats.scheduler = m_scheduler;
  chats.clock = m_clock;
  AgentIntegrationManager* integrations = m_integrations.get();
  m_chats = std::make_unique<DesktopChatApps>(
      DesktopChatApps::Agents{integrations->liveActivity(),
                              [integrations](const std::vector<DesktopChatQuestion>& questions) {
                                integrations->syncDesktopChatQuestions(questions);
                              }},
      *m_settings, std::move(chats), DesktopChatApps::Hooks{[self = QPointer(this)] {
        if (self) self->refreshGlow();
      }});

  SetupSupport::Environment setup = std::move(m_options.setup);
  setup.scheduler = m_scheduler;
  setup.clock = m_clock;
  setup.defaults = &userDefaults();
  SetupSupport::Hooks setupHooks;
  setupHooks.openGuide = [self = QPointer(this)](int page) {
    if (self) self->m_windows->openGuide(page);
  };
  setupHooks.relaunch = [self = QPointer(this)] {
    if (self) self->relaunchApplication();
  };
  m_setup = std::make_unique<SetupSupport>(
      [integrations](AgentProvider agent) { return integrations->lastHookEventDate(agent); },
      *m_settings, std::move(setup), std::move(setupHooks));

  RemoteApprovalWiring::Environment remote = std::move(m_options.remote);
  remote.scheduler = m_scheduler;
  remote.clock = m_clock;
  m_remote = std::make_unique<RemoteApprovalWiring>(
      RemoteApprovalWiring::Agents{
          integrations->store(),
          [integrations](const AgentDecision& decision, const std::string& id) {
            integrations->submit(decision, id);
          },
          [integrations] {
            return std::pair(integrations->claudeLimits(),
                             integrations->claudeLimitsStatusLineInstalled());
          }},
      *m_settings, std::move(remote));

  makeTray();
  makeCards();
  makeWindows();
  makeGlow();
  makeDeveloper();
}

AppLifecycle::~AppLifecycle() {
  // The settings' and the manager's hooks reach no owner from here on: the manager outlives
  // the chat apps its presses reach.
  m_wired = false;
  // The glow's parts call into the owners: they go first.
  m_developer.reset();
  m_glow.reset();
}

void AppLifecycle::makeDiagnostics() {
  DiagnosticsService::Services diagnostics;
  diagnostics.scheduler = m_scheduler;
  diagnostics.clipboard = m_options.clipboard;
  diagnostics.saveChooser = m_options.saveChooser;
  m_diagnostics = std::make_unique<DiagnosticsService>(std::move(diagnostics));
  // The agents' button words follow the languages the user prefers.
  AgentActionWording::setEnvironment({[] {
    std::vector<std::string> languages;
    for (const QString& language : QLocale().uiLanguages())
      languages.push_back(language.toStdString());
    return languages;
  }});
}

void AppLifecycle::makeAgentIntegrations() {
  AgentIntegrationManager::Services services = desktopAgentServices(
      *m_scheduler, *m_options.workspace, userDefaults(), m_options.rolloutOffsetsPath);
  if (m_options.adjustServices) m_options.adjustServices(services);
  m_clock = services.clock;
  // The setup window, the guide and the chat watcher look where the manager does.
  m_options.setup.workspace = services.workspace;
  m_options.setup.detection = AgentDetection::searching(services.agentSearch);
  m_options.chats.workspace = services.workspace ? services.workspace : m_options.workspace;
  // The hooks reach the owners from launch's wiring step on; they are made after the manager.
  const QPointer<AppLifecycle> self(this);
  AgentIntegrationManager::Hooks hooks;
  // The requests reach the phones, the cards and the glow: a request that changes no card
  // still changes the glow.
  hooks.requestsChanged = [self] {
    if (!self || !self->m_wired) return;
    if (self->m_remote->bridge()) self->m_remote->bridge()->reconcileRequests();
    if (self) self->m_cards->popup().evaluate();
    if (self) self->refreshGlow();
  };
  // The glow follows the agents.
  hooks.activityChanged = [self] {
    if (self && self->m_wired) self->refreshGlow();
  };
  // The chat apps' choice cards are answered in the apps.
  hooks.pressDesktopChatOption = [self](const DesktopChatQuestion& question,
                                        const DesktopChatQuestion::Option& option,
                                        std::function<void(bool)> done) {
    if (!self || !self->m_wired) return done(false);
    self->m_chats->press(question, option, std::move(done));
  };
  // A new request is heard.
  hooks.store.newPendingRequest.push_back([self](const NormalizedAgentRequest& request) {
    if (self && self->m_wired) self->m_tray->playRequestSound(request);
  });
  // A finished request reaches the phones' history.
  hooks.store.finished.push_back([self](const NormalizedAgentRequest& request,
                                        const std::optional<AgentDecision>& decision,
                                        const std::string& source) {
    if (self && self->m_wired) self->m_remote->requestFinished(request, decision, source);
  });
  m_integrations = std::make_unique<AgentIntegrationManager>(std::move(services), std::move(hooks));
}

void AppLifecycle::makeTray() {
  TrayPresenter::Environment tray = std::move(m_options.tray);
  tray.clock = m_clock;
  const QPointer<AppLifecycle> self(this);
  TrayPresenter::Hooks hooks;
  hooks.previewActive = [self] { return self && self->m_cards->previewActive(); };
  hooks.visibility = [self] {
    return self ? self->m_glow->visibilityPolicy() : HudVisibilityPolicy::allowed();
  };
  hooks.actions.toggleHUD = [self] {
    if (self) self->m_glow->toggleHUD();
  };
  hooks.actions.answerRequest = [self] {
    if (self) self->m_cards->popup().focusCard();
  };
  hooks.actions.showOnboarding = [self] {
    if (self) self->m_windows->showGuide();
  };
  hooks.actions.showSetup = [self] {
    if (self) self->m_windows->showSetup();
  };
  hooks.actions.showSettings = [self] {
    if (self) self->m_windows->showSettings();
  };
  hooks.actions.addDeveloperItems = [self](QMenu& menu) {
    if (self) self->m_developer->addDeveloperItems(menu);
  };
  // Quitting drops the tray item and its menu: not from inside the menu's own click.
  hooks.actions.quit = [self] {
    if (self)
      QTimer::singleShot(0, self, [self] {
        if (self) self->terminate();
      });
  };
  m_tray = std::make_unique<TrayPresenter>(
      TrayPresenter::Agents{m_integrations->store(), m_integrations->liveActivity()}, *m_settings,
      std::move(tray), std::move(hooks));
}

void AppLifecycle::makeWindows() {
  // The shell's windows: the guide, the setup, settings, inspector and diagnostics windows.
  const QPointer<AppLifecycle> self(this);
  const auto openDiagnostics = [self] {
    if (self) self->m_windows->openDiagnosticsWindow();
  };
  AuxiliaryWindows::Factories factories;
  // Leaving the guide's phone step stops the pairing code.
  factories.onboarding = [self] {
    return std::make_unique<OnboardingWindowController>(
        *self->m_integrations, *self->m_settings, self->m_remote->model(),
        self->m_setup->environment(), [self] {
          if (self) self->m_remote->model().stopShowingCode();
        });
  };
  factories.setup = [self, openDiagnostics] {
    return std::make_unique<SetupWindowController>(*self->m_integrations, *self->m_settings,
                                                   self->m_setup->environment(), openDiagnostics);
  };
  factories.settings = [self, openDiagnostics] {
    // Made on the first show, when the screens and sounds exist.
    return std::make_unique<SettingsWindowController>(
        *self->m_settings, *self->m_integrations, self->m_remote->model(), openDiagnostics,
        [self] {
          if (self) self->m_windows->showGuide();
        },
        SettingsViewServices{self->m_setup->environment(), self->m_screens, &self->m_tray->sounds(),
                             &self->m_tray->soundPlayer()});
  };
  factories.inspector = [self, openDiagnostics] {
    return std::make_unique<InspectorWindowController>(self->m_cards->preview(), *self->m_settings,
                                                       openDiagnostics);
  };
  factories.diagnostics = [self] {
    return std::make_unique<DiagnosticsView>(*self->m_diagnostics);
  };
  // Around a workspace switch the cards hide at once and come back after.
  AuxiliaryWindows::Hooks hooks;
  hooks.suppressPopups = [self] {
    if (self) self->m_cards->hideForWorkspaceSwitch();
  };
  hooks.restorePopups = [self] {
    if (self) self->m_cards->showAfterWorkspaceSwitch();
  };
  m_windows = std::make_unique<AuxiliaryWindows>(std::move(factories), *m_options.activationPolicy,
                                                 std::move(hooks));
}

void AppLifecycle::makeCards() {
  ApprovalCards::Environment cards = std::move(m_options.cards);
  cards.scheduler = m_scheduler;
  cards.clock = m_clock;
  cards.defaults = &userDefaults();
  cards.screens = m_screens;
  cards.traceStep = m_options.traceStep;
  const QPointer<AppLifecycle> self(this);
  ApprovalCards::Hooks hooks;
  hooks.refreshGlow = [self] {
    if (self) self->refreshGlow();
  };
  // The preview reaches the HUD, the tray icon and the glow.
  hooks.previewDidChange = [self] {
    if (self) self->m_glow->windowManager().refresh();
    if (self) self->m_tray->updateStatusIcon();
    if (self) self->refreshGlow();
  };
  hooks.showInspector = [self](std::optional<std::string> id) {
    if (self) self->m_windows->showInspector(std::move(id));
  };
  // The cards show over the HUD's notches while the HUD may show, and count down to the phone.
  hooks.notchFrames = [self] {
    return self ? self->m_glow->windowManager().notchFrames() : std::vector<Rect>{};
  };
  hooks.hudMayShow = [self] {
    return self && self->m_glow->visibilityPolicy().kind == HudVisibilityPolicy::Kind::allowed;
  };
  hooks.escalation = [self](const std::string& id) -> std::optional<EscalationInfo> {
    if (!self || !self->m_remote->bridge()) return std::nullopt;
    return self->m_remote->bridge()->escalation(id);
  };
  AgentIntegrationManager* integrations = m_integrations.get();
  m_cards = std::make_unique<ApprovalCards>(
      ApprovalCards::Agents{integrations->store(), integrations->liveActivity(),
                            [integrations](const AgentDecision& decision, const std::string& id) {
                              integrations->submit(decision, id);
                            }},
      *m_settings, std::move(cards), std::move(hooks));
}

void AppLifecycle::makeGlow() {
  GlowController::Environment glow = std::move(m_options.glow);
  glow.scheduler = m_scheduler;
  glow.clock = m_clock;
  glow.defaults = &userDefaults();
  glow.screens = m_screens;
  glow.traceStep = m_options.traceStep;
  const QPointer<AppLifecycle> self(this);
  GlowController::Hooks hooks;
  // The panels show the cards' preview in preview mode and open the inspector on it.
  hooks.preview = [self]() -> MockAgentService* {
    return self ? &self->m_cards->preview() : nullptr;
  };
  hooks.openInspector = [self] {
    if (self) self->m_cards->openInspectorForPreview();
  };
  // Around a workspace switch the windows hide and come back (the cards with them).
  hooks.suppressAuxiliaryWindows = [self] {
    if (self) self->m_windows->suppressAuxiliaryWindows();
  };
  hooks.restoreAuxiliaryWindows = [self] {
    if (self) self->m_windows->restoreAuxiliaryWindows();
  };
  // The cards follow the chosen screens.
  hooks.screensDidChange = [self] {
    if (self) self->m_cards->popup().screensDidChange();
  };
  hooks.loopPass = [self](GlowController& glow) {
    if (self) self->glowLoopPass(glow);
  };
  m_glow = std::make_unique<GlowController>(*m_diagnostics, *m_settings, std::move(glow),
                                            std::move(hooks));
}

void AppLifecycle::makeDeveloper() {
  // The developer actions go before the other owners: they reach them without a check.
  ShellDeveloperActions::Hooks hooks;
  hooks.refreshGlow = [this] { refreshGlow(); };
  hooks.showGuide = [this](int page) { m_windows->showGuide(page); };
  hooks.showDiagnostics = [this] { m_windows->openDiagnosticsWindow(); };
  hooks.showInspector = [this] { m_cards->openInspectorForPreview(); };
  hooks.showPendingApproval = [this] { m_cards->popup().showPendingApproval(); };
  hooks.markPreviewActive = [this](bool active) { m_cards->markPreviewActive(active); };
  hooks.preview = [this]() -> MockAgentService& { return m_cards->preview(); };
  hooks.hud = [this]() -> HudWindowManager& { return m_glow->windowManager(); };
  hooks.spaces = [this]() -> SpaceTransitionCoordinator& { return m_glow->spaceCoordinator(); };
  hooks.detectionMode = [this] { return m_glow->detectionMode(); };
  hooks.startDetector = [this](DetectionMode mode) { m_glow->startDetector(mode); };
  hooks.startManagedCodex = [this](std::optional<std::string> prompt) {
    m_integrations->startManagedCodex(std::move(prompt));
  };
  m_developer = std::make_unique<ShellDeveloperActions>(*m_diagnostics, *m_scheduler,
                                                        userDefaults(), std::move(hooks));
}

void AppLifecycle::trace(std::string_view step) {
  if (m_options.traceStep) m_options.traceStep(step);
}

void AppLifecycle::launch() {
  if (m_launched) return;
  m_launched = true;
  // The per-user helper copy first (when it exists), then hooks that point at a moved helper.
  trace("refreshInstalledHelper");
  m_integrations->refreshInstalledHelper();
  trace("repairInstalledHooks");
  m_integrations->repairInstalledHooks();
  // The access as the process starts: granting it later needs a restart to take effect.
  trace("inputMonitoring");
  m_setup->inputMonitoring().grantedAtLaunch();
  trace("accessory");
  m_windows->policy().setPolicy(ActivationPolicy::accessory);
  trace("wiring");
  wireIntegrations();
  trace("chatAppWatcher.start");
  m_chats->start();

  // The paired phones get their routes before the first request can arrive, and before the
  // first glow pass: a phone it forgets for its silence is told through the bridge.
  m_remote->configureBridge();
  trace("glowRefresh");
  m_glow->startLoop();
  trace("startBroker");
  m_integrations->startBroker();
  // Also where the user started the app: the menu is not the only place to read it.
  const auto& status = m_integrations->claudeStatus();
  if (status.kind() == IntegrationConnectionStatus::Kind::degraded && status.text()) {
    qWarning("%s", status.text()->c_str());
  }
  trace("setObservingSessions");
  m_integrations->setObservingSessions(m_settings->observeCodexSessions());
  trace("installStatusItem");
  m_tray->install();
  // The glow: the screens, the desktop, the panels shown and the swipe detector.
  m_glow->start();
  // Closing a window may end the regular policy.
  m_windows->followClosedWindows();
  m_setup->tellUnreadableSettings();
  trace("firstRunGuide");
  m_setup->showFirstRunGuide();
  // A later start of Zembrol shows this one instead of running beside it.
  if (m_options.singleInstance) {
    m_options.singleInstance->setOnShowRequested([self = QPointer(this)] {
      if (self && !self->m_terminating) self->m_windows->showSetup();
    });
  }
}

// The connections between the owners that start at launch: from here on the settings' and
// the manager's hooks reach the owners too.
void AppLifecycle::wireIntegrations() {
  m_wired = true;
  // A finished turn is told, with its sound.
  m_integrations->liveActivity().setOnTurnFinished(m_tray->turnFinishedHandler());
  m_cards->connect();
  // The paired phones' routes follow the pairing.
  m_remote->followPairing();
}

void AppLifecycle::refreshGlow() {
  if (m_cards->previewActive()) {
    // The preview drives the HUD; the tray keeps its last live style.
    m_glow->windowManager().setLiveGlow(std::nullopt);
    return;
  }
  std::set<AgentProvider> attention;
  for (const NormalizedAgentRequest* request : liveActionableRequests(m_integrations->store())) {
    attention.insert(request->provider);
  }
  const std::set<AgentProvider> working =
      m_integrations->liveActivity().workingProviders(m_clock->now());
  const bool flag = m_cards->popup().wantsAttentionGlow();
  LiveGlowStyle style =
      LiveActivityTracker::glowStyle(working, attention, flag, colors().revision());
  m_glow->windowManager().setLiveGlow(style);
  m_cards->followGlow();
  if (!m_tray->setLiveStyle(std::move(style))) return;
  trace("refreshGlow.updateStatusIcon");
  m_tray->updateStatusIcon();
}

void AppLifecycle::glowLoopPass(GlowController& glow) {
  const QPointer<AppLifecycle> self(this);
  refreshGlow();
  if (self) glow.applyVisibility();
  if (self) m_remote->model().forgetInactiveDevices(RemoteDate(m_clock->now()));
  if (self) m_setup->rememberHookEvents();
  if (self) m_cards->popup().evaluate();
}

void AppLifecycle::applySettings() {
  // Each step finds the shell again: a step may end it.
  const QPointer<AppLifecycle> self(this);
  trace("applySettings.refreshPresentation");
  m_cards->preview().refreshPresentation();
  if (!self) return;
  if (m_glow->builtInOnlyChanged()) {
    trace("applySettings.applyScreenTopology");
    m_glow->applyScreenTopology();
  }
  if (!self) return;
  trace("applySettings.setObservingSessions");
  m_integrations->setObservingSessions(m_settings->observeCodexSessions());
  if (!self) return;
  trace("applySettings.evaluate");
  m_cards->popup().evaluate();
  if (!self) return;
  trace("applySettings.updatePills");
  m_cards->popup().updatePills();
  if (!self) return;
  // Remote approval follows the settings at once ("remote.enabled" off drops every route).
  trace("applySettings.configureRemoteBridge");
  m_remote->configureBridge();
  if (!self) return;
  if (!m_settings->glowForPlainChats()) {
    trace("applySettings.clearChats");
    m_chats->watcher().clear();
  }
  if (!self) return;
  trace("applySettings.refreshGlow");
  refreshGlow();
  if (!self) return;
  trace("applySettings.updateStatusIcon");
  m_tray->updateStatusIcon();
}

bool AppLifecycle::relaunchApplication() {
  const QPointer<AppLifecycle> self(this);
  InputMonitoringAccess::Relaunch steps;
  steps.stopIntegrations = [self] {
    if (!self) return;
    self->m_integrations->stop();
    // The new process must find the claim free, or it would only ask this one to show itself.
    if (self->m_options.singleInstance) self->m_options.singleInstance->release();
  };
  steps.startNewInstance = [self]() -> bool { return self && self->m_options.startNewInstance(); };
  // Not from inside the caller's click: the windows and the tray item go with it.
  steps.quit = [self] {
    if (self)
      self->m_scheduler->post([self] {
        if (self) self->terminate();
      });
  };
  steps.resumeIntegrations = [self] {
    if (!self) return;
    if (self->m_options.singleInstance) self->m_options.singleInstance->claim();
    self->m_integrations->startBroker();
    self->m_integrations->setObservingSessions(self->m_settings->observeCodexSessions());
  };
  return InputMonitoringAccess::relaunchApplication(steps);
}

void AppLifecycle::terminate() {
  if (m_terminating) return;
  m_terminating = true;
  m_glow->stop();
  m_cards->teardown();
  trace("integrations.stop");
  m_integrations->stop();
  m_remote->stop();
  m_glow->teardownPanels();
  trace("statusItem");
  m_tray->remove();
  // The manager releases parked requests in a task of its own; quit after it has run.
  m_scheduler->post([quit = m_options.quitApplication] { quit(); });
}

}  // namespace zembrol
