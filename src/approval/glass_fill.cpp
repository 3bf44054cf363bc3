/*
 * Paints the two-layer translucent fill and builds outlines that can be handed to it. The path
 * functions only compute geometry, in the caller's coordinates; glassFill does the painting.
 */
#include "approval/glass_fill.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

namespace zembrol {

QColor ultraThinMaterial() { return QColor(58, 56, 54, 102); }

void glassFill(QPainter& painter, const QPainterPath& shape, const QColor& tint) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The copy takes the winding rule because the caller's path is const. Under Qt's default
  // odd-even rule, overlapping subpaths would leave holes.
  QPainterPath filled = shape;
  filled.setFillRule(Qt::WindingFill);
  painter.fillPath(filled, ultraThinMaterial());
  painter.fillPath(filled, tint);
  painter.restore();
}

QPainterPath capsulePath(const QRectF& rect) {
  // Half the shorter side: a 120 by 40 rectangle gets radius 20, so its short ends are half
  // circles.
  const double radius = std::min(rect.width(), rect.height()) / 2;
  return roundedRectPath(rect, radius);
}

QPainterPath roundedRectPath(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

QPainterPath circlePath(const QRectF& rect) {
  QPainterPath path;
  path.addEllipse(rect);
  return path;
}

QPainterPath bottomRoundedPath(const QRectF& r, double leading, double trailing) {
  QPainterPath path;
  path.moveTo(r.topLeft());
  path.lineTo(r.topRight());
  path.lineTo(r.right(), r.bottom() - trailing);
  // Qt measures angles counter-clockwise from three o'clock, so 0 with a sweep of -90 runs
  // clockwise down to the bottom edge; the second arc goes on from 270 to 180.
  path.arcTo(
      QRectF(r.right() - 2 * trailing, r.bottom() - 2 * trailing, 2 * trailing, 2 * trailing), 0,
      -90);
  path.lineTo(r.left() + leading, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * leading, 2 * leading, 2 * leading), 270, -90);
  path.closeSubpath();
  return path;
}

}  // namespace zembrol
