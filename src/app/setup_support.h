#pragma once
// SetupSupport: what the setup window and the welcome guide are given besides the manager and
// the settings (the login item, the notification service, the touchpad access, the agents'
// install checks, the relaunch), when the guide opens by itself at launch, the notice of a
// settings file that could not be read, and the memory of when each agent's hooks were last
// heard from, which outlives a restart.
//
// Main thread. Every callback it installs holds it through a QPointer.

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/agent_models.h"
#include "windows/setup_environment.h"

namespace zembrol {

class FreedesktopNotifications;
class InputMonitoringAccess;
class LoginItem;
class UserDefaults;
class ZembrolSettings;

class SetupSupport : public QObject {
  Q_OBJECT
 public:
  // The scheduler, the clock, the defaults and the touchpad check are required; a missing one
  // throws MissingMachinePart.
  struct Environment {
    Scheduler* scheduler = nullptr;
    const Clock* clock = nullptr;
    // The hook memory, the touchpad reminder and the settings file.
    UserDefaults* defaults = nullptr;
    Workspace* workspace = nullptr;  // the manager's desktop; none: no pages or panes open
    AgentDetection detection;        // the agents' install checks, where the manager looks
    // Whether the touchpad's input devices can be read.
    std::function<bool()> listenEventPreflight;
  };

  // How long after the first launch the welcome guide opens.
  static constexpr std::chrono::milliseconds kFirstRunGuideDelay{800};

  // When the agent's hooks were last heard from in this run; none: not yet.
  using HookEventSource = std::function<std::optional<Date>(AgentProvider agent)>;

  // `settings` outlives it.
  SetupSupport(HookEventSource lastHookEventDate, ZembrolSettings& settings,
               Environment environment, QObject* parent = nullptr);
  ~SetupSupport() override;

  // What both windows are given; the login item and the notification service are made on first use.
  SetupEnvironment environment();
  InputMonitoringAccess& inputMonitoring() { return *m_inputMonitoring; }
  // Keeps the touchpad access the process starts with: granting it later needs a restart.
  void noteAccessAtLaunch();

  // Opens the guide kFirstRunGuideDelay after the first launch, or on its permissions page
  // once while the touchpad cannot be read.
  void showFirstRunGuide();
  // The guide's page chosen at launch (0 first run, 1 permissions); none when it stays shut.
  std::optional<int> launchGuidePage() const { return m_launchGuidePage; }
  // A settings file that could not be read is told once: in a notification, or without a
  // notification service on the guide's first page.
  void tellUnreadableSettings();

  // When the agent's hooks were last heard from, in this run or (remembered in the defaults)
  // an earlier one.
  std::optional<Date> lastHookEvent(AgentProvider agent);
  // Keeps this run's last hook events in the defaults, to the minute.
  void rememberHookEvents();

 signals:
  // The guide is to open at `page`, leaving the activation policy as it is.
  void guideRequested(int page);
  // Hand over to a new instance ("Restart"); told from a task of its own.
  void relaunchRequested();

 private:
  UserDefaults& defaults();

  HookEventSource m_lastHookEventDate;
  ZembrolSettings& m_settings;
  Environment m_env;
  std::unique_ptr<InputMonitoringAccess> m_inputMonitoring;
  std::unique_ptr<LoginItem> m_loginItem;
  std::unique_ptr<NotificationAuthorization> m_notificationAuthorization;
  std::optional<int> m_launchGuidePage;
  std::unique_ptr<FreedesktopNotifications> m_settingsNotice;
  std::string m_guideSettingsNotice;  // on the guide's first page when not empty
};

}  // namespace zembrol
