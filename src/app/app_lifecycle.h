#pragma once
// AppLifecycle: the application's composition root. It makes every long-lived object in order,
// connects the owners to each other's signals and verbs, starts them once the event loop runs
// (launch) and stops them in order at quit (terminate). The owners: the HUD and the live glow
// it computes (GlowController), the approval cards and the mock preview (ApprovalCards), the
// desktop chat apps (DesktopChatApps), the phones (RemoteApprovalWiring), the tray, its menu,
// sounds and finished-turn banners (TrayPresenter), what the setup window and the guide are
// given (SetupSupport), the ordinary windows (AuxiliaryWindows) and the developer rows
// (ShellDeveloperActions). The root keeps the integration manager and hands each owner's
// notices to the verbs of the others (owner_connections.cpp); it drives nothing inside an
// owner, and only hands the phones' model as it is to the two windows that show it.
//
// Main thread. Owners that are QObjects talk through signals the root connects with the
// receiver as context, so a connection ends with either side. Every callback it gives another
// object holds it through a QPointer, so a callback that outlives it does nothing (or answers
// its "gone" value). Those the integration manager and the settings are made with do nothing
// until launch has wired the owners, nor once the root is being torn down.
//
// It makes nothing of the machine itself: main() gives the real one (DesktopMachine), with the
// integration manager's services, a test its stand-ins.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/approval_cards.h"
#include "app/desktop_chat_apps.h"
#include "app/developer_actions.h"
#include "app/glow_controller.h"
#include "app/remote_approval_wiring.h"
#include "app/setup_support.h"
#include "app/sound_player.h"
#include "app/tray_presenter.h"
#include "integration/agent_integration_manager.h"

namespace zembrol {

class ActivationPolicyTarget;
class AgentColorStore;
class AuxiliaryWindows;
class DiagnosticsService;
class ReportClipboard;
class SaveFileChooser;
class Scheduler;
class ScreenSource;
class SingleInstance;
class UserDefaults;
class Workspace;
class ZembrolSettings;

class AppLifecycle : public QObject {
  Q_OBJECT
 public:
  // What the application runs on. The parts of the machine have no default: a missing one
  // throws MissingMachinePart, naming it. Each one given outlives the root.
  struct Options {
    Scheduler* scheduler = nullptr;                      // the main thread's event loop
    UserDefaults* defaults = nullptr;                    // the user's settings file
    AgentColorStore* colors = nullptr;                   // the agents' colours, kept in `defaults`
    ActivationPolicyTarget* activationPolicy = nullptr;  // the windows' taskbar presence
    // The screens of the HUD, the cards and the settings window.
    const ScreenSource* screens = nullptr;
    // The desktop the agents' apps run on; the chat apps' when the services have none.
    Workspace* workspace = nullptr;
    // Where the diagnostics report is copied and saved.
    ReportClipboard* clipboard = nullptr;
    SaveFileChooser* saveChooser = nullptr;
    // Ends the event loop once quitting is done.
    std::function<void()> quitApplication;
    // Starts the new instance of a relaunch; true once it started.
    std::function<bool()> startNewInstance;
    // The integration manager's services: the agents' connectors, folders and clock (whose
    // clock the owners share); required, with its scheduler. The setup window, the guide and
    // the chat apps look for the agents where they do.
    AgentIntegrationManager::Services services;
    // Told the name of each launch and termination step as it runs.
    std::function<void(std::string_view step)> traceStep;
    // This process's claim to be the user's one Zembrol: a later start's request to show it
    // opens the setup window, and a relaunch hands the claim over. None: no such requests.
    SingleInstance* singleInstance = nullptr;

    // Each owner's own environment: the caller gives its parts of the machine, the root fills
    // in the scheduler, the clock, the defaults, the screens, the trace and what it learns
    // from the integration manager.
    DesktopChatApps::Environment chats;
    GlowController::Environment glow;
    ApprovalCards::Environment cards;
    RemoteApprovalWiring::Environment remote;
    TrayPresenter::Environment tray;
    SetupSupport::Environment setup;
  };

  explicit AppLifecycle(Options options, QObject* parent = nullptr);
  ~AppLifecycle() override;

  // Runs the launch steps once; later calls do nothing.
  void launch();
  // Runs the termination steps once, then ends the event loop after the release of parked
  // hook requests (which stopping the integrations posts) has run. A second call does nothing.
  void terminate();
  // Hands over to a new instance (after Input Monitoring was granted): this one quits only once
  // the new one started, and otherwise serves again. See InputMonitoringAccess.
  bool relaunchApplication();
  // Every settings write lands here.
  void applySettings();

 private:
  // The tests reach the owners through it.
  friend class AppLifecycleTestApi;

  void makeDiagnostics();
  void makeAgentIntegrations();
  // What the integration manager tells the owners (owner_connections.cpp).
  AgentIntegrationManager::Hooks agentHooks();
  // An owner's environment as the caller gave it, with what the root gives every owner that
  // takes it: the scheduler, the manager's clock, the defaults, the screens and the trace.
  template <typename Environment>
  Environment ownerEnvironment(Environment environment) const;
  void makeOwners();
  // What the tray and the cards ask of the other owners (owner_connections.cpp).
  TrayPresenter::Hooks trayHooks();
  ApprovalCards::Hooks cardHooks();
  void makeWindows();
  // The owners' signals to each other's verbs.
  void connectOwners();
  void wireIntegrations();
  void trace(std::string_view step);

  Options m_options;
  Scheduler* m_scheduler = nullptr;
  std::unique_ptr<DiagnosticsService> m_diagnostics;  // made first: the HUD parts record into it
  const ScreenSource* m_screens = nullptr;
  const Clock* m_clock = nullptr;  // the integration manager's
  std::unique_ptr<ZembrolSettings> m_settings;
  std::unique_ptr<AgentIntegrationManager> m_integrations;
  std::unique_ptr<DesktopChatApps> m_chats;
  std::unique_ptr<SetupSupport> m_setup;           // outlives the windows it gives its services to
  std::unique_ptr<RemoteApprovalWiring> m_remote;  // goes before the store its bridge uses
  std::unique_ptr<AuxiliaryWindows> m_windows;
  std::unique_ptr<TrayPresenter> m_tray;
  std::unique_ptr<ApprovalCards> m_cards;
  std::unique_ptr<GlowController> m_glow;  // goes first: its parts signal the owners above
  std::unique_ptr<ShellDeveloperActions> m_developer;
  bool m_launched = false;
  // From launch's wiring step until the teardown: the manager's and the settings' hooks reach
  // the owners only meanwhile.
  bool m_wired = false;
  bool m_terminating = false;
};

}  // namespace zembrol
