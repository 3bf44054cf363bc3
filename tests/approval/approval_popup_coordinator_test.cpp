// The approval popups' rules: what opens where and by itself, paging, collapsing, the races
// between shows and hides, and the user's answer on its way out.

#include "popup_fixture.h"

#include "approval/agent_approval_card.h"
#include "approval/approval_card_values.h"
#include "approval/queue_columns.h"
#include "support/in_memory_user_defaults.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::builtInScreen;
using testing::externalScreen;
using testing::PopupTest;
using testing::RecordingPanel;
using testing::screenInfo;

// ---- Placement ----

TEST(PopupPlacementTest, CardsStandUnderTheNotchAndInTheCorner) {
  // Rects here have y pointing up: y is the bottom edge and maxY() the top, so a card hung from
  // the top gets its y by subtracting its height.
  struct Case {
    const char* what;
    Rect frame;
    Rect expected;
  };
  // Traced: the notch card's x is 756 - 200 = 556 and its y 982 - 200 = 782. The first corner
  // card's x is 1512 + 2560 - 12 - 360 = 3700 and its y 1415 - 12 - 150 = 1253. In the last case
  // the area spans y 40 to 140, so hanging from the top would give 140 - 12 - 150 = -22. The lower
  // bound 40 + 12 = 52 wins, and the card runs past the area's top instead of its bottom.
  const Case cases[] = {
      {"a 400-point card under a notch of midX 756",
       notchCardFrame(testing::kNotchFrame, {400, 200}),
       {556, 782, 400, 200}},
      {"a corner card 12 in from the right and the top",
       cornerCardFrame({1512, 0, 2560, 1415}, {360, 150}),
       {3700, 1253, 360, 150}},
      {"a corner card taller than its area keeps 12 above the bottom",
       cornerCardFrame({0, 40, 800, 100}, {360, 150}),
       {428, 52, 360, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.frame, c.expected);
    // The top edge gets its own check because it is the edge the cards hang from.
    EXPECT_EQ(c.frame.maxY(), c.expected.maxY());
  }
}

// Starts from a shown 360 by 120 panel whose content is 400 by 200, so a fit has growth to make in
// both directions unless a test takes away one of its conditions.
class FitTest : public ::testing::Test {
 protected:
  FitTest() {
    auto* root = new QWidget;
    root->setFixedSize(400, 200);
    host.setRoot(root);
    // A fit passes over a hidden panel, so the panel has to be on screen before a test calls one.
    panel.orderFrontRegardless();
    panel.setFrame({1000, 700, 360, 120}, false);  // top edge 820
  }
  CardHost host;
  RecordingPanel panel;
};

// The top edge stays at 820 although the area reaches 900, which puts y at 820 - 200 = 620. The x
// comes from the area and not from the old frame: 1600 - 12 - 400 = 1188.
TEST_F(FitTest, ACornerCardGrowsDownwardsWithItsRightEdgeInside) {
  fitCornerCard(&panel, &host, {0, 0, 1600, 900}, /*reduceMotion=*/false);
  ASSERT_EQ(panel.motions.size(), 1u);
  EXPECT_EQ(panel.motions[0].duration, 300ms);
  EXPECT_EQ(panel.motions[0].timing, PanelTiming::popupCurve);
  EXPECT_EQ(panel.frame(), (Rect{1188, 620, 400, 200}));
}

// The x is centred on the notch, 756 - 200 = 556, while the top comes from the panel's present
// frame, 820 - 200 = 620, and not from the notch's own top at 982. With reduced motion the frame
// is set directly, so no motion is recorded.
TEST_F(FitTest, ANotchCardStaysCentredAndUnderReduceMotionJumps) {
  fitNotchCard(&panel, &host, testing::kNotchFrame, /*reduceMotion=*/true);
  EXPECT_TRUE(panel.motions.empty());
  EXPECT_EQ(panel.frame(), (Rect{556, 620, 400, 200}));
}

TEST_F(FitTest, SmallChangesHiddenPanelsAndEmptyContentAreLeftAlone) {
  // Width and height are each 0.4 off the content's 400 by 200. The x stays at 1000 too, although
  // a full fit would put it at 1188: a wrong position alone does not trigger a move.
  panel.setFrame({1000, 700, 400.4, 199.6}, false);
  fitCornerCard(&panel, &host, {0, 0, 1600, 900}, false);
  EXPECT_EQ(panel.frame(), (Rect{1000, 700, 400.4, 199.6})) << "0.5 point or less";

  // Back to a size that is 40 and 80 points off, so being hidden is the only reason left for the
  // fit to do nothing.
  panel.setFrame({1000, 700, 360, 120}, false);
  panel.orderOut();
  fitCornerCard(&panel, &host, {0, 0, 1600, 900}, false);
  EXPECT_EQ(panel.frame(), (Rect{1000, 700, 360, 120})) << "hidden";

  // Shown again, so that in the next calls it is the missing content, and not the visibility, that
  // stops the fit.
  panel.orderFrontRegardless();
  clearHosting(host);
  fitNotchCard(&panel, &host, testing::kNotchFrame, false);
  // A null panel or a null host is accepted and the call does nothing.
  fitNotchCard(nullptr, &host, testing::kNotchFrame, false);
  fitNotchCard(&panel, nullptr, testing::kNotchFrame, false);
  EXPECT_EQ(panel.frame(), (Rect{1000, 700, 360, 120})) << "no size";
  EXPECT_TRUE(panel.motions.empty());
}

// Without a stored profile the panel stands at 101, and with "statusLevel" at 25. The setting is
// read when a panel is made, which is why the second check makes a new one.
TEST(MakeHudPanelTest, CardPanelsStandAtThePopUpLevelOrTheStatusLevel) {
  testing::InMemoryUserDefaults defaults;
  auto panel = makeHudPanel(defaults);
  EXPECT_EQ(panel->level(), 101);
  EXPECT_TRUE(panel->canType());
  EXPECT_TRUE(panel->isFloatingPanel());
  EXPECT_FALSE(panel->ignoresMouseEvents());
  EXPECT_FALSE(panel->isVisible());
  // 360 by 120 is the starting size, before a fit to the content changes it.
  EXPECT_EQ(panel->frame().size(), (Size{360, 120}));
  defaults.setString("zembrol.windowProfile", "statusLevel");
  EXPECT_EQ(makeHudPanel(defaults)->level(), 25);
}

// ---- Evaluate ----

TEST_F(PopupTest, ANotchedLaptopAndAnExternalScreenEachGetACardByThemselves) {
  useNotchedLaptopAndExternal();
  add(request("a"));
  coordinator->evaluate();
  // The entrance has to end first, because the frames and the alpha checked below are those of a
  // card at rest.
  finishMotions();

  ASSERT_TRUE(visible(notchPanel()));
  // The defaults hold no profile here, which would give a panel from makeHudPanel the level 101.
  // The notch card ends up at 25 all the same.
  EXPECT_EQ(notchPanel()->level(), 25) << "the notch card's level, whatever the profile";
  EXPECT_EQ(coordinator->corners().size(), 1u) << "the notched screen has no corner area";
  ASSERT_TRUE(visible(cornerPanel("HDMI-1")));
  EXPECT_EQ(notchPanel()->alphaValue(), 1);

  // Under the notch, centred, its top on the notch frame's top; the content below the band.
  const Rect notch = notchPanel()->frame();
  EXPECT_EQ(notch.midX(), testing::kNotchFrame.midX());
  EXPECT_EQ(notch.maxY(), testing::kNotchFrame.maxY());
  ASSERT_NE(notchCard(), nullptr);
  EXPECT_EQ(notchCard()->inputs().topInset, 32) << "the notch band's height";
  EXPECT_EQ(notchCard()->inputs().style, ApprovalCardStyle::notch);
  // In the external screen's corner.
  const Rect corner = cornerPanel("HDMI-1")->frame();
  // The external screen begins at x 1512, where the laptop ends, so its right edge is 4072 and the
  // card's is 4060.
  EXPECT_EQ(corner.maxX(), 1512 + 2560 - 12);
  EXPECT_EQ(corner.maxY(), 1415 - 12);
  EXPECT_FALSE(coordinator->wantsAttentionGlow()) << "a card is open";
  ASSERT_FALSE(glows.empty());
  EXPECT_EQ(glows.back().provider, AgentProvider::claudeCode);

  // Both opened by themselves: they stay when the pointer goes.
  pointerAwayForASecond();
  EXPECT_TRUE(visible(notchPanel()));
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
  EXPECT_EQ(notchPanel()->frame(), notch);
  EXPECT_EQ(cornerPanel("HDMI-1")->frame(), corner);
}

// The limits are the screen's width less 64 and the top less 120. A frame that lies on no screen
// falls back to a width of 1376, which is 1440 - 64, and measures the height from its own top,
// 5000 + 30 - 120 = 4910.
TEST_F(PopupTest, AFrameOnNoScreenAndATallNotchFrame) {
  const auto [width, height] = notchCardLimits({5000, 5000, 100, 30}, {});
  EXPECT_EQ(width, 1376);
  EXPECT_EQ(height, 5030 - 120);
  screens.setScreens({builtInScreen()});
  const auto [screenWidth, screenHeight] = notchCardLimits(testing::kNotchFrame, screens.screens());
  EXPECT_EQ(screenWidth, 1512 - 64);
  EXPECT_EQ(screenHeight, 982 - 120);

  // This notch has the same middle, 681 + 75 = 756, and the same top, 902 + 80 = 982, as the usual
  // one. Only its height of 80 is out of range, so the inset falls back to 34 rather than pushing
  // the content down by 80.
  notches = {{681, 902, 150, 80}};
  add(request("a"));
  coordinator->evaluate();
  ASSERT_NE(notchCard(), nullptr);
  EXPECT_EQ(notchCard()->inputs().topInset, 34) << "80 points is no notch band";
}

// Both modes leave the request pending without a panel on screen, so the glow is the only sign of
// it until showPendingApproval is called.
TEST_F(PopupTest, WaitingModesOpenNothingAndAskForTheGlow) {
  useNotchedLaptopAndExternal();
  add(request("a"));
  for (ApprovalPopupMode waiting : {ApprovalPopupMode::notifyOnly, ApprovalPopupMode::manualOnly}) {
    SCOPED_TRACE(std::string(rawValue(waiting)));
    mode = waiting;
    coordinator->evaluate();
    finishMotions();
    EXPECT_FALSE(visible(notchPanel()));
    EXPECT_FALSE(coordinator->areCornerCardsVisible());
    EXPECT_TRUE(coordinator->wantsAttentionGlow());
    ASSERT_FALSE(glows.empty());
    EXPECT_TRUE(glows.back().attention);
  }
  // Once a card is open, the newest current request takes it over.
  coordinator->showPendingApproval();
  // A larger second argument means an older request, and the queue runs oldest first, so this one
  // goes ahead of "a". The mode is still manualOnly from the loop's last round: evaluate changes
  // the content of a card that is already open, though it would not open one.
  add(request("older", 60));
  coordinator->evaluate();
  ASSERT_NE(notchCard(), nullptr);
  EXPECT_EQ(notchCard()->inputs().request.id, "older");
}

// In the same setup an ordinary request opens two cards. A preview request also differs from the
// waiting modes above, since it does not even ask for the glow.
TEST_F(PopupTest, APreviewRequestNeverOpensACardByItself) {
  useNotchedLaptopAndExternal();
  add(request("preview", 0, AgentRequestOrigin::preview));
  coordinator->evaluate();
  finishMotions();
  EXPECT_FALSE(coordinator->isAnyCardVisible());
  EXPECT_FALSE(coordinator->wantsAttentionGlow());
}

TEST_F(PopupTest, ACollapsedRequestStaysClosedUntilShownAgain) {
  useNotchedLaptopAndExternal();
  add(request("a"));
  coordinator->evaluate();
  finishMotions();
  // Collapsing from the corner card folds the notch card as well: the collapse belongs to the
  // request and not to the panel that was clicked.
  click(button(coordinator->cornerCard("HDMI-1"), "Collapse"));
  // The pill that takes the card's place opens nothing under the pointer that just collapsed.
  ASSERT_TRUE(advanceUntil([&] { return visible(pillPanel("HDMI-1")); }));
  const Rect pill = pillPanel("HDMI-1")->frame();
  // The pointer is put on the middle of the pill and held there for three ticks, as it would be
  // for a user who has just clicked the card that stood there.
  pointer = {pill.midX(), pill.midY()};
  ticks(3);
  EXPECT_FALSE(coordinator->isAnyCardVisible());
  pointer = {-10000, -10000};
  finishMotions();
  EXPECT_FALSE(coordinator->isAnyCardVisible());

  coordinator->evaluate();
  finishMotions();
  EXPECT_FALSE(coordinator->isAnyCardVisible()) << "a collapsed request does not reopen";
  // The request must still be actionable, because a collapse that counted as an answer would
  // decide for the user.
  EXPECT_TRUE(store.actionableRequests().size() == 1) << "collapsing answers nothing";
  EXPECT_TRUE(decisions.empty());

  // An explicit show lifts the collapse, and the evaluate after it must not fold the cards again.
  coordinator->showPendingApproval();
  EXPECT_TRUE(visible(notchPanel()));
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
  coordinator->evaluate();
  finishMotions();
  EXPECT_TRUE(coordinator->isAnyCardVisible()) << "no longer collapsed: the evaluate keeps it";

  // Once the request is gone, its collapse is forgotten: back to pending after a refused
  // answer, it opens by itself.
  click(button(coordinator->cornerCard("HDMI-1"), "Collapse"));
  finishMotions();
  ASSERT_FALSE(coordinator->isAnyCardVisible());
  // While the request is being answered it is not actionable, so this evaluate sees it gone and
  // drops its collapse mark. Without an evaluate between the two state changes the coordinator
  // would never see the gap, and the request would stay folded.
  store.beginAnswering("a", AgentDecision::allowOnce());
  coordinator->evaluate();
  store.updateState("a", AgentRequestState::pending, DecisionDeliveryState::notSent);
  coordinator->evaluate();
  EXPECT_TRUE(visible(notchPanel()));
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
}

// Folded to its pill, the card opens again for a request that comes later, on that request,
// when the popups show by themselves; when they only notify, the pill asks and nothing opens.
TEST_F(PopupTest, ANewRequestOpensAFoldedCardAsThePopupModeSays) {
  useNotchedLaptopAndExternal();
  for (const ApprovalPopupMode popupMode :
       {ApprovalPopupMode::automaticallyShow, ApprovalPopupMode::notifyOnly}) {
    SCOPED_TRACE(static_cast<int>(popupMode));
    // The ids carry the round's number, so that no collapse mark from the first round can touch a
    // request of the second.
    const std::string round = popupMode == ApprovalPopupMode::automaticallyShow ? "1" : "2";
    // Each round begins in the mode that opens cards, because there must be a card to fold. The
    // mode under test is set only after the collapse.
    mode = ApprovalPopupMode::automaticallyShow;
    add(request("a" + round, 20));
    add(request("b" + round, 10));
    coordinator->evaluate();
    finishMotions();
    click(button(coordinator->cornerCard("HDMI-1"), "Collapse"));
    finishMotions();
    ASSERT_FALSE(coordinator->isAnyCardVisible());
    // One click folded both pending requests, "a" and "b", not only the one on the card. If only
    // the shown one were marked, this evaluate would open a card for the other.
    coordinator->evaluate();
    finishMotions();
    EXPECT_FALSE(coordinator->isAnyCardVisible()) << "the requests it paged through stay folded";

    mode = popupMode;
    // With age 0 this request is last in the queue, behind the two folded ones. A card that opens
    // on it shows that the new request was chosen, since the front of the queue would be "a".
    NormalizedAgentRequest later = request("c" + round, 0);
    later.provider = AgentProvider::codex;
    add(later);
    coordinator->evaluate();
    finishMotions();
    if (popupMode == ApprovalPopupMode::automaticallyShow) {
      ASSERT_TRUE(visible(cornerPanel("HDMI-1")));
      ASSERT_NE(coordinator->cornerCard("HDMI-1"), nullptr);
      EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().request.id, "c" + round);
      // Three requests are pending, and the count leaves out the one on the card.
      EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().queuedCount, 2);
    } else {
      EXPECT_FALSE(coordinator->isAnyCardVisible());
    }
    // The queue is emptied, so the next round starts with nothing pending and no card open.
    for (const char* id : {"a", "b", "c"}) answer(id + round);
    coordinator->evaluate();
    finishMotions();
    ASSERT_FALSE(coordinator->isAnyCardVisible());
  }
}

