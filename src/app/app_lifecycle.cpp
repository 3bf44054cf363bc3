#include "app/app_lifecycle.h"

#include <QApplication>
#include <QColor>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>
#include <QLocale>
#include <QTimer>
#include <QWidget>

#include <set>

#include "activity/chat_app_watcher.h"
#include "activity/completion_notifier.h"
#include "shell/agent_sound.h"
#include "approval/approval_popup_coordinator.h"
#include "approval/desktop_display_preferences.h"
#include "approval/panel_style.h"
#include "app/auxiliary_windows.h"
#include "app/phone_enrollment.h"
#include "app/single_instance.h"
#include "shell/mock_agent_service.h"
#include "app/sound_player.h"
#include "app/status_item.h"
#include "shell/zembrol_settings.h"
#include "hud/active_desktop_filter.h"
#include "hud/diagnostics_service.h"
#include "hud/diagnostics_view.h"
#include "hud/gesture_detectors.h"
#include "hud/hud_window_manager.h"
#include "hud/libinput_gesture_tap.h"
#include "hud/input_monitoring_access.h"
#include "hud/qt_report_targets.h"
#include "connectors/opencode_database_monitor.h"
#include "connectors/opencode_server_bridge.h"
#include "connectors/codex_rollout_file_observer.h"
#include "connectors/transcript_activity_file_monitor.h"
#include "connectors/codex_daemon_socket_client.h"
#include "connectors/codex_desktop_socket_bridge.h"
#include "model/agent_action_wording.h"
#include "model/agent_colors.h"
#include "model/continuous_timer.h"
#include "model/log.h"
#include "model/user_defaults.h"
#include "integration/agent_detection.h"
#include "model/app_paths.h"
#include "platform/autostart_login_item.h"
#include "platform/display_platform.h"
#include "platform/freedesktop_notifications.h"
#include "platform/in_memory_cloud_database.h"
#include "platform/main_thread.h"
#include "remote/remote_bridge.h"
#include "platform/linux_workspace.h"
#include "platform/qt_log_sink.h"
#include "platform/qt_scheduler.h"
#include "platform/screens.h"
#include "platform/system_accessibility.h"

namespace zembrol {

namespace {

// The requests that make an agent glow for attention: preview requests never do.
std::vector<NormalizedAgentRequest> liveActionableRequests(const AgentRequestStore& store) {
  std::vector<NormalizedAgentRequest> live;
  for (NormalizedAgentRequest& request : store.actionableRequests()) {
    if (request.origin != AgentRequestOrigin::preview) live.push_back(std::move(request));
  }
  return live;
}

// The page on reading the touchpad: beside the program in a build, else where it is installed.
QString inputMonitoringHelpPage() {
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {dir + "/help/input-monitoring.html",
                                   dir + "/../share/zembrol/help/input-monitoring.html"}) {
    if (QFileInfo::exists(candidate)) return QFileInfo(candidate).absoluteFilePath();
  }
  return {};
}

void showInputGroupNote() {
  auto* note = new QMessageBox(
      QMessageBox::Information, QObject::tr("Allow Zembrol to see touchpad swipes"),
      QObject::tr("Zembrol reads touchpad swipes from the input devices, which members of the "
                  "group \"input\" can read. Add yourself with\n\n    sudo usermod -aG input $USER\n\n"
                  "then log out and in again, and restart Zembrol."));
  note->setAttribute(Qt::WA_DeleteOnClose);
  note->show();
}

// The finished-turn banners go to the desktop's notification service.
// Which file, where the old one went, and that the defaults are in use.
std::string unreadableSettingsText(const UserDefaults::UnreadableFile& file) {
  if (file.memoryOnly) {
    return "Zembrol could not read its settings file " + file.path +
           " and uses its default settings until it quits. The file was left as it is, and "
           "changes to the settings are not saved.";
  }
  std::string text = "Zembrol could not read its settings file " + file.path +
                     " and uses its default settings.";
  if (file.keptAs) text += " The old file was kept as " + *file.keptAs + ".";
  return text;
}

std::unique_ptr<CompletionNotifier> makeDesktopCompletionNotifier() {
  auto notifications = std::make_shared<FreedesktopNotifications>();
  return std::make_unique<CompletionNotifier>(
      [notifications](const CompletionNotifier::Banner& banner) {
        notifications->post({banner.title, banner.body, banner.threadIdentifier, banner.sound});
      });
}

}  // namespace

