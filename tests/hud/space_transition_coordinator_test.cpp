/*
 * Runs SpaceTransitionCoordinator through swipes, space changes and screen changes on manual time,
 * and checks when it hides and restores the HUD. Gestures go in through handleGesture, time passes
 * through the scheduler, and display frames are ticked by hand through the callback that the
 * running fake source leaves in a shared log. Results are read from the fake windows, the
 * coordinator's gate and the recorded diagnostic events. A restore needs both a quiet period and
 * counted frames, so a test that only advances time can hold it back on purpose.
 */
#include "hud/space_transition_coordinator.h"

#include <gtest/gtest.h>

#include "hud/diagnostics_service.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ManualScheduler;

struct FakeWindows final : HudWindowControlling {
  std::vector<std::int64_t> windowNumbers() const override { return {11, 12}; }
  int panelCount() const override { return 2; }
  // Keeps the callback time of each hide, so a test can check both how often the HUD was hidden
  // and which gesture event caused it.
  void hideForSpaceTransition(std::optional<std::uint64_t> callback) override {
    hides.push_back(callback);
    visible = false;
  }
  void restoreAfterSpaceTransition() override {
    ++restores;
    visible = true;
  }
  std::vector<std::optional<std::uint64_t>> hides;
  int restores = 0;
  bool visible = true;
};

// Frames are ticked by the test; the latest running source gets them.
struct FrameLog {
  // Empty while no source runs, so callers must check it before ticking unless the test has just
  // made sure that one is running.
  std::function<void()> current;
  int made = 0;
  bool running = false;
};

class FakeFrameSource final : public DisplayFrameSource {
 public:
  FakeFrameSource(FrameLog& log, std::function<void()> frame)
      : m_log(log), m_frame(std::move(frame)) {}
  void start() override {
    m_log.current = m_frame;
    m_log.running = true;
  }
  // Clears whatever callback is current, even one set by another source, so an older source has to
  // be stopped before a newer one starts.
  void stop() override {
    m_log.current = nullptr;
    m_log.running = false;
  }

 private:
  // A reference into the fixture: the log must outlive the source. The fixture declares frames
  // before coordinator, so the coordinator is destroyed first.
  FrameLog& m_log;
  std::function<void()> m_frame;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  static constexpr auto kFrame = 16ms;

  CoordinatorTest() {
    DiagnosticsService::Services services;
    services.clock = &clock;
    services.scheduler = &scheduler;
    diagnostics = std::make_unique<DiagnosticsService>(std::move(services));
    coordinator = makeCoordinator(true);
    // The tests start from a shown HUD. This call also records the first "visible" transition that
    // the ordered list of transitions expects.
    coordinator->setState(TransitionState::visible);
  }

  std::unique_ptr<SpaceTransitionCoordinator> makeCoordinator(bool withScreen) {
    DisplayFrameSourceFactory factory =
        [this, withScreen](std::function<void()> frame) -> std::unique_ptr<DisplayFrameSource> {
      // No source stands for a machine without a usable screen; the coordinator has to cope with
      // the null pointer.
      if (!withScreen) return nullptr;
      ++frames.made;
      return std::make_unique<FakeFrameSource>(frames, std::move(frame));
    };
    // The time function reads the same manual clock that the scheduler moves, so timers and
    // measured durations agree exactly.
    return std::make_unique<SpaceTransitionCoordinator>(
        windows, *diagnostics, scheduler, [this] { return nowNs(); }, factory);
  }

  std::uint64_t nowNs() const { return monotonicNanoseconds(clock.monotonicNow()); }

  GestureSignal signal(GesturePhase phase) const {
    // One instant is used for the raw event and for both times of the signal, so the callback time
    // passed to the windows can be compared with nowNs().
    const std::uint64_t t = nowNs();
    RawDockSwipeEvent raw{t, 30, 23, 1, 0, 0, 0, static_cast<std::int64_t>(phase), 0, "main", true};
    return {{phase, 1}, raw, t, t};
  }

  // Advances one frame interval, then ticks a frame (when a source runs).
  void frame() {
    // Timers due within the interval run before the frame. One of them may stop the source, so the
    // callback is looked up only afterwards.
    scheduler.advance(kFrame);
    if (frames.current) frames.current();
  }

