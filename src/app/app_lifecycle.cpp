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
#include "app/agent_sound.h"
#include "approval/approval_popup_coordinator.h"
#include "approval/desktop_display_preferences.h"
#include "approval/panel_style.h"
#include "app/auxiliary_windows.h"
#include "app/mock_agent_service.h"
#include "app/sound_player.h"
#include "app/status_item.h"
#include "app/zembrol_settings.h"
#include "hud/diagnostics_service.h"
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
#include "model/log.h"
#include "model/user_defaults.h"
#include "model/app_paths.h"
#include "platform/autostart_login_item.h"
#include "platform/freedesktop_notifications.h"
#include "platform/linux_workspace.h"
#include "platform/qt_log_sink.h"
#include "platform/qt_scheduler.h"
#include "platform/screens.h"
#include "platform/system_accessibility.h"

namespace zembrol {

namespace {

std::filesystem::path programDirectory() {
  const QString path = QCoreApplication::applicationDirPath();
  return path.isEmpty() ? std::filesystem::path() : std::filesystem::path(path.toStdString());
}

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
  services.loadRolloutOffsets = [&defaults] { return CodexRolloutObserver::loadOffsets(defaults); };
  services.storeRolloutOffsets = [&defaults](const CodexRolloutObserver::Offsets& offsets) {
    CodexRolloutObserver::storeOffsets(defaults, offsets);
  };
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

  // The paired phones; a pairing of the earlier single-phone format is folded into the list.
  SecretStore* secrets = m_options.secrets;
  if (!secrets) {
    m_ownSecrets = std::make_unique<InMemorySecretStore>();
    secrets = m_ownSecrets.get();
  }
  RemoteDeviceStorage storage = m_options.makeDeviceStorage ? m_options.makeDeviceStorage(*secrets)
                                                             : RemoteDeviceStorage::over(*secrets);
  m_remoteModel = std::make_unique<RemoteApprovalModel>(storage);
  m_remoteModel->setDevices(migrateLegacyPairing(m_remoteModel->storage(), *secrets,
                                                 RemoteDate(systemClock().now())));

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
            // The pairing code's stop is the phone step's; nothing shows a code yet.
            return std::make_unique<OnboardingWindowController>(
                *m_integrations, *m_settings, *m_remoteModel, setupEnvironment(), [] {});
          },
          [this, openDiagnostics] {
            return std::make_unique<SetupWindowController>(*m_integrations, *m_settings,
                                                           setupEnvironment(), openDiagnostics);
          },
          [this, openDiagnostics, openOnboarding] {
            return std::make_unique<SettingsWindowController>(
                *m_settings, *m_integrations, *m_remoteModel, openDiagnostics, openOnboarding);
          },
          [this, openDiagnostics] {
            return std::make_unique<InspectorWindowController>(mockService(), *m_settings,
                                                               openDiagnostics);
          },
          [] { return std::make_unique<QWidget>(); }},
      *policy);

  m_soundPlayer = m_options.soundPlayer ? std::move(m_options.soundPlayer)
                                        : makeCanberraSoundPlayer();
  m_sounds = std::make_unique<SoundLibrary>(m_options.soundFolder.empty()
                                                ? applicationSoundFolder(programDirectory())
                                                : m_options.soundFolder);

  m_screens = m_options.screens;
  if (!m_screens) {
    m_ownScreens = std::make_unique<QtScreenSource>();
    m_screens = m_ownScreens.get();
  }
  WakeNotifier* wake = m_options.wake;
  if (!wake) {
    m_ownWake = std::make_unique<LogindWakeNotifier>();
    wake = m_ownWake.get();
  }
  m_topology = std::make_unique<ScreenTopology>(*m_screens, *wake);
}

AppLifecycle::~AppLifecycle() {
  if (qApp) qApp->removeEventFilter(this);
}

ApprovalPopupCoordinator& AppLifecycle::approvalPopup() {
  if (m_approvalPopup) return *m_approvalPopup;
  ApprovalPopupCoordinator::Environment env;
  env.makePanel = m_options.makePopupPanel;
  env.defaults = m_options.defaults ? m_options.defaults : &standardUserDefaults();
  env.screens = m_screens;
  env.scheduler = m_scheduler;
  env.preferences = m_options.displayPreferences;
  if (!env.preferences) {
    m_ownDisplayPreferences = std::make_unique<DesktopDisplayPreferences>();
    env.preferences = m_ownDisplayPreferences.get();
  }
  ZembrolSettings* settings = m_settings.get();
  ApprovalPopupCoordinator::Settings popupSettings{
      [settings] { return settings->approvalPopupMode(); },
      [settings] { return settings->queueLayoutMode(); }};
  // The user's click goes to the agent.
  auto decide = [self = QPointer(this)](const std::string& id, const AgentDecision& decision) {
    if (self) self->m_integrations->submit(decision, id);
  };
  m_approvalPopup = std::make_unique<ApprovalPopupCoordinator>(
      m_integrations->store(), std::move(popupSettings), std::move(decide), std::move(env));
  return *m_approvalPopup;
}

void AppLifecycle::trace(std::string_view step) {
  if (m_options.traceStep) m_options.traceStep(step);
}

