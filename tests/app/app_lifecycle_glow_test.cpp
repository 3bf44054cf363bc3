// The glow as the application wires it: launch shows the HUD and termination takes it down in
// order, the settings that reach it at once and in order, the glow computed from the agents'
// requests and its 3 s loop, and the menu's "Hide Glow". The HUD on its own is GlowController's.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "app/app_lifecycle.h"
#include "app_lifecycle_test_api.h"
#include "app/auxiliary_windows.h"
#include "shell/mock_agent_service.h"
#include "app/status_item.h"
#include "shell/zembrol_settings.h"
#include "approval/approval_popup_coordinator.h"
#include "approval/display_preferences.h"
#include "hud/diagnostics_service.h"
#include "hud/gesture_detectors.h"
#include "hud/hud_renderer_view.h"
#include "hud/hud_window_manager.h"
#include "integration/broker_envelope.h"
#include "model/json_value.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/recording_panel.h"
#include "support/temp_dir.h"
#include "shell_fixture.h"

#include "support/fake_chat_app_watcher.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPanel;

using testing::pendingRequest;
using testing::screen;

// Each test builds the application itself through make(), so that it can write defaults before the
// construction. The panels are recording ones, which lets a test read what each renderer was given
// without a real screen.
class AppLifecycleGlowTest : public testing::ShellFixture {
 protected:
  // A test may already have terminated the application; a second terminate() adds nothing. The
  // pending work runs before the application is destroyed, and the deferred deletes are flushed so
  // that no widget reaches the next test.
  ~AppLifecycleGlowTest() override {
    if (app) {
      app->terminate();
      scheduler.runPending();
      app.reset();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The reference stays valid until the destructor or another make(), which replaces the
  // application. The status item is off unless a test needs the tray's menu.
  AppLifecycle& make(bool statusItem = false) {
    AppLifecycle::Options options = confinedOptions();
    // The application owns the watcher; the fixture keeps a bare pointer, good only while the
    // application lives.
    options.chats.makeWatcher = [this] {
      auto fake = std::make_unique<testing::FakeChatAppWatcher>();
      watcher = fake.get();
      return fake;
    };
    silence(options);
    options.tray.showStatusItem = statusItem;
    options.screens = &screens;
    options.glow.wake = &wake;
    options.cards.preferences = &preferences;
    options.glow.observeActiveDesktop = false;
    // The step arrives as a view, so it is copied into a string of its own before it is kept.
    options.traceStep = [this](std::string_view step) { steps.emplace_back(step); };
    options.glow.makeGestureTap = [] { return std::make_unique<testing::QuietTap>(); };
    // The frame callback is dropped, so no display frame can drive the renderers during a test.
    options.glow.displayFrames = [](std::function<void()>) {
      return std::make_unique<testing::NoFrames>();
    };
    app = std::make_unique<AppLifecycle>(std::move(options));
    return *app;
  }

  int count(std::string_view step) const {
    return static_cast<int>(std::count(steps.begin(), steps.end(), step));
  }
  // Keeps the order in which the steps ran. The callers' prefix ends in a dot, so "applySettings."
  // takes the steps of that pass and leaves "refreshGlow.updateStatusIcon" out.
  std::vector<std::string> stepsFrom(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& step : steps) {
      if (step.starts_with(prefix)) out.push_back(step);
    }
    return out;
  }
  // The screens the glow panels are on, by name.
  std::vector<std::string> hudScreens() {
    // Sorted, so the result does not depend on the order in which the panels were made. The sort
    // is by bytes, which puts capitals first: "HDMI-1" comes before "eDP-1" in the expected lists.
    std::vector<std::string> names;
    for (const RecordingPanel* panel : hudPanels()) {
      names.push_back(testing::screenUnder(*panel, screens.screens()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  const std::vector<RecordingPanel*>& hudPanels() const { return desktop.hudPanels.live(); }
  // The live glow the HUD shows: the same on every glow panel.
  std::optional<LiveGlowStyle> hudGlow() {
    // An empty result has two causes: no panel at all, which is also recorded as a failure, or
    // panels without a live glow, as in preview mode. Every panel is compared with the first, so
    // one left behind by an update fails the test.
    const auto& panels = hudPanels();
    EXPECT_FALSE(panels.empty()) << "no glow panel";
    if (panels.empty()) return std::nullopt;
    const std::optional<LiveGlowStyle> shown = testing::rendererOf(*panels.front())->liveGlow();
    for (const RecordingPanel* panel : panels) {
      EXPECT_EQ(testing::rendererOf(*panel)->liveGlow(), shown);
    }
    return shown;
  }
  bool cardShown() const { return desktop.cardPanels.anyShown(); }

  FixedDisplayPreferences preferences;
  // Two external screens side by side and no built-in one, the case in which "built-in only" has
  // nothing to choose.
  StaticScreenSource screens{{screen("HDMI-1", 0, false), screen("DP-2", 1920, false)}};
  WakeNotifier wake;
  testing::FakeChatAppWatcher* watcher = nullptr;
  // A reference to the desktop's own list, not a copy, so it follows pills as they come and go.
  const std::vector<RecordingPanel*>& pills = desktop.pillPanels.live();
  std::vector<std::string> steps;
  std::unique_ptr<AppLifecycle> app;
};

TEST_F(AppLifecycleGlowTest, LaunchShowsTheHudAndTerminateTakesItDownInOrder) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"DP-2", "HDMI-1"}));
  for (RecordingPanel* panel : hudPanels()) EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(inside(a).glow().spaceCoordinator().state(), TransitionState::visible);

  // Drops the steps of the launch, so the comparison below covers the termination alone.
  steps.clear();
  a.terminate();
  // The sources of change stop first: the gesture detector and the screen watch go before the
  // coordinator they could still set in motion. The panels go near the end, after the cards and
  // the integrations.
  EXPECT_EQ(steps, (std::vector<std::string>{"detector.stop", "topology.stopObserving",
                                             "spaceCoordinator.stop", "approvalPopup.teardown",
                                             "integrations.stop", "windowManager.teardown",
                                             "statusItem"}));
  EXPECT_EQ(inside(a).glow().spaceCoordinator().state(), TransitionState::hidden);
  EXPECT_TRUE(hudPanels().empty());
}

TEST_F(AppLifecycleGlowTest, BuiltInOnlyChoosesTheLaptopsScreenAndOtherwiseEveryScreen) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  // A write before the first screen report applies an empty list.
  a.applySettings();
  // The flag counts as applied although there was no screen to choose from. The launch below must
  // still put up the panels, so it cannot rely on the flag having changed.
  EXPECT_EQ(inside(a).glow().appliedBuiltInOnly(), inside(a).settings().builtInDisplayOnly());
  EXPECT_TRUE(hudPanels().empty());

