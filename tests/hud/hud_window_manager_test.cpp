// The HUD window manager over recording panels: entry geometry, reconciliation, the visibility
// policy with its re-applications after a restore, the hide timings, and what reaches the
// renderers.

#include <QWidget>

#include <algorithm>

#include <gtest/gtest.h>

#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"
#include "hud/diagnostics_service.h"
#include "hud/hud_renderer_view.h"
#include "hud/hud_window_manager.h"
#include "hud/hud_window_profile.h"
#include "model/agent_colors.h"
#include "support/in_memory_user_defaults.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/recording_panel.h"

namespace zembrol {
namespace {

using std::chrono::milliseconds;
using testing::RecordingPanel;

// Drives a HudWindowManager with hand-built screen geometry and checks what becomes of its panels,
// its renderers and the diagnostics events it records. The manager tests build a Fixture, call
// reconcile to create entries, then change visibility, geometry or style and read the result back.
// An entry is looked up by the screen ID in its geometry, so reconcile has to come before panel()
// or renderer(). Delayed work is driven by advancing the manual scheduler, which lets a test check
// a delay to the millisecond. The fixture and its manager share the diagnostics, defaults and
// scheduler, so assertions see what the manager wrote.
NotchGeometry notch(const std::string& id, Rect hud, double scale = 2) {
  NotchGeometry g;
  g.screenID = id;
  g.mode = DisplayMode::hardwareNotch;
  g.physicalNotchRect = hud;
  g.hudRect = hud;
  g.scale = scale;
  return g;
}

// Leaves physicalNotchRect at its default, since a capsule screen has no hardware cutout;
// notchFrames() is expected to skip such screens.
NotchGeometry capsule(const std::string& id, Rect hud) {
  NotchGeometry g;
  g.screenID = id;
  g.mode = DisplayMode::topCapsule;
  g.hudRect = hud;
  g.scale = 1;
  return g;
}

// The name is what the "created" event reports as its screen field. Entries are keyed by the
// geometry's screenID instead, so the two can differ.
ScreenInfo screen(const std::string& name) {
  ScreenInfo info;
  info.name = name;
  return info;
}

// Coordinates run y up, so the top edge is 1085 + 32 = 1117. The expected frames below keep that
// top edge and grow to the sides and downwards.
const Rect kNotch{656, 1085, 200, 32};

// Owns everything the manager points to. Members are destroyed in reverse order, so manager,
// declared last, goes before the diagnostics, defaults, scheduler and clock whose addresses it was
// given. Keep it last when adding members.
struct Fixture {
  Fixture() {
    DiagnosticsService::Services services;
    services.clock = &clock;
    services.scheduler = &scheduler;
    // The counter lives inside the mutable lambda, so each fixture hands out "1", "2", "3" and so
    // on, independent of other tests.
    services.makeId = [n = 0]() mutable { return std::to_string(++n); };
    diagnostics = std::make_unique<DiagnosticsService>(std::move(services));
    HudWindowManager::Environment env;
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.defaults = &defaults;
    // Each reading is 1000 ns later than the one before. Two successive readings therefore never
    // tie, which the strict start and end comparison in the hide test relies on.
    env.uptimeNanoseconds = [this] { return uptime += 1000; };
    env.makePanel = [this](const Rect& contentRect) {
      auto panel = std::make_unique<RecordingPanel>();
      panel->setFrame(contentRect, false);
      // Keeps a plain pointer before ownership leaves with the return. The pointer dangles once
      // the manager drops the panel, so use this list for counting panels made, not for reaching
      // old ones.
      panels.push_back(panel.get());
      return panel;
    };
    // The two null arguments are the agent service and the settings, so state and glow come from
    // direct setter calls in tests that use this manager.
    manager = std::make_unique<HudWindowManager>(
        *diagnostics, nullptr, nullptr, [] {}, std::move(env));
  }

