#pragma once
// AppLifecycle: makes every long-lived object of the application, wires them together with
// callbacks, starts them once the event loop runs, and stops them in order at quit. It also
// owns the tray item, the ordinary windows and the glow computation that the tray shows.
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

#include "activity/live_glow_style.h"
#include "app/sound_player.h"
#include "hud/screen_topology.h"
#include "remote/remote_devices.h"
#include "integration/agent_integration_manager.h"
#include "model/hud_visibility.h"
#include "windows/setup_environment.h"

namespace zembrol {

class AccessibilityApi;
class ActivationPolicyTarget;
class AgentColorStore;
class ApprovalPopupCoordinator;
class DisplayPreferencesSource;
class PanelWindow;
class ScreenSource;
class AuxiliaryWindows;
class ChatAppWatcher;
class CompletionNotifier;
class DiagnosticsService;
class InputMonitoringAccess;
class LinuxWorkspace;
class LoginItem;
class MockAgentService;
class ReportClipboard;
class SaveFileChooser;
class Scheduler;
class ScreenSource;
class StatusItem;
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
    // Starts the new instance of a relaunch; none: this program again, detached.
    std::function<bool()> startNewInstance;
  };

  // How long after the first launch the welcome guide opens.
  static constexpr std::chrono::milliseconds kFirstRunGuideDelay{800};
  // The glow and the tray icon follow the agents at least this often.
  static constexpr std::chrono::seconds kGlowRefreshInterval{3};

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
  const ScreenGeometryList& latestTopology() const { return m_latestTopology; }
  // The welcome guide's page chosen at launch (0 first run, 1 permissions); none when it stays shut.
  std::optional<int> launchGuidePage() const { return m_launchGuidePage; }
  // Hands over to a new instance (after Input Monitoring was granted): this one quits only once
  // the new one started, and otherwise serves again. See InputMonitoringAccess.
  bool relaunchApplication();

  AgentIntegrationManager& integrations() { return *m_integrations; }
  ZembrolSettings& settings() { return *m_settings; }
  MockAgentService& mockService();
  AuxiliaryWindows& windows() { return *m_windows; }
  StatusItem* statusItem() const { return m_statusItem.get(); }
  ChatAppWatcher& chatAppWatcher() { return *m_chatAppWatcher; }
  CompletionNotifier& completionNotifier() { return *m_completionNotifier; }
  RemoteApprovalModel& remoteModel() { return *m_remoteModel; }
  // The approval cards; made on first use.
  ApprovalPopupCoordinator& approvalPopup();

  // The glow computation behind the tray icon; see refreshGlow().
  const std::optional<LiveGlowStyle>& lastLiveStyle() const { return m_lastLiveStyle; }
  void refreshGlow();
  void updateStatusIcon();
  // Every settings write lands here.
  void applySettings();
  // The inspector over preview mode, the preview's primary request selected.
  void openInspectorForPreview();
  // "Hide Glow" / "Show Glow".
  void toggleHUD();
  const HudVisibilityPolicy& visibilityPolicy() const { return m_visibility; }
  // True while a mock scenario drives the glow and the menu.
  bool mockPreviewActive() const { return m_mockPreviewActive; }
  void setMockPreviewActive(bool active);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void trace(std::string_view step);
  void glowTick();
  void wireIntegrations();
  void installStatusItem();
  void showFirstRunGuide();
  void playRequestSound(const NormalizedAgentRequest& request);
  void playFinishedSound();

  // --- The setup window and the welcome guide ---
  // What both windows are given: timers, clock, desktop, touchpad access, login item,
  // notification service, install checks, the relaunch.
  SetupEnvironment setupEnvironment();
  std::unique_ptr<LoginItem> m_loginItem;
  std::unique_ptr<NotificationAuthorization> m_notificationAuthorization;
  AgentDetection m_agentDetection;
  Workspace* m_setupWorkspace = nullptr;  // the manager's desktop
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
  std::unique_ptr<WakeNotifier> m_ownWake;
  std::unique_ptr<ScreenTopology> m_topology;
  ScreenGeometryList m_latestTopology;
  std::optional<int> m_launchGuidePage;
  const Clock* m_clock = &systemClock();  // the integration manager's
  std::unique_ptr<ZembrolSettings> m_settings;
  std::unique_ptr<LinuxWorkspace> m_workspace;  // outlives the manager that uses it
  std::unique_ptr<AgentIntegrationManager> m_integrations;
  std::unique_ptr<CompletionNotifier> m_completionNotifier;
  std::unique_ptr<AccessibilityApi> m_ownAccessibility;
  std::unique_ptr<ChatAppWatcher> m_chatAppWatcher;
  std::unique_ptr<SecretStore> m_ownSecrets;
  std::unique_ptr<RemoteApprovalModel> m_remoteModel;
  std::unique_ptr<ActivationPolicyTarget> m_ownActivationPolicy;
  std::unique_ptr<AuxiliaryWindows> m_windows;
  std::unique_ptr<MockAgentService> m_mockService;
  std::unique_ptr<SoundPlayer> m_soundPlayer;
  std::unique_ptr<SoundLibrary> m_sounds;
  std::unique_ptr<StatusItem> m_statusItem;
  std::unique_ptr<DisplayPreferencesSource> m_ownDisplayPreferences;
  std::unique_ptr<ApprovalPopupCoordinator> m_approvalPopup;
  std::optional<LiveGlowStyle> m_lastLiveStyle;
  HudVisibilityPolicy m_visibility;
  bool m_mockPreviewActive = false;
  bool m_launched = false;
  bool m_terminating = false;
};

}  // namespace zembrol
