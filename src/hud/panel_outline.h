#pragma once
// Rounded panels on a screen that no compositing manager draws: there a translucent window's
// transparent pixels come out black, so the panel's window takes the shape of the panel's
// outline (QWidget::setMask) and its corners show the desktop. When a compositor appears the
// shape goes and the window is translucent again. Only a frameless translucent window (a
// panel's own) is shaped: a panel drawn inside an ordinary window leaves that window alone.
// Main thread only.

#include <QRegion>

#include <functional>

class QPainterPath;
class QWidget;

namespace zembrol {

// The outline as a window shape in logical pixels: drawn at `devicePixelRatio`, the pixels it
// covers at least half.
QRegion outlineRegion(const QPainterPath& outline, double devicePixelRatio);

// Keeps `panel`'s window shaped to `outline()` (in the panel's coordinates) while no compositor
// draws the screen. The outline is read again after the panel paints, moves, resizes or shows,
// so an outline in motion is followed. The watch is a child of `panel`. The returned function
// asks for that reading itself, for an outline that changes while nothing of the window is
// shown (and so nothing paints); it does nothing once the panel is gone.
std::function<void()> shapeWindowToOutline(QWidget* panel, std::function<QPainterPath()> outline);

}  // namespace zembrol