TEST_F(PopupTest, CornerAreasSkipOnlyScreensUnderANotch) {
  // The corner areas, and the corner cards the coordinator puts in them: one slot per area,
  // its card in the area's top-right corner.
  const auto cornerCardsStandIn = [&](const std::vector<CornerArea>& areas) {
    coordinator->evaluate();
    // The number of slots is compared first, so a slot left over from the previous set of screens
    // fails the check even when the expected ones are right.
    ASSERT_EQ(coordinator->corners().size(), areas.size());
    for (const CornerArea& area : areas) {
      SCOPED_TRACE(area.id);
      RecordingPanel* panel = cornerPanel(area.id);
      ASSERT_TRUE(visible(panel));
      // The expected frame is built from the panel's own size, so the check is about the place and
      // does not depend on how tall the card's content turns out.
      EXPECT_EQ(panel->frame(), cornerCardFrame(area.frame, panel->frame().size()));
    }
  };
  add(request("a"));
  // With no screens at all a 1440 by 900 area at the origin stands in, so a request still gets a
  // card.
  const std::vector<CornerArea> fallback{{"fallback", {0, 0, 1440, 900}}};
  EXPECT_EQ(screenCornerAreas({}, {}), fallback) << "no screens";
  cornerCardsStandIn(fallback);

  // Every Linux laptop panel: built in, no notch. It gets its corner card.
  screens.setScreens({builtInScreen()});
  ASSERT_TRUE(builtInScreen().isBuiltIn);
  const std::vector<CornerArea> laptop{{"eDP-1", {0, 0, 1512, 950}}};
  EXPECT_EQ(screenCornerAreas(screens.screens(), {}), laptop);
  cornerCardsStandIn(laptop);

  // The laptop drops out because a notch frame lies on it. Being built in is not the reason, as
  // the step before shows.
  useNotchedLaptopAndExternal();
  const std::vector<CornerArea> external{{"HDMI-1", {1512, 0, 2560, 1415}}};
  EXPECT_EQ(screenCornerAreas(screens.screens(), {testing::kNotchFrame}), external);
  cornerCardsStandIn(external);
  // Areas the shell gives stand in for the screens'.
  make([] { return std::vector<CornerArea>{{"given", {0, 0, 10, 10}}}; });
  // Request "a" is still pending in the store, so the evaluate opens its card in the given area,
  // even though 10 by 10 points cannot hold it.
  coordinator->evaluate();
  EXPECT_EQ(coordinator->corners().begin()->first, "given");
  EXPECT_TRUE(visible(cornerPanel("given")));
}

