/*
 * Draws the corner pill and turns clicks on it into the two callbacks. Painting, hit tests and the
 * window's outline take their rectangles from one layout computed from the model, so what is seen
 * and what can be clicked agree. A model change passes through modelChanged(), which renews the
 * accessible name, scale and pulse before it asks for a new size and a repaint. Two scales are
 * kept apart: m_scale sets the size the widget asks for, m_shownScale is the one drawn and may lag
 * behind during a motion. The costly shapes sit in cached images, so a pulse frame mostly blits
 * them at new opacities.
 */
#include "approval/corner_pill.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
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
#include "hud/frame_clock.h"
#include "hud/panel_outline.h"
#include "model/localization.h"

namespace zembrol {

namespace {

// Sizes at scale 1, in points.
using pillstyle::kBorderWidth;
using pillstyle::kDotSize;
using pillstyle::kDotSpacing;
constexpr double kDotGap = 4;  // between the dots of the agents that wait
using pillstyle::kLabelSize;
using pillstyle::kPaddingX;
using pillstyle::kPaddingY;
// Empty room on every side of the capsule. It must hold the 9-point glow and the close button's
// 5-point overhang, because the widget cannot paint outside its own rectangle.
constexpr double kMargin = 14;
constexpr double kGlowRadius = 9;
constexpr double kCloseSize = 15;
// Measured from the capsule's top-left corner; negative, so the button sticks out over that
// corner.
constexpr double kCloseOffset = -5;
constexpr double kCloseStrokeWidth = 0.5;
constexpr double kCloseSymbolSize = 7;
// The blur of the glow, drawn as strokes of growing width around the capsule.
constexpr int kGlowLayers = 8;
// Seconds from the Unix epoch to 2001-01-01, where the pulse's phase is counted from.
constexpr double kPulseEpoch = 978307200;

const QColor kLabelColor = QColor::fromRgbF(0.96f, 0.94f, 0.90f);
const QColor kCloseFill = QColor::fromRgbF(0.2f, 0.2f, 0.22f);

// Layout measures with this font and parts() draws with it; a different font in either place would
// make the text miss its rectangles.
QFont labelFont(double scale) { return panelFont(kLabelSize * scale, QFont::DemiBold); }

// Multiplies the colour's own alpha rather than replacing it: a colour at alpha 0.5 with opacity
// 0.5 ends at 0.25.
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
      m_context(std::move(context)) {
  // providerColors() calls the palette without testing it, so it must be set before anything is
  // drawn.
  if (!m_context.palette) m_context.palette = storedPalettes();
  setAttribute(Qt::WA_TranslucentBackground);
  // The rectangles are computed when the outline is asked for, not captured here, so the outline
  // can follow the shown scale and the close button.
  shapeWindowToOutline(this, [this] {
    const Layout l = layout();
    return capsulePath(l.capsule).united(circlePath(l.closeButton));
  });
  setMouseTracking(true);
  connect(&model, &PillModel::changed, this, &CornerPill::modelChanged);
  // Reduce Motion can change while the pill is up: the pulse then has to start or stop, and the
  // repaint shows the new resting opacities.
  if (m_context.preferences) {
    connect(m_context.preferences, &DisplayPreferencesSource::changed, this, [this] {
      updatePulse();
      update();
    });
  }
  // Both scales start equal, so a new pill does not animate to its first size. This comes before
  // resize(), since sizeHint() reads m_scale.
  m_scale = m_shownScale = clampedPillScale(model.sizeScale());
  setAccessibleName(QString::fromStdString(accessibleText()));
  resize(sizeHint());
}

CornerPill::~CornerPill() {
  // A running motion may still report a value as it goes: let it go while the pill is whole.
  delete m_scaleMotion.data();
  // The clock holds a callback into this pill, so the pill has to leave before it is gone. The
  // pointer is null when no pulse runs or the clock went first.
  if (m_pulseClock) m_pulseClock->leave(this);
}

FrameClock& CornerPill::frameClock() const {
  return m_context.frames ? *m_context.frames : FrameClock::shared();
}

// Without a preferences source, motion is allowed.
bool CornerPill::reduceMotion() const {
  return m_context.preferences && m_context.preferences->current().reduceMotion;
}

std::vector<QColor> CornerPill::providerColors() const {
  std::vector<QColor> colors;
  for (AgentProvider provider : model().providers())
    colors.push_back(toQColor(m_context.palette(provider)[0]));
  return colors;
}

// Spreads the colours evenly from left to right: three providers get stops at 0, 0.5 and 1. A
// single colour is doubled, which also keeps the divisor at 1 instead of 0. With no colours the
// loop does not run, so size() - 1 is never evaluated.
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
  if (model().attention()) return attentionTitle();
  const std::string_view name = displayName(provider);
  // A name without a space is kept whole: find() gives npos, and substr() then takes everything.
  return std::string(name.substr(0, name.find(' ')));
}

// With one provider the label carries its name, with several only the number of requests. A count
// of 0 or 1 gives the singular wording.
std::string CornerPill::attentionTitle() const {
  const int count = model().waitingCount();
  const auto& providers = model().providers();
  if (providers.size() == 1) {
    // One agent waits: its name, as on the pill at rest.
    const std::string_view name = displayName(providers.front());
    const std::string shortName(name.substr(0, name.find(' ')));
    if (count <= 1) return fillPlaceholders(localized("%@ needs approval"), {shortName});
    return fillPlaceholders(localized("%@: %lld need approval"),
                            {shortName, std::to_string(count)});
  }
  if (count <= 1) return localized("Needs approval");
  return fillPlaceholders(localized("%lld need approval"), {std::to_string(count)});
}

std::string CornerPill::accessibleText() const {
  const auto& providers = model().providers();
  if (providers.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // Puts " and " before the last name and a comma before those in between: three agents read as
    // "A, B and C", two as "A and B".
    if (i > 0) names += i + 1 == providers.size() ? localized(" and ") : std::string(", ");
    names += displayName(providers[i]);
  }
  if (!model().attention()) return fillPlaceholders(localized("%@ at work"), {names});
  const int count = model().waitingCount();
  if (count <= 1) {
    // The verb follows the number of agents here, not the number of requests.
    return fillPlaceholders(
        localized(providers.size() == 1 ? "%@ needs approval" : "%@ need approval"), {names});
  }
  return fillPlaceholders(localized("%@: %lld requests need approval"),
                          {names, std::to_string(count)});
}

// Must yield the same texts in the same order as the labels in layoutAt(), because parts() pairs
// them by index.
std::vector<std::string> CornerPill::titles() const {
  if (model().attention()) {
    if (model().providers().empty()) return {};
    return {attentionTitle()};
  }
  std::vector<std::string> titles;
  for (AgentProvider provider : model().providers()) titles.push_back(title(provider));
  return titles;
}

CornerPill::Layout CornerPill::layout() const { return layoutAt(m_shownScale); }

// Walks x from the capsule's left edge: each entry adds padding, dot, gap, label and padding
// again, and the capsule ends where x stops. Every length is multiplied by the scale, but label
// widths come from the font at that scale, rounded up, so a layout at scale 2 is not exactly twice
// the one at scale 1.
CornerPill::Layout CornerPill::layoutAt(double scale) const {
  Layout l;
  l.scale = scale;
  const double s = l.scale;
  const QFontMetricsF metrics(labelFont(s));
  // The taller of dot and text line sets the height; the other is centred in it.
  const double entryHeight = std::max(kDotSize * s, metrics.height()) + 2 * kPaddingY * s;
  double x = kMargin * s;
  const double top = kMargin * s;
  // Places a dot and returns where what follows it starts.
  const auto dotAt = [&](double dotX, double gap = kDotSpacing) {
    // One dot is added per provider in both branches below; paintEvent() relies on this when it
    // takes colours by the dot's index.
    l.dots.emplace_back(dotX, top + (entryHeight - kDotSize * s) / 2, kDotSize * s, kDotSize * s);
    return dotX + (kDotSize + gap) * s;
  };
  const auto labelAt = [&](double labelX, const std::string& text) {
    // Whole pixels: the capsule's edges then fall on pixel edges at scale 1.
    const double textWidth = std::ceil(metrics.horizontalAdvance(QString::fromStdString(text)));
    l.labels.emplace_back(labelX, top + (entryHeight - metrics.height()) / 2, textWidth,
                          metrics.height());
    return labelX + textWidth + kPaddingX * s;
  };
  if (model().attention() && !model().providers().empty()) {
    // Every waiting agent's dot side by side, then one label.
    double dotX = x + kPaddingX * s;
    const std::size_t n = model().providers().size();
    // The narrow gap stands between dots, the normal spacing only after the last one: three dots
    // are followed by 4, 4 and then kDotSpacing.
    for (std::size_t i = 0; i < n; ++i) dotX = dotAt(dotX, i + 1 < n ? kDotGap : kDotSpacing);
    x = labelAt(dotX, attentionTitle());
  } else {
    for (AgentProvider provider : model().providers())
      x = labelAt(dotAt(x + kPaddingX * s), title(provider));
  }
  const double width = x - kMargin * s;
  // Without providers x has not moved, so width and height are both 0. Painting and hit tests
  // recognise the empty capsule by this.
  l.capsule = QRectF(kMargin * s, top, width, model().providers().empty() ? 0 : entryHeight);
  if (isCloseButtonShown()) {
    // At scale 1 the capsule starts at 14, so the button covers 9 to 24 on both axes.
    l.closeButton = QRectF(l.capsule.left() + kCloseOffset * s, l.capsule.top() + kCloseOffset * s,
                           kCloseSize * s, kCloseSize * s);
  }
  // Adds the margin on both sides: at scale 1 a capsule 100 wide makes a pill 128 wide.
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
  // Dot, border and glow run over 0.35 … 1, 0.45 … 0.95 and 0.1 … 0.6. At p = 0.5 they stand at
  // 0.675, 0.7 and 0.35.
  return {0.35 + 0.65 * p, 0.45 + 0.5 * p, 0.1 + 0.5 * p};
}

bool CornerPill::isPulsing() const { return m_pulseClock != nullptr; }

// Rounds to whole 1/255 steps, so a dot opacity of 0.35 (89.25) becomes 89 and smaller changes
// count as none.
std::array<int, 3> CornerPill::drawnLook(const Look& l) {
  const auto drawn = [](double opacity) { return static_cast<int>(std::lround(opacity * 255)); };
  return {drawn(l.dot), drawn(l.border), drawn(l.glow)};
}

void CornerPill::pulseFrame() {
  const std::array<int, 3> drawn = drawnLook(look());
  // Near the top and bottom of the sine, neighbouring frames often round to the same steps; those
  // cost no repaint.
  if (drawn == m_drawnLook) return;
  m_drawnLook = drawn;
  update();
}

// While a request waits the pill cannot be closed, and the capsule takes the click instead.
bool CornerPill::isCloseButtonShown() const { return model().showClose() && !model().attention(); }

QSize CornerPill::sizeHint() const {
  // Uses the scale being headed for, not the one shown, so the widget is resized once per change
  // and not at every step of the motion. Rounding up keeps a fractional edge from being cut off.
  const QSizeF size = layoutAt(m_scale).size;
  return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

void CornerPill::modelChanged() {
  setAccessibleName(QString::fromStdString(accessibleText()));
  // Has to come before updateGeometry(), which leads to sizeHint() and so to the new m_scale.
  followScale();
  updatePulse();
  updateGeometry();
  update();
}

// The pill takes its new size at once and draws its way there; under Reduce Motion, or unseen,
// it is there at once.
void CornerPill::followScale() {
  const double target = clampedPillScale(model().sizeScale());
  // Compares with the goal, not the shown scale, so other model changes do not restart a motion
  // already under way.
  if (target == m_scale) return;
  m_scale = target;
  // A motion left running would go on writing m_shownScale over the value set below.
  if (m_scaleMotion) m_scaleMotion->stop();
  if (reduceMotion() || !isVisible()) {
    m_shownScale = target;
    return;
  }
  auto* motion = new QVariantAnimation(this);
  motion->setDuration(160);
  motion->setEasingCurve(QEasingCurve::InOutQuad);
  // Starts from what is on screen, so a change in mid-motion carries on without a jump.
  motion->setStartValue(m_shownScale);
  motion->setEndValue(target);
  connect(motion, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    m_shownScale = value.toDouble();
    update();
  });
  m_scaleMotion = motion;
  startMotion(motion, this);
}

// The pulse moves only while it can be seen moving.
void CornerPill::updatePulse() {
  const bool run = model().attention() && !reduceMotion() && isVisible();
  // Keeps join() and leave() strictly paired. It also means the else branch runs only with a live
  // clock, since isPulsing() is false once the clock is gone.
  if (run == isPulsing()) return;
  if (run) {
    m_pulseClock = &frameClock();
    m_pulseClock->join(
        this, [this] { pulseFrame(); }, FrameClock::kPulseFramesPerSecond);
  } else {
    m_pulseClock->leave(this);
    m_pulseClock = nullptr;
  }
}

void CornerPill::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Visibility is one of the pulse's conditions, so a pill that already asked for attention while
  // hidden starts pulsing here, without a model change.
  updatePulse();
}

