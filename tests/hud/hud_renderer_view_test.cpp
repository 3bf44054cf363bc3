// The glow renderer: its scene model (contour, calibrations, state appearance, animations,
// live-glow segments, halos and blobs) and offscreen grabs of a 216 × 40 view with margin 8,
// probed at computed points (widget row = 40 − y).

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

#include <gtest/gtest.h>

#include "shell/agent_sound.h"
#include "shell/zembrol_settings.h"
#include "hud/frame_clock.h"
#include "hud/hud_renderer_view.h"
#include "model/agent_colors.h"
#include "support/counting_paint_device.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"

namespace zembrol {
namespace {

using P = AgentProvider;

// The view is never shown as a window here. Size and margin are set before the layout is
// requested, so a test starts from a finished contour; at the default size the notch is 200 by 32
// with its lower left corner at (8, 8).
struct Renderer {
  Renderer(double width = 216, double height = 40, double margin = 8) {
    view.setViewFrame({0, 0, width, height});
    view.setBottomRenderMargin(margin);
    view.requestLayout();
  }
  HudRendererView view;
};

// Lists the path's elements, which for a curve include its control points, so a listed point need
// not lie on the line.
std::vector<QPointF> pathPoints(const QPainterPath& path) {
  std::vector<QPointF> points;
  for (int i = 0; i < path.elementCount(); ++i)
    points.emplace_back(path.elementAt(i).x, path.elementAt(i).y);
  return points;
}

// The corner coordinates come from a radius of 9.6, which a double does not hold exactly, hence
// the small tolerance.
bool hasPoint(const std::vector<QPointF>& points, QPointF wanted) {
  for (const QPointF& p : points) {
    if (std::abs(p.x() - wanted.x()) < 1e-6 && std::abs(p.y() - wanted.y()) < 1e-6) return true;
  }
  return false;
}

// The format keeps alpha apart from the colour: a faint orange still reads as orange in its
// channels, and an unpainted pixel has alpha 0.
QImage grab(HudRendererView& view) {
  return view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The pixel at view point (x, y), y up.
QColor probe(const QImage& image, int x, double y) {
  // Image rows count downwards. In a view 40 high, y = 8 gives row 40 - 1 - 8 = 31, the pixel row
  // that spans y from 8 to 9.
  return image.pixelColor(x, static_cast<int>(image.height() - 1 - std::floor(y)));
}

TEST(HudRendererViewTest, ContourTracesTheNotchWithRoundedBottomCorners) {
  Renderer r;
  EXPECT_EQ(r.view.notchRect(), QRectF(8, 8, 200, 32));
  // 9.6 is 0.3 of the notch's height of 32. The corner points below follow from it: 8 + 9.6 = 17.6
  // at the left and at the bottom, and 208 - 9.6 = 198.4 at the right.
  EXPECT_NEAR(r.view.cornerRadius(), 9.6, 1e-9);
  ASSERT_TRUE(r.view.hasPath());
  const auto points = pathPoints(r.view.coreLayers()[0].path);
  ASSERT_FALSE(points.empty());
  // The path runs down the left side, along the bottom and up the right side, and stays open at
  // the top, where the notch meets the screen's edge.
  EXPECT_EQ(points.front(), QPointF(8, 40));
  EXPECT_TRUE(hasPoint(points, {8, 17.6}));
  EXPECT_TRUE(hasPoint(points, {17.6, 8}));
  EXPECT_TRUE(hasPoint(points, {198.4, 8}));
  EXPECT_TRUE(hasPoint(points, {208, 17.6}));
  EXPECT_EQ(points.back(), QPointF(208, 40));
  const QRectF bounds = r.view.pathBounds();
  EXPECT_NEAR(bounds.left(), 8, 1e-9);
  // With y up, the top of a QRectF is its smallest y, which here is the notch's lower edge.
  EXPECT_NEAR(bounds.top(), 8, 1e-9);
  EXPECT_NEAR(bounds.width(), 200, 1e-9);
  // The glow follows the same line; the debug layers span the view.
  EXPECT_EQ(r.view.glowLayer().path, r.view.coreLayers()[0].path);
  // Half a point in from the view on every side, so that a line one point wide lies wholly inside
  // and is not clipped. The band is the strip of the margin below the notch.
  EXPECT_EQ(r.view.boundsTestLayer().path.boundingRect(), QRectF(0.5, 0.5, 215, 39));
  EXPECT_EQ(r.view.bottomBandLayer().path.boundingRect(), QRectF(8, 0, 200, 8));
}

TEST(HudRendererViewTest, AViewTooSmallForTheCornersHasNoPath) {
  // 2r + 2i + 16 = 19.2 + 16 = 35.2 points are needed at this height.
  Renderer narrow(35, 40, 8);
  EXPECT_FALSE(narrow.view.hasPath());
  EXPECT_TRUE(narrow.view.glowLayer().path.isEmpty());
  Renderer wide(36, 40, 8);
  EXPECT_TRUE(wide.view.hasPath());
  // The height left for the notch is 8 - 8 = 0, so the width, which would be ample, does not help.
  Renderer flat(216, 8, 8);  // nothing above the margin
  EXPECT_FALSE(flat.view.hasPath());
}

TEST(HudRendererViewTest, CalibrationsSnapToPixelsAndStayWithinTheNotch) {
  struct Case {
    double inset;
    double scale;
    double expected;
  };
  // The inset is never negative and snaps to whole device pixels: 0.3 at scale 2 is 0.6 pixels,
  // rounded to 1, which is 0.5 points. Halves round up: 1.25 at scale 2 is 2.5 pixels, so 3, which
  // is 1.5 points, and 0.5 at scale 1 becomes 1.
  for (const Case& c : {Case{-3, 2, 0}, Case{0.3, 2, 0.5}, Case{0.2, 2, 0}, Case{0.3, 1, 0},
                        Case{0.5, 1, 1}, Case{1.25, 2, 1.5}}) {
    Renderer r;
    r.view.setBackingScale(c.scale);
    r.view.setContourInsetCalibration(c.inset);
    EXPECT_DOUBLE_EQ(r.view.inset(), c.expected) << c.inset << " at scale " << c.scale;
  }
  Renderer inset;
  inset.view.setContourInsetCalibration(2);
  // The inset of 2 moves the side from 8 to 10 but leaves the open end at y = 40, so the contour
  // still reaches the top of the view.
  EXPECT_EQ(pathPoints(inset.view.coreLayers()[0].path).front(), QPointF(10, 40));
  // A large radius calibration is held to half the height inside the inset.
  Renderer round;
  round.view.setContourInsetCalibration(2);
  round.view.setCornerRadiusCalibration(100);
  EXPECT_DOUBLE_EQ(round.view.cornerRadius(), (32 - 4) / 2.0);
}

TEST(HudRendererViewTest, StateAnimationsFollowTheIntensity) {
  Renderer r;
  r.view.setAnimationIntensity(0.1);  // as slow as 0.2
  r.view.setVisualState(HudVisualState::working);
  auto running = r.view.runningAnimations();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].layer, "glow");
  // The duration is a base divided by the intensity, and the intensity used has a floor of 0.2.
  // Working gives 2.2 s / 0.2 = 11 s; waiting below gives 1.4 s / 0.2 = 7 s, and 1.4 s at full
  // intensity.
  EXPECT_EQ(running[0].duration, std::chrono::milliseconds(11000));
  EXPECT_TRUE(running[0].reversing);
  // A loop count of -1 means without end, as in Qt's own animations.
  EXPECT_EQ(running[0].loopCount, -1);
  EXPECT_EQ(running[0].keyFrames.front().second, 0.38);
  // A new state replaces the running animation; the count below stays at one and does not grow.
  r.view.setVisualState(HudVisualState::waiting);
  running = r.view.runningAnimations();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].duration, std::chrono::milliseconds(7000));
  EXPECT_EQ(running[0].keyFrames.front().second, 0.22);
  r.view.setAnimationIntensity(1);
  EXPECT_EQ(r.view.runningAnimations()[0].duration, std::chrono::milliseconds(1400));
  for (HudVisualState still :
       {HudVisualState::idle, HudVisualState::completed, HudVisualState::disconnected}) {
    r.view.setVisualState(still);
    EXPECT_TRUE(r.view.runningAnimations().empty()) << rawValue(still);
  }
  r.view.setVisualState(HudVisualState::working);
  // Zero is not raised to the floor of 0.2: it turns the movement off.
  r.view.setAnimationIntensity(0);
  EXPECT_TRUE(r.view.runningAnimations().empty());
  // Stopped by the manager, restarted by the next application of the appearance.
  r.view.setAnimationIntensity(0.75);
  r.view.stopAnimations();
  EXPECT_TRUE(r.view.runningAnimations().empty());
  r.view.applyAppearance();
  EXPECT_EQ(r.view.runningAnimations().size(), 1u);
}

