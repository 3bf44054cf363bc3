// The glow controller on its own: the screens that get a HUD, its start and stop steps, the
// topology it follows between them, the live glow it computes, the 3 s loop, the hide on a swipe
// from the touchpad tap, the re-applications after a workspace change, "Hide Glow" and the
// detector modes.

#include <gtest/gtest.h>

#include "activity/live_activity_tracker.h"
#include "app/glow_controller.h"
#include "hud/diagnostics_service.h"
#include "hud/gesture_detectors.h"
#include "hud/hud_window_manager.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "shell/zembrol_settings.h"
#include "shell_fixture.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/recording_panel.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPanel;

using testing::screen;

// A touchpad that is there and delivers what the test hands it.
class ScriptedTap final : public GestureTap {
 public:
  // The detector owns the tap, so the tap keeps only a pointer to the fixture's tapHandler.
  // Through that slot a test can send events without ever holding the tap itself.
  explicit ScriptedTap(EventHandler* handler) : m_handler(handler) {}
  bool permissionGranted() override { return true; }
  // Storing the handler is what makes the tap live for the test: swipe() calls it directly, so an
  // event is handled before swipe() returns.
  bool create(EventHandler handler) override {
    *m_handler = std::move(handler);
    return true;
  }
  bool createSource() override { return true; }
  bool addSource() override { return true; }
  bool enable() override { return true; }
  void disable() override {}
  void removeSource() override {}
  // Empties the slot, so a swipe sent after the detector has let go of its tap fails the check in
  // swipe() instead of calling a handler that is no longer served.
  void destroy() override { *m_handler = nullptr; }

 private:
  EventHandler* m_handler;
};

// Frames ticked by the test; none come unless it ticks them.
class ScriptedFrames final : public DisplayFrameSource {
 public:
  // `current` points to the fixture's currentFrame, which holds a callback only between start()
  // and stop(). The test must therefore check it before each tick.
  ScriptedFrames(std::function<void()>* current, std::function<void()> frame)
      : m_current(current), m_frame(std::move(frame)) {}
  // Copies the callback and keeps m_frame, so the source can be started again after a stop.
  void start() override { *m_current = m_frame; }
  void stop() override { *m_current = nullptr; }

 private:
  std::function<void()>* m_current;
  std::function<void()> m_frame;
};

// Builds a controller on a manual clock and scheduler, with recording panels and scripted input,
// so that time, frames and gestures move only when a test moves them. A test calls make() first
// and then start() or startLoop(); what the controller signals is gathered in the fields below for
// the test to compare. The accessors read the panels and the diagnostics through `glow`, so they
// need make() to have run.
class GlowControllerTest : public ::testing::Test {
 protected:
  GlowControllerTest() { testing::qtApplication(); }

  GlowController& make(std::vector<ScreenInfo> list = {screen("HDMI-1", 0, false),
                                                       screen("DP-2", 1920, false)}) {
    // Replaces the screen source that an earlier controller still points to. A test that calls
    // make() again must reset `glow` first.
    screens = std::make_unique<StaticScreenSource>(std::move(list));
    GlowController::Environment env = desktop.glow();
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.defaults = &defaults;
    env.screens = screens.get();
    env.wake = &wake;
    // The panel takes the requested rectangle as its frame at once, without animation, and stays
    // in memory, so visibility can be read back without a window on a real screen.
    env.makePanel = [](const Rect& contentRect) {
      auto panel = std::make_unique<RecordingPanel>();
      panel->setFrame(contentRect, false);
      return panel;
    };
    env.makeGestureTap = [this] { return std::make_unique<ScriptedTap>(&tapHandler); };
    env.displayFrames = [this](std::function<void()> frame) {
      return std::make_unique<ScriptedFrames>(&currentFrame, std::move(frame));
    };
    // Workspace changes come only from tests that call activeSpaceDidChange() themselves. The
    // start still traces its "activeDesktop" step.
    env.observeActiveDesktop = false;
    env.traceStep = [this](std::string_view step) { steps.emplace_back(step); };
    glow = std::make_unique<GlowController>(GlowController::Agents{store, activity, colors},
                                            diagnostics, settings, std::move(env));
    // These connections are made after construction and run directly inside the emit, so a test
    // sees their effect as soon as the call that raised the signal returns. They end with the
    // controller, which is the sender.
    QObject::connect(glow.get(), &GlowController::screensChanged, [this] { ++screenChanges; });
    QObject::connect(glow.get(), &GlowController::workspaceSwitchStarted,
                     [this] { auxiliarySuppressed = true; });
    QObject::connect(glow.get(), &GlowController::workspaceSwitchEnded,
                     [this] { auxiliarySuppressed = false; });
    // Moving the clock inside the handler makes the pass seem to last passDuration, which lets a
    // test tell an interval counted from a pass's start from one counted from its end.
    QObject::connect(glow.get(), &GlowController::loopPassed, [this] {
      ++passes;
      clock.advance(passDuration);
    });
    QObject::connect(glow.get(), &GlowController::liveGlowChanged,
                     [this](const LiveGlowStyle& style) { told.push_back(style); });
    return *glow;
  }

