// The developer section as data: rows, titles, submenus, represented objects, check marks and
// which action each row calls.

#include "app/developer_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "support/qt_application.h"

namespace zembrol {
namespace {

// Stands in for the application and logs each call by name; calls that receive a menu item also
// log the text it carries, as in "selectAppearance:disconnected". Tests compare the whole log, so
// an extra, missing or misordered call fails. No override touches a check mark.
class RecordingActions final : public DeveloperActions {
 public:
  std::vector<std::string> calls;

  void showOnboarding() override { calls.push_back("showOnboarding"); }
  void showOnboardingPermissions() override { calls.push_back("showOnboardingPermissions"); }
  void showInspector() override { calls.push_back("showInspector"); }
  void showPendingApproval() override { calls.push_back("showPendingApproval"); }
  void startManagedCodex() override { calls.push_back("startManagedCodex"); }
  void runCodexTestPrompt() override { calls.push_back("runCodexTestPrompt"); }
  void selectScenario(QAction& item) override { record("selectScenario", item); }
  void resetMockState() override { calls.push_back("resetMockState"); }
  void selectAppearance(QAction& item) override { record("selectAppearance", item); }
  void showDiagnostics() override { calls.push_back("showDiagnostics"); }
  void selectContourDebugMode(QAction& item) override { record("selectContourDebugMode", item); }
  void selectWindowProfile(QAction& item) override { record("selectWindowProfile", item); }
  void preHiddenSwipeTest() override { calls.push_back("preHiddenSwipeTest"); }
  void forceHideHUD() override { calls.push_back("forceHideHUD"); }
  void restoreHUD() override { calls.push_back("restoreHUD"); }
  void simulateGestureBegan() override { calls.push_back("simulateGestureBegan"); }
  void simulateGestureCancelled() override { calls.push_back("simulateGestureCancelled"); }
  void selectDetectionMode(QAction& item) override { record("selectDetectionMode", item); }

 private:
  void record(const char* name, QAction& item) {
    calls.push_back(std::string(name) + ":" + representedText(item).value_or("<none>"));
  }
};

// Separators come out as "---", so comparing the list also fixes where they stand.
std::vector<std::string> titles(const QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* action : menu.actions()) {
    out.push_back(action->isSeparator() ? "---" : action->text().toStdString());
  }
  return out;
}

// Matches the full title and returns the first hit. A miss records a failure naming the title and
// gives null, which submenu() turns into an exception.
QAction* row(const QMenu& menu, const QString& title) {
  for (QAction* action : menu.actions()) {
    if (action->text() == title) return action;
  }
  ADD_FAILURE() << "no row " << title.toStdString();
  return nullptr;
}

// Returns a reference, so it has no null to give back: a missing row and a row without a submenu
// both throw, and GoogleTest reports that as a failure of the test.
QMenu& submenu(const QMenu& menu, const QString& title) {
  QAction* action = row(menu, title);
  if (!action || !action->menu()) throw std::runtime_error("no submenu " + title.toStdString());
  return *action->menu();
}

// Gives the represented text of the marked rows, not their titles. It also expects each row but
// the separators to be checkable, so it suits the choice submenus and would fail on "Mock
// Scenarios".
std::vector<std::string> checked(const QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* action : menu.actions()) {
    EXPECT_TRUE(action->isSeparator() || action->isCheckable()) << action->text().toStdString();
    if (action->isChecked()) out.push_back(action->data().toString().toStdString());
  }
  return out;
}

class DeveloperMenuTest : public ::testing::Test {
 protected:
  DeveloperMenuTest() { testing::qtApplication(); }
  QMenu menu;
  RecordingActions actions;
};