TEST(HudRendererViewTest, AnErrorBlinksTwiceThenStaysSteady) {
  Renderer r;
  r.view.setVisualState(HudVisualState::error);
  const auto running = r.view.runningAnimations();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].duration, std::chrono::milliseconds(900));
  EXPECT_EQ(running[0].loopCount, 1);
  // Pairs of a fraction of the duration and an opacity. The two dips lie at 0.18 and 0.54, and the
  // last frame at 0.72 is reached after 648 of the 900 ms, leaving the rest steady.
  const std::vector<std::pair<double, double>> frames{
      {0, 1}, {0.18, 0.25}, {0.36, 1}, {0.54, 0.25}, {0.72, 1}};
  EXPECT_EQ(running[0].keyFrames, frames);
  QVariantAnimation* animation = r.view.glowLayer().animation.data();
  ASSERT_NE(animation, nullptr);
  // Moves the animation by hand, so the test reads exact points of the curve without waiting.
  animation->setCurrentTime(162);  // 0.18 of 0.9 s
  EXPECT_NEAR(r.view.glowLayer().presentationOpacity(), 0.25, 1e-6);
  animation->setCurrentTime(486);
  EXPECT_NEAR(r.view.glowLayer().presentationOpacity(), 0.25, 1e-6);
  animation->setCurrentTime(900);
  // During the blink the key frame's value is shown as it is, 0.25 at the dips. Once it ends, the
  // layer's own opacity counts again: the error state's 1 times the glow's factor of 0.72.
  EXPECT_NEAR(r.view.glowLayer().presentationOpacity(), 1.0 * 0.72, 1e-9)
      << "steady after the blinks";
}

