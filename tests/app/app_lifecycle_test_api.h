#pragma once
// The tests' way inside the root: the owners and services it made, which the application itself
// reaches only through its constructor, launch, terminate, relaunch and settings writes.

#include "app/app_lifecycle.h"

namespace zembrol {

class AppLifecycleTestApi {
 public:
  explicit AppLifecycleTestApi(AppLifecycle& root) : m_root(root) {}

  ZembrolSettings& settings() { return *m_root.m_settings; }
  DiagnosticsService& diagnostics() { return *m_root.m_diagnostics; }
  AgentIntegrationManager& integrations() { return *m_root.m_integrations; }
  DesktopChatApps& chats() { return *m_root.m_chats; }
  SetupSupport& setup() { return *m_root.m_setup; }
  RemoteApprovalWiring& remote() { return *m_root.m_remote; }
  AuxiliaryWindows& windows() { return *m_root.m_windows; }
  TrayPresenter& tray() { return *m_root.m_tray; }
  ApprovalCards& cards() { return *m_root.m_cards; }
  GlowController& glow() { return *m_root.m_glow; }
  ShellDeveloperActions& developer() { return *m_root.m_developer; }

 private:
  AppLifecycle& m_root;
};

// Reads as `inside(app).cards()`.
inline AppLifecycleTestApi inside(AppLifecycle& root) { return AppLifecycleTestApi(root); }

}  // namespace zembrol