  a.launch();
  inside(a).settings().setBuiltInDisplayOnly(true);
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"DP-2", "HDMI-1"}))
      << "external screens only: all";
  EXPECT_EQ(inside(a).glow().appliedBuiltInOnly(), true);

  // The new list is in place before the wake signal, so whoever reads the screens on waking finds
  // the laptop's. With a built-in screen present the flag now narrows two screens to one.
  screens.setScreens({screen("eDP-1", 0, true), screen("HDMI-1", 1920, false)});
  Q_EMIT wake.didWake();
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"eDP-1"}));

  // A write that leaves the flag alone does not choose again.
  steps.clear();
  // Two writes with different values, each of which applies the settings; neither may choose the
  // screens again, as that is tied to a change of the built-in flag.
  inside(a).settings().setGlowIntensity(0.5);
  inside(a).settings().setGlowIntensity(0.6);
  EXPECT_EQ(count("applySettings.applyScreenTopology"), 0);
  inside(a).settings().setBuiltInDisplayOnly(false);
  EXPECT_EQ(count("applySettings.applyScreenTopology"), 1);
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"HDMI-1", "eDP-1"}));
}

TEST_F(AppLifecycleGlowTest, EachSettingsWriteRunsTheStepsInOrderAndReachesTheRenderers) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  steps.clear();
  inside(a).settings().setGlowForPlainChats(false);
  // One write gives one pass of these eight steps. The screen topology is missing from the list
  // because the built-in flag did not change.
  EXPECT_EQ(stepsFrom("applySettings."),
            (std::vector<std::string>{
                "applySettings.refreshPresentation", "applySettings.setObservingSessions",
                "applySettings.evaluate", "applySettings.updatePills",
                "applySettings.configureRemoteBridge", "applySettings.clearChats",
                "applySettings.refreshGlow", "applySettings.updateStatusIcon"}));
  // A lower bound, since the watcher may have been cleared before this write too.
  EXPECT_GE(watcher->clears, 1);

  inside(a).settings().setGlowThickness(2.5);
  inside(a).settings().setStatusAnimations(false);
  for (const RecordingPanel* panel : hudPanels()) {
    // Both values are read after both writes, so the second write must not have put the thickness
    // back. Switched-off animations reach the renderer as an intensity of 0.
    EXPECT_EQ(testing::rendererOf(*panel)->glowThickness(), 2.5);
    EXPECT_EQ(testing::rendererOf(*panel)->animationIntensity(), 0);
  }
}

