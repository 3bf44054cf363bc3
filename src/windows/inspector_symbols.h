#pragma once
// The inspector's few symbols, drawn by us as painter paths: the preview banner's test tube,
// the empty detail pane's checklist, and the risk shields and diamond. Main thread.

#include <QColor>
#include <QPixmap>

namespace zembrol {

enum class InspectorSymbol {
  testTube,               // "testtube.2"
  checklist,              // "checklist"
  checkmarkShield,        // "checkmark.shield"
  exclamationmarkShield,  // "exclamationmark.shield"
  xmarkShield,            // "xmark.shield"
  questionmarkDiamond,    // "questionmark.diamond"
};

// `symbol` in `color`, `size` logical pixels square, sharp at `devicePixelRatio`.
QPixmap symbolPixmap(InspectorSymbol symbol, const QColor& color, int size,
                     qreal devicePixelRatio = 1.0);

}  // namespace zembrol