void CornerPill::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updatePulse();
}

// Returns the cached images while size, pixel ratio, capsule, colours and titles all match, and
// redraws all three otherwise. During a scale motion the capsule changes, so they are redrawn as
// it moves; during a pulse they are reused. The reference is good only until the next rebuild.
const CornerPill::Parts& CornerPill::parts(const Layout& l, double dpr) const {
  const QSize pixels(static_cast<int>(std::ceil(width() * dpr)),
                     static_cast<int>(std::ceil(height() * dpr)));
  std::vector<QColor> colors = providerColors();
  std::vector<std::string> titles = this->titles();
  if (m_parts.size == pixels && m_parts.dpr == dpr && m_parts.capsule == l.capsule &&
      m_parts.colors == colors && m_parts.titles == titles) {
    return m_parts;
  }
  // The key is stored before drawing, because the label step below reads m_parts.titles.
  m_parts = {pixels, dpr, l.capsule, std::move(colors), std::move(titles), {}, {}, {}};
  const auto image = [&](const auto& draw) {
    // The image is in device pixels but painted in the pill's coordinates: at a ratio of 1.5, a
    // width of 128 becomes 192 pixels.
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    return image;
  };
  const double s = l.scale;
  const QPainterPath capsule = capsulePath(l.capsule);
  // The glow: a blur of radius 9, as strokes whose widths step out to it.
  m_parts.glow = image([&](QPainter& painter) {
    // Strokes are centred on the outline, so at scale 1 widths from 18 down to 2.25 reach 9 to
    // 1.125 points outwards. Near the outline all the layers overlap, at the rim only the widest
    // is left, and so the glow fades outwards.
    for (int i = kGlowLayers; i >= 1; --i) {
      const double width = 2 * kGlowRadius * s * i / kGlowLayers;
      painter.setOpacity(1.0 / (2.0 * kGlowLayers));  // about half the glow at the edge
      painter.strokePath(capsule, QPen(QBrush(gradient(1, l.capsule)), width, Qt::SolidLine,
                                       Qt::RoundCap, Qt::RoundJoin));
    }
  });
  m_parts.capsuleAndLabels = image([&](QPainter& painter) {
    painter.fillPath(capsule, pillstyle::capsuleBase());
    painter.fillPath(capsule, QBrush(gradient(0.3, l.capsule)));
    painter.setFont(labelFont(s));
    painter.setPen(kLabelColor);
    for (std::size_t i = 0; i < l.labels.size() && i < m_parts.titles.size(); ++i) {
      painter.drawText(l.labels[i], Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                       QString::fromStdString(m_parts.titles[i]));
    }
  });
  // The border, inside the capsule's bounds.
  m_parts.border = image([&](QPainter& painter) {
    // A stroke lies half on each side of its path; moving the path in by half the width puts the
    // outer edge on the capsule's bounds.
    const double half = kBorderWidth * s / 2;
    painter.strokePath(capsulePath(l.capsule.adjusted(half, half, -half, -half)),
                       QPen(QBrush(gradient(1, l.capsule)), kBorderWidth * s));
  });
  return m_parts;
}