  std::vector<DiagnosticEvent> events(const std::string& name) const {
    std::vector<DiagnosticEvent> found;
    // Keeps the recording order, so back() is the latest event of that name.
    for (const auto& e : diagnostics->values().events) {
      if (e.name == name) found.push_back(e);
    }
    return found;
  }

  ManualClock clock;
  ManualScheduler scheduler{clock};
  FakeWindows windows;
  FrameLog frames;
  std::unique_ptr<DiagnosticsService> diagnostics;
  std::unique_ptr<SpaceTransitionCoordinator> coordinator;
};

TEST_F(CoordinatorTest, RestoresOnTheFourthFrameAfterTheQuietPeriod) {
  coordinator->handleGesture(signal(GesturePhase::began));
  EXPECT_EQ(coordinator->state(), TransitionState::gestureTracking);
  ASSERT_EQ(windows.hides.size(), 1u);
  EXPECT_EQ(windows.hides[0], nowNs());
  // At 300 ms the swipe is longer than the gate's 180 ms limit for rapid ones, so the normal 215
  // ms quiet period applies.
  scheduler.advance(300ms);
  coordinator->handleGesture(signal(GesturePhase::ended));
  EXPECT_EQ(coordinator->state(), TransitionState::awaitingSystemStability);
  EXPECT_TRUE(frames.running);

  int framesTicked = 0;
  // The limit of 100 frames turns a restore that never comes into a failed assertion instead of an
  // endless loop.
  while (windows.restores == 0 && framesTicked < 100) {
    frame();
    ++framesTicked;
  }
  ASSERT_EQ(windows.restores, 1);
  // 215 ms of quiet is reached at frame 14 (224 ms); that frame and three more count.
  EXPECT_EQ(framesTicked, 17);
  EXPECT_EQ(coordinator->state(), TransitionState::visible);
  EXPECT_FALSE(frames.running);
  const auto completed = events("restoreCompleted");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_GE(std::stod(completed[0].fields.at("gestureEndedToRestoreMs")), 215.0 + 3 * 16);
  // Seventeen frames of 16 ms make 272 ms; the 300 ms of the swipe itself bring the hidden time to
  // 572 ms.
  EXPECT_EQ(completed[0].fields.at("gestureEndedToRestoreMs"), "272.000");
  EXPECT_EQ(completed[0].fields.at("hiddenDurationMs"), "572.000");
  // No space change was reported during this transition, so the field holds the word "none" and
  // not a number.
  EXPECT_EQ(completed[0].fields.at("spaceChangedToRestoreMs"), "none");
  EXPECT_EQ(completed[0].fields.at("restoredWindowIDs"), "11,12");
  EXPECT_EQ(completed[0].fields.at("duplicateRestorePrevented"), "false");
  EXPECT_EQ(completed[0].fields.at("transitionEpoch"), "1");

  // The transitions the diagnostics saw, in order.
  std::vector<std::string> transitions;
  for (const auto& e : diagnostics->values().events) {
    if (e.category == "transition") transitions.push_back(e.name);
  }
  EXPECT_EQ(transitions,
            (std::vector<std::string>{"visible", "gestureTracking", "awaitingSystemStability",
                                      "restoring", "visible"}));
  // Later frames and timers do nothing more.
  scheduler.advance(2s);
  EXPECT_EQ(windows.restores, 1);
}