TEST(HudRendererViewTest, StateColoursAndDebugModes) {
  Renderer r;
  r.view.setVisualState(HudVisualState::idle);
  // A reference to the view's own layer, so the checks further down see what each later call makes
  // of it.
  const HudLayer& core = r.view.coreLayers()[0];
  EXPECT_EQ(core.strokeColor, r.view.accentColor());
  EXPECT_DOUBLE_EQ(core.opacity, 0.28);
  EXPECT_DOUBLE_EQ(core.lineWidth, 1.5);
  EXPECT_DOUBLE_EQ(r.view.glowLayer().lineWidth, 5);  // 40 / 3, held to 5
  r.view.setGlowEnabled(false);
  EXPECT_DOUBLE_EQ(r.view.glowOpacity(), 0);
  // The glow is still switched off from above, and stays off through the modes that follow; this
  // mode overrides the switch while it is set.
  r.view.setDebugMode(ContourDebugMode::glow);
  EXPECT_DOUBLE_EQ(r.view.glowOpacity(), 0.28 * 0.72) << "the glow mode draws it anyway";
  r.view.setDebugMode(ContourDebugMode::solidContour);
  EXPECT_TRUE(r.view.glowLayer().hidden);
  EXPECT_EQ(core.lineWidth, 2);
  EXPECT_EQ(core.opacity, 1);
  r.view.setDebugMode(ContourDebugMode::panelBounds);
  EXPECT_TRUE(core.hidden);
  EXPECT_FALSE(r.view.boundsTestLayer().hidden);
  // Changing the mode must also put away what the previous mode showed, which is why the bounds
  // layer is checked again at the end.
  r.view.setDebugMode(ContourDebugMode::bottomEdgeGeometry);
  EXPECT_FALSE(r.view.bottomGeometryLayer().hidden);
  EXPECT_FALSE(r.view.bottomBandLayer().hidden);
  EXPECT_FALSE(r.view.clippingBoundaryLayer().hidden);
  EXPECT_TRUE(r.view.boundsTestLayer().hidden);
}

TEST(HudRendererViewTest, DrawsTheSolidContourInYellowAlongTheNotch) {
  Renderer r;
  r.view.setDebugMode(ContourDebugMode::solidContour);
  const QImage image = grab(r.view);
  ASSERT_EQ(image.size(), QSize(216, 40));
  // Points on the left side, the bottom and the right side. The line is 2 wide and centred on the
  // contour, so at x = 208 it covers 207 to 209 and column 207 is fully painted, as is column 8 at
  // the left.
  for (QPoint at : {QPoint(8, 30), QPoint(8, 20), QPoint(60, 8), QPoint(150, 8), QPoint(207, 30)}) {
    const QColor c = probe(image, at.x(), at.y());
    EXPECT_GT(c.alpha(), 200) << at.x() << "," << at.y();
    EXPECT_GT(c.red(), 200);
    EXPECT_GT(c.green(), 150);
    EXPECT_LT(c.blue(), 60);
  }
  // Nothing inside the notch, nothing below the line (no glow in this mode).
  EXPECT_EQ(probe(image, 108, 25).alpha(), 0);
  EXPECT_EQ(probe(image, 108, 3).alpha(), 0);
}

