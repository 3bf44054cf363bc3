#include "approval/queue_request_cell.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QShowEvent>
#include <QTextLayout>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "approval/glass_fill.h"
#include "approval/panel_accessibility.h"
#include "approval/panel_widgets.h"
#include "approval/queue_visuals.h"
#include "model/display_text.h"
#include "model/localization.h"
#include "platform/qt_values.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

constexpr int kStackSpacing = 8;
constexpr int kHeaderSpacing = 6;
constexpr int kRiskyRowSpacing = 10;
constexpr int kRowSpacing = 8;
constexpr int kWellPaddingH = 10;
constexpr int kWellPaddingV = 8;
constexpr double kWellRadius = 12;
constexpr int kDenyLabelPadding = 14;
constexpr double kChoiceBoxSize = 14;
constexpr double kChoiceBoxSpacing = 6;
constexpr auto kAgeInterval = 1000ms;
constexpr auto kRingInterval = 100ms;
constexpr auto kRingIntervalReducedMotion = 1000ms;

QColor whiteOverBase(double alpha) { return composited(withAlpha(Qt::white, alpha), panelBaseColor()); }

template <class F, class... Args>
void callHost(const F& callback, Args&&... args) {
  if (!callback) return;
  F copy = callback;  // the host may replace the inputs from inside the call
  copy(std::forward<Args>(args)...);
}

// The text of a collapsed question: one line cut in the middle, or (plans) two lines cut at
// the tail.
QString collapsedText(const QString& text, const QFont& font, double width, bool twoLinesAtTail) {
  const QFontMetricsF metrics(font);
  QString flat = text;
  flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
  if (!twoLinesAtTail) return metrics.elidedText(flat, Qt::ElideMiddle, width);
  QTextLayout layout(flat, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  if (!first.isValid()) {
    layout.endLayout();
    return flat;
  }
  first.setLineWidth(width);
  const int end = first.textStart() + first.textLength();
  layout.endLayout();
  if (end >= flat.size()) return flat;
  return flat.left(end).trimmed() + QLatin1Char('\n') +
         metrics.elidedText(flat.mid(end).trimmed(), Qt::ElideRight, width);
}

// The well behind a command or path.
class Well : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRectPath(QRectF(rect()), kWellRadius), withAlpha(Qt::black, 0.35));
  }
};

// The collapsed row of buttons, over a soft glow in the agent's deep colour.
class GlowRow : public QWidget {
 public:
  GlowRow(QColor deep, QWidget* parent) : QWidget(parent), m_deep(deep) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect().center());
    painter.scale(1, 0.4);
    QRadialGradient glow(QPointF(0, 0), 70);
    glow.setColorAt(0, withAlpha(m_deep, 0.5));
    glow.setColorAt(1, withAlpha(m_deep, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(QPointF(0, 0), 70, 70);
  }

 private:
  QColor m_deep;
};

}  // namespace

// A disabled control fades as one picture: 45 % of what it draws, not of each layer.
template <class Paint>
void paintWithGroupOpacity(QWidget* widget, Paint paint) {
  QPainter painter(widget);
  if (widget->isEnabled()) {
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter);
    return;
  }
  const qreal ratio = widget->devicePixelRatioF();
  QImage layer(widget->size() * ratio, QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(ratio);
  layer.fill(Qt::transparent);
  {
    QPainter inner(&layer);
    inner.setRenderHint(QPainter::Antialiasing);
    paint(inner);
  }
  painter.setOpacity(0.45);
  painter.drawImage(QPointF(0, 0), layer);
}

// ---- QueueCellButton ----

QueueCellButton::QueueCellButton(const QString& title, PanelButtonKind kind, bool wrap,
                                 const ColorPalette& palette,
                                 const DisplayPreferencesSource& preferences, QWidget* parent)
    : QAbstractButton(parent), m_kind(kind), m_wrap(wrap), m_preferences(preferences) {
  setText(title);
  setAccessibleName(title);
  setFocusPolicy(Qt::TabFocus);
  const PanelButtonColors colors = panelButtonColors(kind, palette);
  m_tint = colors.tint;
  // Opaque under Reduce Transparency: the translucent colours land on the panel's base.
  m_solid = composited(colors.solid, panelBaseColor());
  m_text = colors.text;
  setFont(panelFont(11.5, QFont::DemiBold));
  setFixedHeight(kHeight);
  connect(&preferences, &DisplayPreferencesSource::changed, this, qOverload<>(&QWidget::update));
}

