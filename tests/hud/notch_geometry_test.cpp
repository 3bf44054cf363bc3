/*
 * Checks how a screen's description becomes the place where the HUD is drawn: around a hardware
 * notch, or in a capsule at the top centre when there is no proper notch. Two helpers build the
 * screens, and the tests change one property at a time. The y axis grows upwards, so the top edge
 * is the frame's height.
 */
#include "hud/notch_geometry.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

// The numbers fit together: the areas beside the notch end at 662 and start at 850, leaving a gap
// 188 wide, and the inset of 32 takes the top from 982 down to 950.
ScreenDescriptor notchedScreen() {
  ScreenDescriptor screen;
  screen.id = "1";
  screen.frame = {0, 0, 1512, 982};
  screen.visibleFrame = {0, 0, 1512, 950};
  screen.safeAreaInsets = {32, 0, 0, 0};
  screen.auxiliaryLeft = Rect{0, 950, 662, 32};
  screen.auxiliaryRight = Rect{850, 950, 662, 32};
  screen.scale = 2;
  return screen;
}

ScreenDescriptor capsuleScreen(double width, double visibleTop, double scale) {
  ScreenDescriptor screen;
  screen.id = "HDMI-1";
  screen.frame = {0, 0, width, 800};
  screen.visibleFrame = {0, 0, width, visibleTop};
  screen.scale = scale;
  return screen;
}

TEST(NotchGeometry, NotchedScreenDrawsAroundTheNotch) {
  const NotchGeometry g = NotchGeometry::forScreen(notchedScreen());
  EXPECT_EQ(g.mode, DisplayMode::hardwareNotch);
  ASSERT_TRUE(g.physicalNotchRect);
  EXPECT_EQ(*g.physicalNotchRect, (Rect{662, 950, 188, 32}));
  EXPECT_EQ(g.hudRect, (Rect{662, 950, 188, 32}));
  EXPECT_EQ(g.availableLeft, 662);
  // The room on the right is what remains past the notch: 1512 - (662 + 188) = 662.
  EXPECT_EQ(g.availableRight, 662);
  EXPECT_EQ(g.safeAreaRect, (Rect{0, 0, 1512, 950}));
  EXPECT_EQ(g.screenID, "1");
  EXPECT_EQ(g.scale, 2);
  EXPECT_EQ(g.auxiliaryLeft, notchedScreen().auxiliaryLeft);
}

TEST(NotchGeometry, AnythingShortOfAProperNotchGivesTheCapsule) {
  struct Case {
    const char* what;
    void (*change)(ScreenDescriptor&);
  };
  // The left area ends at 662, so a right area starting there leaves a gap of zero and one
  // starting at 600 a negative gap. Starting at 1400 with a width of 662, it would end at 2062,
  // beyond the frame's 1512.
  const Case cases[] = {
      {"no top inset", [](ScreenDescriptor& s) { s.safeAreaInsets.top = 0; }},
      {"negative top inset", [](ScreenDescriptor& s) { s.safeAreaInsets.top = -4; }},
      {"left area only", [](ScreenDescriptor& s) { s.auxiliaryRight.reset(); }},
      {"right area only", [](ScreenDescriptor& s) { s.auxiliaryLeft.reset(); }},
      {"areas touch", [](ScreenDescriptor& s) { s.auxiliaryRight->x = 662; }},
      {"areas overlap", [](ScreenDescriptor& s) { s.auxiliaryRight->x = 600; }},
      {"area outside the frame", [](ScreenDescriptor& s) { s.auxiliaryRight->x = 1400; }},
  };
  for (const Case& c : cases) {
    ScreenDescriptor screen = notchedScreen();
    c.change(screen);
    const NotchGeometry g = NotchGeometry::forScreen(screen);
    EXPECT_EQ(g.mode, DisplayMode::topCapsule) << c.what;
    EXPECT_FALSE(g.physicalNotchRect) << c.what;
  }
}

// Centring 96 in 1234.5 gives x = 569.25. At scale 2 that is 1138.5 pixels, rounded to 1139, so x
// becomes 569.5, and the right side keeps 1234.5 - 665.5 = 569.
TEST(NotchGeometry, CapsuleIsSnappedToDevicePixels) {
  const NotchGeometry g = NotchGeometry::forScreen(capsuleScreen(1234.5, 775, 2));
  EXPECT_EQ(g.mode, DisplayMode::topCapsule);
  EXPECT_EQ(g.hudRect, (Rect{569.5, 788, 96, 12}));
  EXPECT_EQ(g.availableLeft, 569.5);
  EXPECT_EQ(g.availableRight, 569);
}

TEST(NotchGeometry, CapsuleSizeIsClamped) {
  EXPECT_EQ(NotchGeometry::forScreen(capsuleScreen(500, 775, 1)).hudRect.width, 48);
  // A hidden menu bar: the visible frame reaches the top.
  EXPECT_EQ(NotchGeometry::forScreen(capsuleScreen(1280, 800, 1)).hudRect.height, 1);
}

TEST(NotchGeometry, ScaleOfOneOrLessRoundsToWholePoints) {
  // A scale below one must not be used for snapping: 0.5 would move 569.25 to 570, and 0 would
  // divide by zero. The result still reports the scale it was given.
  for (double scale : {1.0, 0.5, 0.0}) {
    const NotchGeometry g = NotchGeometry::forScreen(capsuleScreen(1234.5, 775, scale));
    EXPECT_EQ(g.hudRect.x, 569) << scale;  // 569.25 rounds to 569
    EXPECT_EQ(g.scale, scale);
  }
  EXPECT_EQ(snapToPixel(2.5, 1), 3);
  // Halves round away from zero on both sides; adding a half and flooring would give -2 here.
  EXPECT_EQ(snapToPixel(-2.5, 1), -3);
}

TEST(NotchGeometry, OversizedInsetsNeverGiveANegativeSafeArea) {
  ScreenDescriptor screen = capsuleScreen(300, 775, 1);
  // Left and right add up to 400 on a width of 300, top and bottom to 900 on a height of 800; both
  // differences are held at 0.
  screen.safeAreaInsets = {500, 200, 400, 200};
  const NotchGeometry g = NotchGeometry::forScreen(screen);
  EXPECT_EQ(g.safeAreaRect.width, 0);
  EXPECT_EQ(g.safeAreaRect.height, 0);
}

// The frame wins over the minimum width: a capsule of 48 centred on 40 points would start at -4.
TEST(NotchGeometry, NarrowScreenCutsTheCapsuleToItsFrame) {
  const NotchGeometry g = NotchGeometry::forScreen(capsuleScreen(40, 775, 1));
  EXPECT_EQ(g.hudRect, (Rect{0, 788, 40, 12}));
  EXPECT_EQ(g.availableLeft, 0);
  EXPECT_EQ(g.availableRight, 0);
}

TEST(NotchGeometry, DisplayModeRawValues) {
  EXPECT_EQ(rawValue(DisplayMode::hardwareNotch), "hardwareNotch");
  EXPECT_EQ(fromRawValue<DisplayMode>("topCapsule"), DisplayMode::topCapsule);
  EXPECT_FALSE(fromRawValue<DisplayMode>("notch"));
}

}  // namespace
}  // namespace zembrol
