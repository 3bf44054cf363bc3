// The shell's developer actions, chosen from the status menu opened with the developer section:
// preview scenarios against the live glow, window profiles in the user defaults, the Codex test
// prompt, the gesture diagnostics window, and rows whose represented object is no known value.

// Before Qt, whose "emit" macro would eat the fakes' emit().
#include "support/fake_connectors.h"
#include "shell_fixture.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>

#include "app/app_lifecycle.h"
#include "app_lifecycle_test_api.h"
#include "app/auxiliary_windows.h"
#include "shell/mock_agent_service.h"
#include "app/status_item.h"
#include "activity/completion_notifier.h"
#include "approval/display_preferences.h"
#include "hud/diagnostics_service.h"
#include "hud/diagnostics_view.h"
#include "hud/gesture_detectors.h"
#include "hud/hud_window_manager.h"
#include "platform/screens.h"
#include "support/recording_panel.h"
#include "model/agent_colors.h"
#include "support/fake_chat_app_watcher.h"
#include "support/fake_codex_program.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPanel;

// Drives the shell's developer actions as a user would, by triggering rows of the rebuilt status
// menu, and checks the outcome in the glow panels, the stored defaults and the diagnostics log.
// Each test calls launch() itself, which leaves room to prepare the home folder first. After that,
// developerMenu() rebuilds the menu, submenu() and row() find the action by its title, and
// events(), hudStates() and hudDebugModes() read back the effect. Panels are recording fakes on
// two fixed screens, and delayed work runs only when the test moves the scheduler.
ScreenInfo screen(const std::string& name, double x) {
  ScreenInfo info;
  info.name = name;
  info.frame = {x, 0, 1920, 1080};
  // The visible frame has the same origin but is 30 shorter than the full one, 1050 against 1080,
  // so the two can be told apart.
  info.visibleFrame = {x, 0, 1920, 1050};
  return info;
}

// Builds the envelope a hook would send. Both arguments are pasted into the JSON unescaped, so
// they must not contain quotes or backslashes. The id depends on the event alone:
// "UserPromptSubmit" gives "n-UserPromptSubmit" for any session.
BrokerEnvelope hookEvent(const std::string& event, const std::string& session) {
  return {1, BrokerEnvelope::Kind::event, "n-" + event,
          *JSONValue::parse(R"({"hook_event_name":")" + event + R"(","session_id":")" + session +
                            R"(","cwd":"/home/user/api"})")};
}

// Finds the first row whose text matches exactly. ADD_FAILURE marks the test as failed without
// stopping it, so a null is returned as well, which submenu() turns into an exception.
QAction* row(const QMenu& menu, const QString& title) {
  for (QAction* action : menu.actions()) {
    if (action->text() == title) return action;
  }
  ADD_FAILURE() << "no row " << title.toStdString();
  return nullptr;
}

// Throws when there is no such submenu, because a reference cannot stand for "none"; the exception
// ends the test as a failure.
QMenu& submenu(const QMenu& menu, const QString& title) {
  QAction* action = row(menu, title);
  if (!action || !action->menu()) throw std::runtime_error("no submenu " + title.toStdString());
  return *action->menu();
}

// Joins the titles of all checked rows. Two marks at once would read "A, B" and no mark an empty
// string, so comparing with a single title also proves that exactly one row is checked.
QString checkedTitle(const QMenu& menu) {
  QStringList out;
  for (QAction* action : menu.actions()) {
    if (action->isChecked()) out << action->text();
  }
  return out.join(", ");
}

class AppLifecycleDeveloperTest : public testing::ShellFixture {
 protected:
  ~AppLifecycleDeveloperTest() override {
    // The pointer is null when a test ended before launch() had built the shell.
    if (lifecycle) {
      lifecycle->terminate();
      scheduler.runPending();
    }
  }

  // Options point at members of the fixture, so tests can change those members before or after the
  // launch. It is meant to be called once per test.
  AppLifecycle& launch() {
    AppLifecycle::Options options = confinedOptions([this](AgentIntegrationManager::Services& s) {
      // The system folders searched for agent programs are replaced by the test's own bin folder,
      // so what is installed on the machine does not matter there.
      s.agentSearch.systemDirectories = {bin().string()};
    });
    silence(options);
    still(options);
    options.screens = &screens;
    options.glow.wake = &wake;
    options.cards.preferences = &preferences;
    options.glow.observeActiveDesktop = false;
    lifecycle = std::make_unique<AppLifecycle>(std::move(options));
    lifecycle->launch();
    return *lifecycle;
  }

