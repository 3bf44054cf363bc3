#pragma once
// The developer section of the status menu, which holding Alt or Shift as it opens adds after the
// "Developer" header: preview scenarios, forced HUD appearances and debug drawings, window
// profiles, simulated swipes, the gesture diagnostics and the Codex test prompt. The rows carry
// their choice as the action's data (a text); the actions themselves belong to the shell.
//
// Main thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hud/gesture.h"
#include "hud/hud_window_profile.h"

class QAction;
class QMenu;

namespace zembrol {

// What the developer rows do. Those given a row read the row's data; a row whose data is
// missing, not a text or no known value changes nothing.
class DeveloperActions {
 public:
  virtual ~DeveloperActions() = default;
  virtual void showOnboarding() = 0;
  virtual void showOnboardingPermissions() = 0;
  virtual void showInspector() = 0;
  virtual void showPendingApproval() = 0;
  virtual void startManagedCodex() = 0;
  virtual void runCodexTestPrompt() = 0;
  virtual void selectScenario(QAction& item) = 0;
  virtual void resetMockState() = 0;
  virtual void selectAppearance(QAction& item) = 0;
  virtual void showDiagnostics() = 0;
  virtual void selectContourDebugMode(QAction& item) = 0;
  virtual void selectWindowProfile(QAction& item) = 0;
  virtual void preHiddenSwipeTest() = 0;
  virtual void forceHideHUD() = 0;
  virtual void restoreHUD() = 0;
  virtual void simulateGestureBegan() = 0;
  virtual void simulateGestureCancelled() = 0;
  virtual void selectDetectionMode(QAction& item) = 0;
};

// The choices the menu shows checked when it is built.
struct DeveloperMenuState {
  HudWindowProfile windowProfile = HudWindowProfile::activeSpace;
  DetectionMode detectionMode = DetectionMode::enhanced;
};

namespace developermenu {
// Title and data of each submenu row, in menu order.
using Choices = std::vector<std::pair<std::string, std::string>>;
const Choices& appearances();
const Choices& contourDebugModes();
const Choices& windowProfiles();
const Choices& detectionModes();
}  // namespace developermenu

// Appends the eighteen developer rows to `menu`.
void addDeveloperItems(QMenu& menu, DeveloperActions& actions, const DeveloperMenuState& state);

// The swipe a developer simulates: a horizontal dock swipe in `phase` (began or cancelled),
// accepted by the decoder, seen at `now` on a thread called "simulation-main".
GestureSignal simulatedGesture(GesturePhase phase, std::uint64_t now);

// The row's data as text; none when it has none or it is not a text.
std::optional<std::string> representedText(const QAction& item);
// Checks `item` and unchecks every other row of its menu.
void checkOnly(QAction& item);

}  // namespace zembrol
