/*
 * Holds the steps that the setup window and the welcome guide share, so a button does the same on
 * either page. A page passes its SetupAction to runSharedCardAction(), which calls the
 * connections, the settings or the environment; confirmed questions go through connectAgent() and
 * disconnectAgent(). PageTicker repeats a page's re-read for as long as the page is visible.
 */
#include "windows/setup_environment.h"

#include "integration/agent_connections.h"
#include "integration/agent_detection.h"
#include "hud/input_monitoring_access.h"
#include "model/workspace.h"
#include "shell/zembrol_settings.h"
#include "platform/autostart_login_item.h"
#include "platform/freedesktop_notifications.h"

#include <QPointer>
#include <QWidget>

namespace zembrol {

BusNotificationAuthorization::BusNotificationAuthorization(
    std::shared_ptr<FreedesktopNotifications> notifications)
    : m_notifications(std::move(notifications)) {}

// Reports authorized or notDetermined and no other status: a missing service is not a refusal.
void BusNotificationAuthorization::readStatus(std::function<void(NotificationStatus)> done) {
  m_notifications->checkService([done = std::move(done)](bool onBus) {
    done(onBus ? NotificationStatus::authorized : NotificationStatus::notDetermined);
  });
}

void BusNotificationAuthorization::requestAuthorization(std::function<void()> done) {
  // Nothing to ask: the service shows what it is given.
  m_notifications->checkService([done = std::move(done)](bool) { done(); });
}

// Each check holds its own copy of the locations, so the caller's object may go away. The search
// runs when a check is called, not here.
AgentDetection AgentDetection::searching(const AgentSearchLocations& locations) {
  return {[locations] { return isClaudeCodeInstalled(locations); },
          [locations] { return isCodexInstalled(locations); },
          [locations] { return isOpenCodeInstalled(locations); }};
}

// When the environment has the function its answer is final: an empty result does not fall back to
// the connections.
std::optional<Date> lastHookEvent(const SetupEnvironment& environment,
                                  const AgentConnections& agents, AgentProvider agent) {
  return environment.lastHookEvent ? environment.lastHookEvent(agent)
                                   : agents.lastHookEventDate(agent);
}

void openPage(const SetupEnvironment& environment, const std::string& url) {
  if (environment.workspace) environment.workspace->openApplication(url);
}

void connectAgent(AgentConnections& agents, AgentProvider agent) {
  switch (agent) {
    case AgentProvider::claudeCode:
      agents.installClaudeHooks();
      break;
    case AgentProvider::codex:
      agents.installCodexHooks();
      break;
    case AgentProvider::openCode:
      agents.enableOpenCodePermissionRules();
      break;
    case AgentProvider::chatGPT:
      break;
  }
}

// Call it for Claude Code or Codex: other agents take the else branch too, which removes Claude
// Code's hooks. OpenCode's rules are turned off through SetupAction::disableRules.
void disconnectAgent(AgentConnections& agents, AgentProvider agent) {
  if (agent == AgentProvider::codex) {
    agents.removeCodexHooks();
  } else {
    agents.removeClaudeHooks();
  }
}

bool runSharedCardAction(const SetupEnvironment& environment, AgentConnections& agents,
                         ZembrolSettings& settings, AgentProvider agent, SetupAction action) {
  switch (action) {
    case SetupAction::openInstallPage:
      openPage(environment, installPage(agent));
      break;
    case SetupAction::openCodex:
      agents.openCodexApp();
      break;
    case SetupAction::turnOnWatching:
      settings.setObserveCodexSessions(true);
      break;
    case SetupAction::disableRules:
      agents.disableOpenCodePermissionRules();
      break;
    case SetupAction::requestInputMonitoring:
      environment.inputMonitoring->requestAccess();
      break;
    case SetupAction::relaunch:
      if (environment.relaunch) environment.relaunch();
      // False even without a relaunch function. After it the caller must not touch its page.
      return false;
    // These return true although nothing was done, so the result does not tell a page whether its
    // action was handled.
    case SetupAction::confirmConnect:
    case SetupAction::disconnect:
    case SetupAction::confirmLimits:
    case SetupAction::disableLimits:
    case SetupAction::allowNotifications:
      break;  // each page's own
  }
  return true;
}

std::optional<std::string> switchLaunchAtLogin(const SetupEnvironment& environment, bool on) {
  if (const auto failure = environment.loginItem->setEnabled(on)) {
    return launchAtLoginFailure(*failure);
  }
  return std::nullopt;
}

// While a timer is pending a second call is ignored, and the tick passed with it is dropped.
void PageTicker::start(QWidget& page, std::function<void()> tick) {
  if (m_timer) return;
  m_timer =
      m_scheduler.scheduleAfter(m_interval, [this, self = QPointer(&page), tick = std::move(tick)] {
        // Has to come before any use of the ticker: the page owns it, so when the page is gone
        // `this` is gone too.
        if (!self) return;
        // The timer has fired, so its id is spent. Left set, it would make the start() below
        // return at once, and the re-reads would end after one tick.
        m_timer.reset();
        tick();
        // Asked again because tick() may have destroyed the page. A hidden page is not scheduled
        // again, so it needs a new start() when it is shown.
        if (self && self->isVisible()) start(*self, tick);
      });
}

// Also run by the destructor, so the scheduler keeps no callback into a ticker that is gone.
void PageTicker::stop() {
  if (!m_timer) return;
  m_scheduler.cancel(*m_timer);
  m_timer.reset();
}

}  // namespace zembrol
