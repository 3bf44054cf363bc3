/*
 * Draws the panels' small icons as vector shapes, so they scale with the requested size and take
 * whatever colour is given. Line symbols build a path in the switch and share one stroke at the
 * end; the phone, the warning triangle and the ellipsis paint themselves and return early.
 */
#include "approval/panel_symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace zembrol {

// Coordinates are relative to `centre`, with y growing downward, and are fractions of `h`. At size
// 20, h is 10, so the left chevron runs (3, -7), (-3, 0), (3, 7). The painter's state is restored
// on every way out, so a new case that returns early must call restore() itself.
void drawSymbol(QPainter& painter, PanelSymbol symbol, const QPointF& centre, double size,
                const QColor& color, bool bold) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(centre);
  const double h = size * 0.5;  // half of the glyph box
  // At size 20 the stroke is 2.2 wide, or 3 when bold.
  const double line = size * (bold ? 0.15 : 0.11);
  QPen pen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  // Without this, a brush left on the painter would fill the open strokes, since drawPath fills as
  // well as outlines.
  painter.setBrush(Qt::NoBrush);
  QPainterPath path;
  switch (symbol) {
    case PanelSymbol::chevronLeft:
      path.moveTo(h * 0.3, -h * 0.7);
      path.lineTo(-h * 0.3, 0);
      path.lineTo(h * 0.3, h * 0.7);
      break;
    case PanelSymbol::chevronRight:
      path.moveTo(-h * 0.3, -h * 0.7);
      path.lineTo(h * 0.3, 0);
      path.lineTo(-h * 0.3, h * 0.7);
      break;
    case PanelSymbol::chevronUp:
      path.moveTo(-h * 0.7, h * 0.3);
      path.lineTo(0, -h * 0.3);
      path.lineTo(h * 0.7, h * 0.3);
      break;
    case PanelSymbol::chevronDown:
      path.moveTo(-h * 0.7, -h * 0.3);
      path.lineTo(0, h * 0.3);
      path.lineTo(h * 0.7, -h * 0.3);
      break;
    case PanelSymbol::xmark:
      path.moveTo(-h * 0.6, -h * 0.6);
      path.lineTo(h * 0.6, h * 0.6);
      path.moveTo(h * 0.6, -h * 0.6);
      path.lineTo(-h * 0.6, h * 0.6);
      break;
    case PanelSymbol::arrowUp:
      path.moveTo(0, h * 0.8);
      path.lineTo(0, -h * 0.8);
      // A second subpath draws the head in one stroke through the shaft's tip, so the join there
      // is rounded.
      path.moveTo(-h * 0.6, -h * 0.2);
      path.lineTo(0, -h * 0.8);
      path.lineTo(h * 0.6, -h * 0.2);
      break;
    case PanelSymbol::checkmark:
      path.moveTo(-h * 0.6, 0);
      path.lineTo(-h * 0.15, h * 0.45);
      path.lineTo(h * 0.65, -h * 0.5);
      break;
    case PanelSymbol::arrowUpRight:
      path.moveTo(-h * 0.6, h * 0.6);
      path.lineTo(h * 0.6, -h * 0.6);
      path.moveTo(-h * 0.3, -h * 0.6);
      path.lineTo(h * 0.6, -h * 0.6);
      path.lineTo(h * 0.6, h * 0.3);
      break;
    // Uses its own pen width, a tenth of the size, so `bold` has no effect here; the short line
    // near the top gets round caps.
    case PanelSymbol::iphone: {
      painter.setPen(QPen(color, size * 0.1));
      painter.drawRoundedRect(QRectF(-h * 0.55, -h * 0.9, h * 1.1, h * 1.8), h * 0.25, h * 0.25);
      painter.setPen(QPen(color, size * 0.1, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(-h * 0.15, -h * 0.65), QPointF(h * 0.15, -h * 0.65));
      painter.restore();
      return;
    }
    case PanelSymbol::exclamationmarkTriangleFill: {
      QPainterPath triangle;
      triangle.moveTo(0, -h * 0.9);
      triangle.lineTo(h * 0.95, h * 0.8);
      triangle.lineTo(-h * 0.95, h * 0.8);
      triangle.closeSubpath();
      QPainterPath mark;
      mark.addRoundedRect(QRectF(-h * 0.09, -h * 0.4, h * 0.18, h * 0.7), h * 0.09, h * 0.09);
      mark.addEllipse(QPointF(0, h * 0.52), h * 0.11, h * 0.11);
      painter.setPen(Qt::NoPen);
      // The mark is cut out of the triangle instead of painted over it, so the background shows
      // through and no second colour is needed.
      painter.fillPath(triangle.subtracted(mark), color);
      painter.restore();
      return;
    }
    case PanelSymbol::ellipsis: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      // This is a radius: at size 20 the dots sit at -7, 0 and 7 with radius 2, or 2.6 when bold,
      // which still leaves gaps of 1.8.
      const double dot = size * (bold ? 0.13 : 0.1);
      for (const double x : {-h * 0.7, 0.0, h * 0.7}) painter.drawEllipse(QPointF(x, 0), dot, dot);
      painter.restore();
      return;
    }
  }
  painter.drawPath(path);
  painter.restore();
}

}  // namespace zembrol
