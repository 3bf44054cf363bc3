// The card's look, probed in offscreen grabs at points computed from the layout; every grab is
// saved under build/test-artifacts.
#include "approval/agent_approval_card.h"

#include <QLineEdit>

#include "approval/panel_widgets.h"
#include "card_fixture.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::CardTest;
using testing::colorNear;
using testing::commandRequest;
using testing::questionRequest;

const QColor kSolidControl(45, 44, 43);  // white at 14 % over the panel base
const QColor kSolidDeny(235, 40, 32);

TEST_F(CardTest, NotchCardHangsFromTheNotchWithRoundBottomCorners) {
  auto in = host.inputs(commandRequest());
  in.style = ApprovalCardStyle::notch;
  in.topInset = 32;
  show(in);
  const QImage image = grab("notch-card");
  // The header test below puts 320 px of content between 20 px margins, which makes 360. An image
  // of that width has one pixel per layout pixel, so the probes can use layout coordinates
  // unscaled.
  EXPECT_EQ(image.width(), 360);
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 255);
  EXPECT_EQ(qAlpha(image.pixel(359, 0)), 255);
  EXPECT_EQ(qAlpha(image.pixel(0, image.height() - 1)), 0);
  EXPECT_EQ(qAlpha(image.pixel(359, image.height() - 1)), 0);
  // 28 px corners: a point 9 px in along the diagonal is inside, 7 px in is not.
  EXPECT_EQ(qAlpha(image.pixel(9, image.height() - 10)), 255);
  // The arc's centre lies 28 px from both edges. The middle of pixel 9 is 18.5 px away from it on
  // each axis, 18.5 * 1.414 = 26.2 in all, so inside; pixel 7 gives 20.5 * 1.414 = 29.0, a full
  // pixel outside, where antialiasing leaves no trace.
  EXPECT_EQ(qAlpha(image.pixel(7, image.height() - 8)), 0);
  // No border line along the top edge: the top row is the background, not the border colour.
  const QColor top = image.pixelColor(180, 0);
  // Row 3 is far enough down to miss a thin edge line, so a line drawn in row 0 would show up as a
  // colour difference.
  const QColor belowBorder = image.pixelColor(180, 3);
  EXPECT_TRUE(colorNear(top, belowBorder, 6));
}

TEST_F(CardTest, CornerCardIsRoundAtAllFourCorners) {
  show(commandRequest());
  const QImage image = grab("corner-card");
  const int w = image.width() - 1;
  const int h = image.height() - 1;
  for (QPoint corner : {QPoint(0, 0), QPoint(w, 0), QPoint(0, h), QPoint(w, h)}) {
    EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
  }
  // 36 px corners: 11 px in along the diagonal is inside, 9 px is not.
  EXPECT_EQ(qAlpha(image.pixel(11, 11)), 255);
  // Same sum as for the notch card with radius 36: pixel 11 is 24.5 * 1.414 = 34.6 from the arc's
  // centre, pixel 9 is 26.5 * 1.414 = 37.5.
  EXPECT_EQ(qAlpha(image.pixel(9, 9)), 0);
  EXPECT_EQ(qAlpha(image.pixel(180, h / 2)), 255);
}

TEST_F(CardTest, ContentStartsBelowTheNotchBand) {
  // The notch rows fit the larger of 30 and the inset plus 2: 20 + 2 = 22 stays at 30, while 40 +
  // 2 = 42 wins. The corner row has the same inset of 40 and still starts at 18, so the inset must
  // not reach that style.
  const struct {
    ApprovalCardStyle style;
    double inset;
    int top;
  } cases[] = {
      {ApprovalCardStyle::notch, 0, 30},
      {ApprovalCardStyle::notch, 20, 30},
      {ApprovalCardStyle::notch, 40, 42},
      {ApprovalCardStyle::corner, 40, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inset);
    auto in = host.inputs(commandRequest());
    in.style = c.style;
    in.topInset = c.inset;
    show(in);
    const QRect header = geometryInCard(child("headerRow"));
    EXPECT_EQ(header.top(), c.top);
    EXPECT_EQ(header.left(), 20);
    EXPECT_EQ(header.width(), 320);
    // 10 px below the last row.
    EXPECT_EQ(geometryInCard(child("actionsArea")).bottom() + 1 + 10, card->height());
  }
}