TEST_F(CoordinatorTest, SpaceChangeRestartsTheQuietPeriod) {
  coordinator->handleGesture(signal(GesturePhase::began));
  scheduler.advance(300ms);
  coordinator->handleGesture(signal(GesturePhase::ended));
  for (int i = 0; i < 6; ++i) frame();  // 96 ms
  scheduler.advance(4ms);
  coordinator->activeSpaceDidChange();  // 100 ms after the end
  // The change must leave no frame counted from the time before it.
  EXPECT_EQ(coordinator->gate().displayFramesAfterSettling, 0);
  int framesTicked = 0;
  while (windows.restores == 0 && framesTicked < 100) {
    frame();
    ++framesTicked;
  }
  ASSERT_EQ(windows.restores, 1);
  const auto completed = events("restoreCompleted");
  ASSERT_EQ(completed.size(), 1u);
  // The full 215 ms of quiet and three more frames, 263 ms in all, must follow the space change.
  // Since that came 100 ms after the end of the swipe, the next bound is 363 ms.
  EXPECT_GE(std::stod(completed[0].fields.at("spaceChangedToRestoreMs")), 215.0 + 3 * 16);
  EXPECT_GE(std::stod(completed[0].fields.at("gestureEndedToRestoreMs")), 100.0 + 215 + 3 * 16);
  const auto evaluations = events("restoreEvaluation");
  ASSERT_FALSE(evaluations.empty());
  EXPECT_NE(evaluations.back().fields.at("lastSpaceChangeTime"), "none");
}

TEST_F(CoordinatorTest, ChangedWhileWaitingStartsANewEpoch) {
  coordinator->handleGesture(signal(GesturePhase::began));
  scheduler.advance(300ms);
  coordinator->handleGesture(signal(GesturePhase::ended));
  frame();
  // While a restore is pending, a changed phase counts as a new swipe: the pending restore is
  // cancelled, the frame source stops and the HUD is hidden a second time. From the plain visible
  // state the same phase is ignored.
  coordinator->handleGesture(signal(GesturePhase::changed));
  EXPECT_EQ(coordinator->state(), TransitionState::gestureTracking);
  EXPECT_EQ(coordinator->gate().epoch, 2);
  EXPECT_EQ(coordinator->gate().restoreCancellationCount, 1);
  EXPECT_TRUE(coordinator->gate().gestureActive);
  EXPECT_FALSE(frames.running);
  EXPECT_EQ(windows.hides.size(), 2u);
  // With no source running these calls only pass time, 640 ms in all, well beyond the point where
  // the first swipe would have been restored.
  for (int i = 0; i < 40; ++i) frame();
  EXPECT_EQ(windows.restores, 0);
}

TEST_F(CoordinatorTest, SwipeThatNeverEndsRecordsOneWatchdogEvaluation) {
  coordinator->handleGesture(signal(GesturePhase::began));
  scheduler.advance(1499ms);
  EXPECT_TRUE(events("restoreEvaluation").empty());
  // The watchdog is due exactly 1500 ms after the swipe began. It records why the HUD is still
  // hidden but does not restore it.
  scheduler.advance(1ms);
  const auto evaluations = events("restoreEvaluation");
  ASSERT_EQ(evaluations.size(), 1u);
  EXPECT_EQ(evaluations[0].fields.at("restoreBlockedReason"), "gestureActive");
  EXPECT_EQ(evaluations[0].fields.at("hasPendingGesture"), "true");
  // The field stays "none" because no ended or cancelled phase has arrived yet.
  EXPECT_EQ(evaluations[0].fields.at("gesturePhase"), "none");
  // The watchdog fires once per arming, so a long stuck swipe does not fill the diagnostics.
  scheduler.advance(10s);
  EXPECT_EQ(events("restoreEvaluation").size(), 1u);
  EXPECT_EQ(windows.restores, 0);
}

TEST_F(CoordinatorTest, ChangedReArmsTheWatchdog) {
  coordinator->handleGesture(signal(GesturePhase::began));
  scheduler.advance(1s);
  coordinator->handleGesture(signal(GesturePhase::changed));
  // Two seconds after the start, but only one after the changed phase, which moved the deadline;
  // the evaluation is due 1.5 seconds after that phase.
  scheduler.advance(1s);
  EXPECT_TRUE(events("restoreEvaluation").empty());
  scheduler.advance(500ms);
  EXPECT_EQ(events("restoreEvaluation").size(), 1u);
}

TEST_F(CoordinatorTest, EndWithoutBeginIsIgnored) {
  const std::size_t before = diagnostics->values().events.size();
  coordinator->handleGesture(signal(GesturePhase::ended));
  coordinator->handleGesture(signal(GesturePhase::cancelled));
  coordinator->handleGesture(signal(GesturePhase::changed));
  EXPECT_EQ(coordinator->state(), TransitionState::visible);
  EXPECT_EQ(diagnostics->values().events.size(), before);
  EXPECT_TRUE(windows.hides.empty());
  // An ignored phase must not leave a timer behind either, since a later evaluation would concern
  // a swipe that never began.
  EXPECT_EQ(scheduler.scheduledTimers(), 0u);
}