MockAgentService& AppLifecycle::mockService() {
  if (!m_mockService) {
    m_mockService = std::make_unique<MockAgentService>(*m_settings);
    // Wiring row 1: the preview reaches the tray icon and the glow.
    m_mockService->presentationDidChange = [self = QPointer(this)] {
      if (self) self->updateStatusIcon();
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
  glowTick();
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
  trace("topology.startObserving");
  m_topology->onChange = [self = QPointer(this)](const ScreenGeometryList& list) {
    if (self) self->m_latestTopology = list;
  };
  m_topology->startObserving();
  // Closing a window may end the regular policy; decide once it has closed.
  if (qApp) qApp->installEventFilter(this);
  trace("firstRunGuide");
  showFirstRunGuide();
}

void AppLifecycle::glowTick() {
  if (m_terminating) return;
  // The glow follows the agents on its own too: a working state ends without an event.
  refreshGlow();
  m_scheduler->scheduleAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kGlowRefreshInterval),
                             [self = QPointer(this)] {
                               if (self) self->glowTick();
                             });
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
        if (self) self->playFinishedSound();
      });
  // Row 13: a new request is heard.
  m_integrations->store().setOnNewPendingRequest([self](const NormalizedAgentRequest& request) {
    if (self) self->playRequestSound(request);
  });
  // Row 16: the glow follows the agents.
  m_integrations->activityChanged = [self] {
    if (self) self->refreshGlow();
  };
  // Row 19: the cards follow the requests. The glow follows them here too until the popups
  // report their glow changes to it.
  approvalPopup();
  m_integrations->requestsChanged = [self] {
    if (self) self->m_approvalPopup->evaluate();
    if (self) self->refreshGlow();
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
  source.liveStyle = [this] { return m_lastLiveStyle; };
  source.sessions = [this](Date now) {
    std::vector<LiveActivityTracker::SessionSnapshot> none;
    if (m_mockPreviewActive) return none;
    std::set<std::string> pending;
    for (const auto& request : liveActionableRequests(m_integrations->store())) {
      pending.insert(request.sessionID);
    }
    return m_integrations->liveActivity().sessions(now, pending);
  };
  source.visibility = [this] { return m_visibility; };
  source.clock = m_clock;
  source.primaryColor = [this](AgentProvider provider) {
    return toQColor(m_settings->primaryColor(provider));
  };
  StatusItem::Actions actions;
  actions.toggleHUD = [this] { toggleHUD(); };
  actions.showOnboarding = [this] { m_windows->showGuide(); };
  actions.showSetup = [this] { m_windows->showSetup(); };
  actions.showSettings = [this] { m_windows->showSettings(); };
  // Quitting drops the tray item and its menu: not from inside the menu's own click.
  actions.quit = [this] { QTimer::singleShot(0, this, [this] { terminate(); }); };
  m_statusItem = std::make_unique<StatusItem>(std::move(source), std::move(actions));
  m_statusItem->install();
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

void AppLifecycle::refreshGlow() {
  if (m_mockPreviewActive) return;  // the live glow is withheld; the tray keeps its last style
  std::set<AgentProvider> attention;
  for (const auto& request : liveActionableRequests(m_integrations->store())) {
    attention.insert(request.provider);
  }
  const std::set<AgentProvider> working =
      m_integrations->liveActivity().workingProviders(m_clock->now());
  LiveGlowStyle style = LiveActivityTracker::glowStyle(
      working, attention, /*pulse=*/false,
      (m_options.colors ? *m_options.colors : AgentColorStore::shared()).revision());
  if (m_lastLiveStyle == style) return;
  m_lastLiveStyle = std::move(style);
  updateStatusIcon();
}

void AppLifecycle::updateStatusIcon() {
  if (m_statusItem) m_statusItem->updateStatusIcon();
}

void AppLifecycle::applySettings() {
  const QPointer<AppLifecycle> self(this);
  mockService().refreshPresentation();
  if (!self) return;
  m_integrations->setObservingSessions(m_settings->observeCodexSessions());
  if (!m_settings->glowForPlainChats()) m_chatAppWatcher->clear();
  if (!self) return;
  refreshGlow();
  updateStatusIcon();
}

void AppLifecycle::toggleHUD() { m_visibility = m_visibility.toggled(); }

void AppLifecycle::setMockPreviewActive(bool active) {
  m_mockPreviewActive = active;
  refreshGlow();
}

void AppLifecycle::playRequestSound(const NormalizedAgentRequest& request) {
  if (!m_settings->soundsEnabled()) return;
  playSound(*m_soundPlayer, *m_sounds, m_settings->sound(soundEvent(request)));
}

void AppLifecycle::playFinishedSound() {
  if (!m_settings->soundsEnabled()) return;
  playSound(*m_soundPlayer, *m_sounds, m_settings->sound(AgentSoundEvent::finished));
}

bool AppLifecycle::relaunchApplication() {
  const QPointer<AppLifecycle> self(this);
  InputMonitoringAccess::Relaunch steps;
  steps.stopIntegrations = [self] {
    if (self) self->m_integrations->stop();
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
  trace("topology.stopObserving");
  m_topology->stopObserving();
  if (m_approvalPopup) {
    trace("approvalPopup.teardown");
    m_approvalPopup->teardown();
  }
  trace("integrations.stop");
  m_integrations->stop();
  trace("statusItem");
  m_statusItem.reset();
  // The manager releases parked requests in a task of its own; quit after it has run.
  m_scheduler->post([self = QPointer(this)] {
    if (self && self->m_options.quitApplication) {
      self->m_options.quitApplication();
    } else {
      QApplication::quit();
    }
  });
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
  environment.openNotificationSettings = [workspace = m_setupWorkspace] {
    openNotificationSettings(workspace);
  };
  return environment;
}

}  // namespace zembrol