  // The status menu as it opens with Alt held.
  QMenu& developerMenu() {
    StatusItem* item = inside(*lifecycle).tray().statusItem();
    if (!item) throw std::runtime_error("no status item");
    // Each call rebuilds the menu and replaces its submenus. A reference taken from submenu()
    // therefore has to be used before the next call to developerMenu().
    item->rebuildMenu(true);
    return item->menu();
  }

  // Returns copies in the order of recording. A vector taken earlier does not grow, so tests call
  // this again after each further action.
  std::vector<DiagnosticEvent> events(const std::string& category) {
    std::vector<DiagnosticEvent> out;
    for (const DiagnosticEvent& e : inside(*lifecycle).diagnostics().values().events) {
      if (e.category == category) out.push_back(e);
    }
    return out;
  }

  // What the glow panels draw: one value when they agree, none without a panel.
  std::set<HudVisualState> hudStates() const {
    std::set<HudVisualState> out;
    // Collecting into a set folds equal panels together: two panels both in waiting give one
    // element, while two that differ give two and fail the comparison.
    for (const RecordingPanel* panel : hudPanels)
      out.insert(testing::rendererOf(*panel)->visualState());
    return out;
  }
  std::set<ContourDebugMode> hudDebugModes() const {
    std::set<ContourDebugMode> out;
    for (const RecordingPanel* panel : hudPanels)
      out.insert(testing::rendererOf(*panel)->debugMode());
    return out;
  }

  std::filesystem::path bin() const { return home.path() / "bin"; }

  FixedDisplayPreferences preferences;
  // Two screens side by side: the first covers x from 0 to 1920 and the second begins at 1920. The
  // shell makes one glow panel for each.
  StaticScreenSource screens{{screen("HDMI-1", 0), screen("DP-2", 1920)}};
  WakeNotifier wake;
  // A reference to the desktop's own list, bound before any panel exists. It fills when the shell
  // creates its panels, so it needs no refresh after launch().
  const std::vector<RecordingPanel*>& hudPanels = desktop.hudPanels.live();
  // Kept as the last member, so the shell goes before the screens, wake notifier and preferences
  // that its options point to.
  std::unique_ptr<AppLifecycle> lifecycle;
};

TEST_F(AppLifecycleDeveloperTest, TheDeveloperRowsFollowTheHeaderOfTheStatusMenu) {
  launch();
  QMenu& menu = developerMenu();
  const QList<QAction*> actions = menu.actions();
  const auto header = std::find_if(actions.begin(), actions.end(),
                                   [](QAction* a) { return a->text() == "Developer"; });
  ASSERT_NE(header, actions.end());
  EXPECT_FALSE((*header)->isEnabled());
  EXPECT_EQ((*(header + 1))->text(), "Test: Welcome Guide (from the start)");
  // The offsets pin the size of the section: 18 rows follow the header, the last being "Detection
  // Mode", and a separator closes it at 19.
  EXPECT_EQ((*(header + 18))->text(), "Detection Mode");
  EXPECT_TRUE((*(header + 19))->isSeparator());

  // Reopening builds the rows afresh, once, with their submenus.
  inside(*lifecycle).tray().statusItem()->rebuildMenu(true);
  // Only direct children are counted. Submenus left over from the first building would make this
  // 10 instead of 5.
  EXPECT_EQ(menu.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly).size(), 5);
  testing::openAndClose(menu);  // a plain opening
  // Opened without the developer flag, the menu is rebuilt without the section, and its submenus
  // must go with it.
  EXPECT_EQ(menu.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly).size(), 0);
}

