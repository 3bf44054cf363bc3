#include "approval/corner_pill.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "approval/glass_fill.h"
#include "approval/panel_style.h"
#include "approval/pill_style.h"
#include "approval/queue_visuals.h"
#include "model/localization.h"

namespace zembrol {

namespace {

// Sizes at scale 1, in points.
using pillstyle::kBorderWidth;
using pillstyle::kDotSize;
using pillstyle::kDotSpacing;
using pillstyle::kLabelSize;
using pillstyle::kPaddingX;
using pillstyle::kPaddingY;
constexpr double kMargin = 14;
constexpr double kGlowRadius = 9;
constexpr double kCloseSize = 15;
constexpr double kCloseOffset = -5;
constexpr double kCloseStrokeWidth = 0.5;
constexpr double kCloseSymbolSize = 7;
// The blur of the glow, drawn as strokes of growing width around the capsule.
constexpr int kGlowLayers = 8;
// Seconds from the Unix epoch to 2001-01-01, where the pulse's phase is counted from.
constexpr double kPulseEpoch = 978307200;

const QColor kLabelColor = QColor::fromRgbF(0.96f, 0.94f, 0.90f);
const QColor kCloseFill = QColor::fromRgbF(0.2f, 0.2f, 0.22f);

QFont labelFont(double scale) { return panelFont(kLabelSize * scale, QFont::DemiBold); }

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(std::clamp(color.alphaF() * opacity, 0.0, 1.0)));
  return color;
}

}  // namespace

CornerPill::CornerPill(PillModel& model, std::function<void()> expand, std::function<void()> close,
                       ApprovalCardContext context, QWidget* parent)
    : QWidget(parent),
      m_model(&model),
      m_expand(std::move(expand)),
      m_close(std::move(close)),
      m_context(std::move(context)),
      m_timer(new QTimer(this)) {
  if (!m_context.palette) m_context.palette = storedPalettes();
  setAttribute(Qt::WA_TranslucentBackground);
  setMouseTracking(true);
  m_timer->setInterval(kFrameIntervalMs);
  connect(m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  connect(&model, &PillModel::changed, this, &CornerPill::modelChanged);
  if (m_context.preferences) {
    connect(m_context.preferences, &DisplayPreferencesSource::changed, this, [this] {
      updateTimer();
      update();
    });
  }
  m_scale = m_shownScale = clampedPillScale(model.sizeScale());
  resize(sizeHint());
}

CornerPill::~CornerPill() = default;

bool CornerPill::reduceMotion() const {
  return m_context.preferences && m_context.preferences->current().reduceMotion;
}

std::vector<QColor> CornerPill::providerColors() const {
  std::vector<QColor> colors;
  for (AgentProvider provider : model().providers()) colors.push_back(toQColor(m_context.palette(provider)[0]));
  return colors;
}

QLinearGradient CornerPill::gradient(double opacity, const QRectF& rect) const {
  QLinearGradient gradient(rect.left(), rect.center().y(), rect.right(), rect.center().y());
  std::vector<QColor> colors = providerColors();
  if (colors.size() == 1) colors.push_back(colors.front());
  for (std::size_t i = 0; i < colors.size(); ++i) {
    gradient.setColorAt(static_cast<double>(i) / static_cast<double>(colors.size() - 1),
                        withOpacity(colors[i], opacity));
  }
  return gradient;
}

std::string CornerPill::title(AgentProvider provider) const {
  if (model().attention()) return localized("Needs approval");
  const std::string_view name = displayName(provider);
  return std::string(name.substr(0, name.find(' ')));
}

CornerPill::Layout CornerPill::layout() const { return layoutAt(m_shownScale); }

CornerPill::Layout CornerPill::layoutAt(double scale) const {
  Layout l;
  l.scale = scale;
  const double s = l.scale;
  const QFontMetricsF metrics(labelFont(s));
  const double entryHeight = std::max(kDotSize * s, metrics.height()) + 2 * kPaddingY * s;
  double x = kMargin * s;
  const double top = kMargin * s;
  for (AgentProvider provider : model().providers()) {
    // Whole pixels: the capsule's edges then fall on pixel edges at scale 1.
    const double textWidth = std::ceil(metrics.horizontalAdvance(QString::fromStdString(title(provider))));
    const double dotX = x + kPaddingX * s;
    l.dots.emplace_back(dotX, top + (entryHeight - kDotSize * s) / 2, kDotSize * s, kDotSize * s);
    const double labelX = dotX + (kDotSize + kDotSpacing) * s;
    l.labels.emplace_back(labelX, top + (entryHeight - metrics.height()) / 2, textWidth, metrics.height());
    x = labelX + textWidth + kPaddingX * s;
  }
  const double width = x - kMargin * s;
  l.capsule = QRectF(kMargin * s, top, width, model().providers().empty() ? 0 : entryHeight);
  if (isCloseButtonShown()) {
    l.closeButton = QRectF(l.capsule.left() + kCloseOffset * s, l.capsule.top() + kCloseOffset * s,
                           kCloseSize * s, kCloseSize * s);
  }
  l.size = QSizeF(l.capsule.width() + 2 * kMargin * s, l.capsule.height() + 2 * kMargin * s);
  return l;
}

double CornerPill::pulse() const {
  if (reduceMotion()) return 1;
  const Date now = (m_context.clock ? *m_context.clock : systemClock()).now();
  const double t = std::chrono::duration<double>(now.time_since_epoch()).count() - kPulseEpoch;
  return 0.5 + 0.5 * std::sin(2 * std::numbers::pi * t / kPulsePeriod);
}

CornerPill::Look CornerPill::look() const {
  if (!model().attention()) return {};
  const double p = pulse();
  return {0.35 + 0.65 * p, 0.45 + 0.5 * p, 0.1 + 0.5 * p};
}

bool CornerPill::isPulsing() const { return m_timer->isActive(); }

bool CornerPill::isCloseButtonShown() const { return model().showClose() && !model().attention(); }

QSize CornerPill::sizeHint() const {
  const QSizeF size = layoutAt(m_scale).size;
  return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

void CornerPill::modelChanged() {
  followScale();
  updateTimer();
  updateGeometry();
  update();
}

// The pill takes its new size at once and draws its way there; under Reduce Motion, or unseen,
// it is there at once.
void CornerPill::followScale() {
  const double target = clampedPillScale(model().sizeScale());
  if (target == m_scale) return;
  m_scale = target;
  if (m_scaleMotion) m_scaleMotion->stop();
  if (reduceMotion() || !isVisible()) {
    m_shownScale = target;
    return;
  }
  auto* motion = new QVariantAnimation(this);
  motion->setDuration(160);
  motion->setEasingCurve(QEasingCurve::InOutQuad);
  motion->setStartValue(m_shownScale);
  motion->setEndValue(target);
  connect(motion, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    m_shownScale = value.toDouble();
    update();
  });
  m_scaleMotion = motion;
  startMotion(motion, this);
}

// The pulse redraws 30 times a second only while it can be seen moving.
void CornerPill::updateTimer() {
  const bool run = model().attention() && !reduceMotion() && isVisible();
  if (run && !m_timer->isActive()) m_timer->start();
  if (!run) m_timer->stop();
}

void CornerPill::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateTimer();
}