  // Both category and name must match, because the same event name could appear under another
  // category. Counts cover the fixture's whole life, so tests compare against a known total or an
  // earlier reading.
  int events(const std::string& category, const std::string& name) const {
    const auto& list = diagnostics->values().events;
    return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const DiagnosticEvent& e) {
      return e.category == category && e.name == name;
    }));
  }
  // Searches from the newest event back and matches on the name alone, whatever the category.
  // Returns null when there is none, so check it before reading fields.
  const DiagnosticEvent* lastEvent(const std::string& name) const {
    const auto& list = diagnostics->values().events;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }
  RecordingPanel& panel(const std::string& id) {
    // The downcast holds because makePanel above creates nothing but RecordingPanel. at() throws
    // for an ID that has no entry, which fails the test instead of adding an empty one.
    return static_cast<RecordingPanel&>(*manager->entries().at(id).contourPanel);
  }
  HudRendererView& renderer(const std::string& id) { return *manager->entries().at(id).renderer; }

  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  // Advanced by uptimeNanoseconds on each call and unrelated to the manual clock.
  std::uint64_t uptime = 0;
  std::vector<RecordingPanel*> panels;
  std::unique_ptr<DiagnosticsService> diagnostics;
  std::unique_ptr<HudWindowManager> manager;
};

// Traces the frame arithmetic. For the notch, base adds the margin of 8 left, right and below: 656
// - 8 = 648, 200 + 16 = 216, 1085 - 8 = 1077, 32 + 8 = 40. The content rect then adds 26 on the
// same three sides, giving 622, 1051, 268 and 66. The top stays at 1117 throughout, so nothing
// reaches above the screen edge.
TEST(HudEntryFramesTest, ANotchGetsItsMarginAndTheGlowRoom) {
  const HudEntryFrames frames = hudEntryFrames(notch("1", kNotch, 2));
  EXPECT_EQ(frames.margin, 8);
  EXPECT_EQ(frames.base, (Rect{648, 1077, 216, 40}));
  EXPECT_EQ(frames.contentRect, (Rect{622, 1051, 268, 66}));
  EXPECT_EQ(frames.rendererFrame, (Rect{26, 26, 216, 40}));
  // The margin is 8 points whatever the display scale, including fractional scales.
  for (double scale : {0.5, 1.0, 1.5, 3.0}) {
    EXPECT_DOUBLE_EQ(hudEntryFrames(notch("1", kNotch, scale)).margin, 8) << scale;
  }
  // A capsule has no bottom margin but is still widened by 8 on each side: 936 - 8 = 928 and 48 +
  // 16 = 64, with y and height unchanged. The extra 26 then applies as for a notch.
  const HudEntryFrames pill = hudEntryFrames(capsule("2", {936, 1068, 48, 12}));
  EXPECT_EQ(pill.margin, 0);
  EXPECT_EQ(pill.base, (Rect{928, 1068, 64, 12}));
  EXPECT_EQ(pill.contentRect, (Rect{902, 1042, 116, 38}));
}

TEST(HudWindowManagerTest, MakesOnePanelPerScreenWithTheRendererOverR) {
  Fixture f;
  f.manager->reconcile({{screen("eDP-1"), notch("1", kNotch)},
                        {screen("HDMI-1"), capsule("2", {2856, 1068, 48, 12})}});
  ASSERT_EQ(f.manager->panelCount(), 2);
  EXPECT_EQ(f.panel("1").frame(), (Rect{622, 1051, 268, 66}));
  EXPECT_TRUE(f.panel("1").isVisible()) << "ordered in under allowed";
  QWidget* container = f.panel("1").contentView();
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->size(), QSize(268, 66));
  // y up inside the panel: 26 above the container's bottom is the container's top row in Qt.
  EXPECT_EQ(f.renderer("1").geometry(), QRect(26, 0, 216, 40));
  EXPECT_EQ(f.renderer("1").bottomRenderMargin(), 8);
  EXPECT_TRUE(f.renderer("1").hasPath());
  EXPECT_EQ(f.renderer("2").bottomRenderMargin(), 0);
  // Holds the base frame of the notch screen, without the 26 of glow room. The capsule on the
  // second screen adds no entry.
  EXPECT_EQ(f.manager->notchFrames(), (std::vector<Rect>{{648, 1077, 216, 40}}));
  EXPECT_EQ(f.events("contour", "created"), 2);
  const DiagnosticEvent* created = f.lastEvent("created");
  ASSERT_NE(created, nullptr);
  // The last "created" event belongs to the second screen. Its frame is the capsule's content
  // rect: 2856 - 8 - 26 = 2822 and 48 + 16 + 52 = 116.
  EXPECT_EQ(created->fields.at("screen"), "HDMI-1");
  EXPECT_EQ(created->fields.at("frame"), "{{2822.0, 1042.0}, {116.0, 38.0}}");
  EXPECT_EQ(created->fields.at("bottomRenderMargin"), "0.0");
  EXPECT_EQ(created->fields.at("hasPath"), "true");
  EXPECT_EQ(created->fields.at("policy"), "allowed");
}