AppLifecycle::AppLifecycle(QObject* parent) : AppLifecycle(Options(), parent) {}

AppLifecycle::AppLifecycle(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
  installQtLogSink();
  if (m_options.scheduler) {
    m_scheduler = m_options.scheduler;
  } else {
    m_ownScheduler = std::make_unique<QtScheduler>();
    m_scheduler = m_ownScheduler.get();
  }
  m_reportClipboard = std::make_unique<QtReportClipboard>();
  m_reportSaveChooser = std::make_unique<QtSaveFileChooser>();
  DiagnosticsService::Services diagnostics;
  diagnostics.scheduler = m_scheduler;
  diagnostics.clipboard = m_reportClipboard.get();
  diagnostics.saveChooser = m_reportSaveChooser.get();
  m_diagnostics = std::make_unique<DiagnosticsService>(std::move(diagnostics));
  // The agents' button words follow the languages the user prefers.
  AgentActionWording::setEnvironment({[] {
    std::vector<std::string> languages;
    for (const QString& language : QLocale().uiLanguages()) languages.push_back(language.toStdString());
    return languages;
  }});

  UserDefaults& defaults = m_options.defaults ? *m_options.defaults : standardUserDefaults();
  AgentColorStore& colors = m_options.colors ? *m_options.colors : AgentColorStore::shared();
  m_settings = std::make_unique<ZembrolSettings>(defaults, colors);
  m_inputMonitoring = std::make_unique<InputMonitoringAccess>(
      defaults, InputMonitoringAccess::Services{
                    m_options.listenEventPreflight, showInputGroupNote, [] {
                      const QString page = inputMonitoringHelpPage();
                      if (page.isEmpty()) {
                        logWarning("inputMonitoring", "zembrol.inputMonitoring help page missing");
                        return;
                      }
                      QDesktopServices::openUrl(QUrl::fromLocalFile(page));
                    }});

  m_workspace = std::make_unique<LinuxWorkspace>();
  AgentIntegrationManager::Services services;
  services.scheduler = m_scheduler;
  services.workspace = m_workspace.get();
  services.defaults = &defaults;
  services.playAlertSound = [] { QApplication::beep(); };
  services.openCodeMonitorFactory = OpenCodeDatabaseMonitor::factory();
  services.openCodeBridgeFactory = OpenCodeServerBridge::factory();
  // The Codex session files and the transcripts, read where the agents write them.
  services.rolloutObserverFactory = CodexRolloutFileObserver::factory();
  services.transcriptMonitorFactory = TranscriptActivityFileMonitor::factory();
  // Their read positions have a file of their own beside the settings file; earlier versions
  // kept them in it. Read and written on the observer's thread.
  std::string offsetsPath = m_options.rolloutOffsetsPath;
  if (offsetsPath.empty() && !m_options.defaults) {
    if (const auto settingsFile = defaultUserDefaultsPath()) {
      offsetsPath = std::filesystem::path(*settingsFile).replace_filename(CodexRolloutObserver::kOffsetsFileName);
    }
  }
  if (!offsetsPath.empty()) {
    CodexRolloutObserver::moveOffsetsOutOfDefaults(defaults, offsetsPath);
    services.loadRolloutOffsets = [offsetsPath] { return CodexRolloutObserver::readOffsetsFile(offsetsPath); };
    services.storeRolloutOffsets = [offsetsPath](const CodexRolloutObserver::Offsets& offsets) {
      CodexRolloutObserver::writeOffsetsFile(offsetsPath, offsets);
    };
  }
  services.codexDaemon = std::make_shared<CodexDaemonSocketClient>();
  services.desktopBridgeFactory = CodexDesktopSocketBridge::factory(*m_scheduler);
  if (m_options.adjustServices) m_options.adjustServices(services);
  m_clock = services.clock;
  // The setup window and the guide look for the agents where the manager does.
  m_agentDetection = AgentDetection::searching(services.agentSearch);
  m_setupWorkspace = services.workspace;
  // The chat watcher asks the same desktop for its apps.
  const Workspace& chatWorkspace = services.workspace ? *services.workspace : *m_workspace;
  const Clock& chatClock = services.clock ? *services.clock : systemClock();
  m_integrations = std::make_unique<AgentIntegrationManager>(std::move(services));

  m_completionNotifier = m_options.makeCompletionNotifier
                             ? m_options.makeCompletionNotifier()
                             : makeDesktopCompletionNotifier();
  if (m_options.makeChatAppWatcher) {
    m_chatAppWatcher = m_options.makeChatAppWatcher();
  } else {
    AccessibilityApi* accessibility = m_options.accessibility;
    if (!accessibility) {
      m_ownAccessibility = makeSystemAccessibility();
      accessibility = m_ownAccessibility.get();
    }
    m_chatAppWatcher = std::make_unique<AccessibilityChatAppWatcher>(*m_scheduler, chatClock,
                                                                     chatWorkspace, *accessibility);
  }

  RemoteApprovalWiring::Environment remoteEnvironment;
  remoteEnvironment.scheduler = m_scheduler;
  remoteEnvironment.clock = m_clock;
  remoteEnvironment.secrets = m_options.secrets;
  remoteEnvironment.makeDeviceStorage = m_options.makeDeviceStorage;
  remoteEnvironment.confirmPhone = m_options.confirmPhone;
  remoteEnvironment.adjustBridge = m_options.adjustRemoteBridge;
  remoteEnvironment.findCodexExecutable = m_options.findCodexExecutable;
  remoteEnvironment.codexLimitsTimeout = m_options.codexLimitsTimeout;
  m_remote = std::make_unique<RemoteApprovalWiring>(*m_integrations, *m_settings,
                                                    std::move(remoteEnvironment));

  ActivationPolicyTarget* policy = m_options.activationPolicy;
  if (!policy) {
    m_ownActivationPolicy = std::make_unique<QtActivationPolicy>();
    policy = m_ownActivationPolicy.get();
  }
  // The windows' actions hold the shell weakly.
  const auto openDiagnostics = [self = QPointer(this)] {
    if (self) self->m_windows->openDiagnosticsWindow();
  };
  const auto openOnboarding = [self = QPointer(this)] {
    if (self) self->m_windows->showGuide();
  };
  m_windows = std::make_unique<AuxiliaryWindows>(
      AuxiliaryWindows::Factories{
          // The guide and the setup window.
          [this] {
            // Leaving the phone step stops the pairing code it showed.
            return std::make_unique<OnboardingWindowController>(
                *m_integrations, *m_settings, m_remote->model(), setupEnvironment(),
                [this] { m_remote->model().stopShowingCode(); });
          },
          [this, openDiagnostics] {
            return std::make_unique<SetupWindowController>(*m_integrations, *m_settings,
                                                           setupEnvironment(), openDiagnostics);
          },
          [this, openDiagnostics, openOnboarding] {
            // Made on the first show, when the screens and sounds below exist.
            return std::make_unique<SettingsWindowController>(
                *m_settings, *m_integrations, m_remote->model(), openDiagnostics, openOnboarding,
                SettingsViewServices{setupEnvironment(), m_screens, &m_tray->sounds(),
                                     &m_tray->soundPlayer()});
          },
          [this, openDiagnostics] {
            return std::make_unique<InspectorWindowController>(mockService(), *m_settings,
                                                               openDiagnostics);
          },
          [this] { return std::make_unique<DiagnosticsView>(*m_diagnostics); }},
      *policy);

  m_tray = std::make_unique<TrayPresenter>(
      *m_settings, TrayPresenter::Environment{m_clock, std::move(m_options.soundPlayer),
                                              m_options.soundFolder});

  m_screens = m_options.screens;
  if (!m_screens) {
    m_ownScreens = std::make_unique<QtScreenSource>();
    m_screens = m_ownScreens.get();
  }
  GlowController::Environment glowEnvironment;
  glowEnvironment.scheduler = m_scheduler;
  glowEnvironment.clock = m_clock;
  glowEnvironment.defaults = m_options.defaults;
  glowEnvironment.screens = m_screens;
  glowEnvironment.wake = m_options.wake;
  glowEnvironment.makePanel = m_options.makeHudPanel;
  glowEnvironment.makeGestureTap = m_options.makeGestureTap;
  glowEnvironment.displayFrames = m_options.displayFrames;
  glowEnvironment.observeActiveDesktop = m_options.observeActiveDesktop;
  glowEnvironment.traceStep = m_options.traceStep;
  GlowController::Hooks glowHooks;
  glowHooks.previewService = [self = QPointer(this)]() -> MockAgentService* {
    return self ? &self->mockService() : nullptr;
  };
  glowHooks.openInspectorForPreview = [self = QPointer(this)] {
    if (self) self->openInspectorForPreview();
  };
  glowHooks.screensDidChange = [self = QPointer(this)] {
    if (self) self->approvalPopup().screensDidChange();
  };
  glowHooks.loopPass = [self = QPointer(this)](GlowController& glow) {
    if (self) self->glowLoopPass(glow);
  };
  m_glow = std::make_unique<GlowController>(*m_diagnostics, *m_settings, std::move(glowEnvironment),
                                            std::move(glowHooks));

  ShellDeveloperActions::Hooks developerHooks;
  developerHooks.mockService = [this]() -> MockAgentService& { return mockService(); };
  developerHooks.approvalPopup = [this]() -> ApprovalPopupCoordinator& { return approvalPopup(); };
  developerHooks.openInspectorForPreview = [this] { openInspectorForPreview(); };
  developerHooks.setPreviewActive = [this](bool active) { m_mockPreviewActive = active; };
  developerHooks.refreshGlow = [this] { refreshGlow(); };
  m_developer = std::make_unique<ShellDeveloperActions>(*m_windows, *m_glow, *m_diagnostics,
                                                        *m_integrations, *m_scheduler,
                                                        userDefaults(), std::move(developerHooks));
}