TEST_F(PopupTest, AScreenChangeRebuildsTheCornerSlots) {
  screens.setScreens({externalScreen()});
  add(request("a"));
  coordinator->evaluate();
  // The pointer is kept because the old screen's slot, by which the panel is found, is gone after
  // the change.
  RecordingPanel* first = cornerPanel("HDMI-1");
  ASSERT_TRUE(visible(first));
  screens.setScreens({screenInfo("DP-2", {0, 0, 1920, 1080}, {0, 0, 1920, 1050})});
  coordinator->screensDidChange();
  // The rebuild runs when the scheduler does, and the new screen's card opens without a call to
  // evaluate from here.
  scheduler.runPending();
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(coordinator->corners().size(), 1u);
  EXPECT_TRUE(visible(cornerPanel("DP-2")));
}

// The refit follows the card's own change of height, without an evaluate. The corner card is
// refitted on the scheduler's next turn and the notch card 40 ms after the change, so the two are
// checked at different moments.
TEST_F(PopupTest, ExpandingACardRefitsItTopEdgeKept) {
  useNotchedLaptopAndExternal();
  add(request("a"));
  coordinator->evaluate();
  finishMotions();
  // Taken after the entrance has ended, so a later difference comes from the refit alone.
  const Rect notchBefore = notchPanel()->frame();
  const Rect cornerBefore = cornerPanel("HDMI-1")->frame();

  coordinator->cornerCard("HDMI-1")->toggleExpanded();
  notchCard()->toggleExpanded();
  scheduler.runPending();
  const Rect corner = cornerPanel("HDMI-1")->frame();
  EXPECT_GT(corner.height, cornerBefore.height) << "the corner card on the next turn";
  EXPECT_EQ(corner.maxY(), cornerBefore.maxY());
  EXPECT_EQ(corner.maxX(), cornerBefore.maxX());
  EXPECT_EQ(notchPanel()->frame(), notchBefore) << "the notch card waits 0.04 s";
  scheduler.advance(40ms);
  const Rect notch = notchPanel()->frame();
  EXPECT_GT(notch.height, notchBefore.height);
  EXPECT_EQ(notch.maxY(), notchBefore.maxY());
  EXPECT_EQ(notch.midX(), testing::kNotchFrame.midX());
}