// Entries are matched by screen ID across calls: a known ID keeps its panel, a missing one loses
// it, and a changed rect moves the existing panel.
TEST(HudWindowManagerTest, ReconcileKeepsMovesAndDropsPanels) {
  Fixture f;
  const ScreenGeometryList two{{screen("a"), notch("1", kNotch)},
                               {screen("b"), capsule("2", {2856, 1068, 48, 12})}};
  f.manager->reconcile(two);
  // Repeating the same list must be harmless, so neither the event count nor the number of panels
  // made may grow.
  f.manager->reconcile(two);
  EXPECT_EQ(f.events("contour", "created"), 2);
  EXPECT_EQ(f.panels.size(), 2u);

  RecordingPanel* second = &f.panel("2");
  bool destroyed = false;
  // The flag outlives the panel, so destruction can be checked without touching the freed pointer.
  second->watchDestruction(&destroyed);
  f.manager->reconcile({two[0]});
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(f.manager->panelCount(), 1);

  // A moved notch moves panel and renderer, without a new panel.
  f.manager->reconcile({{screen("a"), notch("1", {700, 1085, 180, 30})}});
  EXPECT_EQ(f.events("contour", "created"), 2);
  // From the new rect: 700 - 8 - 26 = 666 wide of the left edge, 180 + 16 + 52 = 248 across and 30
  // + 8 + 26 = 64 high.
  EXPECT_EQ(f.panel("1").frame(), (Rect{666, 1051, 248, 64}));
  EXPECT_EQ(f.renderer("1").geometry(), QRect(26, 0, 196, 38));
  EXPECT_EQ(f.manager->notchFrames(), (std::vector<Rect>{{692, 1077, 196, 38}}));
}

// Pins the tolerance from both sides: a drift of 0.4 is left as it is, while 0.5 is corrected and
// logged. The width is tested as well as the origin, so the comparison has to cover size too.
TEST(HudWindowManagerTest, AFrameOffByHalfAPointIsPutBack) {
  Fixture f;
  f.manager->reconcile({{screen("a"), notch("1", kNotch)}});
  f.panel("1").setFrame({622.4, 1051, 268, 66}, false);
  f.manager->applyVisibility();
  EXPECT_EQ(f.events("contour", "frameCorrected"), 0);
  EXPECT_EQ(f.panel("1").frame().x, 622.4);
  f.panel("1").setFrame({622, 1051, 268.5, 66}, false);
  f.manager->applyVisibility();
  EXPECT_EQ(f.events("contour", "frameCorrected"), 1);
  EXPECT_EQ(f.panel("1").frame(), (Rect{622, 1051, 268, 66}));
  // The event carries the frame found before the correction, not the one restored.
  EXPECT_EQ(f.lastEvent("frameCorrected")->fields.at("was"), "{{622.0, 1051.0}, {268.5, 66.0}}");
  // Not while hidden by the user.
  f.manager->toggleHiddenByUser();
  f.panel("1").setFrame({600, 1051, 268, 66}, false);
  f.manager->applyVisibility();
  EXPECT_EQ(f.events("contour", "frameCorrected"), 1);
}

TEST(HudWindowManagerTest, APanelOnAnotherDesktopIsMovedToTheActiveOne) {
  Fixture f;
  f.manager->reconcile({{screen("a"), notch("1", kNotch)}});
  RecordingPanel& panel = f.panel("1");
  // Creation has already ordered the panel in, so later counts are taken relative to this.
  const int fronts = panel.orderFronts;
  f.manager->applyVisibility();
  EXPECT_EQ(panel.orderFronts, fronts) << "a visible panel on the active desktop is left alone";
  panel.onActiveSpace = false;
  f.manager->applyVisibility();
  // A panel can report itself visible while sitting on another desktop, so visibility alone is not
  // enough to skip the work. One order out and one order in bring it over.
  EXPECT_EQ(panel.orderOuts, 1);
  EXPECT_EQ(panel.orderFronts, fronts + 1);
}