QSize QueueCellButton::sizeHint() const {
  const QFontMetricsF metrics(font());
  const double labelPadding = m_kind.kind() == PanelButtonKind::Case::deny && !m_wrap
                                  ? kDenyLabelPadding : 0;
  const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) +
                    2 * (m_wrap ? 14 : 10) + static_cast<int>(2 * labelPadding) +
                    (isCheckable() ? static_cast<int>(kChoiceBoxSize + kChoiceBoxSpacing) : 0);
  return {width, height()};
}

QSize QueueCellButton::minimumSizeHint() const {
  if (m_kind.kind() == PanelButtonKind::Case::deny && !m_wrap) return sizeHint();
  return {30, height()};
}

void QueueCellButton::fitHeightToWidth(int width) {
  if (!m_wrap) return;
  const double box = isCheckable() ? kChoiceBoxSize + kChoiceBoxSpacing : 0;
  const double text = wrappedTextHeight(this->text(), font(), width - 28 - box);
  setFixedHeight(std::max(kHeight, static_cast<int>(std::ceil(text + 18))));
}

QPainterPath QueueCellButton::shape() const {
  const QRectF r(rect());
  return m_wrap ? roundedRectPath(r, 12) : capsulePath(r);
}

bool QueueCellButton::hitButton(const QPoint& pos) const { return shape().contains(QPointF(pos)); }

void QueueCellButton::paintEvent(QPaintEvent*) {
  paintWithGroupOpacity(this, [this](QPainter& painter) { paint(painter); });
}

void QueueCellButton::paint(QPainter& painter) {
  if (isDown()) {
    const QPointF c = QRectF(rect()).center();
    painter.translate(c);
    painter.scale(0.97, 0.97);
    painter.translate(-c);
  }
  panelBackground(painter, shape(), m_tint, m_solid, m_preferences.current());
  const double box = isCheckable() ? kChoiceBoxSize + kChoiceBoxSpacing : 0;
  if (isCheckable()) {
    const double left = m_wrap ? 14 : 10;
    const double y = m_wrap ? 9 + QFontMetricsF(font()).height() / 2 : QRectF(rect()).center().y();
    drawChoiceBox(painter, QPointF(left + kChoiceBoxSize / 2, y), kChoiceBoxSize, isChecked(),
                  m_text);
  }
  painter.setPen(m_text);
  painter.setFont(font());
  if (m_wrap) {
    painter.drawText(QRectF(rect()).adjusted(14 + box, 9, -14, -9),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWrapAnywhere | Qt::TextWordWrap,
                     text());
    return;
  }
  // One line: shrinks to 80 % before it is cut.
  const QRectF inner = QRectF(rect()).adjusted(10 + box, 0, -10, 0);
  QFont font = this->font();
  const double natural = QFontMetricsF(font).horizontalAdvance(text());
  if (natural > inner.width() && natural > 0) {
    font.setPointSizeF(font.pointSizeF() * std::max(0.8, inner.width() / natural));
    painter.setFont(font);
  }
  const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, inner.width());
  painter.drawText(inner, Qt::AlignCenter, shown);
}

// ---- QueueMenuButton ----

QueueMenuButton::QueueMenuButton(bool wide, const DisplayPreferencesSource& preferences,
                                 QWidget* parent)
    : QAbstractButton(parent), m_wide(wide), m_menu(new QMenu(this)), m_preferences(preferences) {
  setFocusPolicy(Qt::TabFocus);
  if (wide) {
    setText(qs(localized("More")));
    setAccessibleName(text());
    setFont(panelFont(11.5, QFont::DemiBold));
    setMinimumHeight(30);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  } else {
    setAccessibleName(qs(localized("More actions")));
    setFixedSize(30, 30);
  }
  connect(this, &QAbstractButton::clicked, this, [this] {
    m_menu->popup(mapToGlobal(QPoint(0, height())));
  });
}

