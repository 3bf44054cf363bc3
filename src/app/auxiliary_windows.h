#pragma once
// The tray application's ordinary windows and the activation policy they imply: while the
// setup, guide, settings or diagnostics window is visible the application is "regular" (its
// windows in the taskbar, activated); otherwise it is an "accessory" that keeps out of the
// taskbar and pager. While the HUD hides around a workspace switch the windows hide with it
// and the policy is frozen; those that were visible come back when the HUD does.
//
// Main thread. Its public functions are what the rest of the application connects to.

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/window_controller.h"
#include "windows/window_controllers.h"

namespace zembrol {

enum class ActivationPolicy { accessory, regular };

// How the policy reaches the desktop; a fake in tests.
class ActivationPolicyTarget {
 public:
  virtual ~ActivationPolicyTarget() = default;
  virtual ActivationPolicy policy() const = 0;
  virtual void setPolicy(ActivationPolicy policy) = 0;
  // Brings the application's windows to the front, ahead of other applications.
  virtual void activate() = 0;
};

// The application's ordinary windows (markOrdinaryWindow): an accessory's are tool windows,
// which window managers keep out of the taskbar and pager. Every other window keeps its flags.
class QtActivationPolicy final : public ActivationPolicyTarget {
 public:
  ActivationPolicy policy() const override { return m_policy; }
  void setPolicy(ActivationPolicy policy) override;
  void activate() override;

 private:
  ActivationPolicy m_policy = ActivationPolicy::accessory;
};

class AuxiliaryWindows : public QObject {
  Q_OBJECT
 public:
  // The controllers are made on first use by these factories.
  struct Factories {
    std::function<std::unique_ptr<WindowController>()> onboarding;
    std::function<std::unique_ptr<WindowController>()> setup;
    std::function<std::unique_ptr<WindowController>()> settings;
    std::function<std::unique_ptr<InspectorWindowController>()> inspector;
    std::function<std::unique_ptr<QWidget>()> diagnostics;
  };

  AuxiliaryWindows(Factories factories, ActivationPolicyTarget& policy, QObject* parent = nullptr);
  ~AuxiliaryWindows() override;

  // The application starts as an accessory, out of the taskbar.
  void startAsAccessory();
  // From now on the policy is decided again after any window of the application closed.
  void followClosedWindows();

  WindowController& onboarding();
  WindowController& setup();
  WindowController& settings();
  InspectorWindowController& inspector();
  QWidget* diagnosticsWindow() const { return m_diagnostics.get(); }

  // The window actions; each but the inspector's updates the policy.
  void showSetup();
  void showSettings();
  // The inspector with `requestID` selected when it opens for the first time.
  void showInspector(std::optional<std::string> requestID = std::nullopt);
  void openDiagnosticsWindow();
  // A new guide at `startPage` (0 welcome, 1 permissions); a plain controller just shows.
  void showGuide(int startPage = 0);
  // The same, leaving the activation policy as it is.
  void openGuide(int startPage);

  void updateActivationPolicy();
  void suppressAuxiliaryWindows();
  void restoreAuxiliaryWindows();
  bool suppressed() const { return m_suppressed; }

 private:
  // Each ordinary window's controller, made if need be.
  std::array<WindowController*, 4> controllers();
  WindowController& controller(std::unique_ptr<WindowController>& slot,
                               const std::function<std::unique_ptr<WindowController>()>& make);

  Factories m_factories;
  ActivationPolicyTarget& m_policy;
  std::unique_ptr<QObject> m_closeWatcher;
  std::unique_ptr<WindowController> m_onboarding, m_setup, m_settings;
  std::unique_ptr<InspectorWindowController> m_inspector;
  std::unique_ptr<QWidget> m_diagnostics;
  bool m_diagnosticsWasVisibleBeforeSuppression = false;
  bool m_suppressed = false;
};

}  // namespace zembrol
