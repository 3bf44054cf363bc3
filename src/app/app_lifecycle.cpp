#include "app/app_lifecycle.h"

#include <QPointer>

#include "app/auxiliary_windows.h"
#include "app/required_part.h"
#include "app/single_instance.h"
#include "hud/diagnostics_service.h"
#include "hud/diagnostics_view.h"
#include "hud/input_monitoring_access.h"
#include "integration/agent_detection.h"
#include "model/agent_colors.h"
#include "model/user_defaults.h"
#include "platform/qt_log_sink.h"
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
  requirePart(m_options.services.scheduler, "AppLifecycle::Options::services");
  installQtLogSink();
  m_scheduler = m_options.scheduler;
  m_screens = m_options.screens;
  makeDiagnostics();
  // Every settings write applies at once, from launch on.
  m_settings = std::make_unique<ZembrolSettings>(*m_options.defaults, *m_options.colors,
                                                 [self = QPointer(this)] {
                                                   if (self && self->m_wired) self->applySettings();
                                                 });
  makeAgentIntegrations();
  makeOwners();
  connectOwners();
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
}

void AppLifecycle::makeAgentIntegrations() {
  AgentIntegrationManager::Services services = std::move(m_options.services);
  m_clock = services.clock;
  // The setup window, the guide and the chat watcher look where the manager does.
  m_options.setup.workspace = services.workspace;
  m_options.setup.detection = AgentDetection::searching(services.agentSearch);
  m_options.chats.workspace = services.workspace ? services.workspace : m_options.workspace;
  m_integrations = std::make_unique<AgentIntegrationManager>(std::move(services), agentHooks());
}

template <typename Environment>
Environment AppLifecycle::ownerEnvironment(Environment environment) const {
  if constexpr (requires { environment.scheduler; }) environment.scheduler = m_scheduler;
  environment.clock = m_clock;
  if constexpr (requires { environment.defaults; }) environment.defaults = m_options.defaults;
  if constexpr (requires { environment.screens; }) environment.screens = m_screens;
  if constexpr (requires { environment.traceStep; }) environment.traceStep = m_options.traceStep;
  return environment;
}

void AppLifecycle::makeOwners() {
  AgentIntegrationManager* integrations = m_integrations.get();
  const auto submit = [integrations](const AgentDecision& decision, const std::string& id) {
    integrations->submit(decision, id);
  };

  m_chats = std::make_unique<DesktopChatApps>(
      DesktopChatApps::Agents{integrations->liveActivity(),
                              [integrations](const std::vector<DesktopChatQuestion>& questions) {
                                integrations->syncDesktopChatQuestions(questions);
                              }},
      *m_settings, ownerEnvironment(std::move(m_options.chats)));

  m_setup = std::make_unique<SetupSupport>(
      [integrations](AgentProvider agent) { return integrations->lastHookEventDate(agent); },
      *m_settings, ownerEnvironment(std::move(m_options.setup)));

  m_remote = std::make_unique<RemoteApprovalWiring>(
      RemoteApprovalWiring::Agents{integrations->store(), submit,
                                   [integrations] {
                                     return std::pair(
                                         integrations->claudeLimits(),
                                         integrations->claudeLimitsStatusLineInstalled());
                                   }},
      *m_settings, ownerEnvironment(std::move(m_options.remote)));

  m_tray = std::make_unique<TrayPresenter>(
      TrayPresenter::Agents{integrations->store(), integrations->liveActivity()}, *m_settings,
      ownerEnvironment(std::move(m_options.tray)), trayHooks());

  m_cards = std::make_unique<ApprovalCards>(
      ApprovalCards::Agents{integrations->store(), integrations->liveActivity(), submit},
      *m_settings, ownerEnvironment(std::move(m_options.cards)), cardHooks());

  makeWindows();

  // The panels show the cards' preview in preview mode.
  m_glow = std::make_unique<GlowController>(
      GlowController::Agents{integrations->store(), integrations->liveActivity(),
                             *m_options.colors},
      *m_diagnostics, *m_settings, ownerEnvironment(std::move(m_options.glow)),
      m_cards->previewSource());

  // The developer actions go before the other owners: they reach them without a check.
  ShellDeveloperActions::Hooks developer;
  developer.detectionMode = [this] { return m_glow->detectionMode(); };
  developer.startManagedCodex = [this](std::optional<std::string> prompt) {
    m_integrations->startManagedCodex(std::move(prompt));
  };
  m_developer = std::make_unique<ShellDeveloperActions>(*m_diagnostics, *m_scheduler, *m_clock,
                                                        *m_options.defaults, std::move(developer));
}

void AppLifecycle::makeWindows() {
  // The shell's windows: the guide, the setup, settings, inspector and diagnostics windows. The
  // guide and the settings show the paired phones and pair new ones: they are given the
  // phones' model itself.
  const QPointer<AppLifecycle> self(this);
  const auto openDiagnostics = [self] {
    if (self) self->m_windows->openDiagnosticsWindow();
  };
  AuxiliaryWindows::Factories factories;
  // Leaving the guide's phone step stops the pairing code.
  factories.onboarding = [self] {
    return std::make_unique<OnboardingWindowController>(*self->m_integrations, *self->m_settings,
                                                        self->m_remote->model(),
                                                        self->m_setup->environment(), [self] {
                                                          if (self)
                                                            self->m_remote->stopShowingCode();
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
    return self->m_cards->makeInspector(openDiagnostics);
  };
  factories.diagnostics = [self] {
    return std::make_unique<DiagnosticsView>(*self->m_diagnostics);
  };
  m_windows = std::make_unique<AuxiliaryWindows>(std::move(factories), *m_options.activationPolicy);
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
  trace("inputMonitoring");
  m_setup->noteAccessAtLaunch();
  trace("accessory");
  m_windows->startAsAccessory();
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

// The connections that start at launch: from here on the settings' and the manager's hooks
// reach the owners too.
void AppLifecycle::wireIntegrations() {
  m_wired = true;
  m_cards->connect();
  // The paired phones' routes follow the pairing.
  m_remote->followPairing();
}

void AppLifecycle::applySettings() {
  // Each step finds the shell again: a step may end it.
  const QPointer<AppLifecycle> self(this);
  const std::pair<std::string_view, std::function<void()>> steps[] = {
      {"refreshPresentation", [this] { m_cards->refreshPreview(); }},
      {"applyScreenTopology", [this] { m_glow->applyScreenTopology(); }},
      {"setObservingSessions",
       [this] { m_integrations->setObservingSessions(m_settings->observeCodexSessions()); }},
      {"evaluate", [this] { m_cards->evaluate(); }},
      {"updatePills", [this] { m_cards->updatePills(); }},
      // Remote approval follows the settings at once ("remote.enabled" off drops every route).
      {"configureRemoteBridge", [this] { m_remote->configureBridge(); }},
      {"clearChats", [this] { m_chats->clearChats(); }},
      {"refreshGlow", [this] { m_glow->refreshGlow(); }},
      {"updateStatusIcon", [this] { m_tray->updateStatusIcon(); }},
  };
  for (const auto& [name, step] : steps) {
    if (!self) return;
    // The screens only when the built-in-only choice changed; the chats only when turned off.
    if (name == "applyScreenTopology" && !m_glow->builtInOnlyChanged()) continue;
    if (name == "clearChats" && m_settings->glowForPlainChats()) continue;
    trace("applySettings." + std::string(name));
    step();
  }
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