void CornerPill::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateTimer();
}

void CornerPill::paintEvent(QPaintEvent*) {
  const Layout l = layout();
  if (l.capsule.isEmpty()) return;  // no agent: an empty capsule draws nothing
  const double s = l.scale;
  const Look opacity = look();
  const std::vector<QColor> colors = providerColors();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath capsule = capsulePath(l.capsule);

  // The glow behind the capsule: a blur of radius 9, as strokes whose widths step out to it.
  const double glowOpacity = opacity.glow;
  for (int i = kGlowLayers; i >= 1; --i) {
    const double width = 2 * kGlowRadius * s * i / kGlowLayers;
    painter.setOpacity(glowOpacity / (2.0 * kGlowLayers));  // about half the glow at the edge
    painter.strokePath(capsule, QPen(QBrush(gradient(1, l.capsule)), width, Qt::SolidLine, Qt::RoundCap,
                                     Qt::RoundJoin));
  }
  painter.setOpacity(1);

  painter.fillPath(capsule, pillstyle::capsuleBase());
  painter.fillPath(capsule, QBrush(gradient(0.3, l.capsule)));

  const double dotOpacity = opacity.dot;
  painter.setFont(labelFont(s));
  for (std::size_t i = 0; i < l.dots.size(); ++i) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(colors[i], dotOpacity));
    painter.drawEllipse(l.dots[i]);
    painter.setPen(kLabelColor);
    painter.drawText(l.labels[i], Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QString::fromStdString(title(model().providers()[i])));
  }

  // The border, inside the capsule's bounds.
  const double borderOpacity = opacity.border;
  const double half = kBorderWidth * s / 2;
  painter.strokePath(capsulePath(l.capsule.adjusted(half, half, -half, -half)),
                     QPen(QBrush(gradient(borderOpacity, l.capsule)), kBorderWidth * s));

  if (!l.closeButton.isEmpty()) {
    const QRectF button = l.closeButton;
    painter.setPen(Qt::NoPen);
    painter.setBrush(kCloseFill);
    painter.drawEllipse(button);
    const double stroke = kCloseStrokeWidth * s;
    painter.setPen(QPen(withOpacity(Qt::white, 0.25), stroke));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(button.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2));
    // The "xmark" symbol: two bold strokes about the size of a 7-point glyph.
    const double arm = kCloseSymbolSize * s * 0.3;
    const QPointF c = button.center();
    painter.setPen(QPen(kLabelColor, 1.2 * s, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
    painter.drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
  }
}

CornerPill::Target CornerPill::targetAt(const QPointF& point) const {
  const Layout l = layout();
  if (!l.closeButton.isEmpty()) {
    QPainterPath circle;
    circle.addEllipse(l.closeButton);
    if (circle.contains(point)) return Target::closeButton;
  }
  if (model().attention() && !l.capsule.isEmpty() && capsulePath(l.capsule).contains(point)) {
    return Target::capsule;
  }
  return Target::none;
}

void CornerPill::mousePressEvent(QMouseEvent* event) {
  m_pressed = targetAt(event->position());
  event->setAccepted(m_pressed != Target::none);
}

// A click counts when it ends on what it started on, as a button's does.
void CornerPill::mouseReleaseEvent(QMouseEvent* event) {
  const Target pressed = std::exchange(m_pressed, Target::none);
  if (pressed == Target::none || targetAt(event->position()) != pressed) return;
  if (pressed == Target::closeButton && m_close) m_close();
  if (pressed == Target::capsule && m_expand) m_expand();
}

bool CornerPill::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (targetAt(help->pos()) == Target::closeButton) {
      QToolTip::showText(help->globalPos(),
                         QString::fromStdString(localized("Hide until agent state changes")), this);
    } else {
      QToolTip::hideText();
    }
    return true;
  }
  return QWidget::event(event);
}

}  // namespace zembrol