  // The order is that of the window manager's entries, which goes by id and not by the list given
  // to make(): HDMI-1 and DP-2 come back as DP-2, HDMI-1. Expected lists must be written that way.
  std::vector<std::string> hudScreens() {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : glow->windowManager().entries()) ids.push_back(id);
    return ids;
  }
  std::vector<bool> panelsVisible() {
    std::vector<bool> visible;
    for (const auto& [id, entry] : glow->windowManager().entries())
      visible.push_back(entry.contourPanel->isVisible());
    return visible;
  }
  // The event carries the dock swipe type, its subtype and the horizontal axis together; only the
  // phase varies. A failed assertion here leaves this helper, not the calling test.
  void swipe(GesturePhase phase) {
    ASSERT_TRUE(tapHandler) << "the enhanced detector listens";
    TapEvent event;
    event.type = kDockSwipeEventType;
    event.subtype = kDockSwipeSubtype;
    event.axis = kHorizontalAxis;
    event.phase = static_cast<std::int64_t>(phase);
    tapHandler(event);
  }
  // The log also holds what start() and earlier steps wrote, so tests compare this count with one
  // taken before the step they examine.
  int snapshots() const {
    const auto& events = diagnostics.values().events;
    return static_cast<int>(
        std::count_if(events.begin(), events.end(),
                      [](const DiagnosticEvent& e) { return e.name == "visibilitySnapshot"; }));
  }

  testing::QuietDesktop desktop;
  testing::ManualClock clock;
  // Takes the clock by reference, so the clock has to be declared before it. The same holds for
  // `defaults` before the colors and the settings.
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  DiagnosticsService diagnostics{
      DiagnosticsService::Services{&clock, &scheduler, {}, nullptr, nullptr}};
  WakeNotifier wake;
  AgentRequestStore store{clock};
  LiveActivityTracker activity;
  std::vector<LiveGlowStyle> told;
  std::unique_ptr<StaticScreenSource> screens;
  std::vector<std::string> steps;
  GestureTap::EventHandler tapHandler;
  std::function<void()> currentFrame;
  bool auxiliarySuppressed = false;
  int screenChanges = 0;
  int passes = 0;
  std::chrono::nanoseconds passDuration{0};
  // Declared last so that it is destroyed first: the controller uses the stores, settings,
  // scheduler and screens above, and its tap and frame source write to tapHandler and
  // currentFrame.
  std::unique_ptr<GlowController> glow;
};

TEST_F(GlowControllerTest, StartShowsAHudOnEveryScreenAndStopHidesItInOrder) {
  GlowController& g = make();
  g.start();
  EXPECT_EQ(steps, (std::vector<std::string>{"topology.startObserving", "activeDesktop",
                                             "spaceCoordinator.visible", "startDetector"}));
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"DP-2", "HDMI-1"}));
  EXPECT_EQ(g.latestTopology().size(), 2u);
  EXPECT_EQ(screenChanges, 1);
  EXPECT_EQ(g.spaceCoordinator().state(), TransitionState::visible);
  ASSERT_NE(g.detector(), nullptr);
  EXPECT_EQ(g.detectionMode(), DetectionMode::enhanced);

  // Drops the start's steps, so that the next comparison covers the stop alone.
  steps.clear();
  g.stop();
  EXPECT_EQ(steps, (std::vector<std::string>{"detector.stop", "topology.stopObserving",
                                             "spaceCoordinator.stop"}));
  EXPECT_EQ(g.spaceCoordinator().state(), TransitionState::hidden);
  // Removing the panels is a call of its own after stop(), which has brought the coordinator to
  // hidden.
  g.teardownPanels();
  EXPECT_TRUE(g.windowManager().entries().empty());
}

TEST_F(GlowControllerTest, StartShowsEveryPanelTellsTheDiagnosticsAndFollowsAVanishedScreen) {
  GlowController& g = make();
  g.start();
  EXPECT_EQ(panelsVisible(), (std::vector<bool>{true, true}));
  EXPECT_EQ(diagnostics.values().geometries.size(), 2u);
  const auto& events = diagnostics.values().events;
  // The mode is read last because at() needs the key to be there, and events of other kinds may
  // lack it.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const DiagnosticEvent& e) {
    return e.category == "detector" && e.name == "started" && e.fields.at("mode") == "enhanced";
  }));
  // Capsules only on these screens: no notch for the popups.
  EXPECT_TRUE(g.windowManager().notchFrames().empty());

  // A vanished screen takes its panel with it.
  screens->setScreens({screen("HDMI-1", 0, false)});
  // The wake notice makes the controller read the screens again, so the new list has to be in
  // place before it.
  Q_EMIT wake.didWake();
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"HDMI-1"}));
  g.stop();
}

