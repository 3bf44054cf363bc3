/*
 * Computes a screen's HUD geometry from its frame, insets and auxiliary areas. forScreen() takes
 * the gap between the auxiliary areas when hasHardwareNotch() accepts them, else a centred
 * capsule, then snaps the rectangle to device pixels and cuts it to the frame.
 */
#include "hud/notch_geometry.h"

#include <algorithm>
#include <cmath>

namespace zembrol {

// Scale 2 gives 0.5. Zero and negative scales give 1, so snapToPixel() has a positive step to
// divide by.
double devicePixel(double scale) { return scale > 1 ? 1 / scale : 1; }

// With px 0.5, 10.3 becomes 20.6 steps, rounds to 21 and gives 10.5.
double snapToPixel(double value, double px) { return std::round(value / px) * px; }

Rect snapToPixel(const Rect& rect, double px) {
  return {snapToPixel(rect.x, px), snapToPixel(rect.y, px), snapToPixel(rect.width, px),
          snapToPixel(rect.height, px)};
}

namespace {

bool hasHardwareNotch(const ScreenDescriptor& screen, double top, double px) {
  if (!(top > 0)) return false;
  if (!screen.auxiliaryLeft || !screen.auxiliaryRight) return false;
  const Rect& left = *screen.auxiliaryLeft;
  const Rect& right = *screen.auxiliaryRight;
  if (!screen.frame.contains(left) || !screen.frame.contains(right)) return false;
  // The notch is the gap between the two areas, so areas that touch or overlap leave none.
  if (!(right.minX() > left.maxX())) return false;
  return left.maxY() <= screen.frame.maxY() + px && right.maxY() <= screen.frame.maxY() + px;
}

}  // namespace

NotchGeometry NotchGeometry::forScreen(const ScreenDescriptor& screen) {
  const double px = devicePixel(screen.scale);
  const Rect& frame = screen.frame;
  const EdgeInsets& insets = screen.safeAreaInsets;
  const double top = insets.top > 0 ? insets.top : 0;

  // The raw top inset here: a negative one grows the area, as the screen reports it.
  const Rect safeArea{frame.minX() + insets.left, frame.minY() + insets.bottom,
                      std::max(0.0, frame.width - insets.left - insets.right),
                      std::max(0.0, frame.height - insets.top - insets.bottom)};

  NotchGeometry geometry;
  geometry.screenID = screen.id;
  Rect snapped;
  if (hasHardwareNotch(screen, top, px)) {
    const Rect& left = *screen.auxiliaryLeft;
    const Rect& right = *screen.auxiliaryRight;
    // With the left area ending at 600, the right one starting at 800, the frame's top at 900 and
    // an inset of 32, the notch is x 600, y 868, 200 by 32.
    snapped =
        snapToPixel(Rect{left.maxX(), frame.maxY() - top, right.minX() - left.maxX(), top}, px);
    geometry.mode = DisplayMode::hardwareNotch;
    geometry.physicalNotchRect = snapped;
  } else {
    // A frame 1000 wide gives 80; 1440 gives 115.2, held to 96; 500 gives 40, raised to 48.
    const double width =
        std::min(std::max(frame.width * kCapsuleWidthShare, kCapsuleMinWidth), kCapsuleMaxWidth);
    const double height = std::min(
        std::max(frame.maxY() - screen.visibleFrame.maxY(), kCapsuleMinHeight), kCapsuleMaxHeight);
    snapped =
        snapToPixel(Rect{frame.midX() - 0.5 * width, frame.maxY() - height, width, height}, px);
    geometry.mode = DisplayMode::topCapsule;
  }
  // Rounding can carry the rectangle past the frame's edge, hence the cut. physicalNotchRect and
  // the free widths below use the uncut one.
  geometry.hudRect = snapped.intersected(frame);
  geometry.safeAreaRect = snapToPixel(safeArea, px);
  geometry.visibleFrame = snapToPixel(screen.visibleFrame, px);
  geometry.auxiliaryLeft = screen.auxiliaryLeft;
  geometry.auxiliaryRight = screen.auxiliaryRight;
  geometry.scale = screen.scale;
  geometry.availableLeft = std::max(0.0, snapped.minX() - frame.minX());
  geometry.availableRight = std::max(0.0, frame.maxX() - snapped.maxX());
  return geometry;
}

}  // namespace zembrol
