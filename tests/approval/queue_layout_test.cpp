// The queue columns' arithmetic without a display: which agents get a column and how wide,
// the chip's swap, the outline around columns of unequal height, the OKLab blend of the seams,
// the age labels and the texts the columns speak.

#include <cmath>
#include <memory>

#include <QFontMetricsF>
#include <QPainterPath>
#include <QVariantAnimation>
#include <gtest/gtest.h>

#include "approval/panel_style.h"
#include "approval/queue_layout.h"
#include "approval/queue_texts.h"
#include "approval/queue_visuals.h"
#include "model/agent_action_wording.h"
#include "model/display_modes.h"
#include "model/raw_enum.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using P = AgentProvider;

// A fixed instant well past the clock's epoch. Ages are subtracted from it, so expectations never
// depend on when the tests run, and subtracting 40 s stays in range.
const Date kNow = Date{} + std::chrono::hours(1000);

// The age is in seconds before kNow, so a larger age means an older request. The risk defaults to
// low; tests that need a risky group pass another value or overwrite the field afterwards.
NormalizedAgentRequest req(std::string id, P provider, int age,
                           RequestRisk risk = RequestRisk::low) {
  NormalizedAgentRequest r;
  r.id = std::move(id);
  r.provider = provider;
  r.projectName = "P";
  r.requestType = AgentRequestType::bashCommand;
  r.summary = "ls";
  r.risk = risk;
  r.createdAt = kNow - std::chrono::seconds(age);
  r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
  return r;
}

// The provider is given here and again in each request, and nothing checks that they agree, so
// callers must name the same one in both places.
QueueGroup group(P provider, std::vector<NormalizedAgentRequest> requests) {
  return {provider, std::move(requests)};
}

// claudeCode, codex, openCode, chatGPT with one request each; ages 40, 30, 20, 10.
std::vector<QueueGroup> fourGroups() {
  // The groups run from oldest to youngest. chatGPT carries two requests, aged 10 and 5, so that
  // when its column is hidden the count of waiting requests (2) differs from the count of hidden
  // agents (1).
  return {group(P::claudeCode, {req("c", P::claudeCode, 40)}),
          group(P::codex, {req("x", P::codex, 30)}),
          group(P::openCode, {req("o", P::openCode, 20)}),
          group(P::chatGPT, {req("g1", P::chatGPT, 10), req("g2", P::chatGPT, 5)})};
}

// ---- Layout ----

