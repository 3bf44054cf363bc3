#pragma once
// ShellDeveloperActions: what the rows of the status menu's developer section (opened with Alt
// or Shift held) do. It records them in the diagnostics and keeps the window profile in the
// defaults; what they ask of the windows, the glow, the cards and the preview it signals, and
// the agents' integrations it reaches through its hooks.
//
// Main thread. Its posted tasks hold it through a QPointer.

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/developer_menu.h"
#include "hud/gesture.h"
#include "hud/hud_visual_state.h"
#include "model/mock_scenario.h"

class QMenu;

namespace zembrol {

class Clock;
class DiagnosticsService;
class Scheduler;
class UserDefaults;

class ShellDeveloperActions : public QObject, public DeveloperActions {
  Q_OBJECT
 public:
  // What the rows read and start beyond the Qt owners; every one is required.
  struct Hooks {
    // The swipe detector's mode, which its row shows checked.
    std::function<DetectionMode()> detectionMode;
    // Starts Zembrol's own Codex app-server, with the prompt as its first turn.
    std::function<void(std::optional<std::string> prompt)> startManagedCodex;
  };

  static constexpr std::chrono::seconds kPreHiddenSwipeDelay{10};

  // Every reference outlives the actions. `clock` is the HUD's: a simulated gesture is seen
  // on it.
  ShellDeveloperActions(DiagnosticsService& diagnostics, Scheduler& scheduler, const Clock& clock,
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

 signals:
  // The windows: the guide at a page, the diagnostics window.
  void guideRequested(int page);
  void diagnosticsRequested();
  // The cards and the preview: the inspector over the preview, the pending card, a scenario
  // (the preview active first), back to the idle preview and the live glow.
  void inspectorRequested();
  void pendingApprovalRequested();
  void scenarioChosen(MockScenario scenario);
  void previewResetRequested();
  // The HUD: the stored window profile applied, an appearance, a contour debug mode, every panel
  // hidden, the restore after a workspace switch (with the other windows), the HUD brought back
  // by hand, a gesture for the Space coordinator, a detector of another mode.
  void windowProfileChosen();
  void appearanceChosen(HudVisualState state);
  void contourDebugModeChosen(ContourDebugMode mode);
  void hudHidingForced();
  void spaceTransitionRestoreRequested();
  void hudRestoreRequested();
  void gestureSimulated(const GestureSignal& signal);
  void detectionModeChosen(DetectionMode mode);

 private:
  void simulateGesture(GesturePhase phase);

  DiagnosticsService& m_diagnostics;
  Scheduler& m_scheduler;
  const Clock& m_clock;
  UserDefaults& m_defaults;
  Hooks m_hooks;
};

}  // namespace zembrol
