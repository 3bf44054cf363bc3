#pragma once
// AppLifecycle: makes every long-lived object of the application, wires them together with
// callbacks, starts them once the event loop runs, and stops them in order at quit. The HUD
// (GlowController), the phones (RemoteApprovalWiring), the tray (TrayPresenter) and the developer
// rows (ShellDeveloperActions) have owners of their own; the shell keeps the ordinary windows and
// the glow computation they all show.
//
// Main thread. Every callback it installs in another object holds it through a QPointer, so a
// callback that outlives it does nothing (or answers its "gone" value).

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/developer_actions.h"
#include "app/glow_controller.h"
#include "app/remote_approval_wiring.h"
#include "app/tray_presenter.h"
#include "app/sound_player.h"
#include "integration/agent_integration_manager.h"
#include "windows/setup_environment.h"

namespace zembrol {

class AccessibilityApi;
class ActivationPolicyTarget;
class AgentColorStore;
class ApprovalPopupCoordinator;
class DisplayPreferencesSource;
class PanelWindow;
class SingleInstance;
struct AgentActivity;
class AuxiliaryWindows;
class ChatAppWatcher;
class CompletionNotifier;
class DiagnosticsService;
class FreedesktopNotifications;
class InputMonitoringAccess;
class LinuxWorkspace;
class LoginItem;
class MockAgentService;
class ReportClipboard;
class SaveFileChooser;
class Scheduler;
class ScreenSource;
class UserDefaults;
class ZembrolSettings;

class AppLifecycle : public QObject {
  Q_OBJECT
 public:
  // What the application runs on; every default is the real machine.
  struct Options {
    Scheduler* scheduler = nullptr;              // none: a Qt event-loop scheduler of its own
    UserDefaults* defaults = nullptr;            // none: standardUserDefaults()
    AgentColorStore* colors = nullptr;           // none: AgentColorStore::shared()
    ActivationPolicyTarget* activationPolicy = nullptr;  // none: the Qt windows' own
    // Adjusts the integration manager's services before it is made (tests: folders, home).
    std::function<void(AgentIntegrationManager::Services&)> adjustServices;
    std::function<std::unique_ptr<ChatAppWatcher>()> makeChatAppWatcher;
    // The chat apps' element trees for the default watcher; none: the system's.
    AccessibilityApi* accessibility = nullptr;
    std::function<std::unique_ptr<CompletionNotifier>()> makeCompletionNotifier;
    std::unique_ptr<SoundPlayer> soundPlayer;    // none: the desktop's sound service
    std::filesystem::path soundFolder;           // empty: the shipped sounds
    // Where paired phones and their secrets are kept; none: in memory only, empty.
    SecretStore* secrets = nullptr;
    std::function<RemoteDeviceStorage(SecretStore&)> makeDeviceStorage;
    // Asks the user to confirm a phone's enrollment; none: the modal alert.
    std::function<EnrollmentPrompt::Answer(const std::string&, double,
                                           const EnrollmentPrompt::ExpectedCodeSource&)>
        confirmPhone;
    bool showStatusItem = true;
    // Ends the event loop once quitting is done; none: QApplication::quit().
    std::function<void()> quitApplication;
    // The approval popups' card panels and motion preferences; none: the desktop's.
    std::function<std::unique_ptr<PanelWindow>()> makePopupPanel;
    DisplayPreferencesSource* displayPreferences = nullptr;
    // Told the name of each launch and termination step as it runs.
    std::function<void(std::string_view step)> traceStep;
    // The screens (for the popups and the topology) and the wake from sleep; none: Qt's screens
    // and logind.
    const ScreenSource* screens = nullptr;
    WakeNotifier* wake = nullptr;
    // Whether the touchpad's input devices can be read; none: the evdev nodes are tried.
    std::function<bool()> listenEventPreflight;
    // This process's claim to be the user's one Zembrol: a later start's request to show it
    // opens the setup window, and a relaunch hands the claim over. None: no such requests.
    SingleInstance* singleInstance = nullptr;
    // Starts the new instance of a relaunch; none: this program again, detached.
    std::function<bool()> startNewInstance;
    // --- The glow ---
    // The HUD's contour panels at a content rectangle; none: real HudPanels.
    std::function<std::unique_ptr<PanelWindow>(const Rect& contentRect)> makeHudPanel;
    // The touchpad tap behind the enhanced swipe detector; none: libinput on /dev/input.
    std::function<std::unique_ptr<GestureTap>()> makeGestureTap;
    // The display frames the Space coordinator waits for; none: the primary screen's rate.
    DisplayFrameSourceFactory displayFrames;
    // Watches the active desktop (X11's _NET_CURRENT_DESKTOP); off in tests without X.
    bool observeActiveDesktop = true;
    // Remote approval. Adjusts the bridge right after it is made (tests: their own transports).
    std::function<void(RemoteBridge&)> adjustRemoteBridge;
    // Where the Codex tool is; none: looked for as the agents' tools are.
    std::function<std::optional<std::string>()> findCodexExecutable;
    std::chrono::milliseconds codexLimitsTimeout = kCodexLimitsTimeout;
    // The file of the Codex read positions; empty: beside the standard defaults file, or none
    // (kept in memory) when `defaults` is given.
    std::string rolloutOffsetsPath;
  };

  // How long after the first launch the welcome guide opens.
  static constexpr std::chrono::milliseconds kFirstRunGuideDelay{800};

  explicit AppLifecycle(QObject* parent = nullptr);
  explicit AppLifecycle(Options options, QObject* parent = nullptr);
  ~AppLifecycle() override;