QSize QueueMenuButton::sizeHint() const { return m_wide ? QSize(60, 30) : QSize(30, 30); }

void QueueMenuButton::paintEvent(QPaintEvent*) {
  paintWithGroupOpacity(this, [this](QPainter& painter) { paint(painter); });
}

void QueueMenuButton::paint(QPainter& painter) {
  const QRectF r(rect());
  panelBackground(painter, m_wide ? roundedRectPath(r, 12) : circlePath(r),
                  withAlpha(Qt::white, 0.08), whiteOverBase(0.14), m_preferences.current());
  if (m_wide) {
    painter.setFont(font());
    painter.setPen(panelSecondaryText());
    painter.drawText(r, Qt::AlignCenter, text());
  } else {
    drawSymbol(painter, PanelSymbol::ellipsis, r.center(), 11, panelSecondaryText());
  }
}

// ---- EscalationRing ----

EscalationRing::EscalationRing(QColor color, QWidget* parent) : QWidget(parent), m_color(color) {
  setFixedSize(14, 14);
}

void EscalationRing::setState(std::optional<EscalationInfo> escalation, Date now) {
  std::optional<double> fraction;
  if (escalation) fraction = escalationFraction(*escalation, now);
  if (fraction == m_fraction) return;
  m_fraction = fraction;
  update();
}

void EscalationRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
  painter.setPen(QPen(withAlpha(Qt::white, 0.12), 1.5, Qt::SolidLine, Qt::FlatCap));
  painter.drawEllipse(circle);
  if (!m_fraction || *m_fraction <= 0) return;
  painter.setPen(QPen(m_color, 1.5, Qt::SolidLine, Qt::RoundCap));
  // From twelve o'clock, clockwise.
  painter.drawArc(circle, 90 * 16, -static_cast<int>(std::lround(*m_fraction * 360 * 16)));
}

// ---- QueueRequestCell ----

void ExpansionFadeEffect::setFade(double opacity) {
  setOpacity(std::clamp(opacity, 0.0, 1.0));
  const double offset = -kLift * (1 - QGraphicsOpacityEffect::opacity());
  if (offset == m_offset) return;
  m_offset = offset;
  updateBoundingRect();
  update();
}

void ExpansionFadeEffect::draw(QPainter* painter) {
  painter->save();
  painter->translate(0, m_offset);
  QGraphicsOpacityEffect::draw(painter);
  painter->restore();
}

QRectF ExpansionFadeEffect::boundingRectFor(const QRectF& rect) const {
  return rect.adjusted(0, std::min(0.0, m_offset), 0, 0);
}

QueueRequestCell::QueueRequestCell(QueueCellInputs inputs, ApprovalCardContext context,
                                   QWidget* parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_context(std::move(context)) {
  if (!m_context.preferences) {
    m_ownPreferences = std::make_unique<FixedDisplayPreferences>();
    m_context.preferences = m_ownPreferences.get();
  }
  if (!m_context.palette) m_context.palette = storedPalettes();
  setAttribute(Qt::WA_TranslucentBackground);
  makeAccessibilityContainer(this);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, Qt::transparent);
  dark.setColor(QPalette::Base, Qt::transparent);
  dark.setColor(QPalette::WindowText, panelPrimaryText());
  dark.setColor(QPalette::Text, panelPrimaryText());
  setPalette(dark);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  outer->setSpacing(0);
  connect(m_context.preferences, &DisplayPreferencesSource::changed, this, [this] { rebuild(); });
  resetTransientState();  // the first appearance counts as a reset
  rebuild();
}

QueueRequestCell::~QueueRequestCell() { stopTicking(); }

const Clock& QueueRequestCell::clock() const {
  return m_context.clock ? *m_context.clock : systemClock();
}

DisplayPreferences QueueRequestCell::preferences() const { return m_context.preferences->current(); }

void QueueRequestCell::setInputs(QueueCellInputs inputs) {
  const bool newRequest = inputs.request.id != m_inputs.request.id;
  m_inputs = std::move(inputs);
  if (newRequest) resetTransientState();
  rebuild();
}

void QueueRequestCell::resetTransientState() {
  ++m_generation;
  m_collapsePending = false;
  m_submitted = false;
  m_expandedContentVisible = false;
  m_chosen.clear();
}

