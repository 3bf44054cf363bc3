// The glow inside the application: the screens that get a HUD, the settings that apply at once
// and in order, the glow refresh and its 3 s loop, the hide on a swipe from the touchpad tap,
// the re-applications after a workspace change, and the menu's "Hide Glow".

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "app/app_lifecycle.h"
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

// A touchpad that is there and delivers what the test hands it.
class ScriptedTap final : public GestureTap {
 public:
  explicit ScriptedTap(EventHandler* handler) : m_handler(handler) {}
  bool permissionGranted() override { return true; }
  bool create(EventHandler handler) override {
    *m_handler = std::move(handler);
    return true;
  }
  bool createSource() override { return true; }
  bool addSource() override { return true; }
  bool enable() override { return true; }
  void disable() override {}
  void removeSource() override {}
  void destroy() override { *m_handler = nullptr; }

 private:
  EventHandler* m_handler;
};

// Frames ticked by the test.
class ScriptedFrames final : public DisplayFrameSource {
 public:
  ScriptedFrames(std::function<void()>* current, std::function<void()> frame)
      : m_current(current), m_frame(std::move(frame)) {}
  void start() override { *m_current = m_frame; }
  void stop() override { *m_current = nullptr; }

 private:
  std::function<void()>* m_current;
  std::function<void()> m_frame;
};

using testing::screen;

NormalizedAgentRequest pendingRequest(std::string id, AgentProvider provider,
                                      AgentRequestOrigin origin) {
  NormalizedAgentRequest r;
  r.id = std::move(id);
  r.provider = provider;
  r.origin = origin;
  r.sessionID = "s-" + r.id;
  r.state = AgentRequestState::pending;
  return r;
}

class AppLifecycleGlowTest : public testing::ShellFixture {
 protected:
  ~AppLifecycleGlowTest() override {
    if (app) {
      app->terminate();
      scheduler.runPending();
      app.reset();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  AppLifecycle& make(bool statusItem = false) {
    AppLifecycle::Options options = confinedOptions();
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
    options.traceStep = [this](std::string_view step) { steps.emplace_back(step); };
    options.cards.makePanel = [] { return std::make_unique<RecordingPanel>(); };
    options.glow.makePanel = [this](const Rect& contentRect) {
      auto panel = std::make_unique<RecordingPanel>();
      panel->setFrame(contentRect, false);
      hudPanels.push_back(panel.get());
      return panel;
    };
    options.glow.makeGestureTap = [this] { return std::make_unique<ScriptedTap>(&tapHandler); };
    options.glow.displayFrames = [this](std::function<void()> frame) {
      return std::make_unique<ScriptedFrames>(&currentFrame, std::move(frame));
    };
    app = std::make_unique<AppLifecycle>(std::move(options));
    return *app;
  }

  int count(std::string_view step) const {
    return static_cast<int>(std::count(steps.begin(), steps.end(), step));
  }
  std::vector<std::string> stepsFrom(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& step : steps) {
      if (step.starts_with(prefix)) out.push_back(step);
    }
    return out;
  }
  int snapshots() const {
    const auto& events = app->diagnostics().values().events;
    return static_cast<int>(
        std::count_if(events.begin(), events.end(),
                      [](const DiagnosticEvent& e) { return e.name == "visibilitySnapshot"; }));
  }
  std::vector<std::string> hudScreens() {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : app->glow().windowManager().entries()) ids.push_back(id);
    return ids;
  }
  void swipe(GesturePhase phase) {
    ASSERT_TRUE(tapHandler) << "the enhanced detector listens";
    TapEvent event;
    event.type = kDockSwipeEventType;
    event.subtype = kDockSwipeSubtype;
    event.axis = kHorizontalAxis;
    event.phase = static_cast<std::int64_t>(phase);
    tapHandler(event);
  }

  FixedDisplayPreferences preferences;
  StaticScreenSource screens{{screen("HDMI-1", 0, false), screen("DP-2", 1920, false)}};
  WakeNotifier wake;
  testing::FakeChatAppWatcher* watcher = nullptr;
  std::vector<RecordingPanel*> hudPanels;
  GestureTap::EventHandler tapHandler;
  std::function<void()> currentFrame;
  std::vector<std::string> steps;
  std::unique_ptr<AppLifecycle> app;
};