// ---- Paging ----

TEST_F(PopupTest, PagingWrapsAroundAtEitherEnd) {
  screens.setScreens({externalScreen()});
  add(request("first", 30));
  add(request("second", 20));
  add(request("third", 10));
  coordinator->evaluate();
  // The card is looked up again for each click, so the test does not rely on one card object
  // lasting through the paging.
  const auto page = [&](const char* name) {
    click(button(coordinator->cornerCard("HDMI-1"), name));
  };
  // The queue is first, second, third by age, and the card starts on "first" with nothing
  // selected. One step back from position 1 wraps to position 3.
  page("Previous request");
  ASSERT_EQ(coordinator->selectedRequestID(), "third");
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().request.id, "third");
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().position, 3);
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().queuedCount, 2) << "third of three";
  // One step on from position 3 wraps to "first", which is now selected by its id, unlike at the
  // start when it was shown by default.
  page("Next request");
  EXPECT_EQ(coordinator->selectedRequestID(), "first");
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().request.id, "first");
  page("Previous request");
  EXPECT_EQ(coordinator->selectedRequestID(), "third");
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().request.id, "third");
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().position, 3);
  page("Next request");
  EXPECT_EQ(coordinator->selectedRequestID(), "first");
}

TEST_F(PopupTest, OnePendingRequestDoesNotPage) {
  screens.setScreens({externalScreen()});
  add(request("only"));
  coordinator->evaluate();
  AgentApprovalCard* card = coordinator->cornerCard("HDMI-1");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(button(card, "Next request"), nullptr) << "no pager";
  EXPECT_EQ(button(card, "Previous request"), nullptr);
  // With no pager there is no button to click, so the callback is called directly. A step in a
  // queue of one must not leave a selection behind.
  card->inputs().onSelect(1);  // a step the card might still ask for
  EXPECT_EQ(coordinator->selectedRequestID(), std::nullopt);
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().request.id, "only");
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().position, 1);
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().queuedCount, 0) << "one of one";
}

