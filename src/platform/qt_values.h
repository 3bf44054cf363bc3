#pragma once
// Small conversions from the model's plain values to Qt's, shared by every view.

#include <algorithm>
#include <string_view>

#include <QColor>
#include <QString>

namespace zembrol {

// UTF-8 text as a QString.
inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// `color` with its alpha set to `alpha`, kept within 0 … 1.
inline QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
  return color;
}

}  // namespace zembrol
