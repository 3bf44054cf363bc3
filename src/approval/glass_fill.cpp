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
  QPainterPath filled = shape;
  filled.setFillRule(Qt::WindingFill);
  painter.fillPath(filled, ultraThinMaterial());
  painter.fillPath(filled, tint);
  painter.restore();
}

QPainterPath capsulePath(const QRectF& rect) {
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

}  // namespace zembrol