TEST_F(AppLifecycleGlowTest, LaunchShowsAHudOnEveryScreenAndStartsTheSwipeDetector) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"DP-2", "HDMI-1"}));
  for (RecordingPanel* panel : hudPanels) EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(a.glow().spaceCoordinator().state(), TransitionState::visible);
  EXPECT_EQ(a.diagnostics().values().geometries.size(), 2u);
  const auto& events = a.diagnostics().values().events;
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const DiagnosticEvent& e) {
    return e.category == "detector" && e.name == "started" && e.fields.at("mode") == "enhanced";
  }));
  // Capsules only on these screens: no notch for the popups.
  EXPECT_TRUE(a.glow().windowManager().notchFrames().empty());

  // A vanished screen takes its panel with it.
  screens.setScreens({screen("HDMI-1", 0, false)});
  Q_EMIT wake.didWake();
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"HDMI-1"}));

  steps.clear();
  a.terminate();
  EXPECT_EQ(steps, (std::vector<std::string>{"detector.stop", "topology.stopObserving",
                                             "spaceCoordinator.stop", "approvalPopup.teardown",
                                             "integrations.stop", "windowManager.teardown",
                                             "statusItem"}));
  EXPECT_EQ(a.glow().spaceCoordinator().state(), TransitionState::hidden);
  EXPECT_TRUE(a.glow().windowManager().entries().empty());
}

TEST_F(AppLifecycleGlowTest, BuiltInOnlyChoosesTheLaptopsScreenAndOtherwiseEveryScreen) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  // A write before the first screen report applies an empty list.
  a.applySettings();
  EXPECT_EQ(a.glow().appliedBuiltInOnly(), a.settings().builtInDisplayOnly());
  EXPECT_TRUE(a.glow().windowManager().entries().empty());

  a.launch();
  a.settings().setBuiltInDisplayOnly(true);
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"DP-2", "HDMI-1"}))
      << "external screens only: all";
  EXPECT_EQ(a.glow().appliedBuiltInOnly(), true);

  screens.setScreens({screen("eDP-1", 0, true), screen("HDMI-1", 1920, false)});
  Q_EMIT wake.didWake();
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"eDP-1"}));

  // A write that leaves the flag alone does not choose again.
  steps.clear();
  a.settings().setGlowIntensity(0.5);
  a.settings().setGlowIntensity(0.6);
  EXPECT_EQ(count("applySettings.applyScreenTopology"), 0);
  a.settings().setBuiltInDisplayOnly(false);
  EXPECT_EQ(count("applySettings.applyScreenTopology"), 1);
  EXPECT_EQ(hudScreens(), (std::vector<std::string>{"HDMI-1", "eDP-1"}));
}

TEST_F(AppLifecycleGlowTest, EachSettingsWriteRunsTheStepsInOrderAndReachesTheRenderers) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  steps.clear();
  a.settings().setGlowForPlainChats(false);
  EXPECT_EQ(stepsFrom("applySettings."),
            (std::vector<std::string>{
                "applySettings.refreshPresentation", "applySettings.setObservingSessions",
                "applySettings.evaluate", "applySettings.updatePills",
                "applySettings.configureRemoteBridge", "applySettings.clearChats",
                "applySettings.refreshGlow", "applySettings.updateStatusIcon"}));
  EXPECT_GE(watcher->clears, 1);

  a.settings().setGlowThickness(2.5);
  a.settings().setStatusAnimations(false);
  for (const auto& [id, entry] : a.glow().windowManager().entries()) {
    EXPECT_EQ(entry.renderer->glowThickness(), 2.5);
    EXPECT_EQ(entry.renderer->animationIntensity(), 0);
  }
}

TEST_F(AppLifecycleGlowTest, TheGlowFollowsRequestsAndTheIconRedrawsOnlyOnAChange) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  AgentRequestStore& store = a.integrations().store();
  // A hook event of an idle session reaches the agents' activity, whose report computes the
  // glow again.
  int events = 0;
  const auto reportActivity = [&] {
    const std::string nonce = "n-" + std::to_string(++events);
    a.integrations().handleEnvelope(
        {1, BrokerEnvelope::Kind::event, nonce,
         *JSONValue::parse(R"({"hook_event_name":"Stop","session_id":"idle","cwd":"/w"})")},
        [](std::optional<BrokerEnvelope>) {}, {});
  };
  // A preview request never makes its agent glow.
  store.upsert(pendingRequest("p", AgentProvider::codex, AgentRequestOrigin::preview));
  reportActivity();
  ASSERT_TRUE(a.tray().lastLiveStyle());
  EXPECT_TRUE(a.tray().lastLiveStyle()->entries.empty());

  store.upsert(pendingRequest("r", AgentProvider::claudeCode, AgentRequestOrigin::claudeHook));
  steps.clear();
  reportActivity();
  reportActivity();
  EXPECT_EQ(count("refreshGlow.updateStatusIcon"), 1);
  ASSERT_TRUE(a.glow().windowManager().liveGlowStyle());
  ASSERT_EQ(a.glow().windowManager().liveGlowStyle()->entries.size(), 1u);
  const LiveGlowEntry entry = a.glow().windowManager().liveGlowStyle()->entries[0];
  EXPECT_EQ(entry.provider, AgentProvider::claudeCode);
  EXPECT_TRUE(entry.bright);
  EXPECT_EQ(entry.pulse, a.cards().popup().wantsAttentionGlow());
  for (const auto& [id, e] : a.glow().windowManager().entries()) {
    EXPECT_EQ(e.renderer->liveGlow(), a.glow().windowManager().liveGlowStyle());
  }

  // Preview mode: the HUD loses the live glow, the tray keeps the last style.
  const auto kept = a.tray().lastLiveStyle();
  a.cards().setPreviewActive(true);
  EXPECT_FALSE(a.glow().windowManager().liveGlowStyle().has_value());
  EXPECT_EQ(a.tray().lastLiveStyle(), kept);
  EXPECT_TRUE(a.cards().activeProviders().empty());
}