AppLifecycle::~AppLifecycle() {
  if (qApp) qApp->removeEventFilter(this);
  // The glow's parts call into the shell's members: they go first.
  m_developer.reset();
  m_glow.reset();
}

ApprovalPopupCoordinator& AppLifecycle::approvalPopup() {
  if (m_approvalPopup) return *m_approvalPopup;
  ApprovalPopupCoordinator::Environment env;
  env.makePanel = m_options.makePopupPanel;
  env.defaults = m_options.defaults ? m_options.defaults : &standardUserDefaults();
  env.screens = m_screens;
  env.scheduler = m_scheduler;
  env.clock = m_clock;  // the collapse after 20 s runs on the shell's clock
  env.preferences = m_options.displayPreferences;
  if (!env.preferences) env.preferences = &desktopDisplayPreferences();
  ZembrolSettings* settings = m_settings.get();
  ApprovalPopupCoordinator::Settings popupSettings{
      [settings] { return settings->approvalPopupMode(); },
      [settings] { return settings->queueLayoutMode(); },
      [settings] { return settings->showExternalDisplayPill(); },
      [settings] { return settings->externalDisplayPillScale(); }};
  // The user's click goes to the agent.
  auto decide = [self = QPointer(this)](const std::string& id, const AgentDecision& decision) {
    if (self) self->m_integrations->submit(decision, id);
  };
  m_approvalPopup = std::make_unique<ApprovalPopupCoordinator>(
      m_integrations->store(), std::move(popupSettings), std::move(decide), std::move(env));
  return *m_approvalPopup;
}

