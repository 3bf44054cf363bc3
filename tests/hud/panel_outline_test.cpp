// The window shape of a rounded panel: the outline's pixels at the screen's pixel ratio.

#include <QPainterPath>
#include <gtest/gtest.h>

#include "hud/panel_outline.h"

namespace zembrol {
namespace {

QPainterPath roundedRect(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// The region is in the window's own points, not device pixels, so the same points must hold at
// every ratio.
TEST(OutlineRegionTest, TheCornersOutsideTheRoundingAreLeftOutAtEveryPixelRatio) {
  const QPainterPath card = roundedRect(QRectF(0, 0, 100, 60), 20);
  for (const double ratio : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE(ratio);
    const QRegion region = outlineRegion(card, ratio);
    EXPECT_EQ(region.boundingRect(), QRect(0, 0, 100, 60));
    // Of these, (7, 7) is the close one: its centre lies about 17.7 from the corner circle's
    // centre at (20, 20), within the radius of 20. The centre of (3, 3) lies about 23.3 away, so
    // that pixel is out.
    for (const QPoint inside : {QPoint(50, 30), QPoint(50, 0), QPoint(50, 59), QPoint(0, 30),
                                QPoint(99, 30), QPoint(7, 7), QPoint(92, 52)}) {
      EXPECT_TRUE(region.contains(inside)) << inside.x() << "," << inside.y();
    }
    for (const QPoint outside : {QPoint(0, 0), QPoint(99, 0), QPoint(0, 59), QPoint(99, 59),
                                 QPoint(3, 3), QPoint(96, 56), QPoint(100, 30)}) {
      EXPECT_FALSE(region.contains(outside)) << outside.x() << "," << outside.y();
    }
  }
}

TEST(OutlineRegionTest, APlainRectangleIsOneRectangleAndNothingIsEmpty) {
  QPainterPath rect;
  rect.addRect(QRectF(10, 5, 30, 20));
  EXPECT_EQ(outlineRegion(rect, 1), QRegion(10, 5, 30, 20));
  // The 20 pixel rows come back merged, not as one strip for each row.
  EXPECT_EQ(outlineRegion(rect, 1).rectCount(), 1);
  EXPECT_TRUE(outlineRegion(QPainterPath(), 1).isEmpty());
  // A pixel covered more than half counts, a quarter does not.
  QPainterPath more;
  // Pixel 0 is covered from 0.4 to 1, which is 0.6, so it is kept and the width is 10.
  more.addRect(QRectF(0.4, 0, 9.6, 4));
  EXPECT_EQ(outlineRegion(more, 1), QRegion(0, 0, 10, 4));
  QPainterPath less;
  // Here pixel 0 is covered by just 0.25 and dropped, so the region starts at 1.
  less.addRect(QRectF(0.75, 0, 9.25, 4));
  EXPECT_EQ(outlineRegion(less, 1), QRegion(1, 0, 9, 4));
}

}  // namespace
}  // namespace zembrol
