#pragma once
// ShellDeveloperActions: what the rows of the status menu's developer section (opened with Alt
// or Shift held) do, over the windows, the glow, the cards and the preview, the diagnostics and the
// agents' integrations.
//
// Main thread. Its posted tasks hold it through a QPointer.

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/developer_menu.h"
#include "hud/gesture.h"

class QMenu;

namespace zembrol {

class DiagnosticsService;
class HudWindowManager;
class MockAgentService;
class Scheduler;
class SpaceTransitionCoordinator;
class UserDefaults;

class ShellDeveloperActions : public QObject, public DeveloperActions {
  Q_OBJECT
 public:
  // What the rows reach in the rest of the application; every one is required.
  struct Hooks {
    // The glow computation.
    std::function<void()> refreshGlow;
    // The windows: the guide at a page, the diagnostics window.
    std::function<void(int page)> showGuide;
    std::function<void()> showDiagnostics;
    // The cards and the preview: the inspector over the preview, the pending card, the preview
    // marked active or not (the glow left to the preview's own change report), the preview.
    std::function<void()> showInspector;
    std::function<void()> showPendingApproval;
    std::function<void(bool active)> markPreviewActive;
    std::function<MockAgentService&()> preview;
    // The HUD: its panels, its Space coordinator and its swipe detector.
    std::function<HudWindowManager&()> hud;
    std::function<SpaceTransitionCoordinator&()> spaces;
    std::function<DetectionMode()> detectionMode;
    std::function<void(DetectionMode mode)> startDetector;
    // Starts Zembrol's own Codex app-server, with the prompt as its first turn.
    std::function<void(std::optional<std::string> prompt)> startManagedCodex;
  };

  static constexpr std::chrono::seconds kPreHiddenSwipeDelay{10};

  // Every reference outlives the actions.
  ShellDeveloperActions(DiagnosticsService& diagnostics, Scheduler& scheduler,
                        UserDefaults& defaults, Hooks hooks, QObject* parent = nullptr);

  // Appends the developer rows after the menu's "Developer" header.
  void addDeveloperItems(QMenu& menu);
  void showOnboarding() override;
  void showOnboardingPermissions() override;
  void showInspector() override;
  void showPendingApproval() override;
  // Both start the managed Codex app-server from a task of their own and return at once.
  void startManagedCodex() override;
  void runCodexTestPrompt() override;
  void selectScenario(QAction& item) override;
  void resetMockState() override;
  void selectAppearance(QAction& item) override;
  void showDiagnostics() override;
  void selectContourDebugMode(QAction& item) override;
  void selectWindowProfile(QAction& item) override;
  // Hides every HUD panel and brings them back after kPreHiddenSwipeDelay.
  void preHiddenSwipeTest() override;
  void forceHideHUD() override;
  void restoreHUD() override;
  void simulateGestureBegan() override;
  void simulateGestureCancelled() override;
  void selectDetectionMode(QAction& item) override;

 private:
  void simulateGesture(GesturePhase phase);

  DiagnosticsService& m_diagnostics;
  Scheduler& m_scheduler;
  UserDefaults& m_defaults;
  Hooks m_hooks;
};

}  // namespace zembrol