void QueueRequestCell::resetSubmitted() {
  if (!m_submitted) return;
  m_submitted = false;
  if (m_actionsArea) m_actionsArea->setEnabled(true);
  updateSendChoices();
}

double QueueRequestCell::expansionFadeOpacity() const {
  if (m_inputs.animateExpansionInternally) return 1;
  return m_fadeOpacity;
}

void QueueRequestCell::toggleExpanded() {
  const bool reduce = preferences().reduceMotion;
  if (m_inputs.animateExpansionInternally) {
    m_expanded = !m_expanded;
    rebuild();
    // The chevron turns with the panel's curve while the column takes the new height.
    if (m_chevron) turnChevron(m_chevron, m_expanded, ChevronTurn::panelCurve, reduce);
    return;
  }
  const int generation = ++m_generation;
  const QPointer<QueueRequestCell> self(this);
  if (m_expanded && m_collapsePending) {
    // Expanded again before the collapse landed: the pending one finds a newer generation.
    m_collapsePending = false;
    m_expandedContentVisible = true;
    animateFade(1, 240, /*easeIn=*/false);
    return;
  }
  if (m_expanded) {
    if (reduce || !m_context.scheduler) {
      m_expandedContentVisible = false;
      m_expanded = false;
      rebuild();
      return;
    }
    m_expandedContentVisible = false;
    m_collapsePending = true;
    animateFade(0, static_cast<int>(kCollapseDelay.count()), /*easeIn=*/true);
    m_context.scheduler->scheduleAfter(kCollapseDelay, [self, generation] {
      if (!self || self->m_generation != generation) return;
      self->m_collapsePending = false;
      self->m_expanded = false;
      self->rebuild();
    });
    return;
  }
  m_expandedContentVisible = false;
  m_expanded = true;
  if (reduce || !m_context.scheduler) {
    m_expandedContentVisible = true;
    rebuild();
    return;
  }
  rebuild();
  m_context.scheduler->post([self, generation] {
    if (!self || self->m_generation != generation) return;
    self->m_expandedContentVisible = true;
    self->m_context.scheduler->scheduleAfter(35ms, [self, generation] {
      if (self && self->m_generation == generation) self->animateFade(1, 240, /*easeIn=*/false);
    });
  });
}