TEST_F(PopupTest, AfterTheSelectedRequestIsAnsweredTheFirstIsShown) {
  screens.setScreens({externalScreen()});
  add(request("first", 30));
  add(request("second", 20));
  coordinator->evaluate();
  click(button(coordinator->cornerCard("HDMI-1"), "Next request"));
  ASSERT_EQ(coordinator->selectedRequestID(), "second");
  // The answer takes the selected request out of the queue. The evaluate then clears the selection
  // instead of moving it to a neighbour, and with none set the card shows the front of the queue.
  answer("second");
  coordinator->evaluate();
  EXPECT_EQ(coordinator->selectedRequestID(), std::nullopt);
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().request.id, "first");
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().position, 1);
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().queuedCount, 0) << "one of one";
}

// The single card and the columns exclude each other in a slot: two pending requests give columns
// and one gives the card, even while the mode stays on columns.
TEST_F(PopupTest, InColumnsModeTwoRequestsShowAsColumnsAndAnswerOnce) {
  screens.setScreens({externalScreen()});
  layout = QueueLayoutMode::columns;
  add(request("a", 20));
  NormalizedAgentRequest b = request("b", 10);
  b.provider = AgentProvider::codex;
  add(b);
  coordinator->evaluate();
  EXPECT_EQ(coordinator->cornerCard("HDMI-1"), nullptr);
  QueueColumnsContainer* columns = coordinator->cornerColumns("HDMI-1");
  ASSERT_NE(columns, nullptr);
  EXPECT_EQ(columns->columnLayout().visible,
            (std::vector<AgentProvider>{AgentProvider::claudeCode, AgentProvider::codex}));

  EXPECT_EQ(columns->inputs().topInset, 46);
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
  // The panel takes its width from the columns, which depends on how many are shown.
  EXPECT_EQ(cornerPanel("HDMI-1")->frame().width, columns->width());

  settle();
  // The columns show both requests, each in its agent's column.
  for (const auto& [provider, id] :
       {std::pair{AgentProvider::claudeCode, "a"}, std::pair{AgentProvider::codex, "b"}}) {
    const std::vector<QueueRequestCell*> cells = columns->column(provider)->cells();
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells.front()->inputs().request.id, id);
  }
  QueueRequestCell* cell = columns->column(AgentProvider::codex)->cells().front();
  const QList<QueueCellButton*> row = cell->findChildren<QueueCellButton*>();
  // The allow button is found by its kind, which carries the agent. isVisibleTo(cell) leaves out
  // buttons hidden within the cell, whether or not the cell's own ancestors are shown.
  const auto allow = std::find_if(row.begin(), row.end(), [&](QueueCellButton* button) {
    return button->kind() == PanelButtonKind::primary(AgentProvider::codex) &&
           button->isVisibleTo(cell);
  });
  ASSERT_NE(allow, row.end());
  click(*allow);
  // The second click finds the cell already submitted and sends nothing, so a double click cannot
  // answer twice.
  click(*allow);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].id, "b");
  EXPECT_EQ(decisions[0].decision, AgentDecision::allowOnce());
  EXPECT_TRUE(cell->isSubmitted());
  // The fixture only records the decision, so "b" is still pending in the store. The evaluate
  // finds it there and makes its cell live again.
  coordinator->evaluate();
  EXPECT_FALSE(cell->isSubmitted()) << "still pending after the answer: it takes answers again";

  QAbstractButton* collapse = columns->collapseButton();
  EXPECT_EQ(collapse->accessibleName(), "Collapse");
  EXPECT_EQ(collapse->accessibleDescription(), "The requests stay pending");
  click(collapse);
  finishMotions();
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));
  EXPECT_EQ(store.actionableRequests().size(), 2u) << "both stay pending";
  coordinator->evaluate();
  EXPECT_FALSE(visible(cornerPanel("HDMI-1"))) << "collapsed, not reopened by itself";

  // The explicit show brings the columns back, so the change to the single card below happens in a
  // slot that is open.
  coordinator->showPendingApproval();
  answer("b");
  coordinator->evaluate();
  ASSERT_NE(coordinator->cornerCard("HDMI-1"), nullptr) << "one request: the single card";
  EXPECT_EQ(coordinator->cornerColumns("HDMI-1"), nullptr);
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().request.id, "a");
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().position, 1);
  EXPECT_EQ(coordinator->cornerCard("HDMI-1")->inputs().queuedCount, 0);
}

