#pragma once
// Whether a font draws every digit in one width, so that changing numbers do not jitter.

#include <cmath>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QString>
#include <gtest/gtest.h>

namespace zembrol::testing {

inline ::testing::AssertionResult digitsOfEqualWidth(const QFont& font) {
  const QFontMetricsF metrics(font);
  const double ones = metrics.horizontalAdvance(QStringLiteral("111"));
  const double eights = metrics.horizontalAdvance(QStringLiteral("888"));
  if (std::abs(ones - eights) < 0.01) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << font.family().toStdString() << ": \"111\" is " << ones << " wide, \"888\" " << eights;
}

// While alive, the application font is an installed family whose digits differ in width (the
// views must then still draw even digits); without such a family it stays as it was.
class ProportionalDigitsAppFont {
 public:
  ProportionalDigitsAppFont() : m_saved(QGuiApplication::font()) {
    for (const QString& family : QFontDatabase::families()) {
      QFont font(family);
      font.setPointSizeF(m_saved.pointSizeF());
      if (!digitsOfEqualWidth(font) && QFontMetricsF(font).inFont(QLatin1Char('8'))) {
        QGuiApplication::setFont(font);
        m_found = true;
        return;
      }
    }
  }
  ~ProportionalDigitsAppFont() { QGuiApplication::setFont(m_saved); }
  bool found() const { return m_found; }

 private:
  QFont m_saved;
  bool m_found = false;
};

}  // namespace zembrol::testing