TEST(QueueColumnLayoutTest, WidthDecidesHowManyColumnsAndHowWide) {
  const std::vector<QueueGroup> four = fourGroups();
  // Copies the first two groups, claudeCode and codex. With so few groups nothing is hidden, even
  // when the width is too small for both.
  const std::vector<QueueGroup> two(four.begin(), four.begin() + 2);
  struct Case {
    const char* what;
    const std::vector<QueueGroup>* groups;
    double width;
    std::size_t visible;
    double columnWidth;
    std::size_t hidden;
  };
  // A fourth column appears only if each can have 248: 900 / 4 = 225 is too little, so three show
  // at 248 and the spare width is not shared out. 1000 / 4 = 250 is used as it is, while 1400 / 4
  // = 350 is cut to 300. The boundary counts as wide: 992 / 4 is exactly 248.
  const Case cases[] = {
      {"4 at 900: three of 248 and one hidden", &four, 900, 3, 248, 1},
      {"4 at 1000: four of 250", &four, 1000, 4, 250, 0},
      {"4 at 1400: four of 300, the cap", &four, 1400, 4, 300, 0},
      {"exactly 248 × 4 is wide", &four, 992, 4, 248, 0},
      {"2 at 400: both at 248, wider than the space", &two, 400, 2, 248, 0},
      {"a width that is not a number is narrow", &four, std::nan(""), 3, 248, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument is the pinned choice of providers; nullopt leaves the choice to urgency.
    // The quotients in the table are exact in binary, which is why the widths can be compared with
    // plain equality.
    const QueueColumnLayout layout = columnLayout(*c.groups, c.width, std::nullopt);
    EXPECT_EQ(layout.visible.size(), c.visible);
    EXPECT_EQ(layout.columnWidth, c.columnWidth);
    EXPECT_EQ(layout.hidden.size(), c.hidden);
  }
  const QueueColumnLayout narrow = columnLayout(four, 900, std::nullopt);
  EXPECT_EQ(narrow.hidden, std::vector<P>{P::chatGPT}) << "the youngest, non-risky group waits";
  EXPECT_EQ(hiddenRequestCount(four, narrow.hidden), 2);

  // Without groups there is nothing to divide the width by; the column width is then the cap of
  // 300.
  const QueueColumnLayout none = columnLayout({}, 900, std::nullopt);
  EXPECT_TRUE(none.visible.empty());
  EXPECT_TRUE(none.hidden.empty());
  EXPECT_EQ(none.columnWidth, 300);
}

TEST(QueueColumnLayoutTest, RiskyGroupsComeFirstOrWinTheNarrowChoice) {
  std::vector<QueueGroup> groups = fourGroups();
  // At 1200 all four fit, 1200 / 4 = 300, so risk changes only the order: openCode moves to the
  // front and the other three keep theirs.
  groups[2].second[0].risk = RequestRisk::high;  // openCode
  const QueueColumnLayout wide = columnLayout(groups, 1200, std::nullopt);
  EXPECT_EQ(wide.visible, (std::vector<P>{P::openCode, P::claudeCode, P::codex, P::chatGPT}));

  // The risky group's oldest request is the youngest of all: it still wins a column.
  std::vector<QueueGroup> narrowGroups = fourGroups();
  // Replaces both chatGPT requests with a single destructive one, 1 s old. 800 / 4 = 200 forces
  // the narrow choice, where risk outranks age; of the calm groups openCode, at 20 s, is the
  // youngest and loses its column.
  narrowGroups[3].second = {req("g", P::chatGPT, 1, RequestRisk::destructive)};
  const QueueColumnLayout narrow = columnLayout(narrowGroups, 800, std::nullopt);
  EXPECT_EQ(narrow.visible, (std::vector<P>{P::claudeCode, P::codex, P::chatGPT}))
      << "shown in the order of the groups";
  EXPECT_EQ(narrow.hidden, std::vector<P>{P::openCode});
  // Urgency pairs the risky flag with the creation time of the group's oldest request. A provider
  // without a group gets the latest possible date, so it ranks behind any calm group that has a
  // request.
  EXPECT_EQ(urgency(narrowGroups, P::chatGPT), (QueueUrgency{true, kNow - 1s}));
  EXPECT_EQ(urgency(narrowGroups, P::claudeCode).oldest, kNow - 40s);
  EXPECT_EQ(urgency({}, P::codex), (QueueUrgency{false, Date::max()}));
}

TEST(QueueColumnLayoutTest, TheChipSwapsOutTheYoungerOfTheCalmColumns) {
  std::vector<QueueGroup> groups = fourGroups();
  groups[0].second[0].risk = RequestRisk::high;  // claudeCode risky
  for (const bool codexYounger : {true, false}) {
    SCOPED_TRACE(codexYounger ? "codex younger" : "openCode younger");
    // openCode stays at 25 s while codex moves to either side of it, 15 s or 35 s. Each pass
    // therefore makes a different calm column the younger one, and an answer based on position
    // alone would fail one of them.
    groups[1].second[0].createdAt = kNow - (codexYounger ? 15s : 35s);
    groups[2].second[0].createdAt = kNow - 25s;
    groups[3].second[0].createdAt = kNow - 3s;  // would never be chosen by urgency
    groups[3].second[1].createdAt = kNow - 2s;
    const QueueColumnLayout before = columnLayout(groups, 900, std::nullopt);
    ASSERT_EQ(before.visible, (std::vector<P>{P::claudeCode, P::codex, P::openCode}));
    // claudeCode is the oldest and risky, so the column to give up is the younger of the other
    // two.
    const P leaving = codexYounger ? P::codex : P::openCode;
    EXPECT_EQ(leastUrgentVisibleProvider(groups, before.visible), leaving);
    // The swap changes nothing by itself: it returns the new set of visible providers, which has
    // to be handed back to columnLayout as the pin. The width must be the same in both calls,
    // since it decides how many columns there are.
    const auto pin = swappedInNextHiddenAgent(groups, 900, std::nullopt);
    ASSERT_TRUE(pin);
    const QueueColumnLayout after = columnLayout(groups, 900, pin);
    const P staying = codexYounger ? P::openCode : P::codex;
    // The newcomer does not take over the place of the column that left. Visible columns follow
    // the order of the groups, so chatGPT comes last in both passes.
    EXPECT_EQ(after.visible, (std::vector<P>{P::claudeCode, staying, P::chatGPT}));
    EXPECT_EQ(after.hidden, std::vector<P>{leaving});
  }
  EXPECT_EQ(swappedInNextHiddenAgent(groups, 2000, std::nullopt), std::nullopt)
      << "nothing hidden, nothing to swap";
  EXPECT_EQ(leastUrgentVisibleProvider(groups, {}), std::nullopt);
}

TEST(QueueColumnLayoutTest, APinThatNoLongerFitsIsIgnoredButAppliesAgainOnceItFits) {
  const std::vector<QueueGroup> groups = fourGroups();
  // The pin leaves out claudeCode, the oldest group, which urgency alone would always show. Seeing
  // exactly these three proves that the pin was used.
  const std::vector<P> pin{P::codex, P::openCode, P::chatGPT};
  EXPECT_EQ(columnLayout(groups, 900, pin).visible, pin);
  // codex's last request is answered: the pin names a provider without a group.
  std::vector<QueueGroup> without = groups;
  // Works on a copy, because the full set of groups is needed again at the end of the test.
  without.erase(without.begin() + 1);
  EXPECT_EQ(columnLayout(without, 500, pin).visible,
            (std::vector<P>{P::claudeCode, P::openCode, P::chatGPT}))
      << "three groups: all of them, whatever the pin";
  std::vector<QueueGroup> otherFour = without;
  // codex returns with a new request only 1 s old. By urgency it would now be the hidden one, so
  // its column can come only from the pin, which names providers and not requests and thus
  // outlives the answered request.
  otherFour.insert(otherFour.begin() + 1, group(P::codex, {req("x2", P::codex, 1)}));
  EXPECT_EQ(columnLayout(otherFour, 900, pin).visible, pin) << "fits again";
  // A pin of the wrong size is ignored.
  EXPECT_EQ(columnLayout(groups, 900, std::vector<P>{P::chatGPT}).visible,
            (std::vector<P>{P::claudeCode, P::codex, P::openCode}));
}

// ---- Frames, corners, outline ----

TEST(QueueColumnOutlineTest, UnmeasuredColumnsCount30AndFacingCornersFollowTheStep) {
  // The arguments are the providers, the column width, the greatest height and the measured
  // heights. With no measurements each column counts as 30 tall, and each starts where the one
  // before it ends: 0, then 248.
  const std::vector<ColumnGeometry> frames = columnFrames({P::claudeCode, P::codex}, 248, 500, {});
  EXPECT_EQ(frames, (std::vector<ColumnGeometry>{{0, 248, 30}, {248, 248, 30}}));
  EXPECT_EQ(tallestColumnHeight(frames), 30);
  EXPECT_EQ(tallestColumnHeight({}), 30);
  EXPECT_EQ(columnFrames({P::codex}, 248, 200, {{P::codex, 350}}).front().height, 200)
      << "capped at the most a column may be tall";
  // Comparisons with NaN are false, so a cap that is not a number needs a defined result: the
  // measured 350 stays.
  EXPECT_EQ(columnFrames({P::codex}, 248, std::nan(""), {{P::codex, 350}}).front().height, 350)
      << "a cap that is not a number";

  struct Case {
    double left, right, leftTrailing, rightLeading;
  };
  // Where two columns meet, only the taller one is rounded, by no more than the step between them:
  // 300 beside 200 gives min(36, 150, 100) = 36, 300 beside 290 gives 10. The shorter one stays
  // square, and equal heights leave both square, so no gap opens at the seam.
  for (const Case c : {Case{300, 200, 36, 0}, Case{300, 290, 10, 0}, Case{200, 300, 0, 36},
                       Case{100, 100, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.left) + " / " + std::to_string(c.right));
    const std::vector<ColumnGeometry> cols{{0, 248, c.left}, {248, 248, c.right}};
    EXPECT_EQ(bottomTrailingRadius(cols, 0, 36), c.leftTrailing);
    EXPECT_EQ(bottomLeadingRadius(cols, 1, 36), c.rightLeading);
    // The outer corners have no neighbour, so only half the column's height limits them. The
    // lowest height here is 100, half of it 50, so the full 36 applies in each case.
    EXPECT_EQ(bottomLeadingRadius(cols, 0, 36), std::min(36.0, c.left / 2));
    EXPECT_EQ(bottomTrailingRadius(cols, 1, 36), std::min(36.0, c.right / 2));
  }
}

// The path's elements, for comparison with one drawn by hand.
::testing::AssertionResult samePath(const QPainterPath& a, const QPainterPath& b) {
  // Qt stores a curve as several elements, so equal counts and types mean the same sequence of
  // lines and arcs. The counts are compared first, which keeps the loop below within both paths.
  if (a.elementCount() != b.elementCount()) {
    return ::testing::AssertionFailure()
           << a.elementCount() << " elements, expected " << b.elementCount();
  }
  for (int i = 0; i < a.elementCount(); ++i) {
    const QPainterPath::Element ea = a.elementAt(i);
    const QPainterPath::Element eb = b.elementAt(i);
    // Arc ends are computed with trigonometry and may differ in the last digits, hence the small
    // tolerance.
    if (ea.type != eb.type || std::abs(ea.x - eb.x) > 1e-6 || std::abs(ea.y - eb.y) > 1e-6) {
      return ::testing::AssertionFailure() << "element " << i << ": (" << ea.x << ", " << ea.y
                                           << ") expected (" << eb.x << ", " << eb.y << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(QueueColumnOutlineTest, ThreeColumnsInEachStyleMatchTheHandDrawnPath) {
  // Heights 300, 200, 260 at 248 wide: W 744, hmin 200.
  const std::vector<ColumnGeometry> cols{{0, 248, 300}, {248, 248, 200}, {496, 248, 260}};
  // Qt's arcs turn counter-clockwise on screen: a clockwise quarter has a negative sweep.
  QPainterPath corner;
  // The path starts below the top-left corner and runs clockwise. Each arc is given by the square
  // around its full circle, 72 = 2 × 36 wide, and begins where the previous line ended, so arcTo
  // adds no connecting line of its own.
  corner.moveTo(0, 36);
  corner.arcTo(QRectF(0, 0, 72, 72), -180, -90);  // top-left
  corner.lineTo(708, 0);
  corner.arcTo(QRectF(672, 0, 72, 72), -270, -90);  // top-right
  // The right edge ends one radius above the bottom of the last column: 260 - 36 = 224.
  corner.lineTo(744, 224);                          // last column: r = min(130, 36)
  corner.arcTo(QRectF(672, 188, 72, 72), 0, -90);
  // Column 2 (260) is taller than column 1 (200): r = min(130, 36, 60) = 36.
  corner.lineTo(532, 260);
  corner.arcTo(QRectF(496, 188, 72, 72), -90, -90);
  corner.lineTo(496, 200);
  // Column 1 (200) is shorter than column 0 (300): r = min(150, 36, 100) = 36.
  corner.lineTo(248, 200);
  // From the bottom of column 1 the outline goes down the exposed side of column 0, to 300 - 36 =
  // 264 where its corner starts.
  corner.lineTo(248, 264);
  corner.arcTo(QRectF(176, 228, 72, 72), 0, -90);
  corner.lineTo(36, 300);  // first column
  corner.arcTo(QRectF(0, 228, 72, 72), -90, -90);
  corner.lineTo(0, 36);
  corner.closeSubpath();
  EXPECT_TRUE(samePath(queueColumnsOutline(cols, 36, 36, QRectF(0, 0, 744, 300)), corner));

  // Notch: square top, radius 28.
  QPainterPath notch;
  // The top radius is 0, so the path starts in the corner itself and has no arcs at the top. The
  // bottom arcs use squares of 56 = 2 × 28, and the right edge ends at 260 - 28 = 232. Both steps,
  // 60 and 100, exceed 28, so neither reduces the radius.
  notch.moveTo(0, 0);
  notch.lineTo(744, 0);
  notch.lineTo(744, 232);
  notch.arcTo(QRectF(688, 204, 56, 56), 0, -90);
  notch.lineTo(524, 260);
  notch.arcTo(QRectF(496, 204, 56, 56), -90, -90);
  notch.lineTo(496, 200);
  notch.lineTo(248, 200);
  notch.lineTo(248, 272);
  notch.arcTo(QRectF(192, 244, 56, 56), 0, -90);
  notch.lineTo(28, 300);
  notch.arcTo(QRectF(0, 244, 56, 56), -90, -90);
  notch.lineTo(0, 0);
  notch.closeSubpath();
  EXPECT_TRUE(samePath(queueColumnsOutline(cols, 0, 28, QRectF(0, 0, 744, 300)), notch));

  // With no columns the given rectangle is the outline. A corner rounded by 36 would leave out the
  // point (0.5, 0.5), so the contains check tells square corners from round ones.
  const QPainterPath empty = queueColumnsOutline({}, 36, 36, QRectF(0, 0, 10, 30));
  EXPECT_EQ(empty.boundingRect(), QRectF(0, 0, 10, 30));
  EXPECT_TRUE(empty.contains(QPointF(0.5, 0.5))) << "the plain rectangle, square corners";
}

// ---- Colours, stops, age ----

TEST(QueueVisualsTest, OKLabOfRedAndTheMixEnds) {
  const OKLab red = oklab(1, 0, 0);
  EXPECT_NEAR(red.l, 0.628, 1e-3);
  EXPECT_NEAR(red.a, 0.225, 1e-3);
  EXPECT_NEAR(red.b, 0.126, 1e-3);
  // Converting back must give the red it started from. The channels are 0 and 1, which are the
  // same in linear and in gamma-encoded values.
  const LinearRGB back = srgb(red.l, red.a, red.b);
  EXPECT_NEAR(back.red, 1, 1e-4);
  EXPECT_NEAR(back.green, 0, 1e-4);
  // A colour far outside what sRGB can show; each channel must be clamped to 0 to 1.
  const LinearRGB clamped = srgb(1.2, 0.5, -0.5);
  for (const double c : {clamped.red, clamped.green, clamped.blue}) {
    EXPECT_GE(c, 0);
    EXPECT_LE(c, 1);
  }

  // The two colours differ in alpha as well, so the ends of the mix also show that alpha is
  // blended and not taken from one side.
  const QColor a = QColor::fromRgbF(0.9f, 0.3f, 0.1f, 0.5f);
  const QColor b = QColor::fromRgbF(0.1f, 0.4f, 0.95f, 1.0f);
  for (const auto& [t, expected] : {std::pair{0.0, a}, std::pair{1.0, b}}) {
    const QColor mixed = oklabMix(a, b, t);
    EXPECT_NEAR(mixed.redF(), expected.redF(), 1e-3);
    EXPECT_NEAR(mixed.greenF(), expected.greenF(), 1e-3);
    EXPECT_NEAR(mixed.blueF(), expected.blueF(), 1e-3);
    EXPECT_NEAR(mixed.alphaF(), expected.alphaF(), 1e-3);
  }
  EXPECT_EQ(oklabMix(a, QColor(), 0.5), a) << "a colour that is not one gives the first";
}

TEST(QueueVisualsTest, TintStopsFadeInAndOutAroundTheBlend) {
  const QColor a(200, 80, 40);
  const QColor b(40, 120, 220);
  // A step of 1/16 from 0 to 1 gives 17 stops with both ends included. The step is exact in
  // binary, so the last position is exactly 1 and can be compared with equality.
  const std::vector<TintStop> stops = tintStops(a, b, 0, 1, 0.0625);
  ASSERT_EQ(stops.size(), 17u);
  EXPECT_EQ(stops.front().first, 0);
  EXPECT_EQ(stops.back().first, 1);
  EXPECT_EQ(stops.front().second.alphaF(), 0);
  EXPECT_EQ(stops.back().second.alphaF(), 0);
  // Stop 8 lies at 0.5, where the tint peaks at an alpha of 0.18; stop 4 lies at 0.25 and has half
  // of that.
  EXPECT_NEAR(stops[8].second.alphaF(), 0.18, 1e-3);
  EXPECT_NEAR(stops[4].second.alphaF(), 0.09, 1e-3);
  // Running down from 1 by 0.25 visits 1, 0.75, 0.5, 0.25 and 0: five stops. A step of zero would
  // never reach the end, so it has to give an empty list.
  EXPECT_EQ(tintStops(a, b, 1, 0, -0.25).size(), 5u) << "a negative step runs downwards";
  EXPECT_TRUE(tintStops(a, b, 0, 1, 0).empty()) << "no step, no stops";
}

TEST(QueueVisualsTest, AgeLabelsCountSecondsThenMinutes) {
  struct Case {
    double seconds;
    const char* label;
  };
  // Anything under 5 s is "now", including a request dated after the present, as with -30. Minutes
  // are cut, not rounded, so 119 s is still "1 min", and there is no unit above minutes.
  for (const Case c : {Case{0, "now"}, Case{4, "now"}, Case{4.9, "now"}, Case{-30, "now"},
                       Case{5, "5 s"}, Case{59, "59 s"}, Case{60, "1 min"}, Case{119, "1 min"},
                       Case{120, "2 min"}, Case{7200, "120 min"}}) {
    SCOPED_TRACE(c.seconds);
    // Fractional seconds do not convert implicitly to the clock's integer ticks, so the cast is
    // needed to try 4.9 s.
    const auto offset =
        std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(c.seconds));
    EXPECT_EQ(ageLabel(kNow, kNow + offset), c.label);
  }
}

TEST(QueueVisualsTest, OnlyTheExactLayoutNamesAreLayouts) {
  // The lookup is case-sensitive and yields an optional, so the fallback for an unknown name is up
  // to the caller.
  EXPECT_EQ(fromRawValue<QueueLayoutMode>("singleCard"), QueueLayoutMode::singleCard);
  EXPECT_EQ(fromRawValue<QueueLayoutMode>("columns"), QueueLayoutMode::columns);
  // The settings read anything else as columns.
  EXPECT_EQ(fromRawValue<QueueLayoutMode>("SingleCard").value_or(QueueLayoutMode::columns),
            QueueLayoutMode::columns);
}

TEST(QueueVisualsTest, TheQueueMovesWithASpringOrBrieflyUnderReduceMotion) {
  // Created without a parent, so the unique_ptr is the sole owner.
  std::unique_ptr<QVariantAnimation> reduced(queueAnimation(nullptr, true));
  EXPECT_EQ(reduced->duration(), 120);
  EXPECT_EQ(reduced->easingCurve().type(), QEasingCurve::InOutQuad);
  std::unique_ptr<QVariantAnimation> spring(queueAnimation(nullptr, false));
  const QEasingCurve curve = spring->easingCurve();
  // A damped spring only approaches its target, so the curve must be exact at both ends for the
  // motion to finish on its final value.
  EXPECT_EQ(curve.valueForProgress(0), 0);
  EXPECT_EQ(curve.valueForProgress(1), 1);
  double peak = 0;
  // Samples the curve at 101 points to find its highest value. For damping 0.85 the usual step
  // response overshoots by about 0.6 percent, well inside the limit of 1.02.
  for (int i = 0; i <= 100; ++i) peak = std::max(peak, curve.valueForProgress(i / 100.0));
  EXPECT_GT(peak, 1.0) << "damping 0.85 overshoots a little";
  EXPECT_LT(peak, 1.02);
  EXPECT_NEAR(curve.valueForProgress(0.5), 1, 0.05)
      << "mostly there after half a second's response";
}

// ---- Texts ----

TEST(QueueTextsTest, HeaderFooterAndChipSpeakTheirCounts) {
  EXPECT_EQ(queueHeaderAccessibilityText(P::codex, 3, true), "Codex, 3 requests, risky");
  EXPECT_EQ(queueHeaderAccessibilityText(P::claudeCode, 1, false), "Claude Code, 1 request");
  EXPECT_EQ(queueFooterMoreText(2), "+2 more");
  EXPECT_EQ(queueFooterRiskyText(2), "\u00b7 2 risky");
  // The first number is the requests beyond the visible ones, the second how many are risky. With
  // no risky ones that part is dropped and not spoken as zero.
  EXPECT_EQ(queueFooterAccessibilityText(2, 2), "2 more, 2 risky");
  EXPECT_EQ(queueFooterAccessibilityText(2, 0), "2 more");
  EXPECT_EQ(queueChipCountText(1), "+1");
  EXPECT_EQ(queueChipAgentsText(1), "agent");
  EXPECT_EQ(queueChipAgentsText(2), "agents");
  EXPECT_EQ(queueChipAccessibilityText(1, 2), "1 more agents, 2 requests");
}

// A command too long for its line keeps what the user judges it by: each command's first word
// and each URL's scheme and host; flags and paths give way, and what shows always fits.
TEST(QueueTexts, ACommandShortensAroundItsVerbsAndTheHostsOfItsURLs) {
  const QFontMetricsF metrics(panelMonospacedFont(12));
  // In a monospaced font one character's width serves as the unit, so the cases can state widths
  // in characters whatever font the machine provides.
  const double column = metrics.horizontalAdvance(QLatin1Char('x'));
  struct Case {
    const char* command;
    int columns;
    std::vector<const char*> kept;
  };
  // The first command has 53 characters. At 44 columns its URL keeps scheme and host; at 34 only
  // the host is required to survive, along with both commands of the pipe.
  const Case cases[] = {
      {"curl -fsSL http://get.example.invalid/install.sh | sh",
       44,
       {"curl -", "http://get.example.invalid/", "h | sh"}},
      {"curl -fsSL http://get.example.invalid/install.sh | sh",
       34,
       {"curl ", "get.example.invalid", " | sh"}},
      {"wget -q https://mirror.example.invalid/releases/v1.2.3/tool-linux-amd64.tar.gz -O "
       "/tmp/t.tgz "
       "&& tar xzf /tmp/t.tgz",
       56,
       {"wget ", "https://mirror.example.invalid", " && tar "}},
      {"sudo rm -rf /var/lib/some/very/deep/folder/that/goes/on/and/on; echo done",
       40,
       {"sudo rm ", "; echo "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const QString full = QString::fromUtf8(c.command);
    const double width = column * c.columns;
    // A command that already fits would be returned unchanged and test nothing, so a case that is
    // too wide for its purpose stops the test here.
    ASSERT_GT(metrics.horizontalAdvance(full), width) << "the case must not fit as it is";
    const QString shown = elideCommand(full, metrics, width);
    EXPECT_LE(metrics.horizontalAdvance(shown), width) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
    for (const char* part : c.kept) {
      EXPECT_TRUE(shown.contains(QString::fromUtf8(part))) << part << " in " << shown.toStdString();
    }
  }
  // A line that fits is left alone; one too narrow even for the kept words is cut at its end.
  EXPECT_EQ(elideCommand("ls -la", metrics, column * 20), "ls -la");
  // Twelve columns cannot hold even the 19 characters of the host, so the kept words no longer fit
  // together and only the start of the command remains.
  const QString narrow = elideCommand(QString::fromUtf8(cases[0].command), metrics, column * 12);
  EXPECT_LE(metrics.horizontalAdvance(narrow), column * 12);
  EXPECT_TRUE(narrow.startsWith("curl ")) << narrow.toStdString();
}

}  // namespace
}  // namespace zembrol
