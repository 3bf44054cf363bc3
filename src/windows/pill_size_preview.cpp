/*
 * Draws a sample pill whose whole geometry follows from one number, the scale shown now.
 * setScale() sets a target and the animation moves the shown scale towards it, asking for a new
 * layout and a repaint at each step. Sizes, font and rectangles are worked out from that scale on
 * every call and not stored, so measuring and painting agree at any point of the change.
 */
#include "windows/pill_size_preview.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "shell/agent_sound.h"
#include "approval/glass_fill.h"
#include "approval/panel_style.h"
#include "approval/pill_style.h"
#include "platform/qt_values.h"
#include "windows/setup_widgets.h"
#include "windows/setup_wording.h"

namespace zembrol {

namespace {

// The sample's own: a lighter shadow than the pill's glow, and a border kept visible when small.
constexpr double kMinimumBorderWidth = 0.8;
// Given at scale 1, like the pillstyle sizes, and multiplied by the scale in pillPreviewMetrics().
constexpr double kShadowRadius = 7;
constexpr int kShadowLayers = 8;
constexpr int kAnimationMs = 160;
// Disabled, the whole sample is drawn faded, as the controls beside it are.
constexpr double kDisabledOpacity = 0.4;

}  // namespace

// Everything grows in step with the scale except the border, which stops shrinking at its minimum.
// At scale 0.5 the shadow radius is 3.5, while a border that would come to less than 0.8 stays at
// 0.8.
PillPreviewMetrics pillPreviewMetrics(double scale) {
  PillPreviewMetrics m;
  m.dotSize = pillstyle::kDotSize * scale;
  m.spacing = pillstyle::kDotSpacing * scale;
  m.textSize = pillstyle::kLabelSize * scale;
  m.horizontalInset = pillstyle::kPaddingX * scale;
  m.verticalInset = pillstyle::kPaddingY * scale;
  m.borderWidth = std::max(pillstyle::kBorderWidth * scale, kMinimumBorderWidth);
  m.shadowRadius = kShadowRadius * scale;
  return m;
}

ExternalPillSizePreview::ExternalPillSizePreview(double scale, const QColor& color, QWidget* parent)
    : QWidget(parent),
      m_scale(scale),
      m_shown(scale),
      m_color(color),
      m_animation(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("externalPillSizePreview"));
  // The height is held at sizeHint(), while spare width is taken up and the capsule centred in it.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  m_animation->setDuration(kAnimationMs);
  m_animation->setEasingCurve(QEasingCurve::InOutQuad);
  connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    m_shown = value.toDouble();
    // sizeHint() depends on the shown scale, so the layout has to make room again at each step.
    updateGeometry();
    update();
  });
}

bool ExternalPillSizePreview::isAnimating() const {
  return m_animation->state() == QAbstractAnimation::Running;
}

void ExternalPillSizePreview::setScale(double scale) {
  // Compared with the target, not the shown scale: repeating the target during a change lets the
  // animation run on undisturbed.
  if (scale == m_scale) return;
  m_scale = scale;
  m_animation->stop();
  if (!isVisible()) {
    // Nothing to watch: take the new size at once.
    m_shown = scale;
    updateGeometry();
    update();
    return;
  }
  // Starts from what is on screen. A change from 1.0 to 1.4 that is redirected to 0.9 when it has
  // reached 1.2 goes on from 1.2 without a jump.
  m_animation->setStartValue(m_shown);
  m_animation->setEndValue(scale);
  m_animation->start();
}

void ExternalPillSizePreview::setColor(const QColor& color) {
  if (color == m_color) return;
  m_color = color;
  update();
}

QFont ExternalPillSizePreview::labelFont() const {
  return panelFont(metrics().textSize, QFont::DemiBold);
}

QSizeF ExternalPillSizePreview::capsuleSize() const {
  const PillPreviewMetrics m = metrics();
  const QFontMetricsF text(labelFont());
  // Rounded up so the label is not cut by a fraction of a point. It must be the same text that
  // paintSample() draws.
  const double textWidth =
      std::ceil(text.horizontalAdvance(qs(setupwording::text("Needs approval"))));
  const double contentHeight = std::max(m.dotSize, text.height());
  return {2 * m.horizontalInset + m.dotSize + m.spacing + textWidth,
          2 * m.verticalInset + contentHeight};
}