using Kind = HudVisibilityPolicy::Kind;

// The suppressed state carries what the user wants, and a restore turns that into allowed or
// hiddenByUser. A toggle during suppression flips the carried value without showing anything:
// toggle, hide, toggle, restore goes hidden, suppressed(false), suppressed(true), allowed. A
// second hide keeps the carried value, and a restore with nothing suppressed changes nothing.
// Teardown acts like a suppression with false, so restoring after it ends in hiddenByUser.
TEST(HudWindowManagerTest, ThePolicyFollowsSwipesAndTheUsersToggle) {
  struct Case {
    std::vector<std::string> steps;
    HudVisibilityPolicy expected;
  };
  const Case cases[] = {
      {{}, HudVisibilityPolicy::allowed()},
      {{"hide"}, HudVisibilityPolicy::suppressedBySpaceTransition(true)},
      {{"toggle", "hide"}, HudVisibilityPolicy::suppressedBySpaceTransition(false)},
      {{"hide", "hide"}, HudVisibilityPolicy::suppressedBySpaceTransition(true)},
      {{"hide", "restore"}, HudVisibilityPolicy::allowed()},
      {{"toggle", "hide", "restore"}, HudVisibilityPolicy::hiddenByUser()},
      {{"hide", "toggle", "restore"}, HudVisibilityPolicy::hiddenByUser()},
      {{"toggle", "hide", "toggle", "restore"}, HudVisibilityPolicy::allowed()},
      {{"restore"}, HudVisibilityPolicy::allowed()},
      {{"toggle", "restore"}, HudVisibilityPolicy::hiddenByUser()},
      {{"toggle"}, HudVisibilityPolicy::hiddenByUser()},
      {{"toggle", "toggle"}, HudVisibilityPolicy::allowed()},
      {{"teardown"}, HudVisibilityPolicy::suppressedBySpaceTransition(false)},
      {{"teardown", "restore"}, HudVisibilityPolicy::hiddenByUser()},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps policy and panels from leaking into the next sequence.
    Fixture f;
    f.manager->reconcile({{screen("a"), notch("1", kNotch)}});
    std::string path;
    for (const std::string& step : c.steps) {
      // Collects the steps so that a failure names the sequence that caused it.
      path += step + " ";
      if (step == "hide") f.manager->hideForSpaceTransition(std::nullopt);
      if (step == "restore") f.manager->restoreAfterSpaceTransition();
      if (step == "toggle") f.manager->toggleHiddenByUser();
      if (step == "teardown") f.manager->teardown();
    }
    EXPECT_EQ(f.manager->visibilityPolicy(), c.expected) << path;
    // Teardown removes the entries, and panel("1") would throw without this check.
    if (f.manager->panelCount() > 0) {
      EXPECT_EQ(f.panel("1").isVisible(), c.expected.kind == Kind::allowed) << path;
    }
  }
}