void QueueRequestCell::animateFade(double to, int durationMs, bool easeIn) {
  if (m_fadeAnimation) m_fadeAnimation->stop();
  auto* animation = new QVariantAnimation(this);
  animation->setStartValue(m_fadeOpacity);
  animation->setEndValue(to);
  animation->setDuration(durationMs);
  animation->setEasingCurve(easeIn ? QEasingCurve::InQuad : QEasingCurve::OutQuad);
  connect(animation, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { applyFade(v.toDouble()); });
  m_fadeAnimation = animation;
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void QueueRequestCell::applyFade(double opacity) {
  m_fadeOpacity = opacity;
  for (const QPointer<QWidget>& widget : m_fading) {
    if (!widget) continue;
    if (opacity >= 1) {
      widget->setGraphicsEffect(nullptr);
      continue;
    }
    auto* effect = qobject_cast<ExpansionFadeEffect*>(widget->graphicsEffect());
    if (!effect) {
      effect = new ExpansionFadeEffect(widget);
      widget->setGraphicsEffect(effect);
    }
    effect->setFade(opacity);
  }
}

void QueueRequestCell::perform(const AgentDecision& decision) {
  if (m_submitted) return;
  const AgentRequestOrigin origin = m_inputs.request.origin;
  // Observed sessions and chat apps can be answered again: their buttons stay live.
  if (origin != AgentRequestOrigin::codexObserved && origin != AgentRequestOrigin::desktopChat) {
    m_submitted = true;
    if (m_actionsArea) m_actionsArea->setEnabled(false);
    updateSendChoices();
  }
  callHost(m_inputs.decide, decision);
}

std::string QueueRequestCell::accessibilitySummary() const {
  return queueCellAccessibilitySummary(m_inputs.request,
                                       ageLabel(m_inputs.request.createdAt, clock().now()),
                                       m_actions);
}

// ---- Building ----

void QueueRequestCell::rebuild() {
  stopTicking();
  const int oldHeight = height();
  m_palette = m_context.palette(m_inputs.request.provider);
  m_actions = cellActions(m_inputs.request, clock().now(), m_expanded);
  m_fading.clear();
  m_actionsArea = nullptr;
  m_sendChoices = nullptr;
  std::erase_if(m_chosen, [this](std::size_t i) {
    return i >= m_inputs.request.availableDecisions.size();
  });
  m_age = nullptr;
  m_ring = nullptr;
  m_chevron = nullptr;

  auto* body = new QWidget(this);
  auto* rows = stackLayout(body, kStackSpacing);
  rows->addWidget(buildHeader(body));
  if (QWidget* second = buildSecondRow(body)) rows->addWidget(second);
  rows->addWidget(buildTextBlock(body));
  rows->addWidget(buildActions(body));

  if (m_body) {
    layout()->removeWidget(m_body);
    m_body->hide();
    m_body->deleteLater();  // may be inside one of its own buttons' click handlers
  }
  m_body = body;
  layout()->addWidget(body);
  body->show();

  const bool hidden = !m_inputs.animateExpansionInternally && m_expanded && !m_expandedContentVisible;
  if (m_fadeAnimation) m_fadeAnimation->stop();
  applyFade(hidden ? 0.0 : 1.0);
  if (m_actionsArea) m_actionsArea->setEnabled(!m_submitted);
  setAccessibleName(qs(accessibilitySummary()));
  fitHeight();
  update();
  scheduleAgeTick();
  scheduleRingTick();
  if (height() != oldHeight) callHost(heightChanged);
}

void QueueRequestCell::fitHeight() {
  m_body->layout()->activate();
  layout()->invalidate();
  const int height = layout()->totalSizeHint().height();
  setFixedSize(m_inputs.width, height);
  layout()->activate();
}

QWidget* QueueRequestCell::buildHeader(QWidget* parent) {
  const NormalizedAgentRequest& request = m_inputs.request;
  auto* row = new QWidget(parent);
  row->setObjectName("cellHeader");
  auto* layout = rowLayout(row, kHeaderSpacing);
  layout->addWidget(SymbolView::dot(QSize(7, 7), toQColor(m_palette[0]), row));
  auto* project = new ElidedLabel(qs(displayPreview(request.projectName, kMaxShortPreviewBytes)),
                                  panelFont(12.5, QFont::Medium), panelPrimaryText(),
                                  Qt::ElideMiddle, row);
  project->setObjectName("projectName");
  layout->addWidget(project, 1);
  m_age = new ElidedLabel(qs(ageLabel(request.createdAt, clock().now())), panelDigitsFont(11),
                          panelSecondaryText(), Qt::ElideNone, row);
  m_age->setObjectName("ageLabel");
  m_age->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  layout->addWidget(m_age);
  m_ring = new EscalationRing(toQColor(m_palette[0]), row);
  m_ring->setObjectName("escalationRing");
  m_ring->setState(m_inputs.escalation ? m_inputs.escalation() : std::nullopt, clock().now());
  layout->addWidget(m_ring);
  auto* chevron = new SymbolButton(PanelSymbol::chevronDown, QSize(20, 20), 9.5,
                                   *m_context.preferences, row);
  chevron->setObjectName("expandChevron");
  chevron->setBackground(SymbolButton::Background::panelCircle);
  const QString name = qs(localized(m_expanded ? "Show less" : "Show in full"));
  chevron->setToolTip(name);
  chevron->setAccessibleName(name);
  chevron->setRotation(m_expanded ? 180 : 0);
  connect(chevron, &QAbstractButton::clicked, this, [this] { toggleExpanded(); });
  layout->addWidget(chevron);
  m_chevron = chevron;
  // Outside the notch style the chevron turns on its own, ease-in-out over 0.2 s.
  const bool turned = m_chevronExpanded.has_value() && *m_chevronExpanded != m_expanded;
  m_chevronExpanded = m_expanded;
  if (turned && !m_inputs.animateExpansionInternally) {
    turnChevron(chevron, m_expanded, ChevronTurn::easeInOut, preferences().reduceMotion);
  }
  return row;
}

QWidget* QueueRequestCell::buildSecondRow(QWidget* parent) {
  const NormalizedAgentRequest& request = m_inputs.request;
  if (isRisky(request.risk)) {
    auto* row = new QWidget(parent);
    row->setObjectName("riskBadge");
    auto* layout = rowLayout(row, 5);
    const QColor color = panelRiskText(preferences().increaseContrast);
    const QFont font = panelFont(11, QFont::DemiBold);
    const int lineHeight = static_cast<int>(std::ceil(QFontMetricsF(font).height()));
    layout->addWidget(SymbolView::symbol(PanelSymbol::exclamationmarkTriangleFill,
                                         QSize(12, lineHeight), 10.5, color, row));
    std::string reasons;
    for (const std::string& reason : riskReasons(request)) {
      if (!reasons.empty()) reasons += " · ";
      reasons += reason;
    }
    auto* text = new ElidedLabel(qs(reasons), font, color, Qt::ElideRight, row);
    text->setObjectName("riskReasons");
    layout->addWidget(text, 1);
    return row;
  }
  if (isQuestion(request)) return nullptr;
  auto* title = new ElidedLabel(qs(localized(displayPreview(request.title, kMaxShortPreviewBytes))),
                                panelFont(11.5), panelSecondaryText(), Qt::ElideRight, parent);
  title->setObjectName("requestTitle");
  return title;
}

QWidget* QueueRequestCell::buildTextBlock(QWidget* parent) {
  const NormalizedAgentRequest& request = m_inputs.request;
  // Collapsed, a line or two show: laying out more of the text would only cost time.
  const QString summary =
      qs(shownSummary(request, m_expanded ? kMaxPreviewBytes : kMaxShortPreviewBytes));
  const int width = contentWidth();
  if (isQuestion(request)) {
    const QFont font = panelFont(12.5);
    const bool plan = request.requestType == AgentRequestType::planApproval;
    const QString shown = m_expanded ? summary : collapsedText(summary, font, width, plan);
    auto* text = new PanelText(shown, font, panelPrimaryText(), parent);
    text->setObjectName("questionText");
    text->fitToWidth(width, m_expanded ? 0 : (plan ? 2 : 1));
    m_fading.emplace_back(text);
    return text;
  }
  auto* well = new Well(parent);
  well->setObjectName("textWell");
  auto* layout = stackLayout(well, 0);
  layout->setContentsMargins(kWellPaddingH, kWellPaddingV, kWellPaddingH, kWellPaddingV);
  const int inner = width - 2 * kWellPaddingH;
  if (!m_expanded) {
    QString flat = summary;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    auto* line = new ElidedLabel(flat, panelMonospacedFont(12), panelPrimaryText(),
                                 Qt::ElideMiddle, well);
    line->setObjectName("commandText");
    layout->addWidget(line);
    return well;
  }
  auto* text = new PanelText(summary, panelMonospacedFont(12), panelPrimaryText(), well);
  text->setObjectName("commandText");
  text->fitToWidth(inner, 0, kExpandedTextMaxHeight);
  layout->addWidget(text);
  m_fading.emplace_back(well);
  return well;
}

QWidget* QueueRequestCell::buildActions(QWidget* parent) {
  const NormalizedAgentRequest& request = m_inputs.request;
  const Date now = clock().now();
  const std::vector<CellMenuEntry> entries = cellMenuEntries(request, now, m_expanded);
  const auto fillMenu = [&](QMenu* menu) {
    for (const CellMenuEntry& entry : entries) {
      QAction* action = menu->addAction(qs(entry.title));
      const AgentDecision decision = entry.decision;
      if (ticks(decision)) {
        action->setCheckable(true);
        action->setChecked(ticked(decision));
        connect(action, &QAction::toggled, this,
                [this, decision](bool on) { setChosen(decision, on); });
      } else if (entry.kind == CellMenuEntry::Kind::openInAgent) {
        // Opening the agent is not an answer: it neither checks nor marks the cell answered.
        connect(action, &QAction::triggered, this, [this, decision] {
          callHost(m_inputs.decide, decision);
        });
      } else {
        connect(action, &QAction::triggered, this, [this, decision] { perform(decision); });
      }
    }
  };
  const auto addButton = [&](QWidget* into, const CellAction& action, bool wrap) {
    auto* button = new QueueCellButton(qs(action.title), action.kind, wrap, m_palette,
                                       *m_context.preferences, into);
    const AgentDecision decision = action.decision;
    if (ticks(decision)) {
      button->setCheckable(true);
      button->setChecked(ticked(decision));
      connect(button, &QAbstractButton::toggled, this,
              [this, decision](bool on) { setChosen(decision, on); });
    } else {
      connect(button, &QAbstractButton::clicked, this, [this, decision] { perform(decision); });
    }
    return button;
  };
  const auto addSend = [&](QWidget* into) -> QueueCellButton* {
    if (!isMultipleChoice(request)) return nullptr;
    auto* send = new QueueCellButton(qs(localized("Send")), PanelButtonKind::primary(request.provider),
                                     false, m_palette, *m_context.preferences, into);
    send->setObjectName("sendChoices");
    connect(send, &QAbstractButton::clicked, this, [this] {
      if (const std::optional<AgentDecision> answer = chosenAnswer()) perform(*answer);
    });
    m_sendChoices = send;
    return send;
  };

  if (m_expanded) {
    auto* column = new QWidget(parent);
    column->setObjectName("actionsArea");
    makeAccessibilityContainer(column);
    auto* layout = stackLayout(column, kStackSpacing);
    for (const CellAction& action : m_actions) {
      QueueCellButton* button = addButton(column, action, true);
      button->fitHeightToWidth(contentWidth());
      button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      layout->addWidget(button);
    }
    if (QueueCellButton* send = addSend(column)) {
      send->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      layout->addWidget(send);
    }
    if (!entries.empty()) {
      auto* more = new QueueMenuButton(true, *m_context.preferences, column);
      more->setObjectName("moreMenu");
      fillMenu(more->menu());
      layout->addWidget(more);
    }
    m_actionsArea = column;
    m_fading.emplace_back(column);
    updateSendChoices();
    return column;
  }
  auto* row = new GlowRow(toQColor(m_palette[kPaletteDeepIndex]), parent);
  row->setObjectName("actionsArea");
  makeAccessibilityContainer(row);
  // Options to tick stand one under another above the row, which has no room for them and
  // "Send" as well.
  QWidget* line = row;
  if (isMultipleChoice(request)) {
    auto* stack = stackLayout(row, kStackSpacing);
    for (const CellAction& action : m_actions) {
      if (!ticks(action.decision)) continue;
      QueueCellButton* button = addButton(row, action, false);
      button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      stack->addWidget(button);
    }
    line = new QWidget(row);
    stack->addWidget(line);
  }
  auto* layout = rowLayout(line, isRisky(request.risk) ? kRiskyRowSpacing : kRowSpacing);
  for (const CellAction& action : m_actions) {
    if (line != row && ticks(action.decision)) continue;
    QueueCellButton* button = addButton(line, action, false);
    // At high risk Deny is as large a target as the allow beside it.
    const bool natural =
        action.kind.kind() == PanelButtonKind::Case::deny && !isRisky(request.risk);
    button->setSizePolicy(natural ? QSizePolicy::Fixed : QSizePolicy::Ignored, QSizePolicy::Fixed);
    layout->addWidget(button, natural ? 0 : 1);
  }
  if (QueueCellButton* send = addSend(line)) {
    send->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    layout->addWidget(send, 1);
  }
  if (!entries.empty()) {
    auto* more = new QueueMenuButton(false, *m_context.preferences, line);
    more->setObjectName("moreMenu");
    fillMenu(more->menu());
    layout->addWidget(more);
  }
  if (m_actions.empty() && entries.empty()) row->setFixedHeight(0);
  m_actionsArea = glassContainer(preferences().windowActive, kRowSpacing, row);
  updateSendChoices();
  return m_actionsArea;
}

bool QueueRequestCell::ticks(const AgentDecision& decision) const {
  return decision.kind() == AgentDecision::Kind::answer && isMultipleChoice(m_inputs.request);
}

bool QueueRequestCell::ticked(const AgentDecision& decision) const {
  const auto& offered = m_inputs.request.availableDecisions;
  const auto found = std::find(offered.begin(), offered.end(), decision);
  return found != offered.end() &&
         m_chosen.contains(static_cast<std::size_t>(found - offered.begin()));
}

void QueueRequestCell::setChosen(const AgentDecision& decision, bool chosen) {
  const auto& offered = m_inputs.request.availableDecisions;
  const auto found = std::find(offered.begin(), offered.end(), decision);
  if (found == offered.end()) return;
  const auto index = static_cast<std::size_t>(found - offered.begin());
  if (chosen) {
    m_chosen.insert(index);
  } else {
    m_chosen.erase(index);
  }
  updateSendChoices();
}

std::optional<AgentDecision> QueueRequestCell::chosenAnswer() const {
  std::vector<AgentDecision> chosen;
  for (std::size_t index : m_chosen) chosen.push_back(m_inputs.request.availableDecisions[index]);
  return combinedAnswer(chosen);  // in the options' order
}

void QueueRequestCell::updateSendChoices() {
  if (m_sendChoices) m_sendChoices->setEnabled(!m_submitted && chosenAnswer().has_value());
}

// ---- Ticking ----

void QueueRequestCell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // What moved on while the cell was hidden.
  refreshAge();
  refreshRing();
  scheduleAgeTick();
  scheduleRingTick();
}

