#include "windows/setup_environment.h"

#include "integration/agent_detection.h"
#include "integration/agent_integration_manager.h"
#include "platform/freedesktop_notifications.h"

namespace zembrol {

BusNotificationAuthorization::BusNotificationAuthorization(
    std::shared_ptr<FreedesktopNotifications> notifications)
    : m_notifications(std::move(notifications)) {}

void BusNotificationAuthorization::readStatus(std::function<void(NotificationStatus)> done) {
  m_notifications->checkService([done = std::move(done)](bool onBus) {
    done(onBus ? NotificationStatus::authorized : NotificationStatus::notDetermined);
  });
}

void BusNotificationAuthorization::requestAuthorization(std::function<void()> done) {
  // Nothing to ask: the service shows what it is given.
  m_notifications->checkService([done = std::move(done)](bool) { done(); });
}

AgentDetection AgentDetection::searching(const AgentSearchLocations& locations) {
  return {[locations] { return isClaudeCodeInstalled(locations); },
          [locations] { return isCodexInstalled(locations); },
          [locations] { return isOpenCodeInstalled(locations); }};
}

std::optional<Date> lastHookEvent(const SetupEnvironment& environment,
                                  const AgentIntegrationManager& manager, AgentProvider agent) {
  return environment.lastHookEvent ? environment.lastHookEvent(agent)
                                   : manager.lastHookEventDate(agent);
}

}  // namespace zembrol