UserDefaults& AppLifecycle::userDefaults() {
  return m_options.defaults ? *m_options.defaults : standardUserDefaults();
}

void AppLifecycle::trace(std::string_view step) {
  if (m_options.traceStep) m_options.traceStep(step);
}

MockAgentService& AppLifecycle::mockService() {
  if (!m_mockService) {
    m_mockService = std::make_unique<MockAgentService>(*m_settings);
    // Wiring row 1: the preview reaches the HUD, the tray icon and the glow.
    m_mockService->presentationDidChange = [self = QPointer(this)] {
      if (self) self->m_glow->windowManager().refresh();
      if (self) self->m_tray->updateStatusIcon();
      if (self) self->refreshGlow();
    };
  }
  return *m_mockService;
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
  m_inputMonitoring->grantedAtLaunch();
  trace("accessory");
  if (ActivationPolicyTarget* policy = m_options.activationPolicy ? m_options.activationPolicy
                                                                  : m_ownActivationPolicy.get()) {
    policy->setPolicy(ActivationPolicy::accessory);
  }
  trace("wiring");
  wireIntegrations();
  trace("chatAppWatcher.start");
  m_chatAppWatcher->start();

  trace("glowRefresh");
  m_glow->startLoop();
  // The paired phones get their routes before the first request can arrive.
  m_remote->configureBridge();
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
  installStatusItem();
  // The glow: the screens, the desktop, the panels shown and the swipe detector.
  m_glow->start();
  // Closing a window may end the regular policy; decide once it has closed.
  if (qApp) qApp->installEventFilter(this);
  tellUnreadableSettings();
  trace("firstRunGuide");
  showFirstRunGuide();
  // A later start of Zembrol shows this one instead of running beside it.
  if (m_options.singleInstance) {
    m_options.singleInstance->setOnShowRequested([self = QPointer(this)] {
      if (self && !self->m_terminating) self->m_windows->showSetup();
    });
  }
}

