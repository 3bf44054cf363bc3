// The corner pills and the pointer monitor of the approval popups: a real request store and
// real pill and card views over recording panels, with a fake pointer, a manual clock and a
// manual scheduler that runs the monitor's 0.12 s ticks.
#include "approval/corner_pill.h"
#include "popup_fixture.h"
#include "support/in_memory_user_defaults.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::externalScreen;
using testing::kNotchFrame;
using testing::PopupTest;
using testing::RecordingPanel;

// Drives the popup coordinator through its inputs (stored requests, popup mode, agents at work,
// pointer position) and checks which pills and cards stand on which screen. The coordinator reads
// most of these inputs through the fixture's lambdas, so a changed member has no effect until
// evaluate(), updatePills() or a monitor tick runs. Time moves only when a test advances the
// scheduler, which makes the limits exact: a test can stop just short of one, then step over it.
// Screen coordinates grow upwards, so a frame's y is its bottom edge.
ScreenInfo secondExternalScreen() {
  return testing::screenInfo("DP-1", {4072, 0, 1920, 1080}, {4072, 0, 1920, 1055});
}

class PillsAndMonitorTest : public PopupTest {
 protected:
  // The pointer rests at `p` for one of the monitor's ticks.
  void pointAt(Point p) {
    // The position is read only when a tick runs, so setting it alone changes nothing.
    pointer = p;
    ticks();
  }
  // `seconds` go by while the glow loop evaluates every 3 s.
  void withGlowLoop(int seconds) {
    // Time goes by in whole steps of 3 s, so a figure between steps rounds up: 20 would run 21 s
    // and seven evaluates. The monitor's own ticks run inside each advance.
    for (int t = 0; t < seconds; t += 3) {
      scheduler.advance(3s);
      settle();
      coordinator->evaluate();
    }
  }
  // The close button shows only while the pointer is on the pill, so a pointAt() on that pill has
  // to come first.
  void clickClose(const std::string& area) {
    CornerPill* view = pillView(area);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(view->isCloseButtonShown());
    QTest::mouseClick(view, Qt::LeftButton, {}, view->layout().closeButton.center().toPoint());
    settle();
  }
  // Agents at work (`working`), and the monitor that follows the pointer over their pills.
  void useWorking() { coordinator->updateMonitor(); }
};

// ---- Pills ----

TEST_F(PillsAndMonitorTest, AWaitingRequestPutsAnAttentionPillOnTheScreenWithoutACard) {
  // In this mode evaluate() opens no card, which leaves the corner to the pill.
  mode = ApprovalPopupMode::notifyOnly;
  screens.setScreens({externalScreen()});
  add(request("r1"));
  coordinator->evaluate();
  ASSERT_TRUE(visible(pillPanel("HDMI-1")));
  EXPECT_EQ(pillModel("HDMI-1").providers(), std::vector{AgentProvider::claudeCode});
  EXPECT_TRUE(pillModel("HDMI-1").attention());

  // The card takes the pill's place, and the pill comes back when the card has gone.
  coordinator->showPendingApproval();
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
  EXPECT_FALSE(visible(pillPanel("HDMI-1")));
  // An update while the card stands must not bring the pill back beside it.
  coordinator->updatePills();
  EXPECT_FALSE(visible(pillPanel("HDMI-1")));
  coordinator->hideCornerCards(false);
  EXPECT_TRUE(visible(pillPanel("HDMI-1")));

  // A second agent's request: the pill counts both and shows both dots.
  NormalizedAgentRequest codex = request("x1");
  codex.provider = AgentProvider::codex;
  add(codex);
  add(request("r2"));
  coordinator->evaluate();
  EXPECT_TRUE(pillModel("HDMI-1").attention());
  EXPECT_EQ(pillModel("HDMI-1").providers(),
            (std::vector{AgentProvider::claudeCode, AgentProvider::codex}));
  // The count is of requests (r1, x1, r2) while the dots are of agents, so two Claude requests and
  // one Codex request give 3 and two dots.
  EXPECT_EQ(pillModel("HDMI-1").waitingCount(), 3);
  EXPECT_EQ(pillView("HDMI-1")->titles(), std::vector<std::string>{"3 need approval"});
  EXPECT_EQ(pillView("HDMI-1")->layout().dots.size(), 2u);
  answer("x1");
  answer("r2");
  coordinator->evaluate();
  EXPECT_EQ(pillModel("HDMI-1").waitingCount(), 1);

  // A preview request asks for nothing.
  answer("r1");
  // r1 is answered first, so the preview is the only request left and a pill could come only from
  // it.
  add(request("p1", 0, AgentRequestOrigin::preview));
  coordinator->evaluate();
  EXPECT_FALSE(visible(pillPanel("HDMI-1")));
  coordinator->updatePills();
  EXPECT_FALSE(visible(pillPanel("HDMI-1")));
}