TEST_F(AppLifecycleDeveloperTest, AScenarioWithholdsTheLiveGlowUntilTheMockStateIsReset) {
  launch();
  row(submenu(developerMenu(), "Mock Scenarios"), "Claude Waiting for Permission")->trigger();
  EXPECT_TRUE(inside(*lifecycle).cards().previewActive());
  EXPECT_EQ(inside(*lifecycle).cards().preview().activeScenario(), MockScenario::claudePermission);
  const auto recorded = events("mock");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "scenario");
  EXPECT_EQ(recorded[0].fields, (DiagnosticFields{{"name", "claudePermission"}}));

  // A live agent starts working: the glow stays as it was while the preview shows.
  const std::optional<LiveGlowStyle> before = inside(*lifecycle).tray().lastLiveStyle();
  testing::hookArrives(inside(*lifecycle).integrations(), scheduler,
                       hookEvent("UserPromptSubmit", "s1"));
  EXPECT_EQ(inside(*lifecycle).tray().lastLiveStyle(), before);

  // Reset brings it back at once and leaves the idle preview loaded.
  row(submenu(developerMenu(), "Mock Scenarios"), "Reset Mock State")->trigger();
  EXPECT_FALSE(inside(*lifecycle).cards().previewActive());
  EXPECT_EQ(inside(*lifecycle).cards().preview().activeScenario(), MockScenario::allIdle);
  ASSERT_TRUE(inside(*lifecycle).tray().lastLiveStyle());
  // No further hook event was sent, so this entry shows that the agent's start was tracked during
  // the preview and only its display was held back.
  EXPECT_EQ(inside(*lifecycle).tray().lastLiveStyle()->entries,
            (std::vector<LiveGlowEntry>{{AgentProvider::claudeCode, false, false}}));
}

TEST_F(AppLifecycleDeveloperTest, ARowWithAnUnknownRepresentedObjectChangesNothing) {
  launch();
  const std::size_t recorded = inside(*lifecycle).diagnostics().values().events.size();
  // The cases are no data, a string that is no known name, a value of another type, and a string
  // worded like a title where the actions expect a raw name such as "claudePermission".
  QVariant unknown[] = {QVariant(), QVariant(QStringLiteral("nonsense")), QVariant(7),
                        QVariant(QStringLiteral("Claude Thinking"))};
  for (const QVariant& data : unknown) {
    QAction item;
    item.setData(data);
    // The actions are called directly with a made-up item, since no row of the real menu carries
    // such data.
    inside(*lifecycle).developer().selectScenario(item);
    inside(*lifecycle).developer().selectWindowProfile(item);
    inside(*lifecycle).developer().selectAppearance(item);
    inside(*lifecycle).developer().selectContourDebugMode(item);
    inside(*lifecycle).developer().selectDetectionMode(item);
  }
  EXPECT_FALSE(inside(*lifecycle).cards().previewActive());
  EXPECT_EQ(inside(*lifecycle).cards().preview().activeScenario(), MockScenario::allIdle);
  // An ignored choice must not be logged either, so the number of events stays the same.
  EXPECT_EQ(inside(*lifecycle).diagnostics().values().events.size(), recorded);
  // Comparing with a set of one value also proves that there is at least one panel; without panels
  // the set would be empty.
  EXPECT_EQ(hudStates(), std::set<HudVisualState>{HudVisualState::idle});
  EXPECT_EQ(hudDebugModes(), std::set<ContourDebugMode>{ContourDebugMode::production});
  EXPECT_EQ(inside(*lifecycle).glow().detectionMode(), DetectionMode::enhanced);
  // The key holds no value, so not even the default profile was written.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(defaults.value(kWindowProfileKey)));
}

TEST_F(AppLifecycleDeveloperTest, TheProfileCheckFollowsTheStoredProfileAndAChoiceIsStored) {
  launch();
  EXPECT_EQ(checkedTitle(submenu(developerMenu(), "Window Profile (experiment)")),
            "Current workspace only (default)");
  // The value is written behind the menu's back. The mark follows because the menu is built again
  // and reads the stored profile anew.
  defaults.setString(kWindowProfileKey, "statusLevel");
  EXPECT_EQ(checkedTitle(submenu(developerMenu(), "Window Profile (experiment)")),
            "Every workspace, stays put, stacked higher");
  // "floating" gets the same mark as an absent value: the default.
  defaults.setString(kWindowProfileKey, "floating");
  EXPECT_EQ(checkedTitle(submenu(developerMenu(), "Window Profile (experiment)")),
            "Current workspace only (default)");

  QMenu& profiles = submenu(developerMenu(), "Window Profile (experiment)");
  row(profiles, "Every workspace, stays put, no screen capture")->trigger();
  EXPECT_EQ(currentWindowProfile(defaults), HudWindowProfile::stationaryNoSharing);
  // The mark has moved within the menu that is already built; the check after it covers a fresh
  // build, which takes the mark from the stored value.
  EXPECT_EQ(checkedTitle(profiles), "Every workspace, stays put, no screen capture");
  EXPECT_EQ(checkedTitle(submenu(developerMenu(), "Window Profile (experiment)")),
            "Every workspace, stays put, no screen capture");
}