TEST(HudWindowManagerTest, AHideOrdersEveryPanelOutOnceAndTimesIt) {
  Fixture f;
  // Screen "2" is listed first on purpose of the check below: samples must come out as "1", "2" by
  // ID rather than in list order.
  f.manager->reconcile(
      {{screen("b"), notch("2", kNotch)}, {screen("a"), capsule("1", {2856, 1068, 48, 12})}});
  f.renderer("2").setVisualState(HudVisualState::working);
  // Without a running animation here, the later check that hiding stops them would pass for
  // nothing.
  ASSERT_FALSE(f.renderer("2").runningAnimations().empty());
  int suppressed = 0;
  // Runs inside hideForSpaceTransition, so its expectation checks order during the call, not just
  // the final state.
  f.manager->suppressAuxiliaryWindows = [&] {
    ++suppressed;
    EXPECT_FALSE(f.panel("1").isVisible()) << "the owner hears after the panels are out";
  };
  f.manager->hideForSpaceTransition(5000);
  EXPECT_FALSE(f.panel("1").isVisible());
  EXPECT_FALSE(f.panel("2").isVisible());
  EXPECT_TRUE(f.renderer("2").runningAnimations().empty());
  EXPECT_EQ(suppressed, 1);
  const auto& samples = f.diagnostics->values().panelHideSamples;
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].screenID, "1") << "in text order of the screen ids";
  EXPECT_EQ(samples[1].screenID, "2");
  EXPECT_EQ(samples[0].role, "contour");
  // The value passed to the hide is attached to its samples, which ties each timing to the gesture
  // behind it.
  EXPECT_EQ(samples[0].gestureID, 5000u);
  EXPECT_FALSE(samples[0].visibleAfterOrderOut);
  EXPECT_GT(samples[0].orderOutCompletedNanoseconds, samples[0].orderOutStartedNanoseconds);
  EXPECT_TRUE(f.diagnostics->values().hideRequestedNanoseconds.has_value());
  // Taken after the first hide, to show that the ignored second one does not advance it either.
  const std::int64_t generation = f.manager->reconciliationGeneration();

  // A second hide while suppressed does nothing at all.
  f.manager->hideForSpaceTransition(6000);
  EXPECT_EQ(f.diagnostics->values().panelHideSamples.size(), 2u);
  EXPECT_EQ(suppressed, 1);
  EXPECT_EQ(f.manager->reconciliationGeneration(), generation);
}

TEST(HudWindowManagerTest, ARestoreReappliesFourTimesUntilTheNextHide) {
  Fixture f;
  f.manager->reconcile({{screen("a"), notch("1", kNotch)}});
  int restored = 0;
  f.manager->restoreAuxiliaryWindows = [&] { ++restored; };
  f.manager->hideForSpaceTransition(std::nullopt);
  f.renderer("1").setVisualState(HudVisualState::waiting);
  // Stops the animations by hand, so any found running after the restore must have been started by
  // it.
  f.renderer("1").stopAnimations();
  f.manager->restoreAfterSpaceTransition();
  EXPECT_EQ(restored, 1);
  EXPECT_TRUE(f.panel("1").isVisible());
  EXPECT_FALSE(f.renderer("1").runningAnimations().empty()) << "the appearance is re-applied";
  EXPECT_EQ(f.events("window", "restored"), 1);

  // Each re-application records one snapshot; count them at 120, 420, 1020 and 2020 ms.
  const auto snapshots = [&] { return f.events("contour", "visibilitySnapshot"); };
  // Read after the restore, so a snapshot taken during the call itself is not counted as one of
  // the four.
  int seen = snapshots();
  milliseconds elapsed{0};
  for (milliseconds at :
       {milliseconds(120), milliseconds(420), milliseconds(1020), milliseconds(2020)}) {
    // Stops one millisecond short of each deadline, then crosses it. For the second, 420 - 120 - 1
    // = 299 ms passes with no snapshot, and the next millisecond brings it. This catches a
    // re-application that is early as well as one that is late.
    f.scheduler.advance(at - elapsed - milliseconds(1));
    EXPECT_EQ(snapshots(), seen) << "before " << at.count() << " ms";
    f.scheduler.advance(milliseconds(1));
    EXPECT_EQ(snapshots(), seen + 1) << "at " << at.count() << " ms";
    seen = snapshots();
    elapsed = at;
  }
  f.scheduler.advance(std::chrono::seconds(10));
  EXPECT_EQ(snapshots(), seen) << "four and no more";

  // A hide within the two seconds stops what is left.
  f.manager->hideForSpaceTransition(std::nullopt);
  f.manager->restoreAfterSpaceTransition();
  // At 500 ms the re-applications at 120 and 420 have run, while those at 1020 and 2020 are still
  // pending for the next hide to stop.
  f.scheduler.advance(milliseconds(500));
  f.manager->hideForSpaceTransition(std::nullopt);
  seen = snapshots();
  f.scheduler.advance(std::chrono::seconds(5));
  EXPECT_EQ(snapshots(), seen);
  // So does a hide by the user.
  f.manager->restoreAfterSpaceTransition();
  f.manager->toggleHiddenByUser();
  // Read after the toggle, since the toggle may record a snapshot of its own. No time has passed
  // since the restore, so all four re-applications were still due.
  seen = snapshots();
  f.scheduler.advance(std::chrono::seconds(5));
  EXPECT_EQ(snapshots(), seen);
}