TEST_F(AppLifecycleGlowTest, TheLoopRefreshesTheGlowAndEvaluatesTheCardsEveryThreeSeconds) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  a.integrations().store().upsert(
      pendingRequest("r", AgentProvider::codex, AgentRequestOrigin::codexHook));
  scheduler.advance(GlowController::kGlowRefreshInterval);
  ASSERT_TRUE(a.glow().windowManager().liveGlowStyle());
  EXPECT_EQ(a.glow().windowManager().liveGlowStyle()->entries.size(), 1u);
  EXPECT_TRUE(a.cards().popup().isAnyCardVisible()) << "the loop's evaluation opened the card";
  // A request withdrawn behind the manager's back is gone from the glow by the next pass at
  // the latest (the pointer monitor's tick may see it first).
  a.integrations().store().withdraw("r");
  scheduler.advance(GlowController::kGlowRefreshInterval);
  EXPECT_TRUE(a.glow().windowManager().liveGlowStyle()->entries.empty());
}

TEST_F(AppLifecycleGlowTest, ASwipeHidesEveryPanelAtOnceAndTheyReturnOnceStill) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  ASSERT_EQ(hudPanels.size(), 2u);
  swipe(GesturePhase::began);
  for (RecordingPanel* panel : hudPanels)
    EXPECT_FALSE(panel->isVisible()) << "before the signal returns";
  EXPECT_EQ(a.glow().windowManager().visibilityPolicy(),
            HudVisibilityPolicy::suppressedBySpaceTransition(true));
  EXPECT_TRUE(a.windows().suppressed());

  scheduler.advance(200ms);
  swipe(GesturePhase::ended);
  int frames = 0;
  while (!hudPanels[0]->isVisible() && frames < 100) {
    scheduler.advance(16ms);
    if (currentFrame) currentFrame();
    ++frames;
  }
  EXPECT_TRUE(hudPanels[0]->isVisible());
  EXPECT_TRUE(hudPanels[1]->isVisible());
  EXPECT_GE(frames, 14 + 3) << "the settling interval, then four frames";

  EXPECT_EQ(a.glow().windowManager().visibilityPolicy(), HudVisibilityPolicy::allowed());
  EXPECT_FALSE(a.windows().suppressed());
}

TEST_F(AppLifecycleGlowTest, AWorkspaceChangeReappliesTheHudTwice) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make();
  a.launch();
  scheduler.advance(10ms);  // away from the loop's own passes
  const int before = snapshots();
  a.glow().activeSpaceDidChange();
  scheduler.advance(349ms);
  EXPECT_EQ(snapshots(), before);
  scheduler.advance(1ms);
  EXPECT_EQ(snapshots(), before + 2) << "one snapshot per screen";
  scheduler.advance(900ms);
  EXPECT_EQ(snapshots(), before + 4);
  // Not while the user has hidden the glow.
  a.glow().toggleHUD();
  const int hidden = snapshots();
  a.glow().activeSpaceDidChange();
  scheduler.advance(1300ms);
  EXPECT_EQ(snapshots(), hidden);
}

TEST_F(AppLifecycleGlowTest, TheMenusHideGlowFlipsAtOnce) {
  defaults.setBool("setup.completed", true);
  AppLifecycle& a = make(/*statusItem=*/true);
  a.launch();
  ASSERT_NE(a.tray().statusItem(), nullptr);
  a.tray().statusItem()->rebuildMenu(false);
  QAction* item = nullptr;
  for (QAction* action : a.tray().statusItem()->menu().actions()) {
    if (action->text() == "Hide Glow") item = action;
  }
  ASSERT_NE(item, nullptr);
  item->trigger();
  EXPECT_EQ(item->text(), "Show Glow");
  EXPECT_EQ(a.glow().visibilityPolicy(), HudVisibilityPolicy::hiddenByUser());
  for (RecordingPanel* panel : hudPanels) EXPECT_FALSE(panel->isVisible());
  EXPECT_FALSE(a.cards().popup().visibilityAuthority());
  item->trigger();
  EXPECT_EQ(item->text(), "Hide Glow");
  for (RecordingPanel* panel : hudPanels) EXPECT_TRUE(panel->isVisible());
}

}  // namespace
}  // namespace zembrol