TEST_F(CardTest, RiskyCardsHaveARedBorder) {
  auto high = commandRequest("rm -rf build", RequestRisk::high);
  // Codex is chosen because its own border is blue: the red of a high risk and the ordinary border
  // then differ in which channel leads, and the test needs no exact colours.
  high.provider = AgentProvider::codex;
  show(high);
  QImage image = grab("high-risk-card");
  const QColor left = image.pixelColor(0, image.height() / 2);
  EXPECT_GT(left.red(), 150);
  EXPECT_GT(left.red(), left.green() + 80);
  EXPECT_GT(left.red(), left.blue() + 80);

  auto medium = high;
  medium.risk = RequestRisk::medium;
  show(medium);
  image = grab("medium-risk-card");
  const QColor plain = image.pixelColor(0, image.height() / 2);
  EXPECT_GT(plain.blue(), plain.red());  // Codex blue at 42 %
  EXPECT_EQ(child("riskRow"), nullptr);
}

TEST_F(CardTest, ReduceTransparencyFillsControlsWithSolidColours) {
  preferences.set({.reduceTransparency = true});
  auto request = commandRequest("ls");
  request.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce()};
  // A bare "ls" has nothing to expand, as the CanExpand test shows, but one with a scope does. The
  // scope is what gives this card an expandToggle to probe.
  request.scope = "/work";
  show(request);
  const QImage image = grab("reduce-transparency");
  const QRect collapse = geometryInCard(child("collapseButton"));
  EXPECT_TRUE(colorNear(image.pixelColor(collapse.center() + QPoint(0, 7)), kSolidControl, 2));
  const QRect toggle = geometryInCard(child("expandToggle"));
  EXPECT_TRUE(colorNear(image.pixelColor(toggle.center() + QPoint(0, 5)), kSolidControl, 2));
  const QRect deny = geometryInCard(button("Deny"));
  // The probe sits 8 px in from the button's left edge at half height, to read the fill and not
  // the title. A much longer title or a narrower button could push text under it.
  EXPECT_TRUE(colorNear(image.pixelColor(deny.left() + 8, deny.center().y()), kSolidDeny, 2));
  // Allow once: the Claude deep colour at 90 % over the card.
  const QRect allow = geometryInCard(button("Allow once"));
  const QColor allowPixel = image.pixelColor(allow.left() + 8, allow.center().y());
  // 207 + 2.5 = 209.5, so with the tolerance a red between 197.5 and 221.5 passes.
  EXPECT_NEAR(allowPixel.red(), 230 * 0.9 + 25 * 0.1, 12);

  // The glassy look is different: material and tint over the card.
  preferences.set({});
  settle();
  const QImage glassy = grab("glass-controls");
  // The rectangle was measured before the preference changed, so this also relies on the glassy
  // look keeping the same layout.
  EXPECT_FALSE(colorNear(glassy.pixelColor(deny.left() + 8, deny.center().y()), kSolidDeny, 2));
}

TEST_F(CardTest, SubmittedActionsDrawAtFortyFivePercent) {
  // With solid controls the Deny button has one known opaque colour, so what 45 % of it should
  // look like can be calculated. The glassy fill has no such fixed value.
  preferences.set({.reduceTransparency = true});
  auto request = commandRequest("ls");
  request.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce()};
  show(request);
  const QRect deny = geometryInCard(button("Deny"));
  // Taken before the click, while the button can still be found by its title and has its normal
  // place; both later grabs read this same pixel.
  const QPoint probe(deny.left() + 8, deny.center().y());
  click(button("Deny"));
  const QColor dimmed = grab("submitted").pixelColor(probe);
  // What lies under the button: the same card with its actions hidden (the card keeps its size).
  QWidget* area = child("actionsArea");
  // Qt layouts normally give the room of a hidden widget away, which would shrink the card and put
  // something else under the probe. sizePolicy() returns a copy, so the change takes effect
  // through setSizePolicy, and that has to come before hide().
  QSizePolicy policy = area->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  area->setSizePolicy(policy);
  area->hide();
  const QColor background = grab("submitted-background").pixelColor(probe);
  const auto mix = [](int solid, int under) {
    // With 25 underneath, red becomes 0.45 * 235 + 0.55 * 25 = 119.5, cut to 119. The tolerance of
    // 3 absorbs this cut and the rounding in the painting.
    return static_cast<int>(0.45 * solid + 0.55 * under);
  };
  EXPECT_TRUE(colorNear(
      dimmed,
      QColor(mix(235, background.red()), mix(40, background.green()), mix(32, background.blue())),
      3));
}

