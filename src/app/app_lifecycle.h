#pragma once
// AppLifecycle: the application's composition root. It makes every long-lived object in order,
// wires the owners together with callbacks, starts them once the event loop runs (launch) and
// stops them in order at quit (terminate). The owners: the HUD (GlowController), the approval
// cards and the mock preview (ApprovalCards), the desktop chat apps (DesktopChatApps), the
// phones (RemoteApprovalWiring), the tray, its menu, sounds and finished-turn banners
// (TrayPresenter), what the setup window and the guide are given (SetupSupport), the ordinary
// windows (AuxiliaryWindows) and the developer rows (ShellDeveloperActions). The root keeps the
// integration manager and the glow computation the HUD, the cards and the tray show.
//
// Main thread. Every callback it installs in another object holds it through a QPointer, so a
// callback that outlives it does nothing (or answers its "gone" value).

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
class LinuxWorkspace;
class ReportClipboard;
class SaveFileChooser;
class Scheduler;
class ScreenSource;
class SingleInstance;
class UserDefaults;
class ZembrolSettings;

class AppLifecycle : public QObject {
  Q_OBJECT
 public:
  // What the application runs on; every default is the real machine.
  struct Options {
    Scheduler* scheduler = nullptr;     // none: a Qt event-loop scheduler of its own
    UserDefaults* defaults = nullptr;   // none: standardUserDefaults()
    AgentColorStore* colors = nullptr;  // none: AgentColorStore::shared()
    ActivationPolicyTarget* activationPolicy = nullptr;  // none: the Qt windows' own
    // Adjusts the integration manager's services before it is made (tests: folders, home).
    std::function<void(AgentIntegrationManager::Services&)> adjustServices;
    // The file of the Codex read positions; empty: beside the standard defaults file, or none
    // (kept in memory) when `defaults` is given.
    std::string rolloutOffsetsPath;
    // The screens of the HUD, the cards and the settings window; none: Qt's screens.
    const ScreenSource* screens = nullptr;
    // Ends the event loop once quitting is done; none: QApplication::quit().
    std::function<void()> quitApplication;
    // Told the name of each launch and termination step as it runs.
    std::function<void(std::string_view step)> traceStep;
    // This process's claim to be the user's one Zembrol: a later start's request to show it
    // opens the setup window, and a relaunch hands the claim over. None: no such requests.
    SingleInstance* singleInstance = nullptr;
    // Starts the new instance of a relaunch; none: this program again, detached.
    std::function<bool()> startNewInstance;

    // Each owner's own environment. The root fills in the scheduler, the clock, the defaults,
    // the screens, the trace and what it learns from the integration manager.
    DesktopChatApps::Environment chats;
    GlowController::Environment glow;
    ApprovalCards::Environment cards;
    RemoteApprovalWiring::Environment remote;
    TrayPresenter::Environment tray;
    SetupSupport::Environment setup;
  };

  explicit AppLifecycle(QObject* parent = nullptr);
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
  void makeTray();
  void makeWindows();
  void makeCards();
  void makeGlow();
  void makeDeveloper();
  void wireIntegrations();
  // The glow computation behind the HUD, the cards' pills and the tray icon.
  void refreshGlow();
  // The glow loop's pass beyond the panels: the glow, the phones, the hooks, the cards.
  void glowLoopPass(GlowController& glow);
  void trace(std::string_view step);
  UserDefaults& userDefaults();
  AgentColorStore& colors();

  Options m_options;
  Scheduler* m_scheduler = nullptr;
  std::unique_ptr<Scheduler> m_ownScheduler;
  std::unique_ptr<ReportClipboard> m_reportClipboard;
  std::unique_ptr<SaveFileChooser> m_reportSaveChooser;
  std::unique_ptr<DiagnosticsService> m_diagnostics;  // made first: the HUD parts record into it
  std::unique_ptr<ScreenSource> m_ownScreens;
  const ScreenSource* m_screens = nullptr;  // the option's, else m_ownScreens
  const Clock* m_clock = nullptr;           // the integration manager's
  std::unique_ptr<ZembrolSettings> m_settings;
  std::unique_ptr<LinuxWorkspace> m_workspace;  // outlives the manager that uses it
  std::unique_ptr<AgentIntegrationManager> m_integrations;
  std::unique_ptr<DesktopChatApps> m_chats;
  std::unique_ptr<SetupSupport> m_setup;           // outlives the windows it gives its services to
  std::unique_ptr<RemoteApprovalWiring> m_remote;  // goes before the store its bridge uses
  std::unique_ptr<ActivationPolicyTarget> m_ownPolicy;
  std::unique_ptr<AuxiliaryWindows> m_windows;
  std::unique_ptr<TrayPresenter> m_tray;
  std::unique_ptr<ApprovalCards> m_cards;
  std::unique_ptr<GlowController> m_glow;  // goes first: its parts call into the owners above
  std::unique_ptr<ShellDeveloperActions> m_developer;
  bool m_launched = false;
  bool m_terminating = false;
};

}  // namespace zembrol
