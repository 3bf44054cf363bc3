#pragma once
// DesktopMachine: the real machine Zembrol runs on, which main() makes before the application
// root and keeps until the root is gone. The event loop's scheduler, the user's own settings
// file and agent colours, the screens and the desktop, the clipboard and the save dialog,
// logind's wake-ups, the HUD's and the cards' panels, the touchpad through libinput, the
// displays' frames, the sound and notification services, the chat apps' element trees, the
// phone enrollment alert, the taskbar policy, quitting and relaunching, and the integration
// manager's services (desktopAgentServices: the connectors that read the agents), and the
// languages the agents' button words follow. Nothing else in the application reaches for them
// by itself.
//
// Main thread.

#include <memory>

#include "app/app_lifecycle.h"

namespace zembrol {

class AccessibilityApi;
class WakeNotifier;

class DesktopMachine {
 public:
  DesktopMachine();
  DesktopMachine(const DesktopMachine&) = delete;
  DesktopMachine& operator=(const DesktopMachine&) = delete;
  ~DesktopMachine();

  // The root's options over this machine, every part of it filled in.
  AppLifecycle::Options options();

 private:
  std::unique_ptr<Scheduler> m_scheduler;
  std::unique_ptr<ScreenSource> m_screens;
  std::unique_ptr<Workspace> m_workspace;
  std::unique_ptr<ActivationPolicyTarget> m_policy;
  std::unique_ptr<ReportClipboard> m_clipboard;
  std::unique_ptr<SaveFileChooser> m_saveChooser;
  std::unique_ptr<WakeNotifier> m_wake;
  std::unique_ptr<AccessibilityApi> m_accessibility;
};

}  // namespace zembrol
