#pragma once
// ZembrolSettingsView: the settings window's content, five tabs ("Appearance", "Notifications",
// "Behavior", "Integrations", "Phones"). Nothing is saved by the view: every control writes its
// setting at once through ZembrolSettings, whose change handler applies it to the application.
//
// Main thread. Made once by the settings window controller, through makeSettingsView().

#include <QTabWidget>

#include <functional>
#include <memory>

#include "windows/setup_environment.h"

namespace zembrol {

class AgentConnections;
class RemoteApprovalModel;
class ScreenSource;
class SoundLibrary;
class SoundPlayer;
class ZembrolSettings;

// What the tabs need beyond the five inputs: the setup page's surroundings (Integrations), the
// screens the notch preview imitates, and the sounds the pickers list and play.
struct SettingsViewServices {
  SetupEnvironment setupEnvironment;
  const ScreenSource* screens = nullptr;  // none: the desktop's own screens
  const SoundLibrary* sounds = nullptr;   // none: no sound is offered
  SoundPlayer* soundPlayer = nullptr;     // none: samples stay silent
};

class ZembrolSettingsView : public QTabWidget {
  Q_OBJECT
 public:
  ZembrolSettingsView(ZembrolSettings& settings, AgentConnections& agents,
                      RemoteApprovalModel& remote, std::function<void()> openDiagnostics,
                      std::function<void()> openOnboarding, SettingsViewServices services,
                      QWidget* parent = nullptr);

  // The window controller's; no control of these tabs calls it.
  const std::function<void()>& openOnboarding() const { return m_openOnboarding; }

 private:
  std::function<void()> m_openOnboarding;
};

std::unique_ptr<QWidget> makeSettingsView(ZembrolSettings& settings, AgentConnections& agents,
                                          RemoteApprovalModel& remote,
                                          std::function<void()> openDiagnostics,
                                          std::function<void()> openOnboarding,
                                          SettingsViewServices services);

}  // namespace zembrol