// The pin, the expansion and the measured heights live in the container and its columns, so an
// evaluate has to update the container it finds. A new one would throw away what the user set up.
TEST_F(PopupTest, ANewRequestKeepsThePinTheExpansionAndTheHeights) {
  layout = QueueLayoutMode::columns;
  // 964 wide: 900 for the columns, room for three.
  make([] { return std::vector<CornerArea>{{"narrow", {0, 0, 964, 1400}}}; });
  const AgentProvider providers[] = {AgentProvider::claudeCode, AgentProvider::codex,
                                     AgentProvider::openCode, AgentProvider::chatGPT};
  // Ages count down from 100, so no two requests tie and the order they are added in is the order
  // of the queue.
  int age = 100;
  for (const AgentProvider provider : providers) {
    const int count = provider == AgentProvider::claudeCode ? 5 : 1;
    for (int i = 0; i < count; ++i) {
      NormalizedAgentRequest r =
          request(std::string(rawValue(provider)) + std::to_string(i), age--);
      r.provider = provider;
      add(r);
    }
  }
  coordinator->evaluate();
  QueueColumnsContainer* columns = coordinator->cornerColumns("narrow");
  ASSERT_NE(columns, nullptr);
  // Four agents for three places: the one that comes last in the queue is hidden behind the chip.
  ASSERT_EQ(columns->columnLayout().hidden, std::vector<AgentProvider>{AgentProvider::chatGPT});
  // The chip brings the hidden agent's column in and sets the pin. The footer then expands the
  // column with five requests.
  click(columns->chip());
  click(columns->column(AgentProvider::claudeCode)->footer());
  // The refit and the layout have to finish before the heights are read, or the values kept for
  // comparison would be those from before the expansion.
  scheduler.runPending();
  settle();
  const auto pin = columns->pinnedVisible();
  ASSERT_TRUE(pin);
  const double chatHeight = columns->measuredHeights().at(AgentProvider::chatGPT);
  const double panelHeight = cornerPanel("narrow")->frame().height;
  EXPECT_EQ(panelHeight, columns->height()) << "the panel follows the expanded column";

  // A request from the fixture belongs to claudeCode unless told otherwise, so this one joins the
  // expanded column and brings it from five cells to six.
  NormalizedAgentRequest extra = request("claudeCode-new", 0);
  add(extra);
  coordinator->evaluate();
  // Comparing pointers shows that it is the same object, and not an equal copy built anew.
  EXPECT_EQ(coordinator->cornerColumns("narrow"), columns) << "updated in place";
  EXPECT_EQ(columns->pinnedVisible(), pin);
  EXPECT_TRUE(columns->column(AgentProvider::claudeCode)->isExpanded());
  EXPECT_EQ(columns->column(AgentProvider::claudeCode)->cells().size(), 6u);
  EXPECT_EQ(columns->measuredHeights().at(AgentProvider::chatGPT), chatHeight);
}