TEST(HudRendererViewTest, DrawsOnlyTheBoundsInThePanelBoundsMode) {
  Renderer r;
  // This state has a green core, so a core wrongly left visible would change the colour on the
  // notch's edge.
  r.view.setVisualState(HudVisualState::completed);
  r.view.setDebugMode(ContourDebugMode::panelBounds);
  const QImage image = grab(r.view);
  const QColor inside = probe(image, 108, 20);
  EXPECT_NEAR(inside.alphaF(), 0.28, 0.03);
  EXPECT_GT(inside.red(), inside.green());  // pink
  // On the bottom edge of the notch the fill is all there is: no green core.
  EXPECT_EQ(probe(image, 108, 8), inside);
  // The outline runs half a point inside the view, so the leftmost pixel column is its own.
  const QColor outline = probe(image, 0, 20);
  EXPECT_GT(outline.green(), 150);
  EXPECT_GT(outline.red(), 200);
}

TEST(HudRendererViewTest, DrawsTheIdleCoreInOrangeAtItsOpacity) {
  Renderer r;
  // The glow would add its own alpha on the same pixels, and the value below is for the core line
  // alone.
  r.view.setGlowEnabled(false);
  const QImage image = grab(r.view);
  // The 1.5-point line on y = 8 covers three quarters of each pixel row beside it.
  const QColor c = probe(image, 108, 8);
  // The line covers y from 7.25 to 8.75, so row 8 gets 0.75 of the opacity 0.28, which is 0.21.
  EXPECT_NEAR(c.alphaF(), 0.28 * 0.75, 0.04);
  EXPECT_GT(c.red(), c.green());
  EXPECT_GT(c.green(), c.blue());
  EXPECT_EQ(probe(image, 108, 25).alpha(), 0);
}

TEST(HudRendererViewTest, ALiveGlowGivesWayToTheStateColoursUnderADebugMode) {
  Renderer r;
  r.view.setVisualState(HudVisualState::completed);
  // The style is set once and outlasts the debug modes: going back to production at the end brings
  // the halo back without another call.
  r.view.setLiveGlow(LiveGlowStyle{{{P::claudeCode, true, true}}, 1});
  EXPECT_FALSE(r.view.runningAnimations().empty());
  EXPECT_EQ(r.view.halos()[0].opacity, 1);
  for (ContourDebugMode mode : {ContourDebugMode::panelBounds, ContourDebugMode::solidContour,
                                ContourDebugMode::glow, ContourDebugMode::bottomEdgeGeometry}) {
    r.view.setDebugMode(mode);
    EXPECT_EQ(r.view.halos()[0].opacity, 0) << rawValue(mode);
    EXPECT_EQ(r.view.attentionGlows()[0].opacity, 0);
    EXPECT_FALSE(r.view.coreLayers()[0].mask.has_value());
  }
  r.view.setDebugMode(ContourDebugMode::glow);
  const QImage image = grab(r.view);
  const QColor core = probe(image, 108, 8);
  EXPECT_GT(core.green(), core.red()) << "the completed state's green";
  r.view.setDebugMode(ContourDebugMode::production);
  EXPECT_EQ(r.view.halos()[0].opacity, 1);
}

