#include "windows/inspector_symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace zembrol {

namespace {

// A shield in the unit square, pointed at the bottom.
QPainterPath shield() {
  QPainterPath path;
  path.moveTo(0.5, 0.06);
  path.cubicTo(0.66, 0.16, 0.8, 0.18, 0.9, 0.18);
  path.cubicTo(0.9, 0.56, 0.78, 0.8, 0.5, 0.95);
  path.cubicTo(0.22, 0.8, 0.1, 0.56, 0.1, 0.18);
  path.cubicTo(0.2, 0.18, 0.34, 0.16, 0.5, 0.06);
  path.closeSubpath();
  return path;
}

void drawInUnitSquare(QPainter& painter, InspectorSymbol symbol) {
  switch (symbol) {
    case InspectorSymbol::testTube:
      // Two tubes, tilted apart, each a rounded rectangle with its liquid filled.
      for (const double angle : {-12.0, 12.0}) {
        painter.save();
        painter.translate(angle < 0 ? 0.35 : 0.65, 0.5);
        painter.rotate(angle);
        painter.drawRoundedRect(QRectF(-0.1, -0.4, 0.2, 0.8), 0.1, 0.1);
        painter.save();
        painter.setBrush(painter.pen().color());
        painter.drawRoundedRect(QRectF(-0.1, 0.05, 0.2, 0.35), 0.1, 0.1);
        painter.restore();
        painter.restore();
      }
      break;
    case InspectorSymbol::checklist:
      for (int row = 0; row < 3; ++row) {
        const double y = 0.2 + 0.3 * row;
        QPainterPath tick;
        tick.moveTo(0.08, y);
        tick.lineTo(0.15, y + 0.07);
        tick.lineTo(0.28, y - 0.08);
        painter.drawPath(tick);
        painter.drawLine(QPointF(0.4, y), QPointF(0.92, y));
      }
      break;
    case InspectorSymbol::checkmarkShield:
    case InspectorSymbol::exclamationmarkShield:
    case InspectorSymbol::xmarkShield:
      painter.drawPath(shield());
      if (symbol == InspectorSymbol::checkmarkShield) {
        QPainterPath tick;
        tick.moveTo(0.34, 0.5);
        tick.lineTo(0.46, 0.62);
        tick.lineTo(0.67, 0.36);
        painter.drawPath(tick);
      } else if (symbol == InspectorSymbol::xmarkShield) {
        painter.drawLine(QPointF(0.37, 0.35), QPointF(0.63, 0.61));
        painter.drawLine(QPointF(0.63, 0.35), QPointF(0.37, 0.61));
      } else {
        painter.drawLine(QPointF(0.5, 0.3), QPointF(0.5, 0.56));
        painter.drawPoint(QPointF(0.5, 0.7));
      }
      break;
    case InspectorSymbol::questionmarkDiamond: {
      QPainterPath diamond;
      diamond.moveTo(0.5, 0.04);
      diamond.lineTo(0.96, 0.5);
      diamond.lineTo(0.5, 0.96);
      diamond.lineTo(0.04, 0.5);
      diamond.closeSubpath();
      painter.drawPath(diamond);
      QPainterPath hook;
      hook.moveTo(0.4, 0.38);
      hook.cubicTo(0.4, 0.24, 0.62, 0.24, 0.62, 0.38);
      hook.cubicTo(0.62, 0.48, 0.5, 0.48, 0.5, 0.58);
      painter.drawPath(hook);
      painter.drawPoint(QPointF(0.5, 0.72));
      break;
    }
  }
}

}  // namespace

QPixmap symbolPixmap(InspectorSymbol symbol, const QColor& color, int size, qreal devicePixelRatio) {
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size, size);
  QPen pen(color, 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  drawInUnitSquare(painter, symbol);
  return pixmap;
}

}  // namespace zembrol
