#pragma once
// The desktop's screens, read through Qt and handed out in the HUD's coordinates (origin at the
// bottom-left of the primary screen, y up; model/geometry.h). Conversions between the two
// conventions live here and nowhere else.

#include <QPointF>
#include <QRect>
#include <QRectF>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/geometry.h"

namespace zembrol {

struct ScreenInfo {
  std::string name;                       // the output's name, e.g. "eDP-1", "HDMI-1"
  std::optional<uint32_t> displayNumber;  // the system's display number; Qt gives none on Linux
  bool isBuiltIn = false;                 // a laptop's own panel (eDP, LVDS or DSI output)
  Rect frame;
  Rect visibleFrame;  // the frame less panels and docks
  EdgeInsets safeAreaInsets;
  std::optional<Rect> auxiliaryLeft;  // the areas beside a notch; Linux screens have none
  std::optional<Rect> auxiliaryRight;
  double scale = 1;  // device pixels per point

  // The display number in decimal, or else the output's name, which is unique while it is plugged.
  std::string identifier() const;
  ScreenDescriptor descriptor() const;
  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

// True for outputs that are a laptop's own panel.
bool isBuiltInOutputName(const std::string& outputName);

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The primary screen first, then the others in the order the desktop lists them.
  virtual std::vector<ScreenInfo> screens() const = 0;
};

// QGuiApplication::screens(), read on the main thread.
class QtScreenSource final : public ScreenSource {
 public:
  std::vector<ScreenInfo> screens() const override;
};

// A fixed list: tests, and the screens a caller already holds.
class StaticScreenSource final : public ScreenSource {
 public:
  explicit StaticScreenSource(std::vector<ScreenInfo> screens = {}) : list_(std::move(screens)) {}
  void setScreens(std::vector<ScreenInfo> screens) { list_ = std::move(screens); }
  std::vector<ScreenInfo> screens() const override { return list_; }

 private:
  std::vector<ScreenInfo> list_;
};

// Conversions against the primary screen's Qt geometry P: x' = x − P.x, y' = P.y + P.h − (y + h).
Rect rectFromQt(const QRectF& qtRect, const QRect& primaryGeometry);
QRectF rectToQt(const Rect& rect, const QRect& primaryGeometry);
Point pointFromQt(const QPointF& qtPoint, const QRect& primaryGeometry);
QPointF pointToQt(const Point& point, const QRect& primaryGeometry);

// The primary screen's Qt geometry; an empty rectangle when there is no screen.
QRect primaryScreenGeometry();

}  // namespace zembrol