TEST_F(AppLifecycleGlowTest, TheGlowFollowsRequestsAndTheIconRedrawsOnlyOnAChange) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  AgentRequestStore& store = inside(a).integrations().store();
  // A hook event of an idle session reaches the agents' activity, whose report computes the
  // glow again.
  int events = 0;
  // "Stop" leaves the session idle, so the event adds no glow of its own and only causes a new
  // computation. Each event gets its own nonce: "n-1", then "n-2".
  const auto reportActivity = [&] {
    const std::string nonce = "n-" + std::to_string(++events);
    testing::hookArrives(
        inside(a).integrations(), scheduler,
        {1, BrokerEnvelope::Kind::event, nonce,
         *JSONValue::parse(R"({"hook_event_name":"Stop","session_id":"idle","cwd":"/w"})")});
  };
  // A preview request never makes its agent glow.
  store.upsert(pendingRequest("p", AgentProvider::codex, AgentRequestOrigin::preview));
  reportActivity();
  // The style has to exist and be empty: a missing one would mean that the glow was never
  // computed, not that the preview request was ignored.
  ASSERT_TRUE(inside(a).tray().lastLiveStyle());
  EXPECT_TRUE(inside(a).tray().lastLiveStyle()->entries.empty());

  store.upsert(pendingRequest("r", AgentProvider::claudeCode, AgentRequestOrigin::claudeHook));
  steps.clear();
  reportActivity();
  reportActivity();
  // Two reports, one redraw: the first finds the new Claude entry and changes the style, the
  // second computes the same style and leaves the icon alone.
  EXPECT_EQ(count("refreshGlow.updateStatusIcon"), 1);
  const std::optional<LiveGlowStyle> shown = hudGlow();  // the same on every panel
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->entries.size(), 1u);
  const LiveGlowEntry entry = shown->entries[0];
  EXPECT_EQ(entry.provider, AgentProvider::claudeCode);
  EXPECT_TRUE(entry.bright);
  // Compared with what the popup wants at this moment rather than with a fixed value, so the glow
  // and the cards have to agree whichever way the popup decides.
  EXPECT_EQ(entry.pulse, inside(a).cards().popup().wantsAttentionGlow());

  // Preview mode: the HUD loses the live glow, the tray keeps the last style.
  const auto kept = inside(a).tray().lastLiveStyle();
  // Only the panels lose their style. The tray is compared with the copy taken just before, so a
  // pass that cleared or recomputed it would show.
  inside(a).cards().setPreviewActive(true);
  EXPECT_FALSE(hudGlow().has_value());
  EXPECT_EQ(inside(a).tray().lastLiveStyle(), kept);
  EXPECT_TRUE(inside(a).cards().activeProviders().empty());
}