  // Runs the launch steps once; later calls do nothing.
  void launch();
  // Runs the termination steps once, then ends the event loop after the release of parked
  // hook requests (which stopping the integrations posts) has run. A second call does nothing.
  void terminate();

  DiagnosticsService& diagnostics() { return *m_diagnostics; }
  InputMonitoringAccess& inputMonitoring() { return *m_inputMonitoring; }
  // The welcome guide's page chosen at launch (0 first run, 1 permissions); none when it stays shut.
  std::optional<int> launchGuidePage() const { return m_launchGuidePage; }
  // Hands over to a new instance (after Input Monitoring was granted): this one quits only once
  // the new one started, and otherwise serves again. See InputMonitoringAccess.
  bool relaunchApplication();

  AgentIntegrationManager& integrations() { return *m_integrations; }
  ZembrolSettings& settings() { return *m_settings; }
  MockAgentService& mockService();
  AuxiliaryWindows& windows() { return *m_windows; }
  // The tray's status item, its icon's live style and the sounds.
  TrayPresenter& tray() { return *m_tray; }
  ChatAppWatcher& chatAppWatcher() { return *m_chatAppWatcher; }
  CompletionNotifier& completionNotifier() { return *m_completionNotifier; }
  // The paired phones: their model, enrollment, bridge and limits.
  RemoteApprovalWiring& remote() { return *m_remote; }
  // The approval cards; made on first use.
  ApprovalPopupCoordinator& approvalPopup();

  // The glow computation behind the HUD, the cards' pills and the tray icon.
  void refreshGlow();
  // Every settings write lands here.
  void applySettings();
  // The inspector over preview mode, the preview's primary request selected.
  void openInspectorForPreview();
  // True while a mock scenario drives the glow and the menu.
  bool mockPreviewActive() const { return m_mockPreviewActive; }
  void setMockPreviewActive(bool active);

  // The HUD, its swipes and screens, and the glow loop.
  GlowController& glow() { return *m_glow; }
  // When the agent's hooks were last heard from, in this run or (remembered in the defaults by
  // the glow loop) an earlier one.
  std::optional<Date> lastHookEvent(AgentProvider agent);
  void rememberHookEvents();
  // The working agents, for the popups.
  std::vector<AgentActivity> activeProviders();

  // The developer rows of the status menu (opened with Alt held).
  ShellDeveloperActions& developer() { return *m_developer; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void trace(std::string_view step);
  void wireIntegrations();
  void installStatusItem();
  void showFirstRunGuide();
  // A settings file that could not be read is told once: in a notification, or without a
  // notification service on the welcome guide's first page.
  void tellUnreadableSettings();

  // --- The setup window and the welcome guide ---
  // What both windows are given: timers, clock, desktop, touchpad access, login item,
  // notification service, install checks, the relaunch.
  SetupEnvironment setupEnvironment();
  std::unique_ptr<LoginItem> m_loginItem;
  std::unique_ptr<NotificationAuthorization> m_notificationAuthorization;
  AgentDetection m_agentDetection;
  Workspace* m_setupWorkspace = nullptr;  // the manager's desktop
  std::unique_ptr<FreedesktopNotifications> m_settingsNotice;
  std::string m_guideSettingsNotice;  // on the guide's first page when not empty
  // --- end of the setup window and the welcome guide ---

  Options m_options;
  Scheduler* m_scheduler = nullptr;
  std::unique_ptr<Scheduler> m_ownScheduler;
  std::unique_ptr<ReportClipboard> m_reportClipboard;
  std::unique_ptr<SaveFileChooser> m_reportSaveChooser;
  std::unique_ptr<DiagnosticsService> m_diagnostics;  // made first: the HUD parts record into it
  std::unique_ptr<InputMonitoringAccess> m_inputMonitoring;
  std::unique_ptr<ScreenSource> m_ownScreens;
  const ScreenSource* m_screens = nullptr;  // the option's, else m_ownScreens
  std::optional<int> m_launchGuidePage;
  const Clock* m_clock = &systemClock();  // the integration manager's
  std::unique_ptr<ZembrolSettings> m_settings;
  std::unique_ptr<LinuxWorkspace> m_workspace;  // outlives the manager that uses it
  std::unique_ptr<AgentIntegrationManager> m_integrations;
  std::unique_ptr<CompletionNotifier> m_completionNotifier;
  std::unique_ptr<AccessibilityApi> m_ownAccessibility;
  std::unique_ptr<ChatAppWatcher> m_chatAppWatcher;
  std::unique_ptr<RemoteApprovalWiring> m_remote;  // goes before the store its bridge uses
  std::unique_ptr<ActivationPolicyTarget> m_ownActivationPolicy;
  std::unique_ptr<AuxiliaryWindows> m_windows;
  std::unique_ptr<MockAgentService> m_mockService;
  std::unique_ptr<TrayPresenter> m_tray;
  std::unique_ptr<ApprovalPopupCoordinator> m_approvalPopup;
  // The glow loop's pass beyond the panels: the glow, the phones, the hooks, the cards.
  void glowLoopPass(GlowController& glow);
  std::unique_ptr<GlowController> m_glow;  // goes first: its parts call into the members above
  bool m_mockPreviewActive = false;
  UserDefaults& userDefaults();
  std::unique_ptr<ShellDeveloperActions> m_developer;
  bool m_launched = false;
  bool m_terminating = false;
};

}  // namespace zembrol