void CornerPill::paintEvent(QPaintEvent*) {
  const Layout l = layout();
  if (l.capsule.isEmpty()) return;  // no agent: an empty capsule draws nothing
  const double s = l.scale;
  const Look opacity = look();
  // Records what this paint puts on screen, whatever caused it, so the next pulseFrame() compares
  // with that.
  m_drawnLook = drawnLook(opacity);
  const Parts& drawn = parts(l, devicePixelRatioF());
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);

  painter.setOpacity(opacity.glow);
  painter.drawImage(QPointF(0, 0), drawn.glow);
  painter.setOpacity(1);
  painter.drawImage(QPointF(0, 0), drawn.capsuleAndLabels);
  const std::vector<QColor>& colors = drawn.colors;  // the cache's key: the providers' colours
  painter.setPen(Qt::NoPen);
  // The dots are drawn live and not cached, since their opacity pulses apart from the capsule and
  // labels they sit on.
  for (std::size_t i = 0; i < l.dots.size(); ++i) {
    painter.setBrush(withOpacity(colors[i], opacity.dot));
    painter.drawEllipse(l.dots[i]);
  }
  painter.setOpacity(opacity.border);
  painter.drawImage(QPointF(0, 0), drawn.border);
  painter.setOpacity(1);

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
    // Each arm is 7 × 0.3 = 2.1 points at scale 1, so the cross spans 4.2 points plus its round
    // caps inside the 15-point circle.
    painter.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
    painter.drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
  }
}

// Tests against the layout as drawn, so in mid-motion a click lands on what is seen. The button
// and the capsule are never targets together: one needs attention off, the other needs it on.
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
  // A press on neither target is left unaccepted, so Qt may pass it on to a parent widget.
  event->setAccepted(m_pressed != Target::none);
}

// A click counts when it ends on what it started on, as a button's does.
void CornerPill::mouseReleaseEvent(QMouseEvent* event) {
  // Clears the pressed target first, so a release without a press of its own does nothing.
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
    // Tooltip events count as handled over the whole pill, so QWidget's own tooltip handling does
    // not run.
    return true;
  }
  return QWidget::event(event);
}

}  // namespace zembrol