TEST_F(DeveloperMenuTest, TheEighteenRowsComeInOrderWithTheirKeysAndSubmenus) {
  // The empty braces leave the current profile and detection mode at their defaults, which a later
  // test reads back as activeSpace and enhanced.
  addDeveloperItems(menu, actions, {});
  EXPECT_EQ(
      titles(menu),
      (std::vector<std::string>{
          "Test: Welcome Guide (from the start)", "Test: Welcome Guide (permissions page)",
          "Open Inspector", "Show Pending Approval", "Start Managed Codex",
          "Codex Test Prompt (work, then approval)", "Mock Scenarios", "Appearance Test", "---",
          "Gesture Diagnostics", "Contour Visibility Debugger", "Window Profile (experiment)",
          "Pre-Hidden Swipe Test (hide 10s)", "Force Hide HUD", "Restore HUD",
          "Simulate Gesture Began", "Simulate Gesture Cancelled", "Detection Mode"}));
  // Gathered in menu order, so the comparison after the loop fails both when a submenu is missing
  // and when a plain row has gained one.
  std::vector<std::string> withSubmenus;
  for (QAction* action : menu.actions()) {
    if (action->menu()) withSubmenus.push_back(action->text().toStdString());
    if (action->text() == "Open Inspector") {
      EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_I));
    } else if (action->text() == "Gesture Diagnostics") {
      EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_D));
    } else {
      // Checked on the remaining rows too, so a shortcut added elsewhere by accident is caught.
      EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    }
  }
  EXPECT_EQ(withSubmenus, (std::vector<std::string>{
                              "Mock Scenarios", "Appearance Test", "Contour Visibility Debugger",
                              "Window Profile (experiment)", "Detection Mode"}));

  // Sixteen scenarios, then a separator that sets the reset apart, since it calls an action of its
  // own rather than choosing a scenario.
  EXPECT_EQ(titles(submenu(menu, "Mock Scenarios")),
            (std::vector<std::string>{
                "All Agents Idle", "Claude Thinking", "Codex Working", "Two Agents Working",
                "Claude Waiting for Permission", "Codex Waiting for File Approval",
                "Multiple Pending Requests", "Agent Completed", "Agent Error", "Agent Disconnected",
                "Long Command / Long Path", "High-Risk Request", "20 Concurrent Sessions",
                "10 Pending Requests", "Structured Question", "Request Timeout", "---",
                "Reset Mock State"}));
  // The data is an identifier independent of the title: the row reads "Long Command / Long Path"
  // but hands over "longContent". Rewording a title leaves the action's input alone; changing the
  // data does not.
  EXPECT_EQ(row(submenu(menu, "Mock Scenarios"), "Long Command / Long Path")->data(),
            "longContent");
  EXPECT_EQ(titles(submenu(menu, "Appearance Test")),
            (std::vector<std::string>{"Idle", "Thinking", "Working", "Waiting", "Completed",
                                      "Error", "Disconnected"}));
  EXPECT_EQ(row(submenu(menu, "Appearance Test"), "Waiting")->data(), "waiting");
  EXPECT_EQ(
      titles(submenu(menu, "Window Profile (experiment)")),
      (std::vector<std::string>{
          "Every workspace", "Every workspace, stays put",
          "Every workspace, stays put, not transient", "Every workspace, stays put, stacked higher",
          "Current workspace only (default)", "Current workspace only, no screen capture",
          "Every workspace, stays put, no screen capture"}));
  EXPECT_EQ(titles(submenu(menu, "Detection Mode")),
            (std::vector<std::string>{"Touchpad reader (experimental)", "Qt gestures only"}));
}

TEST_F(DeveloperMenuTest, ProductionAndTheCurrentProfileAndModeCarryTheCheckMarks) {
  // Both values differ from the defaults, so the marks must follow what is passed in. Nothing is
  // passed for the contour debugger, whose mark starts on production.
  addDeveloperItems(menu, actions,
                    {HudWindowProfile::statusLevel, DetectionMode::publicCompatibility});
  EXPECT_EQ(checked(submenu(menu, "Contour Visibility Debugger")),
            std::vector<std::string>{"production"});
  EXPECT_EQ(checked(submenu(menu, "Window Profile (experiment)")),
            std::vector<std::string>{"statusLevel"});
  EXPECT_EQ(checked(submenu(menu, "Detection Mode")),
            std::vector<std::string>{"publicCompatibility"});
  // Scenarios are commands, not a current choice, so these rows must not be able to hold a mark.
  for (QAction* action : submenu(menu, "Mock Scenarios").actions())
    EXPECT_FALSE(action->isCheckable());
}

