#pragma once
// Plane geometry in the desktop's global coordinates as the HUD code reasons about them: points,
// origin at the bottom-left of the primary screen, y growing upwards. Qt's own rectangles (origin
// top-left, y down) are converted once, where a window is placed (platform/screens.h).

#include <algorithm>
#include <optional>
#include <string>

namespace zembrol {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  bool isEmpty() const { return width <= 0 || height <= 0; }

  bool contains(Point p) const {
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  // Whole containment, edges included (an empty rectangle inside counts).
  bool contains(const Rect& r) const {
    return r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() && r.maxY() <= maxY();
  }
  bool intersects(const Rect& r) const {
    return r.minX() < maxX() && minX() < r.maxX() && r.minY() < maxY() && minY() < r.maxY();
  }
  // The common part; an empty rectangle at the origin when there is none.
  Rect intersected(const Rect& r) const {
    const double left = std::max(minX(), r.minX());
    const double right = std::min(maxX(), r.maxX());
    const double bottom = std::max(minY(), r.minY());
    const double top = std::min(maxY(), r.maxY());
    if (right <= left || top <= bottom) return {};
    return {left, bottom, right - left, top - bottom};
  }
  // Grown by `dx` left and right and `dy` below and above (negative values shrink).
  Rect outset(double dx, double dy) const {
    return {x - dx, y - dy, width + 2 * dx, height + 2 * dy};
  }

  friend bool operator==(const Rect&, const Rect&) = default;
};

struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// One screen as the HUD reads it: plain values, so geometry is computed and tested without Qt.
struct ScreenDescriptor {
  std::string id;
  Rect frame;
  Rect visibleFrame;
  EdgeInsets safeAreaInsets;
  std::optional<Rect> auxiliaryLeft;
  std::optional<Rect> auxiliaryRight;
  double scale = 1;
  friend bool operator==(const ScreenDescriptor&, const ScreenDescriptor&) = default;
};

}  // namespace zembrol