void AppLifecycle::wireIntegrations() {
  const QPointer<AppLifecycle> self(this);
  // Row 2: every settings write applies at once.
  m_settings->changeHandler = [self] {
    if (self) self->applySettings();
  };
  // Rows 4 to 6: the notifier reads the settings at every finished turn.
  m_completionNotifier->isEnabled = [self] {
    return self ? self->m_settings->completionNotifications() : false;
  };
  m_completionNotifier->minimumDuration = [self] {
    return self ? self->m_settings->completionMinimumSeconds() : 30.0;
  };
  m_completionNotifier->soundEnabled = [self] {
    return self ? self->m_settings->completionSound() : true;
  };
  // Rows 8 to 11: the desktop chat apps.
  m_chatAppWatcher->isEnabled = [self] {
    return self ? self->m_settings->glowForPlainChats() : false;
  };
  m_chatAppWatcher->onActivity = [self](AgentProvider provider, bool active) {
    if (!self) return;
    self->m_integrations->liveActivity().setDesktopChatActive(active, provider, self->m_clock->now());
    if (self) self->refreshGlow();
  };
  m_chatAppWatcher->onQuestions = [self](const std::vector<DesktopChatQuestion>& questions) {
    if (self) self->m_integrations->syncDesktopChatQuestions(questions);
  };
  m_integrations->pressDesktopChatOption = [self](const DesktopChatQuestion& question,
                                                  const DesktopChatQuestion::Option& option,
                                                  std::function<void(bool)> done) {
    if (!self) return done(false);
    self->m_chatAppWatcher->press(question, option, std::move(done));
  };
  // Row 12: a finished turn is told, with its sound.
  m_integrations->liveActivity().setOnTurnFinished(
      [self](const LiveActivityTracker::TurnSummary& summary) {
        if (self) self->m_completionNotifier->notify(summary);
        if (self) self->m_tray->playFinishedSound();
      });
  // Row 13: a new request is heard.
  m_integrations->store().setOnNewPendingRequest([self](const NormalizedAgentRequest& request) {
    if (self) self->m_tray->playRequestSound(request);
  });
  // Row 16: the glow follows the agents.
  m_integrations->activityChanged = [self] {
    if (self) self->refreshGlow();
  };
  // --- The glow's wiring: rows 3, 14, 15, 17, 21 and 22 ---
  ApprovalPopupCoordinator& popup = approvalPopup();
  popup.activity = [self] { return self ? self->activeProviders() : std::vector<AgentActivity>{}; };
  popup.notchFrames = [self] { return self ? self->m_glow->windowManager().notchFrames() : std::vector<Rect>{}; };
  popup.onGlowChange = [self](std::optional<AgentProvider>, bool) {
    if (self) self->refreshGlow();
  };
  popup.visibilityAuthority = [self] {
    return self && self->m_glow->visibilityPolicy().kind == HudVisibilityPolicy::Kind::allowed;
  };
  m_glow->windowManager().suppressAuxiliaryWindows = [self] {
    if (self) self->m_windows->suppressAuxiliaryWindows();
  };
  m_glow->windowManager().restoreAuxiliaryWindows = [self] {
    if (self) self->m_windows->restoreAuxiliaryWindows();
  };
  // --- end of the glow's wiring ---
  // Row 19: the cards follow the requests. The glow follows them here too: a request that
  // changes no card still changes the glow.
  m_integrations->requestsChanged = [self] {
    if (self && self->m_remote->bridge()) self->m_remote->bridge()->reconcileRequests();
    if (self) self->m_approvalPopup->evaluate();
    if (self) self->refreshGlow();
  };
  // Rows 18 and 20: the card's countdown to the phone, and the paired phones' routes.
  m_approvalPopup->escalationProvider = [self](const std::string& id) -> std::optional<EscalationInfo> {
    if (!self || !self->m_remote->bridge()) return std::nullopt;
    return self->m_remote->bridge()->escalation(id);
  };
  m_remote->model().onChange = [self] {
    if (self) self->m_remote->configureBridge();
  };
  // Around a workspace switch the cards hide at once and come back after.
  m_windows->suppressPopups = [self] {
    if (!self) return;
    ApprovalPopupCoordinator& popup = *self->m_approvalPopup;
    popup.isSpaceSuppressed = true;
    popup.hideCornerCards(false);
    popup.updatePills();
    popup.hideNotchCard(false);
  };
  m_windows->restorePopups = [self] {
    if (!self) return;
    self->m_approvalPopup->isSpaceSuppressed = false;
    self->m_approvalPopup->evaluate();
  };
}

