#pragma once
// The corner pill's capsule at scale 1, in points, and its base colour. The settings window's
// pill size sample draws with the same, so that it shows the pill as it will be.

#include <QColor>

namespace zembrol::pillstyle {

inline constexpr double kPaddingX = 12;  // the capsule's edge to the dot, the label to the edge
inline constexpr double kPaddingY = 6;
inline constexpr double kDotSize = 7;
inline constexpr double kDotSpacing = 7;  // the dot to its label
inline constexpr double kLabelSize = 11;
inline constexpr double kBorderWidth = 1.2;

inline QColor capsuleBase() { return QColor::fromRgbF(0.045f, 0.045f, 0.05f); }

}  // namespace zembrol::pillstyle