TEST_F(AppLifecycleDeveloperTest, TheCodexTestPromptGoesThroughTheManagedCodexFromATaskOfItsOwn) {
  // Placed in the bin folder before launch(), so that the program is already there when the shell
  // starts.
  testing::FakeCodexProgram codex(bin(), "exit 0");
  testing::FakeConnectors fakes;
  launch();
  // The integrations exist only after launch(), and the factory has to be replaced before a row is
  // triggered so that the managed Codex gets a fake client.
  inside(*lifecycle).integrations().managedCodex.clientFactory = fakes.appServerClientFactory();
  inside(*lifecycle).integrations().managedCodex.testFolder = (home.path() / "codex-test").string();

  row(developerMenu(), "Codex Test Prompt (work, then approval)")->trigger();
  EXPECT_TRUE(fakes.appServerClients.empty());  // not from inside the menu's click
  scheduler.runPending();
  // The click only queued the work. Running the scheduler creates the client, and the prompt is
  // still held as pending at this point.
  ASSERT_EQ(fakes.appServerClients.size(), 1u);
  ASSERT_TRUE(inside(*lifecycle).integrations().pendingCodexPrompt());
  EXPECT_EQ(*inside(*lifecycle).integrations().pendingCodexPrompt(),
            AgentIntegrationManager::kCodexTestPrompt);
  // Pins the length of the prompt, so an accidental edit of its text is noticed even though the
  // check above compares it with the same constant.
  EXPECT_EQ(inside(*lifecycle).integrations().pendingCodexPrompt()->size(), 250u);

  row(developerMenu(), "Start Managed Codex")->trigger();
  scheduler.runPending();
  ASSERT_EQ(fakes.appServerClients.size(), 2u);
  // A plain start creates a second client and drops the prompt left from the first, so the test
  // text cannot slip into an ordinary session.
  EXPECT_FALSE(inside(*lifecycle).integrations().pendingCodexPrompt());
}

TEST_F(AppLifecycleDeveloperTest, GestureDiagnosticsOpensOneCentredWindowOverTheService) {
  launch();
  row(developerMenu(), "Gesture Diagnostics")->trigger();
  QWidget* window = inside(*lifecycle).windows().diagnosticsWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_NE(qobject_cast<DiagnosticsView*>(window), nullptr);
  EXPECT_EQ(window->windowTitle(), "Zembrol Gesture Diagnostics");
  EXPECT_EQ(window->size(), QSize(760, 620));
  EXPECT_EQ(window->findChild<QLabel*>("header.conclusion")->text(), "No gesture events received");
  // Opening the window makes the application a regular one.
  EXPECT_EQ(policy.current, ActivationPolicy::regular);

  window->close();
  // Moved to a corner while closed, so the second opening has to centre it again and not merely
  // show it where it was.
  window->move(3, 3);
  row(developerMenu(), "Gesture Diagnostics")->trigger();
  EXPECT_EQ(inside(*lifecycle).windows().diagnosticsWindow(), window);
  EXPECT_TRUE(window->isVisible());
  if (const QScreen* screen = window->screen()) {
    // Halving odd sizes in whole pixels can put the centre one off on each axis, hence a tolerance
    // of 2 for both together.
    EXPECT_LE(
        (window->frameGeometry().center() - screen->availableGeometry().center()).manhattanLength(),
        2);
  }
}

// --- Rows that act through the HUD -------------------------------------------------------------

TEST_F(AppLifecycleDeveloperTest, AnAppearanceIsShownAndRecordedWithoutFields) {
  launch();
  row(submenu(developerMenu(), "Appearance Test"), "Waiting")->trigger();
  EXPECT_EQ(hudStates(), std::set<HudVisualState>{HudVisualState::waiting});
  const auto recorded = events("appearance");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "waiting");
  // The appearance is the event's name itself, unlike a mock scenario, which puts it in a field.
  EXPECT_TRUE(recorded[0].fields.empty());
}