TEST(HudRendererViewTest, EntriesSplitTheContourIntoEqualStrips) {
  Renderer r;
  const LiveGlowStyle three{{{P::claudeCode}, {P::codex}, {P::openCode}}, 1};
  r.view.setLiveGlow(three);
  EXPECT_EQ(r.view.segmentCount(), 3);
  // Each strip is 216 / 3 = 72 wide. The outer two reach 26 further, and all reach 26 above and
  // below (40 + 52 = 92), so the halo outside the view is not cut off. The masks come in pairs: 2j
  // for the halo of strip j and 2j + 1 for its core.
  EXPECT_EQ(r.view.masks()[0], QRectF(-26, -26, 72 + 26, 92));
  EXPECT_EQ(r.view.masks()[2], QRectF(72, -26, 72, 92));
  EXPECT_EQ(r.view.masks()[4], QRectF(144, -26, 72 + 26, 92));
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(r.view.halos()[j].mask, r.view.masks()[2 * j]);
    EXPECT_EQ(r.view.coreLayers()[j].mask, r.view.masks()[2 * j + 1]);
    EXPECT_FALSE(r.view.coreLayers()[j].hidden);
  }
  // The fourth core and halo have no entry; they are made invisible through their opacity, and the
  // glow of the state is off as long as a live glow is set.
  EXPECT_EQ(r.view.coreLayers()[3].opacity, 0);
  EXPECT_EQ(r.view.halos()[3].opacity, 0);
  EXPECT_EQ(r.view.glowOpacity(), 0);

  const LiveGlowStyle five{
      {{P::claudeCode}, {P::codex}, {P::openCode}, {P::chatGPT}, {P::claudeCode}}, 1};
  r.view.setLiveGlow(five);
  // There are four strips at most, so the fifth entry gets none.
  EXPECT_EQ(r.view.segmentCount(), 4);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(r.view.halos()[j].opacity, 1) << j;

  r.view.setLiveGlow(LiveGlowStyle{{{P::codex}}, 1});
  EXPECT_EQ(r.view.segmentCount(), 1);
  // A single entry owns the whole contour and needs no mask, so the strips of the earlier style
  // must be cleared.
  EXPECT_FALSE(r.view.coreLayers()[0].mask.has_value());
  EXPECT_FALSE(r.view.halos()[0].mask.has_value());

  // An empty style is still a live glow, one with nothing in it, so the state's colours do not
  // return. The segment count stays at 1 and does not drop to zero.
  r.view.setLiveGlow(LiveGlowStyle{});  // empty: nothing glows
  EXPECT_EQ(r.view.segmentCount(), 1);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(r.view.halos()[j].opacity, 0);
  EXPECT_EQ(r.view.coreLayers()[0].opacity, 0);
}

// The halo's combined opacity at distance d from the line: every shape whose band reaches d.
double haloOpacityAt(const HudLayer& halo, double d) {
  // The shapes are strokes laid over one another on the same line, each reaching half its width to
  // either side. What shines through is the product of one minus each alpha. With widths of 2 to
  // 28, all 14 shapes count at distance 0.5, seven at 7.5, and only the widest at 13.5.
  double clear = 1;
  for (const HudLayer& shape : halo.sublayers) {
    if (shape.lineWidth / 2 > d) clear *= 1 - shape.strokeColor.alphaF();
  }
  return 1 - clear;
}

TEST(HudRendererViewTest, TheHaloFadesSoftlyToItsSpread) {
  Renderer r;
  r.view.setLiveGlow(LiveGlowStyle{{{P::claudeCode, true, false}}, 1});
  const HudLayer& halo = r.view.halos()[0];
  ASSERT_EQ(halo.sublayers.size(), 14u);
  EXPECT_DOUBLE_EQ(halo.sublayers[0].lineWidth, 2);
  EXPECT_DOUBLE_EQ(halo.sublayers[13].lineWidth, 28);
  // The fade follows (1 - d / 14) to the power 2.2, at full strength for a bright entry: 0.92 at
  // 0.5, 0.18 at 7.5 and next to nothing at 13.5, so no rim shows where the halo ends.
  EXPECT_NEAR(haloOpacityAt(halo, 0.5), 0.92, 0.01);
  EXPECT_NEAR(haloOpacityAt(halo, 7.5), 0.18, 0.01);
  EXPECT_NEAR(haloOpacityAt(halo, 13.5), std::pow(0.5 / 14, 2.2), 0.005);

  r.view.setGlowThickness(0);  // as 0.25: spread 8
  // The widest shape is twice the spread, so 16 stands for 8 and 48 below for 24. The number of
  // shapes does not change with the thickness, and the core's line scales separately, 0.25 * 1.5.
  EXPECT_NEAR(halo.sublayers[13].lineWidth, 16, 1e-9);
  EXPECT_NEAR(r.view.coreLayers()[0].lineWidth, 0.25 * 1.5, 1e-9);
  r.view.setGlowThickness(3);
  EXPECT_NEAR(halo.sublayers[13].lineWidth, 48, 1e-9);

  r.view.setGlowThickness(1);
  r.view.setLiveGlow(LiveGlowStyle{{{P::claudeCode, false, false}}, 1});
  // An entry that is not bright has a strength of 0.4 * 0.72 + 0.5 = 0.788, spread by the same
  // fade as above, which makes about 0.73 at this distance.
  EXPECT_NEAR(haloOpacityAt(halo, 0.5), (0.4 * 0.72 + 0.5) * std::pow(1 - 0.5 / 14, 2.2), 0.01);
  EXPECT_DOUBLE_EQ(r.view.coreLayers()[0].opacity, 0.9);
  r.view.setGlowEnabled(false);
  EXPECT_NEAR(haloOpacityAt(halo, 0.5), 0, 1e-9);
}

