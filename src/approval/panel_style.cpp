/*
 * Supplies the colours, fonts, backgrounds and animation that the panels share. Model colours
 * enter through toQColor and are then blended, composited or given a new alpha. Fonts are sized in
 * pixels, converted to points, and replaced by a fixed-pitch family where digits need equal
 * widths. Apart from the digit-width cache, the functions keep no state here, so preferences and
 * palettes are passed in on each call.
 */
#include "approval/panel_style.h"

#include <algorithm>
#include <cmath>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QLinearGradient>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>
#include <QVariantAnimation>

#include "approval/display_preferences.h"
#include "approval/glass_fill.h"
#include "platform/qt_values.h"

namespace zembrol {

QColor toQColor(const RGBColor& color) {
  // The model keeps channels as 0 to 255 but opacity as 0 to 1, so opacity is not divided. A red
  // of 227 becomes about 0.89.
  return QColor::fromRgbF(
      static_cast<float>(color.red / 255.0), static_cast<float>(color.green / 255.0),
      static_cast<float>(color.blue / 255.0), static_cast<float>(color.opacity));
}

QColor panelBaseColor() { return toQColor(colors::nearBlack); }
QColor panelPrimaryText() { return QColor(245, 240, 230); }
QColor panelSecondaryText() { return QColor(163, 161, 156); }
QColor panelRiskColor() { return toQColor(colors::softRed); }
QColor panelRiskTextHighContrast() { return QColor(255, 194, 191); }

QColor blendedWithWhite(const QColor& color, double fraction) {
  if (!color.isValid()) return color;
  const QColor c = color.toRgb();
  // Moves a channel by a share of its distance to 1: with fraction 0.12, 0.5 becomes 0.56. Alpha
  // goes through the same step, so a translucent colour also grows more opaque.
  const auto toward = [&](float channel) {
    return static_cast<float>(channel + (1.0 - channel) * fraction);
  };
  return QColor::fromRgbF(toward(c.redF()), toward(c.greenF()), toward(c.blueF()),
                          toward(c.alphaF()));
}

QColor composited(const QColor& color, const QColor& base) {
  if (!color.isValid() || !base.isValid()) return color;
  const QColor c = color.toRgb();
  const QColor b = base.toRgb();
  // Only the alpha of `color` counts; that of `base` is ignored. White at alpha 0.5 over black
  // gives 0.5 in each channel.
  const double a = c.alphaF();
  const auto mix = [&](float baseChannel, float channel) {
    return static_cast<float>(baseChannel * (1 - a) + channel * a);
  };
  return QColor::fromRgbF(mix(b.redF(), c.redF()), mix(b.greenF(), c.greenF()),
                          mix(b.blueF(), c.blueF()), 1.0f);
}

// The normal colour is softRed moved 12% toward white: 227/92/87 becomes about 230/112/107.
QColor panelRiskText(bool increaseContrast) {
  return increaseContrast ? panelRiskTextHighContrast() : blendedWithWhite(panelRiskColor(), 0.12);
}

QEasingCurve panelEasingCurve() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  // The last point is the segment's end, which has to be (1, 1) for the curve to finish at full
  // progress.
  curve.addCubicBezierSegment(QPointF(0.2, 0.9), QPointF(0.25, 1.0), QPointF(1.0, 1.0));
  return curve;
}

// The animation comes back unstarted and without values; the caller sets the start and end values
// and starts it.
QVariantAnimation* panelAnimation(QObject* parent) {
  auto* animation = new QVariantAnimation(parent);
  animation->setEasingCurve(panelEasingCurve());
  animation->setDuration(static_cast<int>(kPanelAnimationDuration.count()));
  return animation;
}

void panelBackground(QPainter& painter, const QPainterPath& shape, const QColor& tint,
                     const QColor& solid, const DisplayPreferences& preferences) {
  // Here `solid` replaces both glass layers and `tint` is not used. The shape keeps its own fill
  // rule on this path, whereas glassFill forces winding.
  if (preferences.reduceTransparency) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, solid);
    painter.restore();
    return;
  }
  glassFill(painter, shape, tint);
}

