#pragma once
// Access to the input devices the gesture tap listens to (the touchpad's evdev nodes, readable
// by root or the group "input"): a snapshot taken once per process, a reminder shown at most
// once, a request that explains the group once and afterwards opens our help page, and a
// restart of the application so the tap starts with the access in place. Main thread only.

#include <functional>
#include <optional>
#include <string>

namespace zembrol {

class UserDefaults;

// True when an evdev node under `directory` ("/dev/input") can be read; false without any.
bool evdevNodesReadable(const std::string& directory = "/dev/input");

class InputMonitoringAccess {
 public:
  static constexpr const char* kAskedKey = "inputMonitoring.asked";
  static constexpr const char* kRemindedKey = "inputMonitoring.reminded";

  struct Services {
    std::function<bool()> preflight;     // none: evdevNodesReadable()
    std::function<void()> showPrompt;    // the note on joining the group "input"
    std::function<void()> openHelpPage;  // the page that explains the access
  };

  InputMonitoringAccess(UserDefaults& defaults, Services services);

  // The access as it was on first use; never refreshed.
  bool grantedAtLaunch();
  // The access now.
  bool granted() const { return m_services.preflight(); }
  // True once, the first time it is asked while the access is missing.
  bool shouldShowReminder();
  // The first call shows the note; every later one, also in later runs, opens the help page.
  void requestAccess();
  void openSystemSettings();

  // What a restart needs of the running application.
  struct Relaunch {
    // Stops the integrations: the broker removes its socket and releases the instance lock.
    std::function<void()> stopIntegrations;
    // Starts the new instance; false when it could not be started.
    std::function<bool()> startNewInstance;
    // Ends this instance (it has handed over).
    std::function<void()> quit;
    // Serves again: the broker and the session observation as the settings say.
    std::function<void()> resumeIntegrations;
  };
  // Hands over to a new instance, so that exactly one Zembrol keeps serving: this one quits
  // only when the new one started, and serves again otherwise. Returns whether it started.
  static bool relaunchApplication(const Relaunch& steps);

 private:
  UserDefaults& m_defaults;
  Services m_services;
  std::optional<bool> m_grantedAtLaunch;
};

}  // namespace zembrol
