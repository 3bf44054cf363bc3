#pragma once
// Small symbols of our own, drawn as QPainterPaths in a square box sized like a glyph of the
// given font size. Main thread.

#include <QColor>

class QPainter;
class QPointF;

namespace zembrol {

enum class PanelSymbol {
  chevronLeft,
  chevronRight,
  chevronUp,
  chevronDown,
  xmark,
  arrowUp,
  arrowUpRight,
  iphone,
  exclamationmarkTriangleFill,
  ellipsis,
  checkmark,
};

// Draws `symbol` centred on `centre`, about `size` px tall, strokes scaled with `bold`
// (semibold and bold symbols get heavier lines).
void drawSymbol(QPainter& painter, PanelSymbol symbol, const QPointF& centre, double size,
                const QColor& color, bool bold = true);

}  // namespace zembrol