TEST_F(CardTest, TypedAnswerCapsuleAndSendButton) {
  preferences.set({.reduceTransparency = true});
  show(questionRequest({"A", "B"}, {AgentDecision::typedAnswerTemplate("Which one?")}));
  QWidget* field = child("typedAnswerField");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->height(), 36);
  EXPECT_EQ(field->width(), 320);
  QImage image = grab("typed-answer-empty");
  const QRect capsule = geometryInCard(field);
  EXPECT_TRUE(
      colorNear(image.pixelColor(capsule.left() + 8, capsule.center().y()), kSolidControl, 2));
  const QRect send = geometryInCard(button("Send answer"));
  EXPECT_EQ(send.right(), capsule.right() - 6);
  // Left of the centre, to stay off whatever is drawn in the middle of the button. The point is
  // reused after typing, so text in the field must not move the button.
  const QPoint sendProbe = send.center() + QPoint(-8, 0);
  EXPECT_TRUE(colorNear(image.pixelColor(sendProbe), QColor(68, 67, 66), 4));  // white 10 %

  QTest::keyClicks(named<QLineEdit>("Type your own answer").at(0), "green");
  image = grab("typed-answer-ready");
  EXPECT_TRUE(colorNear(image.pixelColor(sendProbe), QColor(202, 123, 92), 3));  // Claude
}

TEST_F(CardTest, EscalationBarShrinksTowardTheDeadline) {
  // 60 s left of 120 s is half of 360 px, so the bar ends at x = 180 and the probes at 170 and 190
  // bracket it. The probes also keep clear of the rounded corners, which cut into this strip at
  // both ends.
  host.escalation = EscalationInfo{clock.now() + 60s, 120s};
  show(commandRequest());
  QImage image = grab("escalation-half");
  const int y = image.height() - 2;
  const QColor claude(202, 123, 92);
  EXPECT_TRUE(colorNear(image.pixelColor(90, y), claude, 2));
  EXPECT_TRUE(colorNear(image.pixelColor(170, y), claude, 2));
  EXPECT_FALSE(colorNear(image.pixelColor(190, y), claude, 30));
  EXPECT_FALSE(colorNear(image.pixelColor(270, y), claude, 30));

  // 30 s left of 120 s is a quarter, 90 px, bracketed by 80 and 100.
  scheduler.advance(30s);
  image = grab("escalation-quarter");
  EXPECT_TRUE(colorNear(image.pixelColor(80, y), claude, 2));
  EXPECT_FALSE(colorNear(image.pixelColor(100, y), claude, 30));

  // No total: an empty track while the line still counts.
  host.escalation = EscalationInfo{clock.now() + 60s, 0s};
  show(commandRequest());
  image = grab("escalation-no-total");
  EXPECT_FALSE(colorNear(image.pixelColor(90, y), claude, 30));
  EXPECT_NE(child("countdownRow"), nullptr);

  // No escalation: no track at all, the bottom strip is the card's own background.
  const QColor track = image.pixelColor(180, y);
  host.escalation.reset();
  show(commandRequest());
  image = grab("no-escalation");
  EXPECT_FALSE(colorNear(image.pixelColor(180, image.height() - 2), track, 3));
}

