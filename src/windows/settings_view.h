#pragma once
// The settings window's content, made from the settings, the integrations, the paired phones
// and two window actions. For now a small page that says where the settings live.

#include <QWidget>

#include <functional>
#include <memory>

namespace zembrol {

class AgentIntegrationManager;
class RemoteApprovalModel;
class ZembrolSettings;

std::unique_ptr<QWidget> makeSettingsView(ZembrolSettings& settings,
                                          AgentIntegrationManager& manager,
                                          RemoteApprovalModel& remote,
                                          std::function<void()> openDiagnostics,
                                          std::function<void()> openOnboarding);

}  // namespace zembrol