void AppLifecycle::installStatusItem() {
  if (!m_options.showStatusItem) return;
  StatusItem::Source source;
  source.sessions = [this](Date now) {
    std::vector<LiveActivityTracker::SessionSnapshot> none;
    if (m_mockPreviewActive) return none;
    std::set<std::string> pending;
    for (const auto& request : liveActionableRequests(m_integrations->store())) {
      pending.insert(request.sessionID);
    }
    return m_integrations->liveActivity().sessions(now, pending);
  };
  source.visibility = [this] { return m_glow->visibilityPolicy(); };
  source.clock = m_clock;
  source.primaryColor = [this](AgentProvider provider) {
    return toQColor(m_settings->primaryColor(provider));
  };
  StatusItem::Actions actions;
  actions.toggleHUD = [this] { m_glow->toggleHUD(); };
  actions.showOnboarding = [this] { m_windows->showGuide(); };
  actions.showSetup = [this] { m_windows->showSetup(); };
  actions.showSettings = [this] { m_windows->showSettings(); };
  actions.addDeveloperItems = [this](QMenu& menu) { m_developer->addDeveloperItems(menu); };
  // Quitting drops the tray item and its menu: not from inside the menu's own click.
  actions.quit = [this] { QTimer::singleShot(0, this, [this] { terminate(); }); };
  m_tray->install(std::move(source), std::move(actions));
}

void AppLifecycle::openInspectorForPreview() {
  const auto& primary = mockService().presentation().primaryRequest;
  m_windows->showInspector(primary ? std::optional(primary->id) : std::nullopt);
}

void AppLifecycle::showFirstRunGuide() {
  // Asked on every launch, first: it answers yes at most once.
  const bool remind = m_inputMonitoring->shouldShowReminder();
  if (!m_settings->setupCompleted()) {
    m_settings->setSetupCompleted(true);
    m_launchGuidePage = 0;
  } else if (remind) {
    m_launchGuidePage = 1;  // the permissions page
  } else {
    return;
  }
  // Opens the guide without touching the activation policy: the application stays an
  // accessory until a later policy update.
  m_scheduler->scheduleAfter(kFirstRunGuideDelay, [self = QPointer(this)] {
    if (self) self->m_windows->openGuide(self->m_launchGuidePage.value_or(0));
  });
}

void AppLifecycle::tellUnreadableSettings() {
  const auto unreadable = userDefaults().setAsideUnreadableFile();
  if (!unreadable) return;
  const std::string body = unreadableSettingsText(*unreadable);
  m_settingsNotice = std::make_unique<FreedesktopNotifications>();
  m_settingsNotice->post({"Zembrol\u2019s settings could not be read", body, "settings", false},
                         [self = QPointer(this), body](bool posted) {
                           if (!self || posted) return;
                           self->m_guideSettingsNotice = body;
                           self->m_windows->openGuide(0);
                         });
}