TEST(HudRendererViewTest, OnlyTheFirstBrightEntryLightsTheBlobs) {
  Renderer r;
  r.view.setLiveGlow(LiveGlowStyle{{{P::claudeCode, false, true}}, 1});
  EXPECT_EQ(r.view.attentionGlows()[0].opacity, 0) << "pulsing is not enough";

  // The blobs belong to the second entry here: the first is not bright, and the third, though
  // bright, comes too late. Its pulse must not reach the blobs either.
  r.view.setLiveGlow(
      LiveGlowStyle{{{P::claudeCode}, {P::codex, true, false}, {P::openCode, true, true}}, 1});
  const ColorPalette codex = iconPalette(P::codex);
  // Built from floats like the view's own colour, because QColor compares more than 8 bits per
  // channel and a colour made from whole numbers might not be equal.
  auto expected = [](const RGBColor& c, double a) {
    return QColor::fromRgbF(static_cast<float>(c.red / 255), static_cast<float>(c.green / 255),
                            static_cast<float>(c.blue / 255), static_cast<float>(a));
  };
  EXPECT_EQ(r.view.attentionGlows()[0].gradientColor, expected(codex[3], 0.85));
  EXPECT_EQ(r.view.attentionGlows()[1].gradientColor, expected(codex[4], 0.7));
  // 0.45 * 0.72 + 0.55 = 0.874.
  EXPECT_NEAR(r.view.attentionGlows()[0].opacity, 0.45 * 0.72 + 0.55, 1e-9);
  EXPECT_TRUE(r.view.attentionGlows()[0].animation.isNull()) << "codex's entry does not pulse";
  // Two wide blobs straddle the notch's bottom edge, left and right of its centre.
  EXPECT_EQ(r.view.attentionGlows()[0].frame, QRectF(108 - 34 - 78, 8 - 2 - 22.1, 156, 44.2));
  // The centres lie 34 to either side of the middle, 108, and at y = 8 - 2 = 6, just under the
  // edge. With a half width of 78 the blobs reach from -4 to 152 and from 64 to 220, so they
  // overlap in the middle.
  EXPECT_EQ(r.view.attentionGlows()[1].frame, QRectF(108 + 34 - 78, 8 - 2 - 22.1, 156, 44.2));
}

TEST(HudRendererViewTest, ANewColourRevisionReappliesTheColours) {
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors(defaults);
  ZembrolSettings settings(defaults, colors);
  Renderer r;
  r.view.setColorSource(&settings);
  const std::vector<LiveGlowEntry> entries{{P::claudeCode, false, false}};
  const std::int64_t revision = colors.revision();
  r.view.setLiveGlow(LiveGlowStyle{entries, revision});
  const QColor before = r.view.coreLayers()[0].strokeColor;
  // The colour store counts its revision up with the change, but the view is not told. It compares
  // the style it is given with the last one, so whoever changes colours has to send the new
  // revision for them to show.
  colors.set(AgentColorChoice(AgentColorChoice::Kind::brightBlue), P::claudeCode);
  r.view.setLiveGlow(LiveGlowStyle{entries, revision});
  EXPECT_EQ(r.view.coreLayers()[0].strokeColor, before) << "the same style is not re-applied";
  r.view.setLiveGlow(LiveGlowStyle{entries, colors.revision()});
  EXPECT_NE(r.view.coreLayers()[0].strokeColor, before);
}

TEST(HudRendererViewTest, DrawsAnAgentsPrimaryColourOnTheNotchsBottomEdge) {
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors(defaults);
  ZembrolSettings settings(defaults, colors);
  Renderer r;
  r.view.setColorSource(&settings);
  r.view.setLiveGlow(LiveGlowStyle{{{P::claudeCode, true, false}}, 1});
  const QImage image = grab(r.view);
  const RGBColor primary = settings.primaryColor(P::claudeCode);
  const QColor c = probe(image, 108, 8);
  // Core and halo together make this pixel almost opaque, and in an offscreen grab no desktop
  // shows through, so the tolerance can be tighter than on a real screen.
  EXPECT_GT(c.alpha(), 230);
  EXPECT_NEAR(c.red(), primary.red, 25);
  EXPECT_NEAR(c.green(), primary.green, 25);
  EXPECT_NEAR(c.blue(), primary.blue, 25);
}

