/*
 * Shows one pending request as a cell: a header with age and escalation ring, a risk or title row,
 * the request's text and the answer buttons. New inputs, changed preferences and a finished
 * expansion or collapse go through rebuild(), which replaces the whole body, fits the height and
 * reports a changed height through heightChanged. Delayed expansion steps carry the value of
 * m_generation they started with and do nothing once it has moved on. Age and ring tick through
 * the context's scheduler while the cell is visible. Answers leave through the decide callback in
 * the inputs.
 */
#include "approval/queue_request_cell.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QTextLayout>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "approval/approval_card_values.h"
#include "approval/glass_fill.h"
#include "approval/host_callback.h"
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
constexpr int kWellPaddingH = 10;
constexpr int kWellPaddingV = 8;
constexpr double kWellRadius = 12;
constexpr auto kAgeInterval = 1000ms;
constexpr auto kRingInterval = 100ms;
// Under reduced motion the ring steps once a second instead of ten times.
constexpr auto kRingIntervalReducedMotion = 1000ms;

// The text of a collapsed question: one line cut in the middle, or (plans) two lines cut at
// the tail.
QString collapsedText(const QString& text, const QFont& font, double width, bool twoLinesAtTail) {
  const QFontMetricsF metrics(font);
  QString flat = text;
  // Line breaks would add lines of their own to text that is meant to fill one or two.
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
  // Laying out a single line tells how much of the text fits in the width. If 40 of 60 characters
  // fit, those become the first line and the remaining 20 are elided as the second; the trimming
  // drops the blank at the break.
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

}  // namespace

// ---- EscalationRing ----

EscalationRing::EscalationRing(QColor color, QWidget* parent) : QWidget(parent), m_color(color) {
  setFixedSize(14, 14);
}

void EscalationRing::setState(std::optional<EscalationInfo> escalation, Date now) {
  std::optional<double> fraction;
  if (escalation) fraction = escalationFraction(*escalation, now);
  // The ring is polled up to ten times a second, so an unchanged fraction must not cause a
  // repaint.
  if (fraction == m_fraction) return;
  m_fraction = fraction;
  update();
}

void EscalationRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Inset by half the pen's width of 1.5, so the stroke stays inside the 14 by 14 widget.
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
  // Uses the clamped opacity that was just stored. The offset is -kLift when fully faded, half of
  // that at 0.5, and 0 when fully shown, so the content slides into place as it appears.
  const double offset = -kLift * (1 - QGraphicsOpacityEffect::opacity());
  if (offset == m_offset) return;
  m_offset = offset;
  // boundingRectFor depends on m_offset, so Qt has to be told after the new offset is stored;
  // otherwise the shifted drawing could be clipped to the old bounds.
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
  // Grows the top edge by an upward shift and leaves the bounds as they are for any other offset.
  return rect.adjusted(0, std::min(0.0, m_offset), 0, 0);
}