void AppLifecycle::refreshGlow() {
  if (m_mockPreviewActive) {
    // The preview drives the HUD; the tray keeps its last live style.
    m_glow->windowManager().setLiveGlow(std::nullopt);
    return;
  }
  std::set<AgentProvider> attention;
  for (const auto& request : liveActionableRequests(m_integrations->store())) {
    attention.insert(request.provider);
  }
  const std::set<AgentProvider> working =
      m_integrations->liveActivity().workingProviders(m_clock->now());
  const bool flag = approvalPopup().wantsAttentionGlow();
  LiveGlowStyle style = LiveActivityTracker::glowStyle(
      working, attention, flag,
      (m_options.colors ? *m_options.colors : AgentColorStore::shared()).revision());
  m_glow->windowManager().setLiveGlow(style);
  approvalPopup().updatePills();
  approvalPopup().updateMonitor();
  if (!m_tray->setLiveStyle(std::move(style))) return;
  trace("refreshGlow.updateStatusIcon");
  m_tray->updateStatusIcon();
}

void AppLifecycle::applySettings() {
  // Each step finds the shell again: a step may end it.
  const QPointer<AppLifecycle> self(this);
  trace("applySettings.refreshPresentation");
  mockService().refreshPresentation();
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
  approvalPopup().evaluate();
  if (!self) return;
  trace("applySettings.updatePills");
  approvalPopup().updatePills();
  if (!self) return;
  // Remote approval follows the settings at once ("remote.enabled" off drops every route).
  trace("applySettings.configureRemoteBridge");
  m_remote->configureBridge();
  if (!self) return;
  if (!m_settings->glowForPlainChats()) {
    trace("applySettings.clearChats");
    m_chatAppWatcher->clear();
  }
  if (!self) return;
  trace("applySettings.refreshGlow");
  refreshGlow();
  if (!self) return;
  trace("applySettings.updateStatusIcon");
  m_tray->updateStatusIcon();
}

void AppLifecycle::setMockPreviewActive(bool active) {
  m_mockPreviewActive = active;
  refreshGlow();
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
  steps.startNewInstance = [self]() -> bool {
    if (!self) return false;
    if (self->m_options.startNewInstance) return self->m_options.startNewInstance();
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) arguments.removeFirst();
    return QProcess::startDetached(QCoreApplication::applicationFilePath(), arguments);
  };
  // Not from inside the caller's click: the windows and the tray item go with it.
  steps.quit = [self] {
    if (self) self->m_scheduler->post([self] { if (self) self->terminate(); });
  };
  steps.resumeIntegrations = [self] {
    if (!self) return;
    if (self->m_options.singleInstance) self->m_options.singleInstance->claim();
    self->m_integrations->startBroker();
    self->m_integrations->setObservingSessions(self->m_settings->observeCodexSessions());
  };
  return InputMonitoringAccess::relaunchApplication(steps);
}

bool AppLifecycle::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->isWindow()) {
    // After the window has closed: it still counts as visible while its close runs.
    QTimer::singleShot(0, this, [this] { m_windows->updateActivationPolicy(); });
  }
  return QObject::eventFilter(watched, event);
}

void AppLifecycle::terminate() {
  if (m_terminating) return;
  m_terminating = true;
  m_glow->stop();
  if (m_approvalPopup) {
    trace("approvalPopup.teardown");
    m_approvalPopup->teardown();
  }
  trace("integrations.stop");
  m_integrations->stop();
  m_remote->stop();
  m_glow->teardownPanels();
  trace("statusItem");
  m_tray->remove();
  // The manager releases parked requests in a task of its own; quit after it has run.
  m_scheduler->post([self = QPointer(this)] {
    if (self && self->m_options.quitApplication) {
      self->m_options.quitApplication();
    } else {
      QApplication::quit();
    }
  });
}

// --- The glow loop's pass, the agents' hooks and activity -----------------------------------

void AppLifecycle::glowLoopPass(GlowController& glow) {
  const QPointer<AppLifecycle> self(this);
  refreshGlow();
  if (self) glow.applyVisibility();
  if (self) m_remote->model().forgetInactiveDevices(RemoteDate(m_clock->now()));
  if (self) rememberHookEvents();
  if (self) approvalPopup().evaluate();
}

