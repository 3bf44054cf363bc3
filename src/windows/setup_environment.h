#pragma once
// What the setup window and the welcome guide need besides the agents' connections and the
// settings: the timers and the clock, the desktop for pages and settings panes, the touchpad
// access, the login item, the notification service and the agents' install checks. Fakes in
// tests.
//
// Main thread.

#include <chrono>
#include <functional>
#include <string>
#include <memory>
#include <optional>

#include "model/clock.h"
#include "model/scheduler.h"

#include "windows/setup_model.h"

class QWidget;

namespace zembrol {

class AgentConnections;
class Clock;
class FreedesktopNotifications;
class InputMonitoringAccess;
class LoginItem;
class Scheduler;
class Workspace;
class ZembrolSettings;
struct AgentSearchLocations;

// Whether the desktop shows our notifications. Answers come on the main thread.
class NotificationAuthorization {
 public:
  virtual ~NotificationAuthorization() = default;
  virtual void readStatus(std::function<void(NotificationStatus)> done) = 0;
  // Asks for banners with sound; `done` runs when the answer is in, whatever it was.
  virtual void requestAuthorization(std::function<void()> done) = 0;
};

// The desktop asks no per-application permission: notifications are authorized while the
// notification service is on the session bus, else not yet determined. Asking changes nothing
// and reads the bus again.
class BusNotificationAuthorization final : public NotificationAuthorization {
 public:
  explicit BusNotificationAuthorization(std::shared_ptr<FreedesktopNotifications> notifications);
  void readStatus(std::function<void(NotificationStatus)> done) override;
  void requestAuthorization(std::function<void()> done) override;

 private:
  std::shared_ptr<FreedesktopNotifications> m_notifications;
};

// The install checks of the three agents.
struct AgentDetection {
  std::function<bool()> claudeCode;
  std::function<bool()> codex;
  std::function<bool()> openCode;
  // The real checks in `locations`.
  static AgentDetection searching(const AgentSearchLocations& locations);
};

struct SetupEnvironment {
  Scheduler* scheduler = nullptr;                      // required: the 2 s and 1 s re-reads
  const Clock* clock = nullptr;                        // required: "now" of each re-read
  Workspace* workspace = nullptr;                      // install pages (none: nothing opens)
  InputMonitoringAccess* inputMonitoring = nullptr;    // required
  LoginItem* loginItem = nullptr;                      // required
  NotificationAuthorization* notifications = nullptr;  // required by the guide
  AgentDetection detection;
  // When an agent's hooks were last heard from, in this run or an earlier one, so that a
  // restart keeps "Connected" and Codex's trust; none: this run's events only.
  std::function<std::optional<Date>(AgentProvider)> lastHookEvent;
  std::function<void()> relaunch;                  // "Restart"
  std::function<void()> openNotificationSettings;  // "Open Settings"
  // Shown on the guide's first page when not empty (a settings file that could not be read,
  // told there when no notification service took it).
  std::function<std::string()> settingsNotice;
  // False on a Wayland desktop without XWayland: the permissions step says so.
  bool panelsCanBePlaced = true;
};

// The environment's lastHookEvent, else the connections' own.
std::optional<Date> lastHookEvent(const SetupEnvironment& environment,
                                  const AgentConnections& agents, AgentProvider agent);

// Opens `url` through the workspace, if there is one.
void openPage(const SetupEnvironment& environment, const std::string& url);

// What a confirmed "Connect" does on either page: the agent's hooks, or OpenCode's rules.
void connectAgent(AgentConnections& agents, AgentProvider agent);
// What a confirmed "Disconnect" does: Codex's hooks, else Claude Code's.
void disconnectAgent(AgentConnections& agents, AgentProvider agent);
// A card button both pages answer alike, at once and with no question: the install page,
// Codex, session watching, OpenCode's rules, the touchpad access, "Restart". False when the
// page may be gone (a restart); the asking and page-only actions do nothing here.
bool runSharedCardAction(const SetupEnvironment& environment, AgentConnections& agents,
                         ZembrolSettings& settings, AgentProvider agent, SetupAction action);
// Turns the login item on or off; the failure to show under its switch, or none.
std::optional<std::string> switchLaunchAtLogin(const SetupEnvironment& environment, bool on);

// A page's re-read while it is shown: `tick` runs after each interval and is scheduled again
// only while `page` is visible, so a hidden page costs nothing. One timer at most.
class PageTicker {
 public:
  PageTicker(Scheduler& scheduler, std::chrono::milliseconds interval)
      : m_scheduler(scheduler), m_interval(interval) {}
  ~PageTicker() { stop(); }
  PageTicker(const PageTicker&) = delete;
  PageTicker& operator=(const PageTicker&) = delete;

  // `page` owns the ticker; a tick after the page is gone does nothing.
  void start(QWidget& page, std::function<void()> tick);
  void stop();

 private:
  Scheduler& m_scheduler;
  std::chrono::milliseconds m_interval;
  std::optional<Scheduler::TimerId> m_timer;
};

}  // namespace zembrol
