#pragma once
// Zembrol's own icon, drawn rather than shipped: the notch-shaped bar of the tray icon, and the
// application icon made from it (the bar as a notch at the top of a dark tile, its outline lit
// in the agents' colours). Qt Gui only: the build's icon generator draws with it too.

#include <QIcon>
#include <QImage>
#include <QPainterPath>

#include <array>

namespace zembrol {

// The bar in the tray icon's 18-point box, y down: its filled shape (square top edge, bottom
// corners rounded) and its outline (left side, bottom and right side; the top stays open).
inline constexpr qreal kNotchBarBox = 18;
QPainterPath notchBarShape();
QPainterPath notchBarOutline();

// The icon's name in the icon theme, and the sizes it is installed at
// (share/icons/hicolor/<n>x<n>/apps/zembrol.png).
inline constexpr const char* kApplicationIconName = "zembrol";
inline constexpr std::array<int, 9> kApplicationIconSizes{16, 22, 24, 32, 48, 64, 128, 256, 512};

// The application icon, `pixels` wide and high (at least 1).
QImage applicationIconImage(int pixels);

// The icon for the windows and the setup headers: drawn afresh at every size asked for. It
// offers the window manager the sizes up to 128 pixels only, since each size it offers is sent
// with every window.
QIcon applicationIcon();

}  // namespace zembrol
