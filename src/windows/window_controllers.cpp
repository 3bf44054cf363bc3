#include "windows/window_controllers.h"

#include "windows/inspector_view.h"
#include "windows/settings_view.h"

namespace zembrol {

InspectorWindowController::InspectorWindowController(MockAgentService& service,
                                                     ZembrolSettings& settings,
                                                     std::function<void()> openDiagnostics)
    : WindowController(QStringLiteral("Zembrol Inspector — Mock Preview"), {860, 560}, {680, 440}),
      m_service(service),
      m_settings(settings),
      m_openDiagnostics(std::move(openDiagnostics)) {}

void InspectorWindowController::show(std::optional<std::string> requestID) {
  if (!window()) m_initialRequestID = std::move(requestID);
  WindowController::show();
}

std::unique_ptr<QWidget> InspectorWindowController::makeWindow() {
  auto view = std::make_unique<InspectorView>(m_service, m_settings, m_initialRequestID,
                                              m_openDiagnostics);
  m_view = view.get();
  return view;
}

SettingsWindowController::SettingsWindowController(ZembrolSettings& settings,
                                                   AgentIntegrationManager& manager,
                                                   RemoteApprovalModel& remote,
                                                   std::function<void()> openDiagnostics,
                                                   std::function<void()> openOnboarding)
    : WindowController(QStringLiteral("Zembrol Settings"), {680, 760}, {600, 560}),
      m_settings(settings),
      m_manager(manager),
      m_remote(remote),
      m_openDiagnostics(std::move(openDiagnostics)),
      m_openOnboarding(std::move(openOnboarding)) {}

std::unique_ptr<QWidget> SettingsWindowController::makeWindow() {
  return makeSettingsView(m_settings, m_manager, m_remote, m_openDiagnostics, m_openOnboarding);
}

}  // namespace zembrol