void paintAgentWash(QPainter& painter, const QRectF& frame, const ColorPalette& palette) {
  // Indices 1 to 4 are used below, so the palette needs at least five entries.
  const auto color = [&](std::size_t i, double alpha) {
    return withAlpha(toQColor(palette[i]), alpha);
  };
  const double x = frame.x();
  const double w = frame.width();
  const double h = frame.height();
  painter.save();
  painter.setPen(Qt::NoPen);
  // The line leans to the right as it descends: in a 400 by 200 frame at the origin it runs from
  // (128, 0) to (272, 200).
  QLinearGradient wash(QPointF(x + 0.32 * w, frame.y()), QPointF(x + 0.68 * w, frame.y() + h));
  wash.setColorAt(0, color(1, 0.26));
  wash.setColorAt(0.65, color(2, 0.12));
  wash.setColorAt(1, color(2, 0.04));
  painter.fillRect(frame, wash);
  const auto glow = [&](std::size_t index, double alpha, double cx, double cy) {
    painter.save();
    // Translate before scale: the other way round, the vertical offset would be halved too. The
    // scale flattens the circle of radius 110 into an ellipse 220 wide and 110 high, whatever the
    // frame's size.
    painter.translate(x + cx * w, frame.y() + cy * h);
    painter.scale(1, 0.5);
    QRadialGradient gradient(QPointF(0, 0), 110);
    gradient.setColorAt(0, color(index, alpha));
    // The edge is the same colour at alpha 0, so the glow fades out without shifting in hue.
    gradient.setColorAt(1, color(index, 0));
    painter.setBrush(gradient);
    painter.drawEllipse(QPointF(0, 0), 110, 110);
    painter.restore();
  };
  glow(3, 0.6, 0.28, 0.74);
  glow(4, 0.45, 0.86, 0.72);
  painter.restore();
}

QWidget* glassContainer(bool /*enabled*/, int /*spacing*/, QWidget* content) { return content; }

namespace {
// Qt sizes fonts in points of the screen's logical DPI; the card's sizes are in logical pixels.
double pointsForPixels(double pixels) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  // Qt multiplies points by DPI / 72 when it renders, and this undoes that: 13.5 px at 96 DPI is
  // 10.125 pt. With no screen, or a DPI of zero, 96 is assumed.
  return pixels * 72.0 / (dpi > 0 ? dpi : 96.0);
}
}  // namespace

QFont panelFont(double size, QFont::Weight weight) {
  QFont font = QGuiApplication::font();
  font.setPointSizeF(pointsForPixels(size));
  font.setWeight(weight);
  return font;
}

QFont panelMonospacedFont(double size) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(pointsForPixels(size));
  return font;
}

namespace {
bool digitsShareOneAdvance(const QFont& font) {
  const QFontMetricsF metrics(font);
  const double zero = metrics.horizontalAdvance(QLatin1Char('0'));
  for (char c = '1'; c <= '9'; ++c) {
    // The tolerance absorbs rounding in the fractional metrics; one digit further from the width
    // of '0' settles the answer.
    if (std::abs(metrics.horizontalAdvance(QLatin1Char(c)) - zero) > 0.01) return false;
  }
  return true;
}
}  // namespace

QFont withMonospacedDigits(QFont font) {
  static QHash<QString, bool> evenDigits;  // by QFont::key(); main thread only
  const QString key = font.key();
  auto found = evenDigits.constFind(key);
  // Measuring ten digits happens once per distinct font; later calls with the same key reuse the
  // answer.
  if (found == evenDigits.constEnd()) found = evenDigits.insert(key, digitsShareOneAdvance(font));
  if (*found) return font;
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // pixelSize() is -1 for a font sized in points, as those from panelFont are, so they take the
  // other branch.
  if (font.pixelSize() > 0) {
    fixed.setPixelSize(font.pixelSize());
  } else {
    fixed.setPointSizeF(font.pointSizeF());
  }
  fixed.setWeight(font.weight());
  fixed.setItalic(font.italic());
  return fixed;
}

QFont panelDigitsFont(double size, QFont::Weight weight) {
  return withMonospacedDigits(panelFont(size, weight));
}

PanelButtonColors panelButtonColors(const PanelButtonKind& kind, const ColorPalette& palette) {
  // Read before the switch, so the palette must hold this index even for deny and skip, which do
  // not use the colour.
  QColor deep = toQColor(palette[kPaletteDeepIndex]);
  // Replaces the alpha instead of multiplying it, so any opacity already in the colour is lost.
  const auto withAlpha = [](QColor c, double a) {
    c.setAlphaF(static_cast<float>(a));
    return c;
  };
  switch (kind.kind()) {
    case PanelButtonKind::Case::primary:
      return {Qt::white, withAlpha(deep, 0.72), withAlpha(deep, 0.9)};
    case PanelButtonKind::Case::tinted:
      return {Qt::white, withAlpha(deep, 0.3), withAlpha(deep, 0.45)};
    case PanelButtonKind::Case::deny:
      // The tint keeps vividRed's own opacity, while the solid form is forced to be fully opaque.
      return {Qt::white, toQColor(colors::vividRed), withAlpha(toQColor(colors::vividRed), 1.0)};
    case PanelButtonKind::Case::skip:
      return {withAlpha(Qt::white, 0.9), withAlpha(Qt::white, 0.08), withAlpha(Qt::white, 0.14)};
  }
  // Reached only by a value outside the four cases; it matches skip except for fully opaque text.
  return {Qt::white, withAlpha(Qt::white, 0.08), withAlpha(Qt::white, 0.14)};
}

PaletteSource storedPalettes() {
  // The store is asked at each call, not when the function is made, so a holder of this function
  // need not fetch it again after the user picks other colours.
  return [](AgentProvider provider) {
    return AgentColorStore::shared().choice(provider).resolvedPalette(provider);
  };
}

}  // namespace zembrol
