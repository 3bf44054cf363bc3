#pragma once
// The inspector's and the settings' window controllers: each window is made on its first show
// and kept, so closing only hides it and its content survives.
//
// Main thread.

#include <functional>
#include <optional>
#include <string>

#include "app/window_controller.h"

namespace zembrol {

class AgentIntegrationManager;
class InspectorView;
class MockAgentService;
class RemoteApprovalModel;
class ZembrolSettings;

class InspectorWindowController final : public WindowController {
 public:
  InspectorWindowController(MockAgentService& service, ZembrolSettings& settings,
                            std::function<void()> openDiagnostics);

  // Opens the inspector with `requestID` selected; a window that exists already is only
  // brought to the front, keeping its selection.
  void show(std::optional<std::string> requestID);
  using WindowController::show;

  // None until first shown.
  InspectorView* view() const { return m_view; }

 protected:
  std::unique_ptr<QWidget> makeWindow() override;

 private:
  MockAgentService& m_service;
  ZembrolSettings& m_settings;
  std::function<void()> m_openDiagnostics;
  std::optional<std::string> m_initialRequestID;
  InspectorView* m_view = nullptr;
};

class SettingsWindowController final : public WindowController {
 public:
  SettingsWindowController(ZembrolSettings& settings, AgentIntegrationManager& manager,
                           RemoteApprovalModel& remote, std::function<void()> openDiagnostics,
                           std::function<void()> openOnboarding);

 protected:
  std::unique_ptr<QWidget> makeWindow() override;

 private:
  ZembrolSettings& m_settings;
  AgentIntegrationManager& m_manager;
  RemoteApprovalModel& m_remote;
  std::function<void()> m_openDiagnostics;
  std::function<void()> m_openOnboarding;
};

}  // namespace zembrol