void QueueRequestCell::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopTicking();
}

void QueueRequestCell::scheduleAgeTick() {
  if (!m_context.scheduler || m_ageTimer || !isVisible()) return;
  // On the whole seconds counted from the request's arrival.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      clock().now() - m_inputs.request.createdAt);
  const long long into = ((elapsed.count() % 1000) + 1000) % 1000;
  m_ageTimer = m_context.scheduler->scheduleAfter(kAgeInterval - std::chrono::milliseconds(into),
                                                  [this] {
                                                    m_ageTimer = 0;
                                                    refreshAge();
                                                    scheduleAgeTick();
                                                  });
}

void QueueRequestCell::refreshAge() {
  if (!m_age) return;
  m_age->setText(qs(ageLabel(m_inputs.request.createdAt, clock().now())));
  setAccessibleName(qs(accessibilitySummary()));
}

void QueueRequestCell::scheduleRingTick() {
  if (!m_context.scheduler || m_ringTimer || !isVisible() || !m_inputs.escalation || !m_inputs.escalation()) {
    return;
  }
  const auto interval = preferences().reduceMotion ? kRingIntervalReducedMotion : kRingInterval;
  m_ringTimer = m_context.scheduler->scheduleAfter(interval, [this] {
    m_ringTimer = 0;
    refreshRing();
    scheduleRingTick();
  });
}

