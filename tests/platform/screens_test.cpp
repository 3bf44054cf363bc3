#include "platform/screens.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

TEST(Screens, ConvertsBetweenQtAndBottomLeftCoordinates) {
  const QRect primary(0, 0, 1920, 1080);
  // A 400 × 100 window 10 points below the top-left corner of the primary screen.
  EXPECT_EQ(rectFromQt(QRectF(20, 10, 400, 100), primary), (Rect{20, 970, 400, 100}));
  EXPECT_EQ(rectToQt(Rect{20, 970, 400, 100}, primary), QRectF(20, 10, 400, 100));
  // A second screen above the primary one has negative Qt y and lies above 1080 here.
  EXPECT_EQ(rectFromQt(QRectF(0, -1440, 2560, 1440), primary), (Rect{0, 1080, 2560, 1440}));
  EXPECT_EQ(pointFromQt(QPointF(5, 0), primary), (Point{5, 1080}));
  EXPECT_EQ(pointToQt(Point{5, 1080}, primary), QPointF(5, 0));
  // A primary screen that does not start at the origin moves everything with it.
  const QRect shifted(100, 50, 800, 600);
  EXPECT_EQ(rectFromQt(QRectF(100, 50, 800, 600), shifted), (Rect{0, 0, 800, 600}));
  EXPECT_EQ(rectToQt(rectFromQt(QRectF(130, 70, 16, 9), shifted), shifted), QRectF(130, 70, 16, 9));
}

TEST(Screens, BuiltInPanelsAreKnownByTheirOutputName) {
  for (const char* name : {"eDP-1", "eDP", "LVDS1", "DSI-1", "edp-2"})
    EXPECT_TRUE(isBuiltInOutputName(name)) << name;
  for (const char* name : {"HDMI-1", "DP-1", "Virtual-1", "", "screen"})
    EXPECT_FALSE(isBuiltInOutputName(name)) << name;
}

TEST(Screens, IdentifierIsTheDisplayNumberElseTheOutputName) {
  ScreenInfo screen;
  screen.name = "HDMI-1";
  EXPECT_EQ(screen.identifier(), "HDMI-1");
  screen.displayNumber = 4280320;
  EXPECT_EQ(screen.identifier(), "4280320");
  EXPECT_EQ(screen.descriptor().id, "4280320");
}

TEST(Screens, QtSourceListsThePrimaryScreenAtTheOrigin) {
  const std::vector<ScreenInfo> screens = QtScreenSource().screens();
  ASSERT_FALSE(screens.empty());
  EXPECT_EQ(screens.front().frame.x, 0);
  EXPECT_EQ(screens.front().frame.y, 0);
  EXPECT_GT(screens.front().frame.width, 0);
  EXPECT_TRUE(screens.front().frame.contains(screens.front().visibleFrame));
  EXPECT_GE(screens.front().scale, 1);
}

}  // namespace
}  // namespace zembrol