TEST_F(PopupTest, TheTallestColumnAnimatesUnderTheNotchOnly) {
  useNotchedLaptopAndExternal();
  layout = QueueLayoutMode::columns;
  add(request("a", 20));
  NormalizedAgentRequest b = request("b", 10);
  b.provider = AgentProvider::codex;
  add(b);
  coordinator->evaluate();
  finishMotions();
  QueueColumnsContainer* notch = notchColumns();
  QueueColumnsContainer* corner = coordinator->cornerColumns("HDMI-1");
  ASSERT_NE(notch, nullptr);
  ASSERT_NE(corner, nullptr);
  EXPECT_GE(notch->inputs().topInset, 44);
  for (QueueColumnsContainer* columns : {notch, corner}) {
    // The same cell is expanded in both containers, so their different animation counts come from
    // where they stand and not from their content.
    columns->column(AgentProvider::codex)->cells().front()->toggleExpanded();
  }
  // One second is well past the 40 ms the notch card waits before its refit.
  scheduler.advance(1s);
  settle();
  EXPECT_EQ(notch->tallestHeightAnimations(), 1);
  EXPECT_EQ(corner->tallestHeightAnimations(), 0);
  EXPECT_EQ(cornerPanel("HDMI-1")->frame().height, corner->height()) << "refitted after the change";
}

// ---- Races ----

TEST_F(PopupTest, AShowDuringAnAnimatedHideKeepsTheCardInPlace) {
  useNotchedLaptopAndExternal();
  add(request("a"));
  coordinator->evaluate();
  finishMotions();
  const Rect notchPlace = notchPanel()->frame();
  const Rect cornerPlace = cornerPanel("HDMI-1")->frame();

  coordinator->hideNotchCard(true);
  coordinator->hideCornerCards(true);
  EXPECT_TRUE(visible(notchPanel())) << "on its way out";
  EXPECT_EQ(notchPanel()->motions.back().timing, PanelTiming::easeIn);
  EXPECT_EQ(notchPanel()->motions.back().duration, 220ms);
  EXPECT_EQ(cornerPanel("HDMI-1")->motions.back().duration, 200ms);
  // The hides take 220 ms and 200 ms, so at 100 ms neither has finished and both panels are still
  // on screen.
  scheduler.advance(100ms);  // halfway

  coordinator->showPendingApproval();
  finishMotions();  // the hides' finishing steps come due and do nothing
  EXPECT_TRUE(visible(notchPanel()));
  EXPECT_EQ(notchPanel()->frame(), notchPlace);
  EXPECT_EQ(notchPanel()->alphaValue(), 1);
  EXPECT_TRUE(visible(cornerPanel("HDMI-1")));
  EXPECT_EQ(cornerPanel("HDMI-1")->frame(), cornerPlace);
  EXPECT_EQ(cornerPanel("HDMI-1")->alphaValue(), 1);
  // No hide under way any more: the next one moves the card out again.
  const std::size_t motions = notchPanel()->motions.size();
  coordinator->hideNotchCard(true);
  ASSERT_EQ(notchPanel()->motions.size(), motions + 1);
  EXPECT_EQ(notchPanel()->motions.back().duration, 220ms);
}

// An animated hide is ignored while another runs, but an immediate hide cuts the running one
// short.
TEST_F(PopupTest, ASecondAnimatedHideDoesNothingAndAnImmediateOneEndsAtOnce) {
  useNotchedLaptopAndExternal();
  add(request("a"));
  coordinator->evaluate();
  finishMotions();
  coordinator->hideNotchCard(true);
  const std::size_t motions = notchPanel()->motions.size();
  scheduler.advance(100ms);
  coordinator->hideNotchCard(true);
  EXPECT_EQ(notchPanel()->motions.size(), motions);
  EXPECT_TRUE(visible(notchPanel())) << "still on its way out";
  // This makes 260 ms since the first hide, past its 220 ms. Had the second call restarted the
  // clock, the end would fall at 320 ms and the panel would still be visible here.
  scheduler.advance(160ms);
  EXPECT_FALSE(visible(notchPanel())) << "the first hide ends when it was due, as if alone";

  coordinator->showPendingApproval();
  finishMotions();
  coordinator->hideNotchCard(true);
  coordinator->hideNotchCard(false);
  EXPECT_FALSE(visible(notchPanel()));
  // The hide fades the panel out, so its alpha has to be put back to 1, or the next show could
  // start from a faded panel.
  EXPECT_EQ(notchPanel()->alphaValue(), 1) << "ready for the next show";
  // Its request is forgotten: nothing is left to hide.
  const int outs = notchPanel()->orderOuts;
  coordinator->hideNotchCard(false);
  EXPECT_EQ(notchPanel()->orderOuts, outs);
}