TEST_F(GlowControllerTest, TheTopologyIsFollowedFromStartToStop) {
  GlowController& g = make({screen("HDMI-1", 0, false)});
  EXPECT_TRUE(g.latestTopology().empty());
  g.start();
  ASSERT_EQ(g.latestTopology().size(), 1u);
  EXPECT_EQ(g.latestTopology()[0].second.screenID, "HDMI-1");

  screens->setScreens({screen("HDMI-1", 0, false), screen("DP-2", 1920, false)});
  Q_EMIT wake.didWake();
  EXPECT_EQ(g.latestTopology().size(), 2u);

  // From here a wake no longer updates the topology: the list is emptied below, yet the two
  // screens last seen remain.
  g.stop();
  screens->setScreens({});
  Q_EMIT wake.didWake();
  EXPECT_EQ(g.latestTopology().size(), 2u);
}

TEST_F(GlowControllerTest, ASwipeHidesEveryPanelAtOnceAndTheyReturnOnceStill) {
  GlowController& g = make();
  g.start();
  ASSERT_EQ(panelsVisible().size(), 2u);
  // Nothing advances the scheduler between this call and the checks, so the hiding has to happen
  // within the handler itself.
  swipe(GesturePhase::began);
  EXPECT_EQ(panelsVisible(), (std::vector<bool>{false, false})) << "before the signal returns";
  EXPECT_EQ(g.windowManager().visibilityPolicy(),
            HudVisibilityPolicy::suppressedBySpaceTransition(true));
  EXPECT_TRUE(auxiliarySuppressed) << "the other windows hide with the HUD";

  scheduler.advance(200ms);
  swipe(GesturePhase::ended);
  int frames = 0;
  // The bound of 100 turns makes panels that never return a failure instead of an endless loop.
  while (!panelsVisible()[0] && frames < 100) {
    scheduler.advance(16ms);
    // No frame source runs while the gesture is still settling, so the early turns only pass time.
    if (currentFrame) currentFrame();
    ++frames;
  }
  EXPECT_EQ(panelsVisible(), (std::vector<bool>{true, true}));
  // Each turn is 16 ms, so 14 turns make 224 ms. When frames begin within the 14th turn, that
  // turn's tick is already the first of the four, and three more give 17.
  EXPECT_GE(frames, 14 + 3) << "the settling interval, then four frames";

  EXPECT_EQ(g.windowManager().visibilityPolicy(), HudVisibilityPolicy::allowed());
  EXPECT_FALSE(auxiliarySuppressed);
}

TEST_F(GlowControllerTest, BuiltInOnlyChoosesTheLaptopsScreenAndOtherwiseEveryScreen) {
  struct Case {
    bool laptop;
    bool builtInOnly;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, false, {"HDMI-1", "eDP-1"}},
      {true, true, {"eDP-1"}},
      {false, true, {"DP-2", "HDMI-1"}},  // only external screens: each keeps its HUD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.expected));
    // The old controller goes before make() replaces the screen source it points to, and before
    // the setting changes under it.
    glow.reset();
    settings.setBuiltInDisplayOnly(c.builtInOnly);
    GlowController& g = make({c.laptop ? screen("eDP-1", 0, true) : screen("DP-2", 0, false),
                              screen("HDMI-1", 1920, false)});
    EXPECT_TRUE(g.builtInOnlyChanged()) << "nothing applied yet";
    g.start();
    EXPECT_EQ(hudScreens(), c.expected);
    EXPECT_EQ(g.appliedBuiltInOnly(), c.builtInOnly);
    EXPECT_FALSE(g.builtInOnlyChanged());
    // The controller compares the setting with the value applied at the start, so flipping it is
    // enough to report a change.
    settings.setBuiltInDisplayOnly(!c.builtInOnly);
    EXPECT_TRUE(g.builtInOnlyChanged());
    g.stop();
  }
}

