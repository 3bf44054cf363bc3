#pragma once
// The controllers of the ordinary windows: the inspector, the settings, the "Connect your
// agents" window and the welcome guide. Each window is made on its first show and kept, so
// closing only hides it and its content survives; only the guide is made anew at every show.
//
// Main thread.

#include <functional>
#include <optional>
#include <string>

#include "shell/window_controller.h"
#include "windows/settings_view.h"
#include "windows/setup_environment.h"

namespace zembrol {

class AgentConnections;
class AgentSetupView;
class InspectorView;
class MacOnboardingView;
class MockAgentService;
class RemoteApprovalModel;
class ZembrolSettings;

class InspectorWindowController final : public WindowController {
 public:
  InspectorWindowController(MockAgentService& service, ZembrolSettings& settings,
                            std::function<void()> openDiagnostics);

  // Opens the inspector with `requestID` selected; a window that exists already is brought to
  // the front keeping its selection, and takes `requestID` only when nothing of the preview is
  // selected any more (its detail pane asks for a request).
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
  SettingsWindowController(ZembrolSettings& settings, AgentConnections& agents,
                           RemoteApprovalModel& remote, std::function<void()> openDiagnostics,
                           std::function<void()> openOnboarding, SettingsViewServices services);

 protected:
  std::unique_ptr<QWidget> makeWindow() override;

 private:
  ZembrolSettings& m_settings;
  AgentConnections& m_agents;
  RemoteApprovalModel& m_remote;
  std::function<void()> m_openDiagnostics;
  std::function<void()> m_openOnboarding;
  SettingsViewServices m_services;
};

// "Connect your agents": 560 x 700, close button only, built once.
class SetupWindowController final : public WindowController {
 public:
  SetupWindowController(AgentConnections& agents, ZembrolSettings& settings,
                        SetupEnvironment environment, std::function<void()> openDiagnostics);

  // None until first shown.
  AgentSetupView* view() const { return m_view; }

 protected:
  std::unique_ptr<QWidget> makeWindow() override;

 private:
  AgentConnections& m_agents;
  ZembrolSettings& m_settings;
  SetupEnvironment m_environment;
  std::function<void()> m_openDiagnostics;
  AgentSetupView* m_view = nullptr;
};

// The welcome guide: every show(startPage) closes the guide that is open and makes a new one,
// with fresh state, at that page (0 welcome ... 4 done; anything else the welcome page).
class OnboardingWindowController final : public WindowController {
 public:
  OnboardingWindowController(AgentConnections& agents, ZembrolSettings& settings,
                             RemoteApprovalModel& remote, SetupEnvironment environment,
                             std::function<void()> stopShowingCode);

  void show(int startPage);
  // The welcome page.
  void show() { show(0); }

  // The guide last made; none before the first show.
  MacOnboardingView* view() const { return m_view; }

 protected:
  std::unique_ptr<QWidget> makeWindow() override;

 private:
  AgentConnections& m_agents;
  ZembrolSettings& m_settings;
  RemoteApprovalModel& m_remote;
  SetupEnvironment m_environment;
  std::function<void()> m_stopShowingCode;
  int m_startPage = 0;
  MacOnboardingView* m_view = nullptr;
};

}  // namespace zembrol