// The cards tell the glow their change with its value: a request computes the glow once, and the
// corner pills follow it once.
TEST_F(AppLifecycleGlowTest, ARequestGivesOneGlowPassAndOnePillUpdate) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  // Set before the launch, so that the first request already goes to the pills. No card may open,
  // or the pills would not be what is counted below.
  inside(a).settings().setApprovalPopupMode(ApprovalPopupMode::notifyOnly);  // pills, no card
  a.launch();
  testing::claudeAsksToRunLs(inside(a).integrations(), scheduler);
  ASSERT_EQ(pills.size(), 2u) << "one pill per screen";
  for (RecordingPanel* pill : pills) ASSERT_TRUE(pill->isVisible());
  ASSERT_FALSE(cardShown());

  int glowPasses = 0;
  // The count is this test's: the listener goes with it, before the application's teardown.
  QObject listener;
  QObject::connect(&inside(a).glow(), &GlowController::liveGlowChanged, &listener,
                   [&](const LiveGlowStyle&) { ++glowPasses; });
  // Adds up the active-space checks of all pills and divides by their number: two pills checked
  // once each give 2 / 2 = 1 update. It needs at least one pill, which the size check above
  // ensures.
  const auto pillUpdates = [&] {
    int checks = 0;
    for (RecordingPanel* pill : pills) checks += pill->activeSpaceChecks;
    return checks / static_cast<int>(pills.size());
  };
  const int before = pillUpdates();
  // Another session and nonce make this a second request beside the first; the store must then
  // hold two. The pills already exist, so only their update is counted and not their creation.
  testing::hookArrives(
      inside(a).integrations(), scheduler,
      {1, BrokerEnvelope::Kind::request, "n2",
       *JSONValue::parse(R"({"hook_event_name":"PermissionRequest","session_id":"s2",
                             "cwd":"/home/user/web","tool_name":"Bash",
                             "tool_input":{"command":"pwd"}})")});
  ASSERT_EQ(inside(a).integrations().store().actionableRequests().size(), 2u);
  EXPECT_EQ(glowPasses, 1);
  EXPECT_EQ(pillUpdates() - before, 1);
  const std::optional<LiveGlowStyle> shown = hudGlow();
  ASSERT_TRUE(shown);
  // Both requests are Claude's and share one entry, since the glow is kept by agent and not by
  // request.
  EXPECT_EQ(shown->entries, (std::vector<LiveGlowEntry>{{AgentProvider::claudeCode, true, true}}));
}

TEST_F(AppLifecycleGlowTest, TheLoopRefreshesTheGlowAndEvaluatesTheCardsEveryThreeSeconds) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  // Written straight into the store, without a hook event, so the refresh loop has to pick it up.
  inside(a).integrations().store().upsert(
      pendingRequest("r", AgentProvider::codex, AgentRequestOrigin::codexHook));
  scheduler.advance(GlowController::kGlowRefreshInterval);
  ASSERT_TRUE(hudGlow());
  EXPECT_EQ(hudGlow()->entries.size(), 1u);
  EXPECT_TRUE(cardShown()) << "the loop's evaluation opened the card";
  // A request withdrawn behind the manager's back is gone from the glow by the next pass at
  // the latest (the pointer monitor's tick may see it first).
  inside(a).integrations().store().withdraw("r");
  // One more interval is the longest a withdrawn request may linger. The style itself must remain,
  // with no entries: the HUD goes on showing a glow that is merely empty.
  scheduler.advance(GlowController::kGlowRefreshInterval);
  ASSERT_TRUE(hudGlow());
  EXPECT_TRUE(hudGlow()->entries.empty());
}

TEST_F(AppLifecycleGlowTest, TheMenusHideGlowFlipsAtOnce) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make(/*statusItem=*/true);
  a.launch();
  // Exists only because make() was asked for the status item; the other tests of this fixture run
  // without one.
  QMenu* menu = testing::trayMenu();
  ASSERT_NE(menu, nullptr);
  // The menu is opened once before its rows are read, as a user would do before choosing one.
  testing::openAndClose(*menu);
  QAction* item = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->text() == "Hide Glow") item = action;
  }
  ASSERT_NE(item, nullptr);
  item->trigger();
  // Read from the same action without opening the menu again, so the title has to change in place
  // as the row is triggered.
  EXPECT_EQ(item->text(), "Show Glow");
  EXPECT_EQ(inside(a).glow().visibilityPolicy(), HudVisibilityPolicy::hiddenByUser());
  for (RecordingPanel* panel : hudPanels()) EXPECT_FALSE(panel->isVisible());
  // Hiding the glow also keeps the cards from showing, not just the panels from being drawn.
  EXPECT_FALSE(inside(a).cards().popup().mayShow());
  item->trigger();
  EXPECT_EQ(item->text(), "Hide Glow");
  for (RecordingPanel* panel : hudPanels()) EXPECT_TRUE(panel->isVisible());
}

}  // namespace
}  // namespace zembrol