TEST_F(CoordinatorTest, WithoutAScreenTheHudStaysHidden) {
  // The replacement shares the diagnostics with the first coordinator, so events of both end up in
  // one list.
  coordinator = makeCoordinator(false);
  coordinator->setState(TransitionState::visible);
  coordinator->handleGesture(signal(GesturePhase::began));
  scheduler.advance(300ms);
  coordinator->handleGesture(signal(GesturePhase::ended));
  EXPECT_FALSE(coordinator->hasFrameSource());
  // The quiet period is long over, yet no frame can be counted, so the scheduled evaluation
  // reports the missing frames as the reason.
  scheduler.advance(5s);
  EXPECT_EQ(windows.restores, 0);
  EXPECT_EQ(coordinator->state(), TransitionState::awaitingSystemStability);
  EXPECT_EQ(events("restoreEvaluation").back().fields.at("restoreBlockedReason"),
            "awaitingDisplayFrames");
}

TEST_F(CoordinatorTest, ScreenChangeHoldsTheRestoreUntilTheNextTurn) {
  coordinator->handleGesture(signal(GesturePhase::began));
  scheduler.advance(300ms);
  coordinator->handleGesture(signal(GesturePhase::ended));
  scheduler.advance(250ms);  // quiet reached by the scheduled evaluation
  coordinator->displayConfigurationDidChange();
  EXPECT_TRUE(coordinator->gate().displayReconfigurationActive);
  // Called directly because frame() would advance the scheduler first and so run the follow-up
  // that ends the reconfiguration.
  frames.current();  // a frame before the follow-up has run
  EXPECT_EQ(events("restoreEvaluation").back().fields.at("restoreBlockedReason"),
            "displayReconfiguration");
  // Runs the posted follow-up, which clears the flag; from here frames can count again.
  scheduler.runPending();
  EXPECT_FALSE(coordinator->gate().displayReconfigurationActive);
  int framesTicked = 0;
  while (windows.restores == 0 && framesTicked < 100) {
    frame();
    ++framesTicked;
  }
  EXPECT_EQ(windows.restores, 1);
  EXPECT_EQ(framesTicked, 17);  // the quiet restarted at the change
}

TEST_F(CoordinatorTest, LateFrameOfAnOlderEpochIsIgnored) {
  coordinator->handleGesture(signal(GesturePhase::began));
  scheduler.advance(300ms);
  coordinator->handleGesture(signal(GesturePhase::ended));
  // A copy, because stopping the source clears the one in the log. It still belongs to the first
  // swipe's epoch.
  const std::function<void()> oldFrame = frames.current;
  coordinator->handleGesture(signal(GesturePhase::began));
  scheduler.advance(300ms);
  coordinator->handleGesture(signal(GesturePhase::ended));
  scheduler.advance(1s);
  const std::size_t before = diagnostics->values().events.size();
  // Ten calls are more than the four frames a restore needs, and the second swipe's quiet period
  // is over, so only the epoch check keeps the HUD hidden.
  for (int i = 0; i < 10; ++i) oldFrame();
  EXPECT_EQ(diagnostics->values().events.size(), before);
  EXPECT_EQ(windows.restores, 0);
}

TEST_F(CoordinatorTest, StopAndDestructionLeaveNoTimers) {
  coordinator->handleGesture(signal(GesturePhase::began));
  scheduler.advance(300ms);
  coordinator->handleGesture(signal(GesturePhase::ended));
  coordinator->displayConfigurationDidChange();
  // Destroyed while an evaluation, a frame source and a posted follow-up are outstanding. Timers
  // must be cancelled, and the follow-up must not touch the destroyed object.
  coordinator.reset();
  EXPECT_EQ(scheduler.scheduledTimers(), 0u);
  scheduler.advance(2s);  // the posted follow-up finds nothing
  EXPECT_EQ(windows.restores, 0);
}

}  // namespace
}  // namespace zembrol
