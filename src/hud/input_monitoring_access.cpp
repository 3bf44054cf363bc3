/*
 * Checks for readable input devices, remembers in the user defaults what the user has been told,
 * and hands over to a new instance in a fixed order.
 */
#include "hud/input_monitoring_access.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "model/log.h"
#include "model/user_defaults.h"

namespace zembrol {

bool evdevNodesReadable(const std::string& directory) {
  // With the error code, a missing directory or a failed step ends the loop with false instead of
  // throwing.
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // "event3" is tested, "mouse0" is skipped; one readable node is enough.
    if (name.starts_with("event") && ::access(it->path().c_str(), R_OK) == 0) return true;
  }
  return false;
}

InputMonitoringAccess::InputMonitoringAccess(UserDefaults& defaults, Services services)
    : m_defaults(defaults), m_services(std::move(services)) {
  // Ensures preflight can be called without a check; the other services may be empty.
  if (!m_services.preflight) m_services.preflight = [] { return evdevNodesReadable(); };
}

bool InputMonitoringAccess::grantedAtLaunch() {
  // A false result is kept as well.
  if (!m_grantedAtLaunch) m_grantedAtLaunch = m_services.preflight();
  return *m_grantedAtLaunch;
}

bool InputMonitoringAccess::shouldShowReminder() {
  // Access is checked first, so the single reminder is not used up while access exists.
  if (m_services.preflight()) return false;
  if (m_defaults.boolForKey(kRemindedKey)) return false;
  m_defaults.setBool(kRemindedKey, true);
  return true;
}

void InputMonitoringAccess::requestAccess() {
  const bool asked = m_defaults.boolForKey(kAskedKey);
  m_defaults.setBool(kAskedKey, true);
  if (asked) {
    openSystemSettings();
  } else if (m_services.showPrompt) {
    m_services.showPrompt();
  }
}

void InputMonitoringAccess::openSystemSettings() {
  if (m_services.openHelpPage) m_services.openHelpPage();
}

bool InputMonitoringAccess::relaunchApplication(const Relaunch& steps) {
  // The new instance must find the socket and the lock free, or it would run without a broker.
  if (steps.stopIntegrations) steps.stopIntegrations();
  // A missing start function counts as a failed start, so this instance resumes.
  const bool started = steps.startNewInstance && steps.startNewInstance();
  if (started) {
    logInfo("inputMonitoring", "zembrol.inputMonitoring relaunch started new instance");
    if (steps.quit) steps.quit();
    return true;
  }
  logWarning("inputMonitoring",
             "zembrol.inputMonitoring relaunch failed: the new instance did not start; serving on");
  if (steps.resumeIntegrations) steps.resumeIntegrations();
  return false;
}

}  // namespace zembrol