// The motions are read before any time passes, so the single one on each panel is the entrance.
// Its target equals the panel's present frame, which leaves only the alpha to change.
TEST_F(PopupTest, UnderReduceMotionCardsFadeInPlaceAndHideAtOnce) {
  preferences.set({.reduceMotion = true});
  useNotchedLaptopAndExternal();
  add(request("a"));
  coordinator->evaluate();
  for (RecordingPanel* panel : {notchPanel(), cornerPanel("HDMI-1")}) {
    ASSERT_TRUE(visible(panel));
    ASSERT_EQ(panel->motions.size(), 1u);
    EXPECT_EQ(panel->motions[0].duration, 120ms);
    EXPECT_EQ(panel->motions[0].alpha, 1.0);
    EXPECT_EQ(panel->motions[0].frame, panel->frame()) << "it starts at its place";
  }
  click(button(coordinator->cornerCard("HDMI-1"), "Collapse"));
  // No time is advanced after the click, so an animated hide would still show the panel here.
  EXPECT_FALSE(visible(notchPanel()));
  EXPECT_FALSE(visible(cornerPanel("HDMI-1")));

  // Without it, the entrance travels in.
  preferences.set({});
  // The preference is read at each show, so panels first made under reduced motion now travel in,
  // over 300 ms under the notch and 280 ms in the corner.
  coordinator->showPendingApproval();
  const PanelMotion notchIn = notchPanel()->motions.back();
  EXPECT_EQ(notchIn.duration, 300ms);
  EXPECT_EQ(cornerPanel("HDMI-1")->motions.back().duration, 280ms);
}

// The suppression outranks an explicit show and the pointer resting on the notch, both of which
// are tried. No panel is even created, so there is none to close later.
TEST_F(PopupTest, WhileSpaceSuppressedNothingShows) {
  useNotchedLaptopAndExternal();
  add(request("a"));
  coordinator->setSpaceSuppressed(true);
  coordinator->evaluate();
  coordinator->showPendingApproval();
  pointer = {testing::kNotchFrame.midX(), testing::kNotchFrame.midY()};  // nor for the pointer
  ticks(3);
  EXPECT_FALSE(coordinator->isAnyCardVisible());
  EXPECT_TRUE(panels.empty());
  pointer = {-10000, -10000};

  coordinator->setSpaceSuppressed(false);
  // Lifting the suppression is followed by an evaluate, which opens the request that waited
  // meanwhile.
  coordinator->evaluate();
  EXPECT_TRUE(coordinator->isAnyCardVisible());
  // The HUD not allowed: cards hide at once.
  allowed = false;
  answer("a");
  // No motion is given time to finish between this evaluate and the check, which is what tests
  // that the cards go at once.
  coordinator->evaluate();
  EXPECT_FALSE(coordinator->isAnyCardVisible());
}

// ---- Answers ----

TEST_F(PopupTest, AClickIsHandedOnAndARefusedAnswerLeavesTheButtonsLive) {
  screens.setScreens({externalScreen()});
  add(request("a"));
  coordinator->evaluate();
  AgentApprovalCard* card = coordinator->cornerCard("HDMI-1");
  // The card marks itself submitted and hands the decision on. The fixture only records it, so the
  // store still holds the request as pending, just as after a refusal.
  click(button(card, "Allow once"));
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].id, "a");
  EXPECT_EQ(decisions[0].decision, AgentDecision::allowOnce());
  EXPECT_TRUE(card->isSubmitted());

  // The answer was refused: the request is pending again and the card takes a new answer.
  coordinator->evaluate();
  // The card is updated and not replaced, so the pointer taken at the start stays good for the
  // second click.
  EXPECT_EQ(coordinator->cornerCard("HDMI-1"), card) << "the same card";
  EXPECT_FALSE(card->isSubmitted());
  click(button(card, "Deny"));
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[1].decision, AgentDecision::deny());

  // Answered: the card goes.
  answer("a");
  coordinator->evaluate();
  finishMotions();
  EXPECT_FALSE(coordinator->isAnyCardVisible());
  // The slot outlives its card: it stays in the map under the screen's id, with the request
  // cleared.
  EXPECT_EQ(coordinator->corners().at("HDMI-1")->requestID, std::nullopt);
}

// The disconnected session stands last in the list and has to be passed over, so the glow takes
// its agent from the working one before it. Attention stays off, because no request waits.
TEST_F(PopupTest, TheGlowNamesTheLastLiveSessionWhenNothingWaits) {
  AgentSession codex;
  codex.id = "c";
  codex.provider = AgentProvider::codex;
  codex.state = AgentSessionState::working;
  AgentSession gone = codex;
  gone.id = "g";
  gone.provider = AgentProvider::openCode;
  gone.state = AgentSessionState::disconnected;
  store.setSessions({codex, gone});
  coordinator->evaluate();
  ASSERT_FALSE(glows.empty());
  EXPECT_EQ(glows.back().provider, AgentProvider::codex);
  EXPECT_FALSE(glows.back().attention);
}

TEST_F(PopupTest, TeardownClosesEveryPanel) {
  useNotchedLaptopAndExternal();
  add(request("a"));
  coordinator->evaluate();
  // Both pointers are taken first, since after the teardown the coordinator's slots are empty and
  // the panels can no longer be looked up.
  RecordingPanel* notch = notchPanel();
  RecordingPanel* corner = cornerPanel("HDMI-1");
  coordinator->teardown();
  EXPECT_TRUE(corner->closed);
  EXPECT_TRUE(gone(notch));
  EXPECT_EQ(notchPanel(), nullptr);
  EXPECT_TRUE(coordinator->corners().empty());
  // Nothing is made again behind the shell's back.
  scheduler.advance(1s);
  settle();
  // The list still counts closed panels, so two means the notch panel and the corner panel made at
  // the start and no others since.
  EXPECT_EQ(panels.size(), 2u);
}

}  // namespace
}  // namespace zembrol