TEST(HudRendererViewTest, PulsingEntriesAnimateHaloAndCoreUnderOneKey) {
  Renderer r;
  r.view.setLiveGlow(LiveGlowStyle{{{P::claudeCode, true, true}, {P::codex, false, false}}, 1});
  const auto running = r.view.runningAnimations();
  std::vector<QString> layers;
  for (const auto& info : running) layers.push_back(info.layer);
  // The second entry does not pulse, so there is no core1 or halo1. Both blobs follow the first
  // bright entry, which does. The list is ordered by kind of layer, so index 0 is a core and index
  // 2 a blob.
  EXPECT_EQ(layers, (std::vector<QString>{"core0", "halo0", "attention0", "attention1"}));
  EXPECT_EQ(running[0].duration, std::chrono::milliseconds(850));
  EXPECT_EQ(running[0].keyFrames.front().second, 0.08);
  EXPECT_EQ(running[2].duration, std::chrono::milliseconds(1400));
  EXPECT_EQ(running[2].keyFrames.front().second, 0.25);
  // The animations are children of the view under one object name, so they can be found together,
  // whichever layer they drive.
  EXPECT_EQ(r.view.findChildren<QVariantAnimation*>(HudRendererView::kAnimationKey).size(), 4);
  r.view.stopAnimations();
  EXPECT_TRUE(r.view.runningAnimations().empty());
}

// ---- What a pulse costs ----

// A frame source whose frames come only when the test ticks the clock.
class HeldFrames final : public DisplayFrameSource {
 public:
  // Keeps a reference to the test's flag, which must outlive the source. The flag tells whether
  // the frame clock currently wants frames.
  explicit HeldFrames(bool& running) : m_running(running) {}
  void start() override { m_running = true; }
  void stop() override { m_running = false; }

 private:
  bool& m_running;
};

// A test makes a frame by advancing the clock and then calling tick(). The clock and the flag
// stand before the frame clock because it uses both, and the factory captures this, so the struct
// must stay where it was made.
struct ManualFrames {
  testing::ManualClock clock;
  bool running = false;
  FrameClock frames{
      clock, [this](std::function<void()>) { return std::make_unique<HeldFrames>(running); }};
};

// A contour panel's content as the window manager builds it, on a test's frame clock.
struct Panel {
  // The container is the view's 216 by 40 with 26 on each side, 268 by 92, the room the halo
  // needs. The frame clock is held by address, so it must outlive the panel; the tests declare it
  // first.
  explicit Panel(FrameClock& frames) {
    container.resize(268, 92);
    view = new HudRendererView();
    container.addRenderer(view);
    view->setFrameClock(&frames);
    view->setViewFrame({26, 26, 216, 40});
    view->setBottomRenderMargin(8);
    view->requestLayout();
    container.installEventFilter(&paints);
  }
  // Sits on the container, so several layers changing in one frame count as a single paint.
  // Returning false lets the event go on to the widget.
  struct PaintCounter : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++count;
      return false;
    }
  };
  HudGlowContainer container;
  HudRendererView* view = nullptr;
  PaintCounter paints;
};

// Bright and pulsing twice over: two cores, two halos and the two blobs move.
const LiveGlowStyle kTwoPulsing{{{P::claudeCode, true, true}, {P::codex, true, true}}, 1};

TEST(HudRendererViewTest, APulseFrameBlitsItsLayersAndRasterisesNothing) {
  Renderer r;
  r.view.setLiveGlow(kTwoPulsing);
  const auto paint = [&r] {
    testing::CountingPaintDevice device(QSize(268, 92));
    QPainter painter(&device);
    // The origin is the view's lower left corner in the device: 26 from the left and 26 + 40 = 66
    // from the top, because the scene counts y upwards.
    r.view.paintScene(painter, QPointF(26, 66));
    painter.end();
    return device.counts;
  };
  // The first paint draws the layers into their images. The counter is read after it, so what
  // follows measures a pulse and not this first drawing.
  paint();
  const int drawn = r.view.layerImagesDrawn();
  for (QVariantAnimation* animation :
       r.view.findChildren<QVariantAnimation*>(HudRendererView::kAnimationKey)) {
    // Only opacities change here, and an image can be blended with another opacity without being
    // drawn anew.
    animation->setCurrentTime(300);
  }
  const testing::PaintCounts frame = paint();
  EXPECT_EQ(frame.paths, 0) << "no stroke or fill is rasterised again for a pulse";
  EXPECT_EQ(frame.images, 2 /*blobs*/ + 2 /*halos*/ + 2 /*cores*/);
  EXPECT_EQ(r.view.layerImagesDrawn(), drawn) << "the look has not changed";

  r.view.setGlowThickness(2);
  paint();
  EXPECT_GT(r.view.layerImagesDrawn(), drawn) << "a new look is drawn anew";
}