TEST_F(CardTest, QuestionCardsLookRight) {
  auto request = questionRequest({"Use the cache", "Rebuild everything", "No", "Four", "Five"},
                                 {AgentDecision::typedAnswerTemplate("Which one?"),
                                  AgentDecision::cancel(), AgentDecision::openInAgent()});
  request.summary = "The build cache looks stale. Should I use it anyway or rebuild everything?";
  // The descriptions are tied to the offers by label, so the labels must repeat the first two
  // option texts exactly. The other three options have no description.
  request.providerPayload = *JSONValue::parse(
      R"({"questions":[{"options":[{"label":"Use the cache","description":"Fast, may be stale"},)"
      R"({"label":"Rebuild everything","description":"Takes about ten minutes"}]}]})");
  request.hostApp = HostApp{"Terminal", "org.example.terminal"};
  auto in = host.inputs(request);
  in.queuedCount = 2;
  in.position = 1;
  // The deadline is set anew at every call, 75 s from the current time, so the countdown stands
  // still however often the card asks.
  in.escalation = [this] { return std::optional(EscalationInfo{clock.now() + 75s, 120s}); };
  show(in);
  grab("question-collapsed");
  click(button("Show in full"));
  const QImage expanded = grab("question-expanded");
  const QRect first = geometryInCard(button("Use the cache. Fast, may be stale"));
  EXPECT_GT(first.height(), 36);  // title and description on two lines
  EXPECT_EQ(qAlpha(expanded.pixel(first.center())), 255);
}

}  // namespace
}  // namespace zembrol

namespace zembrol {
namespace {

// A click leaves no button focused; a button that has the focus, however it got it, shows
// its ring, since Space presses it.
TEST_F(CardTest, AFocusedButtonAlwaysShowsItsRingAndAClickFocusesNone) {
  show(testing::commandRequest());
  QAbstractButton* deny = button("Deny");
  const QRect r = geometryInCard(deny);
  const QPoint edge(r.center().x(), r.top() + 1);
  const QColor plain = grab("focus-none").pixelColor(edge);
  QTest::mousePress(deny, Qt::LeftButton, {}, deny->rect().center());
  EXPECT_FALSE(deny->hasFocus());
  // A Qt button counts a click when the release falls inside it, so letting go at (-5, -5) ends
  // the press without answering; the empty decisions list at the end confirms it.
  QTest::mouseRelease(deny, Qt::LeftButton, {}, QPoint(-5, -5));  // let go outside: no answer
  EXPECT_TRUE(testing::colorNear(grab("focus-mouse").pixelColor(edge), plain, 2));
  for (const Qt::FocusReason reason :
       {Qt::TabFocusReason, Qt::ActiveWindowFocusReason, Qt::OtherFocusReason}) {
    // setFocus() does nothing on a widget that already has the focus. Without this line the second
    // and third reasons would never reach the button.
    deny->clearFocus();
    deny->setFocus(reason);
    const QColor ring = grab("focus-keyboard").pixelColor(edge);
    // Over the solid deny red, green would be 0.85 * 255 + 0.15 * 40 = 222.8. Green and blue are
    // tested because red is high with or without the ring.
    EXPECT_GT(ring.green(), 180) << reason;  // white at 85 % over red
    EXPECT_GT(ring.blue(), 180) << reason;
  }
  EXPECT_TRUE(host.decisions.empty());
}

}  // namespace
}  // namespace zembrol

namespace zembrol {
namespace {

TEST_F(CardTest, IncreaseContrastStrengthensBorderAndCommandBox) {
  auto request = testing::commandRequest("rm -rf build", RequestRisk::high);
  show(request);
  QImage image = grab("contrast-standard");
  const QPoint border(0, image.height() / 2);
  const QRect box = geometryInCard(child("summaryBlock"));
  const QPoint inBox(box.right() - 6, box.center().y());
  // Both standard colours are copied out now, since image is overwritten after the preference
  // changes. The same two points are probed again, so higher contrast must not move the layout.
  const QColor standardBorder = image.pixelColor(border);
  const QColor standardBox = image.pixelColor(inBox);

  preferences.set({.increaseContrast = true});
  settle();
  image = grab("contrast-increased");
  // The red 227 and green 92 are the values the risk text colour starts from in the PanelColors
  // test. A tolerance of 1 means the border is drawn practically opaque.
  EXPECT_TRUE(testing::colorNear(image.pixelColor(border), QColor(227, 92, 87), 1));
  EXPECT_FALSE(testing::colorNear(standardBorder, QColor(227, 92, 87), 1));
  const QColor darker = image.pixelColor(inBox);
  EXPECT_LT(darker.red() + darker.green() + darker.blue(),
            standardBox.red() + standardBox.green() + standardBox.blue());
}

}  // namespace
}  // namespace zembrol