void QueueRequestCell::refreshRing() {
  if (m_ring) m_ring->setState(m_inputs.escalation ? m_inputs.escalation() : std::nullopt, clock().now());
}

void QueueRequestCell::stopTicking() {
  if (!m_context.scheduler) return;
  if (m_ageTimer) m_context.scheduler->cancel(m_ageTimer);
  if (m_ringTimer) m_context.scheduler->cancel(m_ringTimer);
  m_ageTimer = m_ringTimer = 0;
}

// ---- Painting ----

QPainterPath QueueRequestCell::shape() const {
  const QRectF r(rect());
  const double limit = std::min(r.width(), r.height()) / 2;
  const double bl = std::clamp(m_inputs.bottomLeading, 0.0, limit);
  const double br = std::clamp(m_inputs.bottomTrailing, 0.0, limit);
  QPainterPath path;
  path.moveTo(r.topLeft());
  path.lineTo(r.topRight());
  path.lineTo(r.right(), r.bottom() - br);
  path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  path.lineTo(r.left() + bl, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  path.closeSubpath();
  return path;
}

void QueueRequestCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = this->shape();
  painter.fillPath(shape, withAlpha(Qt::white, 0.03));
  if (!isRisky(m_inputs.request.risk)) return;
  // Stroked inside the edge: clipped to the shape, twice the width.
  painter.setClipPath(shape);
  painter.setPen(QPen(withAlpha(panelRiskColor(), preferences().increaseContrast ? 1.0 : 0.95), 3.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shape);
}

}  // namespace zembrol