TEST_F(AppLifecycleDeveloperTest, AContourModeTakesTheMarkUntilTheMenuIsBuiltAgain) {
  launch();
  QMenu& modes = submenu(developerMenu(), "Contour Visibility Debugger");
  row(modes, "Glow Test")->trigger();
  EXPECT_EQ(hudDebugModes(), std::set<ContourDebugMode>{ContourDebugMode::glow});
  EXPECT_EQ(checkedTitle(modes), "Glow Test");
  // The new build marks "Production" although the panels still draw the glow mode, as the next
  // check shows: the mark is not read back from the panels.
  EXPECT_EQ(checkedTitle(submenu(developerMenu(), "Contour Visibility Debugger")), "Production");
  EXPECT_EQ(hudDebugModes(), std::set<ContourDebugMode>{ContourDebugMode::glow});
}

TEST_F(AppLifecycleDeveloperTest, AProfileChoiceIsAppliedAtItsLevel) {
  launch();
  // Each row pairs a title with the raw profile name and the level expected in the log. Of these
  // three, only the "stacked higher" one is at 25; the others are at 24.
  const struct {
    const char* title;
    const char* profile;
    const char* level;
  } cases[] = {{"Every workspace, stays put, stacked higher", "statusLevel", "25"},
               {"Every workspace, stays put", "stationary", "24"},
               {"Current workspace only, no screen capture", "activeSpaceNoSharing", "24"}};
  for (const auto& c : cases) {
    row(submenu(developerMenu(), "Window Profile (experiment)"), c.title)->trigger();
    const auto applied = events("window");
    ASSERT_FALSE(applied.empty());
    // Events pile up over the loop and may include earlier ones from the launch, so the newest is
    // the one that belongs to this choice.
    EXPECT_EQ(applied.back().name, "profileApplied");
    EXPECT_EQ(applied.back().fields.at("profile"), c.profile);
    EXPECT_EQ(applied.back().fields.at("level"), c.level);
    EXPECT_EQ(std::string(rawValue(currentWindowProfile(defaults))), c.profile);
  }
}

TEST_F(AppLifecycleDeveloperTest, PublicCompatibilityRecordsItsStatusBeforeTheDetectorStarts) {
  launch();
  // Launching records events of its own. Remembering the count lets the loop below look only at
  // those caused by the click.
  const std::size_t before = inside(*lifecycle).diagnostics().values().events.size();
  QMenu& modes = submenu(developerMenu(), "Detection Mode");
  EXPECT_EQ(checkedTitle(modes), "Touchpad reader (experimental)");
  row(modes, "Qt gestures only")->trigger();
  std::vector<std::pair<std::string, std::string>> recorded;
  const auto& all = inside(*lifecycle).diagnostics().values().events;
  for (std::size_t i = before; i < all.size(); ++i) {
    recorded.emplace_back(all[i].category, all[i].name);
  }
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::string>>{
                          {"detector", "Public \u2014 best effort"}, {"detector", "started"}}));
  // The last event is "started", and it names the mode the detector started in.
  EXPECT_EQ(all.back().fields, (DiagnosticFields{{"mode", "publicCompatibility"}}));
  EXPECT_EQ(inside(*lifecycle).glow().detectionMode(), DetectionMode::publicCompatibility);
  EXPECT_EQ(checkedTitle(modes), "Qt gestures only");
  // The mode lasts for the process: the next opening shows it.
  EXPECT_EQ(checkedTitle(submenu(developerMenu(), "Detection Mode")), "Qt gestures only");
}