TEST_F(PillsAndMonitorTest, AClickOnAnAttentionPillOpensTheCardsAtOnce) {
  mode = ApprovalPopupMode::manualOnly;
  screens.setScreens({externalScreen()});
  add(request("r1"));
  coordinator->evaluate();
  coordinator->showPendingApproval();
  // Collapsing marks the request as folded by the user, the state that the click on the pill has
  // to undo.
  click(button(coordinator->cornerCard("HDMI-1"), "Collapse"));
  finishMotions();
  ASSERT_FALSE(visible(cornerPanel("HDMI-1")));
  CornerPill* view = pillView("HDMI-1");
  QTest::mouseClick(view, Qt::LeftButton, {}, view->layout().capsule.center().toPoint());
  // Only events are processed here and no time passes, so a card that waited for a tick or a timer
  // would fail the next check.
  settle();
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
  // Opened as by itself, and no longer collapsed: it stays when the pointer goes and at the
  // next evaluate.
  pointerAwayForASecond();
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
  coordinator->evaluate();
  finishMotions();
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
}

TEST_F(PillsAndMonitorTest, ClosingAWorkingPillHidesEveryPillUntilTheStateChanges) {
  screens.setScreens({externalScreen(), secondExternalScreen()});
  // Only agents at work and no request: the pills list them without asking for attention, and such
  // pills can be closed.
  working = {{AgentProvider::claudeCode}, {AgentProvider::codex}};
  useWorking();
  coordinator->updatePills();
  for (const char* area : {"HDMI-1", "DP-1"}) {
    SCOPED_TRACE(area);
    ASSERT_TRUE(visible(pillPanel(area)));
    EXPECT_EQ(pillModel(area).providers(),
              (std::vector{AgentProvider::claudeCode, AgentProvider::codex}));
    EXPECT_FALSE(pillModel(area).attention());
  }
  const Rect frame = pillPanel("HDMI-1")->frame();
  // Four points in from the left edge is just inside the zone that shows the close button. The
  // point lies on the first screen's pill alone, so the other pill must not show its button.
  pointAt({frame.x + 4, frame.midY()});
  EXPECT_TRUE(pillModel("HDMI-1").showClose());
  EXPECT_FALSE(pillModel("DP-1").showClose());
  clickClose("HDMI-1");
  EXPECT_FALSE(visible(pillPanel("HDMI-1")));
  EXPECT_FALSE(visible(pillPanel("DP-1")));
  coordinator->updatePills();
  EXPECT_FALSE(visible(pillPanel("DP-1"))) << "the same state stays dismissed";

  // A third agent at work brings them back, and the dismissal is forgotten: back to the two
  // agents, the pills stay.
  working.push_back({AgentProvider::openCode});
  coordinator->updatePills();
  EXPECT_TRUE(visible(pillPanel("HDMI-1")));
  EXPECT_TRUE(visible(pillPanel("DP-1")));
  // These are the same two agents that were dismissed above. Had the dismissal only been paused by
  // the third agent, the pills would vanish again here.
  working.pop_back();
  coordinator->updatePills();
  EXPECT_TRUE(visible(pillPanel("HDMI-1")));
  EXPECT_TRUE(visible(pillPanel("DP-1")));

  // So does a request, which cannot be dismissed.
  pointAt({frame.x + 4, frame.midY()});
  clickClose("HDMI-1");
  EXPECT_FALSE(visible(pillPanel("DP-1")));
  // The default mode would open cards for the request and so hide the pills this part looks at.
  mode = ApprovalPopupMode::notifyOnly;
  add(request("r1"));
  coordinator->evaluate();
  EXPECT_TRUE(visible(pillPanel("DP-1")));
  EXPECT_TRUE(pillModel("DP-1").attention());
  pointAt({frame.x + 4, frame.midY()});
  EXPECT_FALSE(pillModel("HDMI-1").showClose());
  EXPECT_FALSE(pillView("HDMI-1")->isCloseButtonShown());
}