QueueRequestCell::QueueRequestCell(QueueCellInputs inputs, ApprovalCardContext context,
                                   QWidget* parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_context(std::move(context)) {
  // Has to run before the preferences are dereferenced further down; the member keeps what it
  // returns alive as long as the cell.
  m_ownPreferences = completeContext(m_context);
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
  // The first callback goes through perform() and its check for an earlier answer, the second
  // straight to the host. Both read m_inputs when called, so they use the inputs of that moment.
  // The object must exist before the reset and the rebuild below, which call into it.
  m_cellActions = new QueueCellActions(
      m_inputs.request, *m_context.preferences,
      [this](const AgentDecision& decision) { perform(decision); },
      [this](const AgentDecision& decision) { callHost(m_inputs.decide, decision); }, this);
  connect(m_context.preferences, &DisplayPreferencesSource::changed, this, [this] { rebuild(); });
  resetTransientState();  // the first appearance counts as a reset
  rebuild();
}

// The tick callbacks capture a bare `this`, so they must be cancelled before the cell is gone. The
// delayed expansion steps hold a QPointer instead and need no cancelling.
QueueRequestCell::~QueueRequestCell() { stopTicking(); }

const Clock& QueueRequestCell::clock() const {
  return m_context.clock ? *m_context.clock : systemClock();
}

DisplayPreferences QueueRequestCell::preferences() const {
  return m_context.preferences->current();
}

void QueueRequestCell::setInputs(QueueCellInputs inputs) {
  // Compared before the move overwrites the old id. The same id means an update of the same
  // request, which leaves the submitted state, the chosen options and a running collapse alone.
  const bool newRequest = inputs.request.id != m_inputs.request.id;
  m_inputs = std::move(inputs);
  if (newRequest) resetTransientState();
  rebuild();
}

void QueueRequestCell::resetTransientState() {
  // Delayed steps of an earlier expansion or collapse find a newer number and return, so they
  // cannot act on the next request.
  ++m_generation;
  m_collapsePending = false;
  m_cellActions->startAfresh();
  m_expandedContentVisible = false;
}

void QueueRequestCell::resetSubmitted() { m_cellActions->resetSubmitted(); }

bool QueueRequestCell::isSubmitted() const { return m_cellActions->isSubmitted(); }

const std::set<std::size_t>& QueueRequestCell::chosenOptions() const {
  return m_cellActions->chosenOptions();
}

double QueueRequestCell::expansionFadeOpacity() const {
  if (m_inputs.animateExpansionInternally) return 1;
  return m_fadeOpacity;
}

void QueueRequestCell::toggleExpanded() {
  const bool reduce = preferences().reduceMotion;
  // In this mode the cell takes its new height at once and does not fade; the other mode below
  // orders fade and height change itself.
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
    // Without a scheduler nothing could finish a delayed collapse, so it happens at once, as it
    // does under reduced motion.
    if (reduce || !m_context.scheduler) {
      m_expandedContentVisible = false;
      m_expanded = false;
      rebuild();
      return;
    }
    m_expandedContentVisible = false;
    // Collapsing fades first and shrinks later: m_expanded stays true until the delay is over, so
    // the cell keeps its height while the content goes. A rebuild in between finds the content
    // marked invisible and hides it right away.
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
  // Expanding goes the other way round: the rebuild takes the full height with the content still
  // hidden, and the fade follows.
  m_expandedContentVisible = false;
  m_expanded = true;
  if (reduce || !m_context.scheduler) {
    m_expandedContentVisible = true;
    rebuild();
    return;
  }
  rebuild();
  // The fade waits for the next turn of the scheduler and 35 ms more. Either step may land after
  // the cell is destroyed or toggled again, hence the two checks in both.
  m_context.scheduler->post([self, generation] {
    if (!self || self->m_generation != generation) return;
    // Set ahead of the fade, so a rebuild during those 35 ms shows the content instead of hiding
    // it again.
    self->m_expandedContentVisible = true;
    self->m_context.scheduler->scheduleAfter(35ms, [self, generation] {
      if (self && self->m_generation == generation) self->animateFade(1, 240, /*easeIn=*/false);
    });
  });
}

void QueueRequestCell::animateFade(double to, int durationMs, bool easeIn) {
  if (m_fadeAnimation) m_fadeAnimation->stop();
  auto* animation = new QVariantAnimation(this);
  // Starts from the opacity on screen, so a reversal does not jump: a collapse caught at 0.4 fades
  // back up from 0.4.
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
    // The entries are weak pointers, since a widget can be deleted with its body while it is still
    // listed.
    if (!widget) continue;
    if (opacity >= 1) {
      // At full opacity the effect is removed, which also deletes it, and the widget paints
      // directly again. The next fade creates a new one.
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
  if (m_cellActions->isSubmitted()) return;
  const AgentRequestOrigin origin = m_inputs.request.origin;
  // Observed sessions and chat apps can be answered again: their buttons stay live.
  if (origin != AgentRequestOrigin::codexObserved && origin != AgentRequestOrigin::desktopChat) {
    // Marked before the host is called, so a second press that arrives during the callback stops
    // at the check above.
    m_cellActions->markSubmitted();
  }
  callHost(m_inputs.decide, decision);
}

std::string QueueRequestCell::accessibilitySummary() const {
  return queueCellAccessibilitySummary(
      m_inputs.request, ageLabel(m_inputs.request.createdAt, clock().now()), m_actions);
}

// ---- Building ----

void QueueRequestCell::rebuild() {
  // The old labels are about to be replaced; the ticks are scheduled again once the new ones are
  // in place.
  stopTicking();
  const int oldHeight = height();
  m_palette = m_context.palette(m_inputs.request.provider);
  m_actions = cellActions(m_inputs.request, clock().now(), m_expanded);
  // Cleared together with the pointers below, because the build methods fill them in again for the
  // new body.
  m_fading.clear();
  m_cellActions->prepare();
  m_age = nullptr;
  m_ring = nullptr;
  m_chevron = nullptr;

  auto* body = new QWidget(this);
  auto* rows = stackLayout(body, kStackSpacing);
  rows->addWidget(buildHeader(body));
  if (QWidget* second = buildSecondRow(body)) rows->addWidget(second);
  rows->addWidget(buildTextBlock(body));
  QWidget* actions = m_cellActions->build(m_actions, m_expanded, m_palette, clock().now(),
                                          contentWidth(), preferences().windowActive, body);
  // The collapsed row of buttons is not listed and so takes no part in a fade.
  if (m_expanded) m_fading.emplace_back(actions);
  rows->addWidget(actions);

  if (m_body) {
    layout()->removeWidget(m_body);
    m_body->hide();
    m_body->deleteLater();  // may be inside one of its own buttons' click handlers
  }
  m_body = body;
  layout()->addWidget(body);
  body->show();

  // True between the start of an expansion and its fade, and during a delayed collapse.
  const bool hidden =
      !m_inputs.animateExpansionInternally && m_expanded && !m_expandedContentVisible;
  if (m_fadeAnimation) m_fadeAnimation->stop();
  // The widgets are new and carry no effect yet, so the opacity has to be applied to them again,
  // with any running fade stopped first.
  applyFade(hidden ? 0.0 : 1.0);
  m_cellActions->applySubmitted();
  setAccessibleName(qs(accessibilitySummary()));
  fitHeight();
  update();
  scheduleAgeTick();
  scheduleRingTick();
  // Comes last, so the host finds a finished cell if it lays out again from inside the callback,
  // and an unchanged height causes no such work.
  if (height() != oldHeight) callHost(heightChanged);
}

void QueueRequestCell::fitHeight() {
  // The inner layout has to settle first, since the outer hint is built from it. The outer one is
  // then invalidated to drop its cached hint, and activated at the end so the body is placed now
  // and not on a later event.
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
  auto* project =
      new ElidedLabel(qs(displayPreview(request.projectName, kMaxShortPreviewBytes)),
                      panelFont(12.5, QFont::Medium), panelPrimaryText(), Qt::ElideMiddle, row);
  project->setObjectName("projectName");
  layout->addWidget(project, 1);
  m_age = new ElidedLabel(qs(ageLabel(request.createdAt, clock().now())), panelDigitsFont(11),
                          panelSecondaryText(), Qt::ElideNone, row);
  m_age->setObjectName("ageLabel");
  // The age keeps its full width; the project name has the stretch and gives way by being elided.
  m_age->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  layout->addWidget(m_age);
  m_ring = new EscalationRing(toQColor(m_palette[0]), row);
  m_ring->setObjectName("escalationRing");
  // Without an escalation the ring shows just its faint track.
  m_ring->setState(m_inputs.escalation ? m_inputs.escalation() : std::nullopt, clock().now());
  layout->addWidget(m_ring);
  auto* chevron = expandChevron(m_expanded, QSize(20, 20), 9.5, *m_context.preferences, row);
  chevron->setObjectName("expandChevron");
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
  // Risk takes precedence: a risky question gets the badge, a plain question gets no second row,
  // and other requests get their title.
  if (isRisky(request.risk)) {
    auto* row = new QWidget(parent);
    row->setObjectName("riskBadge");
    auto* layout = rowLayout(row, 5);
    const QColor color = panelRiskText(preferences().increaseContrast);
    const QFont font = panelFont(11, QFont::DemiBold);
    const int lineHeight = static_cast<int>(std::ceil(QFontMetricsF(font).height()));
    layout->addWidget(SymbolView::symbol(PanelSymbol::exclamationmarkTriangleFill,
                                         QSize(12, lineHeight), 10.5, color, row));
    auto* text = new ElidedLabel(qs(riskReasonsLine(request)), font, color, Qt::ElideRight, row);
    text->setObjectName("riskReasons");
    layout->addWidget(text, 1);
    return row;
  }
  if (isQuestion(request)) return nullptr;
  auto* title = new ElidedLabel(
      qs(localized(displayPreview(shownRequestTitle(request.title), kMaxShortPreviewBytes))),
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
    // Listed in both states, but rebuild() applies an opacity below 1 only to expanded content, so
    // a collapsed question is shown in full.
    m_fading.emplace_back(text);
    return text;
  }
  auto* well = new Well(parent);
  well->setObjectName("textWell");
  auto* layout = stackLayout(well, 0);
  layout->setContentsMargins(kWellPaddingH, kWellPaddingV, kWellPaddingH, kWellPaddingV);
  // What the well's padding leaves for the text: a content width of 280 gives 260.
  const int inner = width - 2 * kWellPaddingH;
  if (!m_expanded) {
    QString flat = summary;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    auto* line =
        new ElidedLabel(flat, panelMonospacedFont(12), panelPrimaryText(), Qt::ElideMiddle, well);
    line->setObjectName("commandText");
    // The host of a URL and the command's verbs are what the user judges it by: the line
    // shrinks as the buttons' titles do before it gives up anything else.
    if (request.requestType == AgentRequestType::bashCommand) {
      line->setLeastShrink(0.75);
      line->setElider(elideCommand);
    }
    layout->addWidget(line);
    return well;
  }
  auto* text = new PanelText(summary, panelMonospacedFont(12), panelPrimaryText(), well);
  text->setObjectName("commandText");
  text->fitToWidth(inner, 0, kExpandedTextMaxHeight);
  layout->addWidget(text);
  // The whole well fades together with its text; the collapsed well is returned above without
  // being listed.
  m_fading.emplace_back(well);
  return well;
}

// ---- Ticking ----

void QueueRequestCell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // What moved on while the cell was hidden.
  refreshAge();
  refreshRing();
  // Neither tick starts while the cell is invisible, so a cell built before it is shown gets its
  // first timers here.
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
  // The second modulo keeps the result between 0 and 999 even if the clock is behind createdAt. At
  // 3400 ms elapsed it is 400 and the tick comes in 600 ms; at -300 it is 700 and the tick comes
  // in 300.
  const long long into = ((elapsed.count() % 1000) + 1000) % 1000;
  m_ageTimer =
      m_context.scheduler->scheduleAfter(kAgeInterval - std::chrono::milliseconds(into), [this] {
        // Zero means no timer is pending; without this the call below would return early and the
        // age would stop.
        m_ageTimer = 0;
        refreshAge();
        scheduleAgeTick();
      });
}

void QueueRequestCell::refreshAge() {
  if (!m_age) return;
  m_age->setText(qs(ageLabel(m_inputs.request.createdAt, clock().now())));
  // The spoken summary contains the age, so it is renewed with the label.
  setAccessibleName(qs(accessibilitySummary()));
}

void QueueRequestCell::scheduleRingTick() {
  // Ticking ends once the callback reports no escalation; a later rebuild or show starts it again
  // if there is one by then.
  if (!m_context.scheduler || m_ringTimer || !isVisible() || !m_inputs.escalation ||
      !m_inputs.escalation()) {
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
  if (m_ring)
    m_ring->setState(m_inputs.escalation ? m_inputs.escalation() : std::nullopt, clock().now());
}

void QueueRequestCell::stopTicking() {
  if (!m_context.scheduler) return;
  if (m_ageTimer) m_context.scheduler->cancel(m_ageTimer);
  if (m_ringTimer) m_context.scheduler->cancel(m_ringTimer);
  // Zeroed after the cancelling, because a stale id would keep the schedule methods from starting
  // a new timer.
  m_ageTimer = m_ringTimer = 0;
}

// ---- Painting ----

QPainterPath QueueRequestCell::shape() const {
  const QRectF r(rect());
  // Half the shorter side, so two lower corners never overlap: a cell 60 high holds a radius of 36
  // to 30.
  const double limit = std::min(r.width(), r.height()) / 2;
  const double bl = std::clamp(m_inputs.bottomLeading, 0.0, limit);
  const double br = std::clamp(m_inputs.bottomTrailing, 0.0, limit);
  return bottomRoundedPath(r, bl, br);
}

void QueueRequestCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = this->shape();
  painter.fillPath(shape, withAlpha(Qt::white, 0.03));
  // The faint fill is for any request, the border just for a risky one.
  if (!isRisky(m_inputs.request.risk)) return;
  // Stroked inside the edge: clipped to the shape, twice the width.
  painter.setClipPath(shape);
  // Of the 3 wide stroke the clip leaves the inner 1.5 visible, which follows the rounded corners
  // without being cut at the widget's edge.
  painter.setPen(
      QPen(withAlpha(panelRiskColor(), preferences().increaseContrast ? 1.0 : 0.95), 3.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shape);
}

}  // namespace zembrol