QRectF ExternalPillSizePreview::capsuleRect() const {
  const QSizeF size = capsuleSize();
  // Centred across, but at a fixed distance from the top: in a widget 300 wide, a capsule of 120
  // starts at 90.
  return {(width() - size.width()) / 2, kVerticalMargin, size.width(), size.height()};
}

QRectF ExternalPillSizePreview::dotRect() const {
  const PillPreviewMetrics m = metrics();
  const QRectF capsule = capsuleRect();
  return {capsule.left() + m.horizontalInset, capsule.center().y() - m.dotSize / 2, m.dotSize,
          m.dotSize};
}

QSize ExternalPillSizePreview::sizeHint() const {
  const QSizeF size = capsuleSize();
  return {static_cast<int>(std::ceil(size.width())),
          static_cast<int>(std::ceil(size.height() + 2 * kVerticalMargin))};
}

// The same as the hint, so a layout does not squeeze the capsule below its full size.
QSize ExternalPillSizePreview::minimumSizeHint() const { return sizeHint(); }

void ExternalPillSizePreview::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) update();
}

void ExternalPillSizePreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (isEnabled()) {
    paintSample(painter);
    return;
  }
  // Faded as one picture, so the dot does not show the dark capsule through it.
  const qreal ratio = devicePixelRatioF();
  // Sized in device pixels to stay sharp: 200 by 40 points at ratio 1.5 needs 300 by 60.
  QImage layer((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(ratio);
  // A new QImage holds undefined pixels until it is filled.
  layer.fill(Qt::transparent);
  {
    // The inner scope ends this painter before the image is drawn.
    QPainter layerPainter(&layer);
    paintSample(layerPainter);
  }
  // paintSample() sets opacities of its own, and setOpacity() replaces the value instead of
  // multiplying it. The fade therefore has to go on the finished image.
  painter.setOpacity(kDisabledOpacity);
  painter.drawImage(QPointF(0, 0), layer);
}

void ExternalPillSizePreview::paintSample(QPainter& painter) const {
  const PillPreviewMetrics m = metrics();
  const QRectF capsule = capsuleRect();
  const QPainterPath path = capsulePath(capsule);
  painter.setRenderHint(QPainter::Antialiasing);

  // The shadow: strokes of growing width around the capsule, about 30 % at its edge.
  for (int i = kShadowLayers; i >= 1; --i) {
    // Half of each stroke lies outside the edge. At scale 1 the widest is 14 and reaches 7 out,
    // the narrowest is 1.75 and reaches 0.875, so the layers overlap most at the edge and thin out
    // away from it.
    const double width = 2 * m.shadowRadius * i / kShadowLayers;
    painter.setOpacity(0.3 / kShadowLayers);
    painter.strokePath(path, QPen(m_color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  }
  // Without this the capsule, dot and label would be drawn at the faint opacity of one shadow
  // layer.
  painter.setOpacity(1);

  painter.fillPath(path, pillstyle::capsuleBase());
  painter.fillPath(path, withAlpha(m_color, 0.3));

  painter.setPen(Qt::NoPen);
  painter.setBrush(m_color);
  const QRectF dot = dotRect();
  painter.drawEllipse(dot);

  painter.setFont(labelFont());
  painter.setPen(setupcolors::agent(Theme::offWhite));
  // What is left between the dot's gap and the right inset is the text width from capsuleSize(),
  // so the two sums must change together.
  const QRectF label(dot.right() + m.spacing, capsule.top(),
                     capsule.right() - m.horizontalInset - dot.right() - m.spacing,
                     capsule.height());
  painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   qs(setupwording::text("Needs approval")));

  // The border, inside the capsule's edge.
  const double half = m.borderWidth / 2;
  // A stroke is centred on its path. Moving the path in by half the width, 0.4 for a border of
  // 0.8, puts its outer side on the capsule's edge.
  painter.strokePath(capsulePath(capsule.adjusted(half, half, -half, -half)),
                     QPen(withAlpha(m_color, 0.72), m.borderWidth));
}

}  // namespace zembrol