TEST_F(AppLifecycleDeveloperTest, ThePreHiddenSwipeTestHidesEverythingForTenSeconds) {
  launch();
  ASSERT_EQ(hudPanels.size(), 2u);
  // Stored before the test row is clicked, so that the begin event has a profile other than the
  // default to report.
  defaults.setString(kWindowProfileKey, "noTransient");
  // A second kind of window is opened to show that the experiment hides more than the glow panels
  // and brings it back afterwards.
  inside(*lifecycle).windows().showSettings();
  QWidget* settings = inside(*lifecycle).windows().settings().window();
  ASSERT_TRUE(settings && settings->isVisible());

  row(developerMenu(), "Pre-Hidden Swipe Test (hide 10s)")->trigger();
  for (RecordingPanel* panel : hudPanels) EXPECT_FALSE(panel->isVisible());
  EXPECT_FALSE(settings->isVisible());
  auto experiment = events("experiment");
  ASSERT_EQ(experiment.size(), 1u);
  EXPECT_EQ(experiment[0].name, "preHidden.begin");
  EXPECT_EQ(experiment[0].fields, (DiagnosticFields{{"profile", "noTransient"}}));
  EXPECT_EQ(inside(*lifecycle).diagnostics().values().lastForcedHideResult, "All panels hidden");

  // Stops one millisecond short of the delay, where everything must still be hidden and no end
  // event recorded; the last millisecond then brings it all back.
  scheduler.advance(ShellDeveloperActions::kPreHiddenSwipeDelay - 1ms);
  for (RecordingPanel* panel : hudPanels) EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(events("experiment").size(), 1u);
  scheduler.advance(1ms);
  for (RecordingPanel* panel : hudPanels) EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(settings->isVisible());
  experiment = events("experiment");
  ASSERT_EQ(experiment.size(), 2u);
  EXPECT_EQ(experiment[1].name, "preHidden.end");
  EXPECT_TRUE(experiment[1].fields.empty());
}

TEST_F(AppLifecycleDeveloperTest, ASimulatedSwipeKeepsTheHudHiddenUntilRestoreHud) {
  launch();
  ASSERT_EQ(hudPanels.size(), 2u);
  clock.advance(5s);
  // Nothing moves the clock between this reading and the click, so the recorded start of the
  // gesture must equal it exactly.
  const std::uint64_t now = inside(*lifecycle).glow().spaceCoordinator().now();
  row(developerMenu(), "Simulate Gesture Began")->trigger();
  for (RecordingPanel* panel : hudPanels) EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(inside(*lifecycle).glow().spaceCoordinator().state(), TransitionState::gestureTracking);
  EXPECT_EQ(inside(*lifecycle).diagnostics().values().lastBeganNanoseconds, now);
  auto gestures = events("gesture");
  ASSERT_EQ(gestures.size(), 1u);
  EXPECT_EQ(gestures[0].name, "began");
  EXPECT_EQ(gestures[0].fields,
            (DiagnosticFields{{"axis", "1"}, {"type", "30"}, {"subtype", "23"}}));

  // No end follows: the HUD stays away however long it waits.
  scheduler.advance(60s);
  for (RecordingPanel* panel : hudPanels) EXPECT_FALSE(panel->isVisible());

  row(developerMenu(), "Restore HUD")->trigger();
  for (RecordingPanel* panel : hudPanels) EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(inside(*lifecycle).glow().spaceCoordinator().state(), TransitionState::visible);
  // The state is checked in the diagnostics too, since they keep a copy that has to follow the
  // coordinator.
  EXPECT_EQ(inside(*lifecycle).diagnostics().values().transitionState, TransitionState::visible);

  // A cancelled swipe is told as one too.
  row(developerMenu(), "Simulate Gesture Began")->trigger();
  row(developerMenu(), "Simulate Gesture Cancelled")->trigger();
  gestures = events("gesture");
  // The three are the first began, the second began and the cancel. "Restore HUD" in between added
  // no gesture event.
  ASSERT_EQ(gestures.size(), 3u);
  EXPECT_EQ(gestures[2].name, "cancelled");
  // Checked without moving the scheduler: right after a cancel the panels are still hidden.
  for (RecordingPanel* panel : hudPanels) EXPECT_FALSE(panel->isVisible());
  row(developerMenu(), "Force Hide HUD")->trigger();
  // The panels were hidden already, yet the forced hide is still recorded.
  EXPECT_EQ(events("window").back().name, "forceHide");
  // One restore is enough to undo both the cancelled swipe and the forced hide.
  row(developerMenu(), "Restore HUD")->trigger();
  for (RecordingPanel* panel : hudPanels) EXPECT_TRUE(panel->isVisible());
}

}  // namespace
}  // namespace zembrol