TEST_F(GlowControllerTest, TheLoopPassesEveryThreeSecondsFromTheStartOfEachPass) {
  GlowController& g = make();
  // Set before the loop starts, because the first pass runs inside startLoop() and must already
  // take its second.
  passDuration = 1s;
  g.startLoop();
  EXPECT_EQ(passes, 1) << "a pass at once";
  EXPECT_EQ(told.size(), 1u) << "the pass refreshed the glow";
  // The first pass starts at 0 s and ends at 1 s. Advancing 1.999 s reaches 2.999 s, just short of
  // the next pass; one more millisecond reaches 3 s.
  scheduler.advance(GlowController::kGlowRefreshInterval - 1s - 1ms);
  EXPECT_EQ(passes, 1);
  scheduler.advance(1ms);
  EXPECT_EQ(passes, 2);
  passDuration = 0s;
  // The second pass still took 1 s, from 3 s to 4 s, so the third is due 2 s later, at 6 s. That
  // one takes no time, and the fourth follows a full interval after it.
  scheduler.advance(GlowController::kGlowRefreshInterval - 1s);
  EXPECT_EQ(passes, 3);
  scheduler.advance(GlowController::kGlowRefreshInterval);
  EXPECT_EQ(passes, 4);
  glow.reset();
  scheduler.advance(10s);
  EXPECT_EQ(passes, 4) << "the loop ends with the controller";
}

TEST_F(GlowControllerTest, TheGlowLightsTheAgentsAndPulsesAsTheCardsSayUnlessThePreviewShows) {
  GlowController& g = make();
  // Codex is lit by a pending request and Claude Code by a recorded prompt, so the glow has to
  // join both sources. Only Codex's last flag follows the cards' attention.
  store.upsert(testing::pendingRequest("r1", AgentProvider::codex, AgentRequestOrigin::codexHook));
  activity.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, "s2", std::string("P"),
                           clock.now());

  struct Case {
    bool attention;
    std::vector<LiveGlowEntry> expected;
  };
  const Case cases[] = {
      {true, {{AgentProvider::claudeCode, false, false}, {AgentProvider::codex, true, true}}},
      {false, {{AgentProvider::claudeCode, false, false}, {AgentProvider::codex, true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attention);
    told.clear();
    g.followCards(AgentProvider::codex, c.attention);
    ASSERT_EQ(told.size(), 1u) << "one glow pass for the cards' notice";
    EXPECT_EQ(told[0].entries, c.expected);
    EXPECT_EQ(g.windowManager().liveGlowStyle(), told[0]);
  }

  // The preview withholds the live glow from the panels and tells no one.
  told.clear();
  g.setPreviewActive(true);
  EXPECT_FALSE(g.windowManager().liveGlowStyle().has_value());
  g.refreshGlow();
  EXPECT_TRUE(told.empty());
  // Only marked back: nothing until the next refresh.
  g.markPreviewActive(false);
  EXPECT_TRUE(told.empty());
  g.refreshGlow();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(g.windowManager().liveGlowStyle(), told[0]);
}

TEST_F(GlowControllerTest, AWorkspaceChangeReappliesTheHudTwiceUnlessTheUserHidIt) {
  GlowController& g = make();
  g.start();
  // The baseline is taken after the start, whose own snapshots must not count.
  const int before = snapshots();
  g.activeSpaceDidChange();
  scheduler.advance(GlowController::kSpaceChangeFollowUp - 1ms);
  EXPECT_EQ(snapshots(), before);
  scheduler.advance(1ms);
  EXPECT_EQ(snapshots(), before + 2) << "one snapshot per screen";
  // Both delays have now passed since the change, and each re-application logged two snapshots,
  // one for each screen, which makes four.
  scheduler.advance(GlowController::kSpaceChangeSecondFollowUp);
  EXPECT_EQ(snapshots(), before + 4);

  g.toggleHUD();
  EXPECT_EQ(g.visibilityPolicy(), HudVisibilityPolicy::hiddenByUser());
  for (const auto& [id, entry] : g.windowManager().entries())
    EXPECT_FALSE(entry.contourPanel->isVisible());
  // Counted after the toggle, so that anything logged while hiding is not mistaken for a
  // re-application.
  const int hidden = snapshots();
  g.activeSpaceDidChange();
  scheduler.advance(1300ms);
  EXPECT_EQ(snapshots(), hidden);
  g.toggleHUD();
  EXPECT_EQ(g.visibilityPolicy(), HudVisibilityPolicy::allowed());
}

TEST_F(GlowControllerTest, ADetectorOfTheChosenModeReplacesTheRunningOne) {
  GlowController& g = make();
  g.start();
  g.startDetector(DetectionMode::publicCompatibility);
  EXPECT_EQ(g.detectionMode(), DetectionMode::publicCompatibility);
  // The cast gives null for a detector of another class as well as for none, so this checks both
  // that one runs and that it is of the chosen kind.
  EXPECT_NE(dynamic_cast<PublicGestureDetector*>(g.detector()), nullptr);
  g.startDetector(DetectionMode::enhanced);
  EXPECT_NE(dynamic_cast<EnhancedGestureDetector*>(g.detector()), nullptr);
}

}  // namespace
}  // namespace zembrol