// No reconcile comes first, so this covers a forced hide with no panels. The result text goes both
// to the stored diagnostics value and to the event's field.
TEST(HudWindowManagerTest, ForceHideReportsWhatStaysVisible) {
  Fixture f;
  f.manager->forceHide();
  EXPECT_EQ(f.diagnostics->values().lastForcedHideResult, "All panels hidden");
  ASSERT_NE(f.lastEvent("forceHide"), nullptr);
  EXPECT_EQ(f.lastEvent("forceHide")->fields.at("result"), "All panels hidden");
}

TEST(HudWindowManagerTest, TeardownDropsEveryPanelAndARestoreLeavesTheHudHidden) {
  Fixture f;
  f.manager->reconcile({{screen("a"), notch("1", kNotch)}});
  RecordingPanel* panel = &f.panel("1");
  bool destroyed = false;
  panel->watchDestruction(&destroyed);
  f.manager->teardown();
  EXPECT_TRUE(destroyed);
  // Teardown leaves the policy suppressed with false, so the restore resolves to hiddenByUser. It
  // does not bring panels back; those come from reconcile.
  f.manager->restoreAfterSpaceTransition();
  EXPECT_EQ(f.manager->visibilityPolicy(), HudVisibilityPolicy::hiddenByUser());
  EXPECT_EQ(f.manager->panelCount(), 0);
}

// A style equal to the current one is not logged again. Equality covers the provider entries and
// the colour revision, the number after them.
TEST(HudWindowManagerTest, AChangedGlowStyleIsLoggedOnceAndReachesEveryRenderer) {
  Fixture f;
  f.manager->reconcile(
      {{screen("a"), notch("1", kNotch)}, {screen("b"), notch("2", {2000, 1085, 200, 32})}});
  testing::LogCapture log;
  const LiveGlowStyle style{
      {{AgentProvider::claudeCode, true, false}, {AgentProvider::codex, false, false}}, 3};
  f.manager->setLiveGlow(style);
  f.manager->setLiveGlow(style);
  EXPECT_EQ(log.count("zembrol.glow style="), 1u);
  EXPECT_TRUE(log.contains(
      "zembrol.glow style=[claudeCode:bright=true:pulse=false, codex:bright=false:pulse=false]"));
  // Runs before the style is cleared below, where "nil" becomes the expected text.
  EXPECT_FALSE(log.contains("nil"));
  EXPECT_EQ(f.renderer("1").liveGlow(), style);
  EXPECT_EQ(f.renderer("2").liveGlow(), style);
  f.manager->setLiveGlow(LiveGlowStyle{style.entries, 4});
  EXPECT_EQ(log.count("zembrol.glow style="), 2u) << "a new colour revision is a new style";
  f.manager->setLiveGlow(std::nullopt);
  EXPECT_TRUE(log.contains("zembrol.glow style=nil"));
  EXPECT_FALSE(f.renderer("1").liveGlow().has_value());
}

