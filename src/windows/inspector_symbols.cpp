/*
 * Draws a set of small icons from code and returns each as a pixmap in a chosen colour and size.
 * symbolPixmap clears a transparent pixmap, scales the painter so that the unit square covers it,
 * and sets a round-capped pen with no brush. drawInUnitSquare then draws the shapes for one symbol
 * in coordinates from 0 to 1, with y growing downwards. Filled parts borrow the pen's colour as
 * their brush, so the shapes never need to know the colour or the pixel size.
 */
#include "windows/inspector_symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <tuple>

namespace zembrol {

namespace {

// A shield in the unit square, pointed at the bottom.
QPainterPath shield() {
  // Runs clockwise from the top centre. The left half mirrors the right, with each x becoming 1 −
  // x (0.9 and 0.1, 0.78 and 0.22), so a change on one side needs its twin on the other. Closing
  // the path gives the top a proper join instead of two line ends.
  QPainterPath path;
  path.moveTo(0.5, 0.06);
  path.cubicTo(0.66, 0.16, 0.8, 0.18, 0.9, 0.18);
  path.cubicTo(0.9, 0.56, 0.78, 0.8, 0.5, 0.95);
  path.cubicTo(0.22, 0.8, 0.1, 0.56, 0.1, 0.18);
  path.cubicTo(0.2, 0.18, 0.34, 0.16, 0.5, 0.06);
  path.closeSubpath();
  return path;
}

// A rosette with twelve rounded points.
QPainterPath seal() {
  // Alternates between an outer and an inner radius every 15 degrees. Step 0 lies at (0.96, 0.5),
  // and step 1, at radius 0.38, lies near (0.867, 0.598). The edges are straight; the rounding
  // comes from the pen's round joins.
  QPainterPath path;
  constexpr int kPoints = 12;
  // Step 24 is a full turn and lands on the starting point again, apart from rounding, so the
  // outline is complete before it is closed.
  for (int i = 0; i <= 2 * kPoints; ++i) {
    const double angle = 3.14159265358979 * i / kPoints;
    const double radius = i % 2 == 0 ? 0.46 : 0.38;
    const QPointF point(0.5 + radius * std::cos(angle), 0.5 + radius * std::sin(angle));
    if (i == 0) {
      path.moveTo(point);
    } else {
      path.lineTo(point);
    }
  }
  path.closeSubpath();
  return path;
}

// Expects a painter already scaled to the unit square, with the stroke pen set and no brush. A
// case that fills, moves or erases wraps that in save and restore so that later strokes are
// unaffected. There is no default, so the compiler can warn about a symbol without a drawing.
void drawInUnitSquare(QPainter& painter, InspectorSymbol symbol) {
  switch (symbol) {
    case InspectorSymbol::testTube:
      // Two tubes, tilted apart, each a rounded rectangle with its liquid filled.
      for (const double angle : {-12.0, 12.0}) {
        // Moving the origin to the tube's centre makes it tilt about its own middle. Without the
        // save, the second tube would be placed relative to the first.
        painter.save();
        painter.translate(angle < 0 ? 0.35 : 0.65, 0.5);
        painter.rotate(angle);
        painter.drawRoundedRect(QRectF(-0.1, -0.4, 0.2, 0.8), 0.1, 0.1);
        painter.save();
        painter.setBrush(painter.pen().color());
        // The liquid ends at 0.05 + 0.35 = 0.4, the same bottom edge as the glass (−0.4 + 0.8),
        // with the same corner radius.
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
        // A point is drawn as a dot as wide as the pen, and is round only because of the pen's
        // round cap.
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
      // The hook's stroke ends at about 0.58 + 0.045 and the dot starts at about 0.72 − 0.045,
      // which leaves a gap of 0.05. A wider pen would close it.
      painter.drawPoint(QPointF(0.5, 0.72));
      break;
    }
    case InspectorSymbol::checkmarkCircleFill:
    case InspectorSymbol::checkmarkSealFill: {
      painter.save();
      painter.setBrush(painter.pen().color());
      if (symbol == InspectorSymbol::checkmarkCircleFill) {
        painter.drawEllipse(QRectF(0.06, 0.06, 0.88, 0.88));
      } else {
        painter.drawPath(seal());
      }
      // The tick is cut out of the filled shape.
      painter.setCompositionMode(QPainter::CompositionMode_Clear);
      QPainterPath tick;
      tick.moveTo(0.3, 0.52);
      tick.lineTo(0.44, 0.66);
      tick.lineTo(0.7, 0.36);
      // Clear mode erases whatever the stroke covers, whatever its colour, so the background shows
      // through the tick. The stroke is a little wider than the usual 0.09.
      QPen cut = painter.pen();
      cut.setWidthF(0.11);
      painter.setPen(cut);
      // With the fill brush still set, the open tick would be filled as a triangle, and in Clear
      // mode that whole triangle would be erased.
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(tick);
      painter.restore();
      break;
    }
    case InspectorSymbol::circle:
      painter.drawEllipse(QRectF(0.08, 0.08, 0.84, 0.84));
      break;
    case InspectorSymbol::progress:
      // Eight spokes, fading round the circle.
      for (int spoke = 0; spoke < 8; ++spoke) {
        painter.save();
        painter.translate(0.5, 0.5);
        painter.rotate(45.0 * spoke);
        QPen pen = painter.pen();
        QColor color = pen.color();
        // Opacity runs from a quarter of the pen's at spoke 0 to all of it at spoke 7; spoke 3
        // gets 0.25 + 0.75 * 3 / 7, about 0.57. Each spoke starts from the restored pen, so the
        // fading does not multiply up.
        color.setAlphaF(color.alphaF() * (0.25 + 0.75 * spoke / 7.0));
        pen.setColor(color);
        painter.setPen(pen);
        // Negative y points up, so spoke 0 stands at the top, and positive angles carry the rest
        // round clockwise.
        painter.drawLine(QPointF(0, -0.2), QPointF(0, -0.4));
        painter.restore();
      }
      break;
    case InspectorSymbol::circleDashed: {
      QPen pen = painter.pen();
      // A round cap adds half a pen width to both ends of each dash, which would shrink the gaps
      // from 1.4 widths to 0.4.
      pen.setCapStyle(Qt::FlatCap);
      // Dash lengths count in pen widths, so each dash and gap is 1.4 * 0.09 = 0.126 long. This
      // pen is not restored, so the painter should not go on to draw another symbol.
      pen.setDashPattern({1.4, 1.4});
      painter.setPen(pen);
      painter.drawEllipse(QRectF(0.08, 0.08, 0.84, 0.84));
      break;
    }
    case InspectorSymbol::exclamationmarkTriangleFill: {
      painter.save();
      painter.setBrush(painter.pen().color());
      QPainterPath triangle;
      triangle.moveTo(0.5, 0.08);
      triangle.lineTo(0.94, 0.88);
      triangle.lineTo(0.06, 0.88);
      triangle.closeSubpath();
      painter.drawPath(triangle);
      // The mark is cut out of the triangle, as the tick is above, here with the normal pen width.
      painter.setCompositionMode(QPainter::CompositionMode_Clear);
      painter.drawLine(QPointF(0.5, 0.38), QPointF(0.5, 0.6));
      painter.drawPoint(QPointF(0.5, 0.74));
      painter.restore();
      break;
    }
    case InspectorSymbol::minusCircle:
      painter.drawEllipse(QRectF(0.08, 0.08, 0.84, 0.84));
      painter.drawLine(QPointF(0.3, 0.5), QPointF(0.7, 0.5));
      break;
    case InspectorSymbol::handDraw:
    case InspectorSymbol::handRaised: {
      // A palm with four fingers; the drawing hand adds a swipe stroke beside it.
      painter.drawRoundedRect(QRectF(0.3, 0.45, 0.4, 0.45), 0.12, 0.12);
      for (int finger = 0; finger < 4; ++finger) {
        const double x = 0.33 + 0.11 * finger;
        // Fingers start at 0.47, just inside the palm's top edge at 0.45, so the strokes join it.
        // The two outer ones stop at 0.25 and the middle two reach 0.14.
        painter.drawLine(QPointF(x, 0.47), QPointF(x, finger == 0 || finger == 3 ? 0.25 : 0.14));
      }
      if (symbol == InspectorSymbol::handDraw) {
        QPainterPath swipe;
        swipe.moveTo(0.05, 0.3);
        swipe.cubicTo(0.12, 0.15, 0.2, 0.45, 0.25, 0.3);
        painter.drawPath(swipe);
      }
      break;
    }
    case InspectorSymbol::link:
      for (const double offset : {0.0, 0.32}) {
        painter.save();
        // The links start at (0.18, 0.5) and (0.5, 0.18), about 0.45 apart along the diagonal.
        // Each is 0.48 long, so their ends just overlap.
        painter.translate(0.18 + offset, 0.5 - offset);
        painter.rotate(-45);
        painter.drawRoundedRect(QRectF(-0.08, -0.12, 0.4, 0.24), 0.12, 0.12);
        painter.restore();
      }
      break;
    case InspectorSymbol::arrowDownCircle:
      painter.drawEllipse(QRectF(0.08, 0.08, 0.84, 0.84));
      painter.drawLine(QPointF(0.5, 0.26), QPointF(0.5, 0.72));
      painter.drawLine(QPointF(0.32, 0.55), QPointF(0.5, 0.72));
      painter.drawLine(QPointF(0.68, 0.55), QPointF(0.5, 0.72));
      break;
    case InspectorSymbol::eye: {
      QPainterPath lids;
      lids.moveTo(0.05, 0.5);
      // A quadratic curve reaches only halfway to its control point: with the control at 0.1, the
      // upper lid peaks at 0.3, and the lower one mirrors it at 0.7.
      lids.quadTo(0.5, 0.1, 0.95, 0.5);
      lids.quadTo(0.5, 0.9, 0.05, 0.5);
      painter.drawPath(lids);
      painter.save();
      painter.setBrush(painter.pen().color());
      painter.drawEllipse(QPointF(0.5, 0.5), 0.12, 0.12);
      painter.restore();
      break;
    }
    case InspectorSymbol::bell:
    case InspectorSymbol::bellBadge: {
      QPainterPath bell;
      bell.moveTo(0.18, 0.78);
      bell.cubicTo(0.28, 0.68, 0.26, 0.22, 0.5, 0.2);
      bell.cubicTo(0.74, 0.22, 0.72, 0.68, 0.82, 0.78);
      bell.closeSubpath();
      painter.drawPath(bell);
      painter.drawLine(QPointF(0.42, 0.9), QPointF(0.58, 0.9));
      if (symbol == InspectorSymbol::bellBadge) {
        painter.save();
        painter.setBrush(painter.pen().color());
        painter.drawEllipse(QPointF(0.82, 0.2), 0.12, 0.12);
        painter.restore();
      }
      break;
    }
    case InspectorSymbol::power:
      // Angles are in sixteenths of a degree, counterclockwise from three o'clock. The arc runs
      // from 120 to 420 degrees, that is 60, leaving a gap of 60 degrees at the top for the line.
      painter.drawArc(QRectF(0.12, 0.14, 0.76, 0.76), 120 * 16, 300 * 16);
      painter.drawLine(QPointF(0.5, 0.06), QPointF(0.5, 0.46));
      break;
    case InspectorSymbol::sparkles:
      for (const auto& [x, y, r] : {std::tuple{0.4, 0.55, 0.32}, std::tuple{0.78, 0.22, 0.16}}) {
        QPainterPath star;
        star.moveTo(x, y - r);
        // Using the star's centre as the control point of all four curves pulls the sides inwards
        // and leaves four sharp points, each `r` from the centre.
        star.quadTo(x, y, x + r, y);
        star.quadTo(x, y, x, y + r);
        star.quadTo(x, y, x - r, y);
        star.quadTo(x, y, x, y - r);
        painter.save();
        painter.setBrush(painter.pen().color());
        painter.drawPath(star);
        painter.restore();
      }
      break;
    case InspectorSymbol::iphone:
      painter.drawRoundedRect(QRectF(0.26, 0.06, 0.48, 0.88), 0.1, 0.1);
      painter.drawLine(QPointF(0.44, 0.14), QPointF(0.56, 0.14));
      break;
    case InspectorSymbol::smartphone:
      // Squarer corners than the iPhone, and a button dot at the bottom.
      painter.drawRoundedRect(QRectF(0.24, 0.06, 0.52, 0.88), 0.04, 0.04);
      painter.drawPoint(QPointF(0.5, 0.84));
      break;
    case InspectorSymbol::paintpalette: {
      // A palette with three paint dots.
      painter.drawEllipse(QRectF(0.08, 0.14, 0.84, 0.72));
      painter.save();
      painter.setBrush(painter.pen().color());
      for (const auto& [x, y] :
           {std::pair{0.32, 0.38}, std::pair{0.52, 0.3}, std::pair{0.7, 0.44}}) {
        painter.drawEllipse(QPointF(x, y), 0.06, 0.06);
      }
      painter.restore();
      painter.drawEllipse(QPointF(0.42, 0.66), 0.09, 0.09);
      break;
    }
    case InspectorSymbol::switch2:
      // Two switches, one off and one on.
      painter.drawRoundedRect(QRectF(0.08, 0.16, 0.84, 0.28), 0.14, 0.14);
      painter.drawEllipse(QPointF(0.26, 0.3), 0.08, 0.08);
      painter.drawRoundedRect(QRectF(0.08, 0.56, 0.84, 0.28), 0.14, 0.14);
      painter.save();
      painter.setBrush(painter.pen().color());
      painter.drawEllipse(QPointF(0.74, 0.7), 0.08, 0.08);
      painter.restore();
      break;
    case InspectorSymbol::puzzlepiece: {
      // A square with a knob on its top and right sides.
      QPainterPath piece;
      piece.moveTo(0.12, 0.3);
      piece.lineTo(0.4, 0.3);
      // The negative sweep runs clockwise over the top, from 200 to −20 degrees, so the knob
      // bulges outwards. arcTo first draws a short line from (0.4, 0.3) to the arc's start near
      // (0.406, 0.274), which forms the neck.
      piece.arcTo(QRectF(0.4, 0.14, 0.2, 0.2), 200, -220);
      piece.lineTo(0.78, 0.3);
      piece.lineTo(0.78, 0.5);
      // The same knob turned a quarter: from 110 to −110 degrees, round the right-hand side.
      piece.arcTo(QRectF(0.72, 0.5, 0.2, 0.2), 110, -220);
      piece.lineTo(0.78, 0.88);
      piece.lineTo(0.12, 0.88);
      piece.closeSubpath();
      painter.drawPath(piece);
      break;
    }
  }
}

}  // namespace

// `size` is in logical pixels. At size 16 and a ratio of 2 the pixmap holds 32 × 32 device pixels
// but still lays out as 16 × 16.
QPixmap symbolPixmap(InspectorSymbol symbol, const QColor& color, int size,
                     qreal devicePixelRatio) {
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  // Set before the painter is opened, so that the painter works in logical pixels and scaling by
  // `size` fills the pixmap exactly.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined. The transparent fill also gives it the alpha channel
  // that the cut-out marks need.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size, size);
  // The width is in unit-square terms and scales with the icon: 0.09 becomes 1.44 logical pixels
  // at size 16.
  QPen pen(color, 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  drawInUnitSquare(painter, symbol);
  return pixmap;
}

}  // namespace zembrol
