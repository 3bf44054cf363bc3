#pragma once
// ShellDeveloperActions: what the rows of the status menu's developer section (opened with Alt
// or Shift held) do, over the windows, the glow, the cards and the preview, the diagnostics and the
// agents' integrations.
//
// Main thread. Its posted tasks hold it through a QPointer.

#include <QObject>

#include <chrono>
#include <functional>

#include "app/developer_menu.h"
#include "hud/gesture.h"

class QMenu;

namespace zembrol {

class AgentIntegrationManager;
class ApprovalCards;
class AuxiliaryWindows;
class DiagnosticsService;
class GlowController;
class Scheduler;
class UserDefaults;

class ShellDeveloperActions : public QObject, public DeveloperActions {
  Q_OBJECT
 public:
  // What belongs to the shell: the glow computation.
  struct Hooks {
    std::function<void()> refreshGlow;
  };

  static constexpr std::chrono::seconds kPreHiddenSwipeDelay{10};

  // Every reference outlives the actions.
  ShellDeveloperActions(AuxiliaryWindows& windows, GlowController& glow, ApprovalCards& cards,
                        DiagnosticsService& diagnostics, AgentIntegrationManager& integrations,
                        Scheduler& scheduler, UserDefaults& defaults, Hooks hooks,
                        QObject* parent = nullptr);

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

  AuxiliaryWindows& m_windows;
  GlowController& m_glow;
  ApprovalCards& m_cards;
  DiagnosticsService& m_diagnostics;
  AgentIntegrationManager& m_integrations;
  Scheduler& m_scheduler;
  UserDefaults& m_defaults;
  Hooks m_hooks;
};

}  // namespace zembrol
