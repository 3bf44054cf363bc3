#pragma once
// The windows' symbols, drawn by us as painter paths: the inspector's test tube, checklist,
// risk shields and diamond, the setup window's and the guide's step and row symbols, and the
// settings tabs' (each painted differently, so that a glance, or a pixel probe, tells them
// apart). Main thread.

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
  // The setup steps' four states.
  checkmarkCircleFill,  // "checkmark.circle.fill": done
  circle,               // "circle": the user should act
  progress,             // the small spinning indicator: waiting for something outside
  circleDashed,         // "circle.dashed": an earlier step comes first
  // The rows of the setup window and the guide.
  exclamationmarkTriangleFill,  // "exclamationmark.triangle.fill"
  minusCircle,                  // "minus.circle"
  checkmarkSealFill,            // "checkmark.seal.fill"
  handDraw,                     // "hand.draw"
  handRaised,                   // "hand.raised"
  link,                         // "link"
  arrowDownCircle,              // "arrow.down.circle"
  eye,                          // "eye"
  bellBadge,                    // "bell.badge"
  power,                        // "power"
  sparkles,                     // "sparkles"
  iphone,                       // "iphone"
  smartphone,                   // "smartphone"
  // The settings window's tabs.
  paintpalette,  // "paintpalette"
  bell,          // "bell"
  switch2,       // "switch.2"
  puzzlepiece,   // "puzzlepiece"
};

// `symbol` in `color`, `size` logical pixels square, sharp at `devicePixelRatio`.
QPixmap symbolPixmap(InspectorSymbol symbol, const QColor& color, int size,
                     qreal devicePixelRatio = 1.0);

}  // namespace zembrol
