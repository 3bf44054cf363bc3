/*
 * Fills in the services an AgentIntegrationManager needs on the real desktop. The scheduler,
 * workspace and defaults are held as plain pointers. Most connectors are handed over as factories,
 * but the Codex daemon client is made at once and shared. Codex read positions go to a file only
 * when a path is given, and the second function derives such a path from the location of the
 * defaults file.
 */
#include "app/agent_services.h"

#include <QApplication>

#include <filesystem>

#include "connectors/codex_daemon_socket_client.h"
#include "connectors/codex_desktop_socket_bridge.h"
#include "connectors/codex_rollout_file_observer.h"
#include "connectors/opencode_database_monitor.h"
#include "connectors/opencode_server_bridge.h"
#include "connectors/transcript_activity_file_monitor.h"
#include "model/app_paths.h"
#include "model/user_defaults.h"

namespace zembrol {

AgentIntegrationManager::Services desktopAgentServices(Scheduler& scheduler, Workspace& workspace,
                                                       UserDefaults& defaults,
                                                       std::string rolloutOffsetsPath) {
  AgentIntegrationManager::Services services;
  services.scheduler = &scheduler;
  services.workspace = &workspace;
  services.defaults = &defaults;
  services.playAlertSound = [] { QApplication::beep(); };
  services.openCodeMonitorFactory = OpenCodeDatabaseMonitor::factory();
  services.openCodeBridgeFactory = OpenCodeServerBridge::factory();
  // The Codex session files and the transcripts, read where the agents write them.
  services.rolloutObserverFactory = CodexRolloutFileObserver::factory();
  services.transcriptMonitorFactory = TranscriptActivityFileMonitor::factory();
  // Their read positions have a file of their own; earlier versions kept them in the settings.
  // Read and written on the observer's thread.
  const std::string offsetsPath = std::move(rolloutOffsetsPath);
  // With an empty path both offset callbacks stay unset and nothing is moved out of the defaults.
  if (!offsetsPath.empty()) {
    // Done before the services are returned, so the first load already reads the moved positions.
    CodexRolloutObserver::moveOffsetsOutOfDefaults(defaults, offsetsPath);
    // The path is captured by value because the callbacks run after this function has returned.
    services.loadRolloutOffsets = [offsetsPath] {
      return CodexRolloutObserver::readOffsetsFile(offsetsPath);
    };
    services.storeRolloutOffsets = [offsetsPath](const CodexRolloutObserver::Offsets& offsets) {
      CodexRolloutObserver::writeOffsetsFile(offsetsPath, offsets);
    };
  }
  services.codexDaemon = std::make_shared<CodexDaemonSocketClient>();
  services.desktopBridgeFactory = CodexDesktopSocketBridge::factory(scheduler);
  return services;
}

std::string standardRolloutOffsetsPath() {
  const auto settingsFile = defaultUserDefaultsPath();
  if (!settingsFile) return {};
  // Only the last path component changes: a defaults file /a/b/c gives /a/b/ followed by
  // kOffsetsFileName.
  return std::filesystem::path(*settingsFile)
      .replace_filename(CodexRolloutObserver::kOffsetsFileName)
      .string();
}

}  // namespace zembrol
