/*
 * Describes the connected screens and converts between Qt's coordinates, where y grows downwards,
 * and the model's, where y grows upwards from the bottom left corner of the primary screen. Both
 * directions must use the same primary geometry, or the results do not match.
 */
#include "platform/screens.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace zembrol {

std::string ScreenInfo::identifier() const {
  return displayNumber ? std::to_string(*displayNumber) : name;
}

ScreenDescriptor ScreenInfo::descriptor() const {
  return {identifier(), frame, visibleFrame, safeAreaInsets, auxiliaryLeft, auxiliaryRight, scale};
}

// Compares without regard to case: "eDP-1" becomes "edp-1" and matches, "HDMI-A-1" does not.
bool isBuiltInOutputName(const std::string& outputName) {
  static constexpr std::array<std::string_view, 3> kPrefixes{"edp", "lvds", "dsi"};
  std::string lower = outputName;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

std::vector<ScreenInfo> QtScreenSource::screens() const {
  QList<QScreen*> qtScreens = QGuiApplication::screens();
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) {
    // Moves the primary screen to the front, so it comes first in the result.
    qtScreens.removeAll(primary);
    qtScreens.prepend(primary);
  }
  // Without a primary screen the empty rectangle puts the origin at Qt's own, and y is merely
  // flipped.
  const QRect primaryGeometry = primary ? primary->geometry() : QRect();
  std::vector<ScreenInfo> result;
  result.reserve(qtScreens.size());
  for (QScreen* screen : qtScreens) {
    ScreenInfo info;
    info.name = screen->name().toStdString();
    info.isBuiltIn = isBuiltInOutputName(info.name);
    info.frame = rectFromQt(screen->geometry(), primaryGeometry);
    info.visibleFrame = rectFromQt(screen->availableGeometry(), primaryGeometry);
    info.scale = screen->devicePixelRatio();
    result.push_back(std::move(info));
  }
  return result;
}

// The model's y is that of the bottom edge, so the height is subtracted too. On a 1920x1080
// primary at 0,0, a Qt rectangle at 100,50 of 800x600 gets y = 1080 - (50 + 600) = 430.
Rect rectFromQt(const QRectF& qtRect, const QRect& primaryGeometry) {
  const double primaryTop = primaryGeometry.y();
  const double primaryHeight = primaryGeometry.height();
  return {qtRect.x() - primaryGeometry.x(),
          primaryTop + primaryHeight - (qtRect.y() + qtRect.height()), qtRect.width(),
          qtRect.height()};
}

// The inverse: 1080 - (430 + 600) gives back 50.
QRectF rectToQt(const Rect& rect, const QRect& primaryGeometry) {
  const double primaryTop = primaryGeometry.y();
  const double primaryHeight = primaryGeometry.height();
  return {rect.x + primaryGeometry.x(), primaryTop + primaryHeight - (rect.y + rect.height),
          rect.width, rect.height};
}

// A point has no height to take off: y 50 becomes 1030 on the same screen.
Point pointFromQt(const QPointF& qtPoint, const QRect& primaryGeometry) {
  return {qtPoint.x() - primaryGeometry.x(),
          static_cast<double>(primaryGeometry.y()) + primaryGeometry.height() - qtPoint.y()};
}

QPointF pointToQt(const Point& point, const QRect& primaryGeometry) {
  return {point.x + primaryGeometry.x(),
          static_cast<double>(primaryGeometry.y()) + primaryGeometry.height() - point.y};
}

QRect primaryScreenGeometry() {
  QScreen* primary = QGuiApplication::primaryScreen();
  return primary ? primary->geometry() : QRect();
}

}  // namespace zembrol
