/*
 * Draws the tray icon as a plain function of the glow state and turns one session into the texts
 * and dot of its menu row. The icon is either a black outline, marked as a template, or the notch
 * shape cut into equal vertical stripes, one per colour, under a white outline. Row texts take
 * their durations from the formatter at the end. Nothing is kept between calls.
 */
#include "app/status_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "app/zembrol_icon.h"
#include "model/localization.h"

namespace zembrol {

namespace {

constexpr qreal kSize = kStatusIconPoints;
static_assert(kSize == kNotchBarBox, "the tray icon is the bar's own box");

void strokeOutline(QPainter& painter, const QColor& color) {
  QPen pen(color, 1.5);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(notchBarOutline());
}

// The colour made more saturated and brighter, so it reads at this size.
QColor vivid(const QColor& color) {
  if (!color.isValid()) return color;
  const QColor hsv = color.toHsv();
  // A grey has no hue and reports -1, which fromHsvF does not accept, so it becomes 0. Saturation
  // 0.5 rises to 0.7; value 0.8 would reach 1.2 and stops at 1.
  return QColor::fromHsvF(hsv.hsvHueF() < 0 ? 0 : hsv.hsvHueF(),
                          std::min<float>(1.0f, hsv.hsvSaturationF() * 1.4f),
                          std::min<float>(1.0f, hsv.valueF() * 1.5f), hsv.alphaF());
}

QColor lightened(const QColor& color) {
  if (!color.isValid()) return color;
  const QColor rgb = color.toRgb();
  // Moves each channel 60% of the way to white: 0.5 becomes 0.8, and 1 stays 1.
  const auto toward = [](float x) { return x + (1 - x) * 0.6f; };
  return QColor::fromRgbF(toward(rgb.redF()), toward(rgb.greenF()), toward(rgb.blueF()),
                          rgb.alphaF());
}

}  // namespace

StatusIconImage statusIcon(bool active, bool attention, const std::vector<QColor>& colors,
                           qreal scale) {
  // Rounded to whole pixels: 18 points at scale 1.25 are 22.5, so 23. The painter is scaled below,
  // and all later coordinates are in points.
  const int pixels = static_cast<int>(std::lround(kSize * scale));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(scale, scale);

  if (!active || colors.empty()) {
    strokeOutline(painter, Qt::black);
    painter.end();
    return {image, true};
  }

  const qreal alpha = attention ? 1.0 : 0.72;
  // Three colours give stripes 6 points wide; a single one fills all 18. The early return above
  // keeps the divisor from being zero.
  const qreal stripe = kSize / static_cast<qreal>(colors.size());
  const QPainterPath shape = notchBarShape();
  const QRectF bar = shape.boundingRect();
  for (std::size_t i = 0; i < colors.size(); ++i) {
    QColor end = vivid(colors[i]);
    // Set before lightened(), which keeps alpha, so both ends of the gradient are equally
    // translucent.
    end.setAlphaF(static_cast<float>(alpha));
    const QColor start = lightened(end);
    painter.save();
    painter.setClipPath(shape);
    // Each pass fills the whole shape and the clip leaves only this stripe's column, so all
    // stripes share one gradient height.
    painter.setClipRect(QRectF(stripe * static_cast<qreal>(i), 0, stripe, kSize),
                        Qt::IntersectClip);
    QLinearGradient gradient(0, bar.bottom(), 0,
                             bar.top());  // light at the bottom, full at the top
    gradient.setColorAt(0, start);
    gradient.setColorAt(1, end);
    painter.fillPath(shape, gradient);
    painter.restore();
  }
  // Drawn last, so the stripes do not cover the inner half of the line.
  strokeOutline(painter, Qt::white);
  painter.end();
  return {image, false};
}

SessionRowTexts sessionRowTexts(const LiveActivityTracker::SessionSnapshot& session, Date now) {
  QString title = QString::fromStdString(std::string(displayName(session.provider)));
  if (session.project && !session.project->empty()) {
    title += QStringLiteral(" \u00B7 ") + QString::fromStdString(*session.project);
  }
  // If `since` lies after `now` this is negative, and the formatter answers "0s".
  const double elapsed = std::chrono::duration<double>(now - session.since).count();
  const QString duration = formatDuration(elapsed);
  using State = LiveActivityTracker::SessionSnapshot::State;
  switch (session.state) {
    case State::waiting:
      return {title, QString::fromStdString(localized("waiting for you")),
              SessionDetailTone::alert};
    case State::working:
      return {title, QString::fromStdString(localized("working ")) + duration,
              SessionDetailTone::secondary};
    case State::idle:
      return {title,
              QString::fromStdString(localized("idle ")) + duration +
                  QString::fromStdString(localized(" ago")),
              SessionDetailTone::tertiary};
  }
  return {title, {}, SessionDetailTone::secondary};
}

bool sessionDot(QPainter& painter, const QColor& color, bool idle, const QRectF& rect) {
  QColor fill = color;
  // Replaces whatever alpha the colour brought with it.
  fill.setAlphaF(idle ? 0.35f : 1.0f);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawEllipse(rect.adjusted(1, 1, -1, -1));
  painter.restore();
  return true;
}

QString formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return QStringLiteral("0s");
  // The cap keeps the conversion within long long; converting a larger double would be undefined.
  const auto s = static_cast<long long>(std::min(seconds, 9.0e15));
  if (s < 60) return QString::number(s) + QStringLiteral("s");
  if (s < 3600) return QString::number(s / 60) + QStringLiteral("m");
  // 3725 seconds read "1h 02m". Hours do not roll over into days: 90000 read "25h 00m".
  return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60, 2, 10, QLatin1Char('0'));
}

}  // namespace zembrol
