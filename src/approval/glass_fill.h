#pragma once
// The translucent fill behind cards, buttons and circular controls: a frosted layer of our own
// (Linux has no system material, and nothing here blurs), then the tint over it. Main thread.

#include <QColor>

class QPainter;
class QPainterPath;
class QRectF;

namespace zembrol {

// The one colour that stands in for the ultra-thin dark material.
QColor ultraThinMaterial();

// Two layers, bottom to top: `shape` filled with the material, then with `tint` (non-zero
// winding, antialiased). The painter's state is left as it was.
void glassFill(QPainter& painter, const QPainterPath& shape, const QColor& tint);

// The shapes the controls use.
QPainterPath capsulePath(const QRectF& rect);
QPainterPath roundedRectPath(const QRectF& rect, double radius);
QPainterPath circlePath(const QRectF& rect);
// Square top corners and round bottom ones of the given radii (each already fitting `rect`).
QPainterPath bottomRoundedPath(const QRectF& rect, double leading, double trailing);

}  // namespace zembrol