TEST(HudRendererViewTest, ThePulseMovesOnlyWhileThePanelIsShown) {
  ManualFrames f;
  Panel panel(f.frames);
  panel.view->setLiveGlow(kTwoPulsing);
  EXPECT_FALSE(f.running) << "not shown yet";
  EXPECT_FALSE(panel.view->isAnimating());

  panel.container.show();
  EXPECT_TRUE(f.running);
  EXPECT_TRUE(panel.view->isAnimating());
  panel.container.hide();
  // Hiding stops the frames but keeps the animations, so the view needs no new style when it is
  // shown again.
  EXPECT_FALSE(f.running) << "a hidden panel's pulse stands still";
  EXPECT_FALSE(panel.view->runningAnimations().empty())
      << "and goes on where it is when shown again";
  panel.container.show();
  EXPECT_TRUE(f.running);

  panel.view->setLiveGlow(LiveGlowStyle{{{P::claudeCode, true, false}}, 1});
  EXPECT_FALSE(f.running) << "nothing moves";
  // Set while a live glow covers it, so nothing blinks yet. Taking the live glow away with nullopt
  // brings the state and its blink to the front.
  panel.view->setVisualState(HudVisualState::error);  // a blink that ends
  panel.view->setLiveGlow(std::nullopt);
  EXPECT_TRUE(f.running);
  f.clock.advance(std::chrono::milliseconds(900));
  // The advance is exactly the blink's length. The view learns of the end only through a frame,
  // and then gives up its claim on the clock.
  f.frames.tick();
  EXPECT_FALSE(f.running) << "an animation that has ended lets the clock go";
  EXPECT_TRUE(panel.view->runningAnimations().empty());
}

TEST(HudRendererViewTest, AFrameRedrawsOnlyWhenAnOpacityAsDrawnChanges) {
  ManualFrames f;
  Panel panel(f.frames);
  panel.view->setLiveGlow(kTwoPulsing);
  panel.container.show();
  // The tick only lets the view ask for a redraw; the paint event comes when events are processed,
  // so both are needed before the count is read.
  const auto frame = [&] {
    f.frames.tick();
    QCoreApplication::processEvents();
    return panel.paints.count;
  };
  // This first frame takes in the paint that showing the panel causes, so the later comparisons
  // start from a settled count.
  int paints = frame();
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(frame(), paints) << "the clock has not moved: nothing to draw";
  f.clock.advance(std::chrono::milliseconds(67));  // one frame of a pulse
  // Exactly one more, although six layers changed.
  EXPECT_EQ(frame(), paints + 1);
  paints = panel.paints.count;
  // The view's own frame, which the clock would not yet call so soon after the last.
  f.clock.advance(std::chrono::microseconds(100));  // under 1/255 of the pulse
  // Calls the view directly to get round the clock's spacing of frames. The opacity has moved by
  // less than one step of an 8-bit channel, so a redraw would put the same pixels on the screen.
  panel.view->animationFrame();
  QCoreApplication::processEvents();
  EXPECT_EQ(panel.paints.count, paints);
  // Two pulses a frame, one redraw.
  f.clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(frame(), paints + 1);
}

// The pulses are slow fades: the view asks the clock for a pulse's frames, not the display's;
// a flash that ends asks for every frame while it lasts.
TEST(HudRendererViewTest, ItsPulsesAskForAPulsesRate) {
  ManualFrames f;
  Panel panel(f.frames);
  panel.view->setLiveGlow(kTwoPulsing);
  panel.container.show();
  ASSERT_TRUE(panel.view->isAnimating());
  EXPECT_DOUBLE_EQ(f.frames.rate(), FrameClock::kPulseFramesPerSecond);
  const int before = panel.paints.count;
  // The display ticks 60 times in this second, but the paints must stay at the slower rate the
  // view asked for, whatever the display's own rate is.
  for (int i = 0; i < 60; ++i) {  // one second of a 60 Hz display
    f.clock.advance(std::chrono::microseconds(16667));
    f.frames.tick();
    QCoreApplication::processEvents();
  }
  EXPECT_LE(panel.paints.count - before, 15);
}

}  // namespace
}  // namespace zembrol
