// The live notch preview off screen: the mock notch's outline, the stage sizes around the
// imitated notch, which display is imitated, what the one glow renderer is given, and grabs of
// the stage probed for the desktop, the menu bar, the black notch and the glow.

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>

#include "shell/zembrol_settings.h"
#include "hud/hud_renderer_view.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "support/accessible_text.h"
#include "support/in_memory_user_defaults.h"
#include "windows/notch_preview.h"
#include "windows/notched_panel.h"

namespace zembrol {
namespace {

using P = AgentProvider;

using testing::notchedPanel;

// A 1920 × 1080 monitor with a 24-point panel at the top and no notch.
ScreenInfo monitor(std::string name = "HDMI-1") {
  ScreenInfo screen;
  screen.name = std::move(name);
  screen.frame = Rect{0, 0, 1920, 1080};
  screen.visibleFrame = Rect{0, 0, 1920, 1056};
  screen.scale = 1;
  return screen;
}

TEST(PhysicalNotchShapeTest, CornerRadiusFollowsTheHeight) {
  const std::vector<std::pair<double, double>> cases{{2, 1}, {4, 2}, {6, 2}, {10, 3}, {32, 9.6}};
  for (const auto& [height, radius] : cases) {
    EXPECT_DOUBLE_EQ(PhysicalNotchShape::cornerRadius(height), radius) << "height " << height;
  }
}

TEST(PhysicalNotchShapeTest, HangsFromTheTopWithRoundedBottomCorners) {
  const QPainterPath path = PhysicalNotchShape::path(QRectF(10, 0, 188, 32));
  EXPECT_EQ(path.boundingRect(), QRectF(10, 0, 188, 32));
  // Square at the top, 9.6 rounded at the bottom.
  EXPECT_TRUE(path.contains(QPointF(10.3, 0.3)));
  EXPECT_TRUE(path.contains(QPointF(197.7, 0.3)));
  EXPECT_FALSE(path.contains(QPointF(10.8, 31.2)));
  EXPECT_FALSE(path.contains(QPointF(197.2, 31.2)));
  EXPECT_TRUE(path.contains(QPointF(104, 31.8)));
  // Below a height of 4 each side is straight only in its upper half.
  const QPainterPath flat = PhysicalNotchShape::path(QRectF(0, 0, 40, 2));
  EXPECT_EQ(flat.elementAt(2).y, 1.0);
}

TEST(NotchPreviewStageTest, MarginIsEightPointsUnderANotchAndNoneUnderACapsule) {
  for (double scale : {1.0, 2.0, 3.0}) {
    const NotchGeometry geometry = NotchGeometry::forScreen(notchedPanel(scale).descriptor());
    ASSERT_EQ(geometry.mode, DisplayMode::hardwareNotch);
    const NotchPreviewStage stage = previewStage(geometry);
    EXPECT_NEAR(stage.margin, 8, 1e-9) << "scale " << scale;
    EXPECT_DOUBLE_EQ(stage.px, 1 / scale);
    EXPECT_EQ(stage.notchSize, (Size{188, 32}));
    EXPECT_DOUBLE_EQ(stage.rendererSize.width, 204);
    EXPECT_DOUBLE_EQ(stage.rendererSize.height, 32 + stage.margin);
  }
  const NotchGeometry capsule = NotchGeometry::forScreen(monitor().descriptor());
  ASSERT_EQ(capsule.mode, DisplayMode::topCapsule);
  const NotchPreviewStage stage = previewStage(capsule);
  EXPECT_EQ(stage.margin, 0);
  EXPECT_DOUBLE_EQ(stage.rendererSize.width, capsule.hudRect.width + 16);
  EXPECT_DOUBLE_EQ(stage.rendererSize.height, capsule.hudRect.height);
}

TEST(PreviewScreenGeometryTest, ImitatesTheBuiltInPanelElseThePrimaryScreen) {
  // The built-in panel wins even when a monitor is the primary screen.
  StaticScreenSource screens({monitor(), notchedPanel(2)});
  NotchGeometry geometry = previewScreenGeometry(screens);
  EXPECT_EQ(geometry.screenID, "eDP-1");
  EXPECT_EQ(geometry.mode, DisplayMode::hardwareNotch);
  EXPECT_EQ(geometry.scale, 2);

  // A notched screen that is not a laptop panel is imitated only as the primary screen.
  screens.setScreens({notchedPanel(2, "DP-2"), monitor()});
  geometry = previewScreenGeometry(screens);
  EXPECT_EQ(geometry.screenID, "DP-2");
  screens.setScreens({monitor(), notchedPanel(2, "DP-2")});
  geometry = previewScreenGeometry(screens);
  EXPECT_EQ(geometry.screenID, "HDMI-1");
  EXPECT_EQ(geometry.mode, DisplayMode::topCapsule);

  // No screen at all: still a capsule to draw.
  screens.setScreens({});
  geometry = previewScreenGeometry(screens);
  EXPECT_EQ(geometry.mode, DisplayMode::topCapsule);
  EXPECT_GT(geometry.hudRect.width, 0);
  EXPECT_GT(geometry.hudRect.height, 0);
}

TEST(NotchGlowRendererPreviewTest, ConfiguresTheRendererAndItsLiveGlow) {
  HudRendererView renderer;
  renderer.setViewFrame({0, 0, 204, 40});
  NotchGlowRendererPreview preview;
  preview.appearance = {P::openCode, 0.3, 2.4, false, 0.1, -1.5, 2.5, 7};
  preview.bottomRenderMargin = 8;
  preview.configure(renderer);
  EXPECT_EQ(renderer.glowIntensity(), 0.3);
  EXPECT_EQ(renderer.glowThickness(), 2.4);
  EXPECT_FALSE(renderer.glowEnabled());
  EXPECT_EQ(renderer.animationIntensity(), 0.1);
  EXPECT_EQ(renderer.contourInsetCalibration(), -1.5);
  EXPECT_EQ(renderer.cornerRadiusCalibration(), 2.5);
  EXPECT_EQ(renderer.bottomRenderMargin(), 8);
  ASSERT_TRUE(renderer.liveGlow().has_value());
  EXPECT_EQ(*renderer.liveGlow(), (LiveGlowStyle{{{P::openCode, true, true}}, 7}));
  // Laid out with the margin: the notch starts 8 points up and 8 in.
  EXPECT_EQ(renderer.notchRect(), QRectF(8, 8, 188, 32));
  // The visual state and debug mode stay the renderer's own.
  EXPECT_EQ(renderer.visualState(), HudVisualState::idle);
  EXPECT_EQ(renderer.debugMode(), ContourDebugMode::production);
}

struct PreviewStage {
  explicit PreviewStage(std::vector<ScreenInfo> list = {notchedPanel()})
      : colors(defaults),
        settings(defaults, colors),
        screens(std::move(list)),
        preview(&settings, &screens) {
    preview.resize(560, 112);
  }
  // The renderer's pulses stopped, so every layer is drawn at its full opacity.
  QImage grab() {
    preview.renderer().stopAnimations();
    return preview.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  }
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors;
  ZembrolSettings settings;
  StaticScreenSource screens;
  NotchAppearancePreview preview;
};

double hueDistance(const QColor& a, const QColor& b) {
  const int d = std::abs(a.hsvHue() - b.hsvHue());
  return std::min(d, 360 - d);
}

QColor qcolor(const RGBColor& c) {
  return QColor(int(std::lround(c.red)), int(std::lround(c.green)), int(std::lround(c.blue)));
}

TEST(NotchAppearancePreviewTest, TheRendererSitsAroundTheNotchAtTheTopCentre) {
  PreviewStage stage;
  EXPECT_EQ(stage.preview.notchRect(), QRectF(186, 0, 188, 32));
  EXPECT_EQ(stage.preview.rendererRect(), QRectF(178, 0, 204, 40));
  EXPECT_EQ(stage.preview.renderer().boundsSize(), (Size{204, 40}));
  EXPECT_EQ(stage.preview.renderer().bottomRenderMargin(), 8);
  EXPECT_EQ(stage.preview.renderer().backingScale(), 2);
  stage.grab();  // delivers the pending resize
  EXPECT_EQ(stage.preview.renderer().geometry(), QRect(178, 0, 204, 40));
  stage.preview.resize(400, 112);
  stage.grab();
  EXPECT_EQ(stage.preview.renderer().geometry(), QRect(98, 0, 204, 40));
}

TEST(NotchAppearancePreviewTest, DrawsTheDesktopMenuBarNotchAndGlowInTheAgentsColour) {
  PreviewStage stage;
  stage.preview.setAppearance({P::codex});
  const QImage image = stage.grab();
  // The desktop's gradient: lighter and bluer at the top left than at the bottom right.
  const QColor topLeft = image.pixelColor(20, 40);
  const QColor bottomRight = image.pixelColor(540, 105);
  EXPECT_GT(topLeft.blue(), topLeft.red());
  EXPECT_GT(topLeft.lightness(), bottomRight.lightness());
  // The menu bar's first dot (3 × 3 at 14, 10.5) is brighter than the desktop beside it.
  EXPECT_GT(image.pixelColor(15, 12).lightness(), image.pixelColor(30, 12).lightness() + 40);
  // The notch is black inside, above the glow's reach.
  EXPECT_EQ(image.pixelColor(280, 5), QColor(Qt::black));
  // Just under the notch's bottom edge the glow has Codex's colour.
  const QColor glow = image.pixelColor(280, 32);
  const QColor codex = qcolor(stage.settings.primaryColor(P::codex));
  EXPECT_LT(hueDistance(glow, codex), 20) << glow.name().toStdString();
  EXPECT_GT(glow.hsvSaturation(), 90);
}

TEST(NotchAppearancePreviewTest, ANewAgentColourChangesOnlyTheGlowsPixels) {
  PreviewStage stage;
  stage.preview.setAppearance({P::codex});
  const QImage before = stage.grab();
  stage.settings.setColorChoice(AgentColorChoice(AgentColorChoice::Kind::pink), P::codex);
  NotchAppearance appearance{P::codex};
  appearance.colorRevision = stage.settings.agentColorRevision();
  stage.preview.setAppearance(appearance);
  const QImage after = stage.grab();
  const QColor pink = qcolor(colors::pinkPalette[0]);
  EXPECT_NE(before.pixelColor(280, 32), after.pixelColor(280, 32));
  EXPECT_LT(hueDistance(after.pixelColor(280, 32), pink), 20);
  EXPECT_EQ(before.pixelColor(20, 40), after.pixelColor(20, 40));
  EXPECT_EQ(before.pixelColor(280, 5), after.pixelColor(280, 5));
}

TEST(NotchAppearancePreviewTest, WithTheGlowOffTheDesktopMenuBarAndNotchRemain) {
  PreviewStage stage;
  NotchAppearance appearance{P::codex};
  appearance.glowEnabled = false;
  stage.preview.setAppearance(appearance);
  const QImage off = stage.grab();
  stage.preview.setAppearance({P::codex});
  const QImage on = stage.grab();
  EXPECT_EQ(off.pixelColor(20, 40), on.pixelColor(20, 40));
  EXPECT_EQ(off.pixelColor(15, 12), on.pixelColor(15, 12));
  EXPECT_EQ(off.pixelColor(280, 5), QColor(Qt::black));
  // The halo under the notch is gone: a few points below the edge only the desktop remains.
  const QColor belowOff = off.pixelColor(230, 37);
  const QColor belowOn = on.pixelColor(230, 37);
  EXPECT_LT(belowOff.hsvSaturation(), belowOn.hsvSaturation());
  EXPECT_LT(belowOff.lightness(), belowOn.lightness());
}

TEST(NotchAppearancePreviewTest, FollowsTheScreenAtEachRebuild) {
  PreviewStage stage({monitor()});
  EXPECT_EQ(stage.preview.geometry().mode, DisplayMode::topCapsule);
  EXPECT_EQ(stage.preview.stage().margin, 0);
  stage.screens.setScreens({notchedPanel(3)});
  stage.preview.setAppearance({P::claudeCode});
  EXPECT_EQ(stage.preview.geometry().mode, DisplayMode::hardwareNotch);
  EXPECT_EQ(stage.preview.renderer().backingScale(), 3);
  EXPECT_NEAR(stage.preview.renderer().bottomRenderMargin(), 8, 1e-9);
}

TEST(NotchAppearancePreviewTest, SpeaksAsOneElementNamingTheAgent) {
  PreviewStage stage;
  EXPECT_EQ(stage.preview.accessibleName(), "Live glow appearance preview");
  QAccessibleInterface* preview = QAccessible::queryAccessibleInterface(&stage.preview);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->text(QAccessible::Name), "Live glow appearance preview");
  EXPECT_EQ(preview->childCount(), 0) << "the embedded renderer is hidden";
  EXPECT_EQ(preview->child(0), nullptr);
  EXPECT_EQ(preview->indexOfChild(QAccessible::queryAccessibleInterface(&stage.preview.renderer())),
            -1);
  const std::vector<std::pair<P, QString>> cases{{P::claudeCode, "Claude Code indicator"},
                                                 {P::codex, "Codex indicator"},
                                                 {P::openCode, "OpenCode indicator"},
                                                 {P::chatGPT, "ChatGPT indicator"}};
  for (const auto& [provider, value] : cases) {
    stage.preview.setAppearance({provider});
    EXPECT_EQ(testing::accessibleText(&stage.preview, QAccessible::Value), value);
  }
}

}  // namespace
}  // namespace zembrol
