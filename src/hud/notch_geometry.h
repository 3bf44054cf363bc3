#pragma once
// Where the HUD sits on each screen: around the hardware notch when the screen has one, else a
// small capsule centred at the top. Pure values, bottom-left y-up coordinates (model/geometry.h).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "model/geometry.h"
#include "model/raw_enum.h"

namespace zembrol {

enum class DisplayMode { hardwareNotch, topCapsule };

template <>
struct RawEnumNames<DisplayMode> {
  static constexpr std::array<std::string_view, 2> names{"hardwareNotch", "topCapsule"};
};

struct NotchGeometry {
  std::string screenID;
  DisplayMode mode = DisplayMode::topCapsule;
  std::optional<Rect> physicalNotchRect;  // absent for a capsule
  Rect safeAreaRect;
  Rect visibleFrame;
  std::optional<Rect> auxiliaryLeft;
  std::optional<Rect> auxiliaryRight;
  Rect hudRect;  // where the HUD is drawn: the notch or capsule cut to the frame
  double scale = 1;
  double availableLeft = 0;
  double availableRight = 0;

  // Never fails: a screen without a usable notch gets the capsule.
  static NotchGeometry forScreen(const ScreenDescriptor& screen);

  friend bool operator==(const NotchGeometry&, const NotchGeometry&) = default;
};

// The capsule's bounds: 8 % of the screen's width within these, the menu bar's height within 1..12.
inline constexpr double kCapsuleMinWidth = 48;
inline constexpr double kCapsuleMaxWidth = 96;
inline constexpr double kCapsuleWidthShare = 0.08;
inline constexpr double kCapsuleMinHeight = 1;
inline constexpr double kCapsuleMaxHeight = 12;

// One device pixel in points: 1 / scale above 1, otherwise 1.
double devicePixel(double scale);
// Rounded to whole device pixels, halves away from zero.
double snapToPixel(double value, double px);
// Origin and size snapped separately (not the edges).
Rect snapToPixel(const Rect& rect, double px);

}  // namespace zembrol