// The first half sets values before any renderer exists, so reconcile has to pass on the stored
// ones. The second half builds another manager with a service and settings, which become the
// source of those values.
TEST(HudWindowManagerTest, StateModeAndSettingsReachTheRenderers) {
  Fixture f;
  f.manager->setVisualState(HudVisualState::thinking);
  f.manager->setContourDebugMode(ContourDebugMode::solidContour);
  f.manager->reconcile({{screen("a"), notch("1", kNotch)}});
  EXPECT_EQ(f.renderer("1").visualState(), HudVisualState::thinking)
      << "a new renderer starts with them";
  EXPECT_EQ(f.renderer("1").debugMode(), ContourDebugMode::solidContour);
  EXPECT_EQ(f.lastEvent("debugMode")->fields.at("mode"), "solidContour");
  f.manager->setContourDebugMode(ContourDebugMode::production);
  EXPECT_EQ(f.renderer("1").debugMode(), ContourDebugMode::production);

  // With settings and the preview service: the dominant state and the glow settings.
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors(defaults);
  ZembrolSettings settings(defaults, colors);
  settings.setGlowIntensity(0.4);
  settings.setGlowThickness(2);
  settings.setGlowEnabled(false);
  settings.setAnimationIntensity(0.9);
  settings.setStatusAnimations(false);
  settings.setContourInsetCalibration(1);
  settings.setCornerRadiusCalibration(2);
  MockAgentService service(settings, f.clock);
  HudWindowManager::Environment env;
  env.scheduler = &f.scheduler;
  env.clock = &f.clock;
  env.defaults = &f.defaults;
  env.makePanel = [](const Rect&) { return std::make_unique<RecordingPanel>(); };
  // Declared after the service and settings it points to, so it is destroyed before them.
  HudWindowManager manager(
      *f.diagnostics, &service, &settings, [] {}, std::move(env));
  // Set to a state of its own to show that with a service attached, the service's dominant state
  // wins over a direct call.
  manager.setVisualState(HudVisualState::error);
  manager.reconcile({{screen("a"), notch("1", kNotch)}});
  HudRendererView& renderer = *manager.entries().at("1").renderer;
  EXPECT_EQ(manager.visualState(),
            static_cast<HudVisualState>(service.presentation().dominantState));
  EXPECT_EQ(renderer.visualState(), manager.visualState());
  // Intensity and thickness arrive unchanged even though the glow is disabled; the switch is
  // passed on separately.
  EXPECT_EQ(renderer.glowIntensity(), 0.4);
  EXPECT_EQ(renderer.glowThickness(), 2);
  EXPECT_FALSE(renderer.glowEnabled());
  EXPECT_EQ(renderer.animationIntensity(), 0) << "status animations are off";
  EXPECT_EQ(renderer.contourInsetCalibration(), 1);
  EXPECT_EQ(renderer.cornerRadiusCalibration(), 2);
  // The stored 0.9 survived while animations were off, so switching them on and refreshing brings
  // it back without setting it again.
  settings.setStatusAnimations(true);
  manager.refresh();
  EXPECT_EQ(renderer.animationIntensity(), 0.9);
}

TEST(HudWindowManagerTest, AppliesTheStoredWindowProfile) {
  Fixture f;
  f.manager->reconcile({{screen("a"), notch("1", kNotch)}});
  // Written to the same store the manager was given, which is how applyWindowProfile finds it. The
  // panel already exists, so the profile must reach open panels too.
  storeWindowProfile(f.defaults, HudWindowProfile::statusLevel);
  f.manager->applyWindowProfile();
  EXPECT_EQ(f.panel("1").level(), windowLevel::statusBar);
  const DiagnosticEvent* applied = f.lastEvent("profileApplied");
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->fields.at("profile"), "statusLevel");
  EXPECT_EQ(applied->fields.at("behavior"), "345");
  EXPECT_EQ(applied->fields.at("level"), "25");
}

// Fixes the exact strings, since diagnostics fields such as "policy" and "mode" are compared as
// text elsewhere in these tests. The carried flag is part of the suppressed form, so the two
// suppressed states read differently.
TEST(HudVisibilityPolicyTest, TextForms) {
  EXPECT_EQ(visibilityPolicyText(HudVisibilityPolicy::allowed()), "allowed");
  EXPECT_EQ(visibilityPolicyText(HudVisibilityPolicy::hiddenByUser()), "hiddenByUser");
  EXPECT_EQ(visibilityPolicyText(HudVisibilityPolicy::suppressedBySpaceTransition(true)),
            "suppressedBySpaceTransition(userWantsVisible: true)");
  EXPECT_EQ(visibilityPolicyText(HudVisibilityPolicy::suppressedBySpaceTransition(false)),
            "suppressedBySpaceTransition(userWantsVisible: false)");
  EXPECT_EQ(rawValue(HudVisualState::disconnected), "disconnected");
  // Goes the other way from rawValue, from text back to the enum value.
  EXPECT_EQ(fromRawValue<ContourDebugMode>("bottomEdgeGeometry"),
            ContourDebugMode::bottomEdgeGeometry);
}

}  // namespace
}  // namespace zembrol