TEST_F(DeveloperMenuTest, EachRowCallsItsActionWithItsRepresentedObject) {
  addDeveloperItems(menu, actions, {});
  // Of the 18 rows, one is a separator and five open submenus, which leaves these 12. Their
  // actions take no item, so the expected entries have no ":" suffix.
  const std::vector<std::pair<QString, std::string>> plainRows{
      {"Test: Welcome Guide (from the start)", "showOnboarding"},
      {"Test: Welcome Guide (permissions page)", "showOnboardingPermissions"},
      {"Open Inspector", "showInspector"},
      {"Show Pending Approval", "showPendingApproval"},
      {"Start Managed Codex", "startManagedCodex"},
      {"Codex Test Prompt (work, then approval)", "runCodexTestPrompt"},
      {"Gesture Diagnostics", "showDiagnostics"},
      {"Pre-Hidden Swipe Test (hide 10s)", "preHiddenSwipeTest"},
      {"Force Hide HUD", "forceHideHUD"},
      {"Restore HUD", "restoreHUD"},
      {"Simulate Gesture Began", "simulateGestureBegan"},
      {"Simulate Gesture Cancelled", "simulateGestureCancelled"}};
  for (const auto& [title, call] : plainRows) {
    // Emptied before each row, so the comparison proves that the trigger made exactly one call and
    // that it was the right one.
    actions.calls.clear();
    row(menu, title)->trigger();
    EXPECT_EQ(actions.calls, std::vector<std::string>{call}) << title.toStdString();
  }
  // From here the log is left to grow over six triggers, so one comparison covers their calls,
  // their data and their order.
  actions.calls.clear();
  row(submenu(menu, "Mock Scenarios"), "High-Risk Request")->trigger();
  row(submenu(menu, "Mock Scenarios"), "Reset Mock State")->trigger();
  row(submenu(menu, "Appearance Test"), "Disconnected")->trigger();
  row(submenu(menu, "Contour Visibility Debugger"), "Glow Test")->trigger();
  // Three other titles begin with these same words, so the exact match in row() is what selects
  // "stationary" here.
  row(submenu(menu, "Window Profile (experiment)"), "Every workspace, stays put")->trigger();
  row(submenu(menu, "Detection Mode"), "Qt gestures only")->trigger();
  EXPECT_EQ(actions.calls,
            (std::vector<std::string>{
                "selectScenario:highRisk", "resetMockState", "selectAppearance:disconnected",
                "selectContourDebugMode:glow", "selectWindowProfile:stationary",
                "selectDetectionMode:publicCompatibility"}));
  // The actions here set no marks, so the marks are as they were built.
  EXPECT_EQ(checked(submenu(menu, "Contour Visibility Debugger")),
            std::vector<std::string>{"production"});
  // Triggering a checkable QAction can flip its mark by itself. "Every workspace, stays put" was
  // triggered above, yet activeSpace must still be the one marked: the mark follows the action's
  // decision, not the click.
  EXPECT_EQ(checked(submenu(menu, "Window Profile (experiment)")),
            std::vector<std::string>{"activeSpace"});
  EXPECT_EQ(checked(submenu(menu, "Detection Mode")), std::vector<std::string>{"enhanced"});
}

TEST_F(DeveloperMenuTest, RepresentedObjectsAreReadOnlyAsTextAndCheckOnlyMarksTheSender) {
  QAction none;
  EXPECT_FALSE(representedText(none));
  QAction number;
  // A QVariant holding 5 would convert to "5" if asked for a string, so the empty result shows
  // that the stored type is tested and not merely convertibility.
  number.setData(5);
  EXPECT_FALSE(representedText(number));
  QAction text;
  text.setData(QStringLiteral("glow"));
  EXPECT_EQ(representedText(text), "glow");

  addDeveloperItems(menu, actions, {});
  QMenu& modes = submenu(menu, "Contour Visibility Debugger");
  // The menu is built with production marked, so finding this one name alone proves that
  // checkOnly() cleared the old mark as well as setting the new one.
  checkOnly(*row(modes, "Bottom Edge Geometry Test"));
  EXPECT_EQ(checked(modes), std::vector<std::string>{"bottomEdgeGeometry"});
}

TEST_F(DeveloperMenuTest, ASimulatedSwipeIsAnAcceptedHorizontalDockSwipeAtTheGivenTime) {
  // The time is passed in and must reappear unchanged in the raw event, the callback time and the
  // decoded time; no clock is read in between.
  const GestureSignal began = simulatedGesture(GesturePhase::began, 123456789);
  EXPECT_EQ(began.gesture, (DecodedGesture{GesturePhase::began, 1}));
  // Compared as a whole, so a change to any field of the simulated event fails here.
  EXPECT_EQ(began.rawEvent,
            (RawDockSwipeEvent{123456789, 30, 23, 1, 0, 0, 0, 1, 0, "simulation-main", true}));
  EXPECT_EQ(began.callbackNanoseconds, 123456789u);
  EXPECT_EQ(began.decodedNanoseconds, 123456789u);
  const GestureSignal cancelled = simulatedGesture(GesturePhase::cancelled, 5);
  EXPECT_EQ(cancelled.gesture.phase, GesturePhase::cancelled);
  // The raw event holds its phase as a number apart from the decoded phase, so both are checked: a
  // cancelled gesture must not keep the raw phase of a began one.
  EXPECT_EQ(cancelled.rawEvent.phase, 8);
}

}  // namespace
}  // namespace zembrol