namespace {

// Seconds since 1970 of the last hook event of Claude Code or Codex, as a number.
std::string hookEventKey(AgentProvider agent) {
  return agent == AgentProvider::codex ? "setup.lastHookEvent.codex"
                                       : "setup.lastHookEvent.claudeCode";
}

}  // namespace

std::optional<Date> AppLifecycle::lastHookEvent(AgentProvider agent) {
  std::optional<Date> latest = m_integrations->lastHookEventDate(agent);
  const double stored = userDefaults().doubleForKey(hookEventKey(agent));
  if (stored > 0) {
    const Date remembered(std::chrono::duration_cast<Date::duration>(
        std::chrono::duration<double>(stored)));
    if (!latest || remembered > *latest) latest = remembered;
  }
  return latest;
}

void AppLifecycle::rememberHookEvents() {
  for (const AgentProvider agent : {AgentProvider::claudeCode, AgentProvider::codex}) {
    const auto heard = m_integrations->lastHookEventDate(agent);
    if (!heard) continue;
    const double seconds = std::chrono::duration<double>(heard->time_since_epoch()).count();
    // A minute's precision is all the setup page shows, and it spares the file a write per event.
    if (seconds - userDefaults().doubleForKey(hookEventKey(agent)) < 60) continue;
    userDefaults().setDouble(hookEventKey(agent), seconds);
  }
}

std::vector<AgentActivity> AppLifecycle::activeProviders() {
  std::vector<AgentActivity> list;
  if (m_mockPreviewActive) return list;
  const std::set<AgentProvider> working =
      m_integrations->liveActivity().workingProviders(m_clock->now());
  for (AgentProvider provider : allCases<AgentProvider>()) {
    if (working.contains(provider)) list.push_back({provider});
  }
  return list;
}

// --- The setup window and the welcome guide ---------------------------------------------------

namespace {

// The desktop's own notification settings where it has such a pane, else our page on them.
void openNotificationSettings(Workspace* workspace) {
  if (workspace) {
    for (const char* pane : {"gnome-notifications-panel", "kcm_notifications"}) {
      if (const auto entry = workspace->applicationURL(pane)) {
        workspace->openApplication(*entry);
        return;
      }
    }
  }
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {dir + "/help/notifications.html",
                                   dir + "/../share/zembrol/help/notifications.html"}) {
    if (!QFileInfo::exists(candidate)) continue;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(candidate).absoluteFilePath()));
    return;
  }
  logWarning("setup", "zembrol.setup notifications help page missing");
}

}  // namespace

SetupEnvironment AppLifecycle::setupEnvironment() {
  if (!m_loginItem) {
    m_loginItem = std::make_unique<AutostartLoginItem>(
        applicationConfigDirectory(), QCoreApplication::applicationFilePath().toStdString());
  }
  if (!m_notificationAuthorization) {
    m_notificationAuthorization = std::make_unique<BusNotificationAuthorization>(
        std::make_shared<FreedesktopNotifications>());
  }
  SetupEnvironment environment;
  environment.scheduler = m_scheduler;
  environment.clock = m_clock ? m_clock : &systemClock();
  environment.workspace = m_setupWorkspace;
  environment.inputMonitoring = m_inputMonitoring.get();
  environment.loginItem = m_loginItem.get();
  environment.notifications = m_notificationAuthorization.get();
  environment.detection = m_agentDetection;
  // Not from inside the button's click: the windows go with the old instance.
  environment.relaunch = [self = QPointer(this)] {
    if (self) self->m_scheduler->post([self] { if (self) self->relaunchApplication(); });
  };
  environment.lastHookEvent = [self = QPointer(this)](AgentProvider agent) -> std::optional<Date> {
    if (!self) return std::nullopt;
    return self->lastHookEvent(agent);
  };
  environment.openNotificationSettings = [workspace = m_setupWorkspace] {
    openNotificationSettings(workspace);
  };
  environment.settingsNotice = [self = QPointer(this)] {
    return self ? self->m_guideSettingsNotice : std::string();
  };
  environment.panelsCanBePlaced = panelsCanBePlaced();
  return environment;
}

}  // namespace zembrol