TEST_F(PillsAndMonitorTest, PillsOffOrNotAllowedShowNoneAndForgetTheDismissal) {
  screens.setScreens({externalScreen()});
  working = {{AgentProvider::codex}};
  useWorking();
  const struct {
    const char* name;
    // Each setter takes true for "pills may show", which is why the space switch passes the
    // opposite on to setSpaceSuppressed().
    std::function<void(bool)> set;
  } cases[] = {
      {"pills off", [this](bool on) { pillsOn = on; }},
      {"space switch", [this](bool on) { coordinator->setSpaceSuppressed(!on); }},
      {"not allowed", [this](bool on) { allowed = on; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->updatePills();
    ASSERT_TRUE(visible(pillPanel("HDMI-1")));
    const Rect frame = pillPanel("HDMI-1")->frame();
    pointAt({frame.midX(), frame.midY()});
    clickClose("HDMI-1");
    coordinator->updatePills();
    ASSERT_FALSE(visible(pillPanel("HDMI-1"))) << "dismissed";
    c.set(false);
    // This update has to run while the switch is off. The settings are plain members read through
    // lambdas, so without it the coordinator would not notice the off state and would keep the
    // dismissal.
    coordinator->updatePills();
    EXPECT_FALSE(visible(pillPanel("HDMI-1")));
    c.set(true);
    coordinator->updatePills();
    EXPECT_TRUE(visible(pillPanel("HDMI-1"))) << "back, as the dismissal was forgotten";
  }
  // The last round left the pill showing and not dismissed, so here suppression alone must hide
  // it.
  coordinator->setSpaceSuppressed(true);
  coordinator->updatePills();
  EXPECT_FALSE(visible(pillPanel("HDMI-1")));
}

TEST_F(PillsAndMonitorTest, APillStandsInTheTopRightCornerAtTheClampedScale) {
  // A 100 × 40 pill at scale 1 whose area's usable frame ends at (2560, 1415).
  EXPECT_EQ(pillPanelFrame({0, 0, 2560, 1415}, {100, 40}, 1.0), (Rect{2462, 1381, 100, 40}));
  // The scale stretches only the 14 point margin around the capsule, as the size is passed in
  // already final. At 1.5 the margin is 21: x = 2560 - 12 + 21 - 100 = 2469 and y = 1415 - 8 + 21
  // - 40 = 1388. At 1.0 the same sums with 14 give 2462 and 1381.
  EXPECT_EQ(pillPanelFrame({0, 0, 2560, 1415}, {100, 40}, 1.5), (Rect{2469, 1388, 100, 40}));

  screens.setScreens({externalScreen()});
  working = {{AgentProvider::claudeCode}};
  useWorking();
  const Rect area = externalScreen().visibleFrame;
  const struct {
    double stored;
    double used;
  } cases[] = {{2.0, 1.5}, {0.5, 0.75}, {1.2, 1.2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    pillScale = c.stored;
    coordinator->updatePills();
    EXPECT_DOUBLE_EQ(pillModel("HDMI-1").sizeScale(), c.used);
    const QSize size = pillView("HDMI-1")->sizeHint();
    const Rect frame = pillPanel("HDMI-1")->frame();
    EXPECT_EQ(frame, pillPanelFrame(area, {double(size.width()), double(size.height())}, c.used));
    // The capsule ends 12 points in from the right and 8 below the top.
    EXPECT_DOUBLE_EQ(frame.maxX() - 14 * c.used, area.maxX() - 12);
    EXPECT_DOUBLE_EQ(frame.maxY() - 14 * c.used, area.maxY() - 8);
  }
  // Set only when it changes.
  const int fronts = pillPanel("HDMI-1")->orderFronts;
  coordinator->updatePills();
  EXPECT_EQ(pillPanel("HDMI-1")->orderFronts, fronts);
}

TEST_F(PillsAndMonitorTest, TheCloseButtonFollowsThePointerFourPointsInside) {
  screens.setScreens({externalScreen()});
  working = {{AgentProvider::codex}};
  useWorking();
  coordinator->updatePills();
  const Rect f = pillPanel("HDMI-1")->frame();
  const struct {
    Point at;
    bool shown;
  } cases[] = {
      {{f.x + 4, f.midY()}, true},        {{f.x + 3.5, f.midY()}, false},
      {{f.maxX() - 4.5, f.midY()}, true}, {{f.maxX() - 3.5, f.midY()}, false},
      {{f.midX(), f.y + 4}, true},        {{f.midX(), f.maxY() - 3.5}, false},
      {{f.midX(), f.midY()}, true},       {{0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.at.x) + "," + ::testing::PrintToString(c.at.y));
    pointAt(c.at);
    EXPECT_EQ(pillModel("HDMI-1").showClose(), c.shown);
  }
}

TEST(PillPanelTest, APillPanelTakesTheMouseAtTheStatusLevel) {
  testing::InMemoryUserDefaults defaults;
  std::unique_ptr<PanelWindow> panel = makePillPanel(defaults);
  EXPECT_EQ(panel->level(), 25);
  EXPECT_TRUE(panel->isFloatingPanel());
  EXPECT_TRUE(panel->canType());
  EXPECT_FALSE(panel->ignoresMouseEvents());
  // This is the size the panel is made with, before a coordinator fits it to a pill's content.
  EXPECT_EQ(panel->frame().size(), (Size{130, 28}));
  EXPECT_FALSE(panel->isVisible());
}

// ---- Pointer monitor: the notch ----

TEST_F(PillsAndMonitorTest, ACardOpenedByHoveringTheNotchHidesSoonAfterThePointerLeaves) {
  mode = ApprovalPopupMode::notifyOnly;
  useNotchedLaptopAndExternal();
  add(request("r1"));
  coordinator->evaluate();
  EXPECT_FALSE(visible(notchPanel()));
  // Fifteen points left of the notch is outside its frame but within the 16 point reach of its
  // zone.
  pointer = {kNotchFrame.x - 15, kNotchFrame.midY()};
  ticks();
  ASSERT_EQ(pointerReads, 1) << "the monitor runs";
  ASSERT_TRUE(visible(notchPanel()));
  ASSERT_NE(notchCard(), nullptr);
  EXPECT_EQ(notchCard()->inputs().request.id, "r1");

  const Point away{100, 100};
  pointer = away;
  // The second tick outside is only 0.12 s after the first, short of the 0.35 s of grace.
  // Returning now must clear the noted time, or the count below would run out too early.
  ticks(2);  // the first tick outside notes the time
  pointer = {kNotchFrame.midX(), kNotchFrame.midY()};
  ticks();  // back in time
  pointer = away;
  const std::size_t motions = notchPanel()->motions.size();
  ticks(3);  // 0.24 s after the first tick outside
  EXPECT_TRUE(visible(notchPanel()));
  EXPECT_EQ(notchPanel()->motions.size(), motions) << "not hiding yet";
  // The fourth tick outside is the first one past the 0.35 s of grace, as ticks fall at 0.24 s and
  // then 0.36 s. The hide motion starts here, and the panel stays visible until that motion ends.
  ticks();  // 0.36 s: not opened by itself, it goes
  ASSERT_EQ(notchPanel()->motions.size(), motions + 1);
  EXPECT_EQ(notchPanel()->motions.back().timing, PanelTiming::easeIn);
  EXPECT_EQ(notchPanel()->motions.back().alpha, 0.0);
  EXPECT_TRUE(visible(notchPanel())) << "on its way out";
  scheduler.advance(260ms);
  settle();
  EXPECT_FALSE(visible(notchPanel()));
  // Its request is forgotten: nothing is left to hide.
  const int outs = notchPanel()->orderOuts;
  coordinator->hideNotchCard(false);
  EXPECT_EQ(notchPanel()->orderOuts, outs);
}

TEST_F(PillsAndMonitorTest, TheNotchZoneReachesSixteenBesideAndSixAboveAndBelow) {
  mode = ApprovalPopupMode::notifyOnly;
  useNotchedLaptopAndExternal();
  add(request("r1"));
  coordinator->evaluate();
  const Rect n = kNotchFrame;
  const struct {
    Point at;
    bool opens;
  } cases[] = {
      {{n.minX() - 15.5, n.midY()}, true}, {{n.minX() - 16.5, n.midY()}, false},
      {{n.maxX() + 15.5, n.midY()}, true}, {{n.maxX() + 16.5, n.midY()}, false},
      {{n.midX(), n.maxY() + 5.5}, true},  {{n.midX(), n.maxY() + 6.5}, false},
      {{n.midX(), n.minY() - 5.5}, true},  {{n.midX(), n.minY() - 6.5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.at.x) + "," + ::testing::PrintToString(c.at.y));
    // Closes what the last case opened, without a motion, so that each case starts from a hidden
    // card.
    coordinator->hideNotchCard(false);
    pointer = c.at;
    ticks();
    EXPECT_EQ(visible(notchPanel()), c.opens);
  }
  // A collapsed request opens too, as not opened by itself, and stays collapsed.
  pointer = {n.midX(), n.midY()};
  ticks();
  ASSERT_TRUE(visible(notchPanel()));
  click(button(notchCard(), "Collapse"));
  pointer = {-10000, -10000};
  finishMotions();
  ASSERT_FALSE(visible(notchPanel()));
  pointer = {n.midX(), n.midY()};
  ticks();
  EXPECT_TRUE(visible(notchPanel()));
  coordinator->evaluate();
  EXPECT_TRUE(visible(notchPanel())) << "the user's card stays";
  pointerAwayForASecond();
  EXPECT_FALSE(visible(notchPanel())) << "opened by pointing, it goes with the pointer";
  // The mode now lets cards open by themselves, so only the collapse, which pointing at the notch
  // did not undo, can keep this one shut.
  mode = ApprovalPopupMode::automaticallyShow;
  coordinator->evaluate();
  finishMotions();
  EXPECT_FALSE(visible(notchPanel())) << "still collapsed: it does not open by itself";
}

// ---- Pointer monitor: idle collapse ----

TEST_F(PillsAndMonitorTest, ACardThatOpenedByItselfCollapsesAfterTwentySecondsDespiteTheGlowLoop) {
  useNotchedLaptopAndExternal();
  add(request("r1"));
  coordinator->evaluate();
  ASSERT_TRUE(visible(notchPanel()));
  ASSERT_TRUE(visible(cornerPanel("HDMI-1")));
  // Six evaluates in 18 s, just under the 20 s limit. If an evaluate restarted the idle time, the
  // cards would still stand after the next step.
  withGlowLoop(18);
  EXPECT_TRUE(visible(notchPanel()));
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
  // The limit passes at 20 s, and the rest of this step gives the hide motions time to end.
  withGlowLoop(3);  // 21 s
  EXPECT_FALSE(visible(notchPanel()));
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
  // Both went with their hide motion.
  EXPECT_EQ(notchPanel()->motions.back().alpha, 0.0);
  EXPECT_EQ(notchPanel()->motions.back().timing, PanelTiming::easeIn);
  EXPECT_EQ(cornerPanel("HDMI-1")->motions.back().timing, PanelTiming::easeIn);
  coordinator->evaluate();
  EXPECT_FALSE(visible(notchPanel())) << "collapsed: the evaluate opens nothing";
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
}

TEST_F(PillsAndMonitorTest, ANewCurrentRequestRestartsTheIdleTime) {
  useNotchedLaptopAndExternal();
  // Older requests come first, so r1 is current and r2 follows once r1 is answered.
  add(request("r1", 10));
  add(request("r2", 5));
  coordinator->evaluate();
  withGlowLoop(15);
  answer("r1");
  coordinator->evaluate();
  ASSERT_NE(notchCard(), nullptr);
  ASSERT_EQ(notchCard()->inputs().request.id, "r2");
  // Counted from the first card, the 20 s would have run out 5 s into this stretch. The card still
  // stands because the count began again with r2.
  withGlowLoop(18);  // 33 s in, 18 s after r2 came up
  EXPECT_TRUE(visible(notchPanel())) << "not collapsed, through the glow loop's evaluates";
  withGlowLoop(3);
  EXPECT_FALSE(visible(notchPanel()));
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
  coordinator->evaluate();
  finishMotions();
  EXPECT_FALSE(coordinator->isAnyCardVisible()) << "r2 collapsed";
}

TEST_F(PillsAndMonitorTest, FocusOrThePointerNearACardKeepsBothCardsOpen) {
  useNotchedLaptopAndExternal();
  // The interest is a function because panels and frames exist only once the round's cards are up.
  // Interest in one card, or in the notch zone, must hold both cards open.
  const struct {
    const char* name;
    std::function<void()> interest;
  } cases[] = {
      {"focus in the corner card", [this] { cornerPanel("HDMI-1")->key = true; }},
      {"focus in the notch card", [this] { notchPanel()->key = true; }},
      {"pointer beside the corner card",
       [this] {
         const Rect f = cornerPanel("HDMI-1")->frame();
         // Points 3.5 outside a card's frame still count as on it, so the pointer need not touch
         // the card.
         pointer = {f.x - 3.5, f.midY()};
       }},
      {"pointer under the notch card",
       [this] {
         const Rect f = notchPanel()->frame();
         pointer = {f.midX(), f.y - 3.5};
       }},
      {"pointer in the notch zone",
       [this] {
         pointer = {kNotchFrame.maxX() + 10, kNotchFrame.midY()};
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(n++);
    add(request(id, -n));  // newer than the last: comes after it
    // n has already moved on, so n - 2 names the round before: with k1 just added, n is 2 and k0
    // is answered. The new request is added first, so the queue does not run empty in between.
    if (n > 1) answer("k" + std::to_string(n - 2));
    coordinator->evaluate();
    ASSERT_NE(notchCard(), nullptr);
    ASSERT_EQ(notchCard()->inputs().request.id, id);
    c.interest();
    // Thirty seconds is well past the 20 s limit, so without the interest both cards would have
    // collapsed.
    withGlowLoop(30);
    EXPECT_TRUE(visible(notchPanel())) << "not collapsed, through the glow loop's evaluates";
    EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
    EXPECT_EQ(notchCard()->inputs().request.id, id);
    // Focus and pointer are put back, or one round's interest would hold the cards open in the
    // next.
    notchPanel()->key = false;
    cornerPanel("HDMI-1")->key = false;
    pointer = {-10000, -10000};
  }
}

// ---- Pointer monitor: pills and collapse ----

TEST_F(PillsAndMonitorTest, RestingOnAPillOpensTheCornerCardsButNotRightAfterACollapse) {
  mode = ApprovalPopupMode::notifyOnly;
  screens.setScreens({externalScreen()});
  add(request("r1"));
  coordinator->evaluate();
  const Rect f = pillPanel("HDMI-1")->frame();
  // The pill opens its cards only from about 10 points in: 9.5 does nothing and 10.5 opens them.
  // That is a narrower zone than the 4 points that show the close button.
  pointer = {f.x + 9.5, f.midY()};  // on the pill, short of its open zone
  ticks();
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
  pointer = {f.x + 10.5, f.midY()};
  ticks();
  ASSERT_TRUE(visible(cornerPanel("HDMI-1")));
  EXPECT_FALSE(visible(pillPanel("HDMI-1")));
  // Opened by the pointer: it goes when the pointer does, and the pill opens it again.
  pointerAwayForASecond();
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
  EXPECT_TRUE(visible(pillPanel("HDMI-1")));
  pointer = {f.x + 10.5, f.midY()};
  ticks();
  ASSERT_TRUE(visible(cornerPanel("HDMI-1")));

  click(button(coordinator->cornerCard("HDMI-1"), "Collapse"));
  // Three ticks are 0.36 s, enough for the hide motion to end and the pill to return under a
  // pointer that has not moved.
  ticks(3);
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
  EXPECT_TRUE(visible(pillPanel("HDMI-1")));
  ticks(3);
  EXPECT_FALSE(visible(cornerPanel("HDMI-1"))) << "the pointer still rests on the pill";
  // Leaving the pill is what lets it open again. Without this tick the collapse would be undone at
  // once by the pointer that made it.
  pointer = {f.x - 50, f.midY()};  // off every pill for one tick
  ticks();
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
  pointer = {f.midX(), f.midY()};
  ticks();
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
}

TEST_F(PillsAndMonitorTest, AnEndedCountdownCollapsesOnceAndNotUnderThePointer) {
  screens.setScreens({externalScreen()});
  countdown = EscalationInfo{clock.now() + 30s, 30s};
  add(request("r1", 10));
  add(request("r2", 5));
  coordinator->evaluate();
  // The fold is set off by a countdown that one tick sees and a later tick finds gone, so a tick
  // has to run while it is there.
  ticks();            // the card shows the countdown
  countdown.reset();  // the request went to the phone
  ticks();
  finishMotions();
  EXPECT_FALSE(coordinator->isAnyCardVisible()) << "the cards fold";
  coordinator->evaluate();
  finishMotions();
  EXPECT_FALSE(coordinator->isAnyCardVisible()) << "collapsed, they stay folded";
  coordinator->showPendingApproval();
  ASSERT_EQ(coordinator->currentRequest()->id, "r1");
  // The countdown is still absent, but no tick has seen a new one end, so the reopened card stays.
  ticks(3);
  EXPECT_TRUE(visible(cornerPanel("HDMI-1"))) << "an ended countdown folds them once";

  // With the pointer on the card nothing happens, then or later.
  click(button(coordinator->cornerCard("HDMI-1"), "Next request"));
  ASSERT_EQ(coordinator->currentRequest()->id, "r2");
  ASSERT_TRUE(visible(cornerPanel("HDMI-1")));
  countdown = EscalationInfo{clock.now() + 30s, 30s};
  ticks();
  const Rect card = cornerPanel("HDMI-1")->frame();
  // The pointer must be on the card before the tick that finds the countdown gone, as that tick
  // decides whether to fold.
  pointer = {card.midX(), card.midY()};
  countdown.reset();
  ticks();
  pointer = {-10000, -10000};
  // The pointer has left, yet the fold skipped a tick ago must not be made up for now.
  ticks();
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
  coordinator->evaluate();
  finishMotions();
  EXPECT_TRUE(visible(cornerPanel("HDMI-1"))) << "r2 not collapsed";
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().request.id, "r2");
}

// ---- Pointer monitor: the loop ----

TEST_F(PillsAndMonitorTest, TheLoopRunsOnlyWhileSomethingWaitsOrWorks) {
  coordinator->evaluate();
  ticks(3);
  EXPECT_EQ(pointerReads, 0) << "nothing waits: no loop";
  add(request("r1"));
  coordinator->evaluate();
  ticks(3);
  EXPECT_EQ(pointerReads, 3);
  answer("r1");
  coordinator->evaluate();
  // A running loop would read the pointer eight times in this second, so a total of 4 shows that
  // only the tick already scheduled still ran.
  scheduler.advance(1s);
  EXPECT_EQ(pointerReads, 4) << "a stopped loop takes one more tick, and no other";
  add(request("r2"));
  coordinator->evaluate();
  ticks(2);
  EXPECT_EQ(pointerReads, 6);
  answer("r2");
  working = {{AgentProvider::codex}};
  // Assigning `working` tells the coordinator nothing, so the monitor is asked to look again. With
  // r2 answered, the agent at work is the only reason left for it to run.
  useWorking();
  coordinator->evaluate();
  ticks(2);
  EXPECT_EQ(pointerReads, 8) << "an agent at work keeps it";
  coordinator->teardown();
  // Teardown leaves no last tick behind, unlike the ordinary stop above, which still read the
  // pointer once.
  scheduler.advance(1s);
  EXPECT_EQ(pointerReads, 8) << "teardown ends it at once";
}

TEST_F(PillsAndMonitorTest, APreviewRequestAsCurrentHidesBothCardsAtEveryTick) {
  useNotchedLaptopAndExternal();
  add(request("p1", 0, AgentRequestOrigin::preview));
  // The second round opens the same preview again and shows that the hiding is not done just once
  // per request.
  for (int round = 0; round < 2; ++round) {
    coordinator->showPendingApproval();
    ASSERT_TRUE(visible(notchPanel()));
    ASSERT_TRUE(visible(cornerPanel("HDMI-1")));
    ticks();
    for (RecordingPanel* panel : {notchPanel(), cornerPanel("HDMI-1")}) {
      EXPECT_TRUE(visible(panel)) << "on its way out";
      EXPECT_EQ(panel->motions.back().timing, PanelTiming::easeIn);
      EXPECT_EQ(panel->motions.back().alpha, 0.0);
    }
    finishMotions();
    EXPECT_FALSE(visible(notchPanel()));
    EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
  }
}

TEST_F(PillsAndMonitorTest, PanelsOffTheActiveWorkspaceHideAtOnceAndPillsComeBackOnIt) {
  useNotchedLaptopAndExternal();
  add(request("r1"));
  coordinator->evaluate();
  cornerPanel("HDMI-1")->onActiveSpace = false;
  // The count of motions stays the same if the panel is taken away directly, which tells this hide
  // from the fading one.
  const std::size_t motions = cornerPanel("HDMI-1")->motions.size();
  ticks();
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
  EXPECT_EQ(cornerPanel("HDMI-1")->motions.size(), motions) << "no hide motion";
  // Each panel is judged by its own workspace, so the notch card stays until it is marked off as
  // well.
  EXPECT_TRUE(visible(notchPanel()));
  notchPanel()->onActiveSpace = false;
  ticks();
  EXPECT_FALSE(visible(notchPanel()));

  // The pill that now stands in for the corner card is kept on the active workspace.
  RecordingPanel* pill = pillPanel("HDMI-1");
  ASSERT_TRUE(visible(pill));
  pill->onActiveSpace = false;
  const int outs = pill->orderOuts;
  const int fronts = pill->orderFronts;
  // One tick takes the pill off the screen and puts it in front again, once each, and it ends up
  // visible where a card would stay hidden.
  ticks();
  EXPECT_EQ(pill->orderOuts, outs + 1);
  EXPECT_EQ(pill->orderFronts, fronts + 1);
  EXPECT_TRUE(visible(pill));
}

TEST_F(PillsAndMonitorTest, WhileSuppressedOrNotAllowedATickDoesNothing) {
  mode = ApprovalPopupMode::notifyOnly;
  useNotchedLaptopAndExternal();
  add(request("r1"));
  coordinator->evaluate();
  // The pointer rests in the notch zone for the whole test, so whether a tick opens the card
  // depends only on the two switches.
  pointer = {kNotchFrame.midX(), kNotchFrame.midY()};
  coordinator->setSpaceSuppressed(true);
  ticks(3);
  EXPECT_FALSE(visible(notchPanel()));
  coordinator->setSpaceSuppressed(false);
  // No tick runs between lifting the suppression and this line, so at each tick so far one of the
  // two switches has held the card back.
  allowed = false;
  ticks(3);
  EXPECT_FALSE(visible(notchPanel()));
  allowed = true;
  // The pointer has not moved, yet the first tick with both switches clear opens the card: the
  // blocked ticks did not use up the hover.
  ticks();
  EXPECT_TRUE(visible(notchPanel()));
}

}  // namespace
}  // namespace zembrol
