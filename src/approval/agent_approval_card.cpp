/*
 * Shows one agent request as a card and passes the user's answer to the host through the callbacks
 * in its inputs. rebuild() replaces all the rows from m_inputs, the preferences and the state held
 * in m_answers; new inputs, the expand toggle and a preference change all go through it.
 * fitHeight() then fixes the widget's size. Two motions can play over the result: a fade between
 * pictures for another request, and a height change for expansion. Two timer chains, for the
 * countdown text and the bar, start in showEvent() and are cancelled in hideEvent().
 */
#include "approval/agent_approval_card.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "approval/approval_card_answers.h"
#include "approval/approval_card_blocks.h"
#include "approval/approval_card_values.h"
#include "approval/click_guard.h"
#include "approval/glass_fill.h"
#include "approval/host_callback.h"
#include "approval/panel_accessibility.h"
#include "approval/panel_widgets.h"
#include "approval/queue_visuals.h"
#include "hud/panel_outline.h"
#include "model/display_text.h"
#include "model/localization.h"
#include "platform/qt_values.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

constexpr int kRowSpacing = 6;
constexpr int kHeaderSpacing = 8;
constexpr int kCornerTopPadding = 18;
constexpr int kNotchMinimumTopPadding = 30;
constexpr int kNotchInsetExtra = 2;
constexpr int kBottomPadding = 10;
constexpr double kNotchBottomRadius = 28;
constexpr double kCornerRadius = 36;
constexpr int kActionSpacing = 10;
constexpr int kEscalationBarHeight = 3;
constexpr auto kCountdownInterval = 1000ms;
constexpr auto kBarInterval = 100ms;
constexpr auto kBarIntervalReducedMotion = 1000ms;

// The card's outline: square top and 28 px bottom corners hanging from the notch, or 36 px
// corners all round.
QPainterPath cardShape(const QRectF& r, ApprovalCardStyle style,
                       double notchRadius = kNotchBottomRadius) {
  if (style == ApprovalCardStyle::corner) return roundedRectPath(r, kCornerRadius);
  // Keeps the corners drawable while the card is very short: at 300 by 20 the radius is min(28,
  // 150, 20) = 20.
  const double radius = std::min({notchRadius, r.width() / 2, r.height()});
  return bottomRoundedPath(r, radius, radius);
}

}  // namespace

// Fills the gaps in `context`. A non-null result owns the object that context.preferences now
// points to, so the caller must keep it for as long as the context is used; null means the context
// came with preferences of its own.
std::unique_ptr<DisplayPreferencesSource> completeContext(ApprovalCardContext& context) {
  if (!context.palette) context.palette = storedPalettes();
  if (context.preferences) return nullptr;
  auto own = std::make_unique<FixedDisplayPreferences>();
  context.preferences = own.get();
  return own;
}

AgentApprovalCard::AgentApprovalCard(ApprovalCardInputs inputs, ApprovalCardContext context,
                                     QWidget* parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_context(std::move(context)) {
  // Comes before everything that reads m_context.preferences, such as the answers and the
  // connection below, which use it without a null check.
  m_ownPreferences = completeContext(m_context);
  setAttribute(Qt::WA_TranslucentBackground);
  shapeWindowToOutline(this, [this] { return cardShape(QRectF(rect()), m_inputs.style); });
  makeAccessibilityContainer(this);
  if (!parent) setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);  // shown on its own
  // The card keeps its own dark palette whatever the desktop theme.
  QPalette dark = palette();
  dark.setColor(QPalette::Window, Qt::transparent);
  dark.setColor(QPalette::Base, Qt::transparent);
  dark.setColor(QPalette::WindowText, panelPrimaryText());
  dark.setColor(QPalette::Text, panelPrimaryText());
  dark.setColor(QPalette::PlaceholderText, panelSecondaryText());
  dark.setColor(QPalette::Highlight, QColor(70, 110, 180));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  setPalette(dark);

  // The card holds the focus itself until Tab reaches a button: a panel that becomes active
  // would otherwise hand it to the first button, which Space then presses unseen.
  setFocusPolicy(Qt::ClickFocus);
  m_clickGuard = new ClickGuard(this, m_context.clock, m_context.scheduler);
  // The callback looks up m_inputs.decide when a decision is made, so after setInputs() the answer
  // goes to the new request's host callback.
  m_answers = new ApprovalCardAnswers(
      m_inputs.request, *m_context.preferences,
      [this](const AgentDecision& decision) { callHost(m_inputs.decide, decision); }, this);

  m_outer = new QVBoxLayout(this);
  m_outer->setSpacing(0);
  // Fonts, colours and buttons are chosen while the rows are built, so a changed preference needs
  // new rows. The expansion choice lives in the card and the answers in m_answers, not in the
  // rows.
  connect(m_context.preferences, &DisplayPreferencesSource::changed, this, [this] { rebuild(); });
  rebuild();
}

bool AgentApprovalCard::isSubmitted() const { return m_answers->isSubmitted(); }
void AgentApprovalCard::resetSubmitted() { m_answers->resetSubmitted(); }
const QString& AgentApprovalCard::typedText() const { return m_answers->typedText(); }
const std::set<int>& AgentApprovalCard::chosenItems() const { return m_answers->chosenItems(); }
const std::vector<ActionItem>& AgentApprovalCard::actionItems() const { return m_answers->items(); }
bool AgentApprovalCard::actionsInColumn() const { return m_answers->inColumn(); }

AgentApprovalCard::~AgentApprovalCard() {
  // The motions go with the card's children: they must not call back into a card half gone.
  if (m_expansion) disconnect(m_expansion, nullptr, this, nullptr);
  if (m_contentSwap) disconnect(m_contentSwap, nullptr, this, nullptr);
  // The pending ticks hold a bare pointer to the card and must not fire after it.
  stopTicking();
}

const Clock& AgentApprovalCard::clock() const {
  return m_context.clock ? *m_context.clock : systemClock();
}

DisplayPreferences AgentApprovalCard::preferences() const {
  return m_context.preferences->current();
}

// Valid once rebuild() has filled m_palette.
QColor AgentApprovalCard::primaryColor() const { return toQColor(m_palette[0]); }

bool AgentApprovalCard::isExpanded() const {
  // The user's own choice outranks the inputs until another request arrives and setInputs() clears
  // it.
  return m_userExpanded.value_or(m_inputs.startExpanded);
}

int AgentApprovalCard::topPadding() const {
  if (m_inputs.style == ApprovalCardStyle::corner) return kCornerTopPadding;
  // The inset plus 2, rounded up, but at least 30: an inset of 32.5 gives 35, one of 20 gives 30.
  return std::max(static_cast<int>(std::ceil(m_inputs.topInset + kNotchInsetExtra)),
                  kNotchMinimumTopPadding);
}

namespace {
// A card reused for another request: the old content leaves shrinking to 0.97 about the top
// centre as it fades, the new one comes from 0.97 as it appears once the old one is gone. Drawn
// from two pictures over the card, which ignores the pointer meanwhile.
class ContentSwap final : public QWidget {
 public:
  // Takes the card's rectangle once and lies above its rows, so it must be created after the
  // rebuilt card has its size.
  ContentSwap(QPixmap before, QPixmap after, QWidget* card)
      : QWidget(card), m_before(std::move(before)), m_after(std::move(after)) {
    setObjectName("contentSwap");
    setGeometry(card->rect());
    raise();
    show();
  }
  void setProgress(double t) {
    m_progress = t;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const auto draw = [&](const QPixmap& picture, double scale, double opacity) {
      painter.save();
      painter.setOpacity(std::clamp(opacity, 0.0, 1.0));
      // Moves the origin to the middle of the top edge for the scaling and back again. At a width
      // of 400 and a scale of 0.97 the picture spans 6 to 394, and its top stays at 0.
      painter.translate(width() / 2.0, 0);
      painter.scale(scale, scale);
      painter.translate(-width() / 2.0, 0);
      painter.drawPixmap(0, 0, picture);
      painter.restore();
    };
    // One after the other: the two requests' texts never show over each other.
    const FadeThrough through = fadeThrough(m_progress);
    // The two scales run in opposite directions: at progress 0 they are 1 and 0.97, at 0.5 both
    // are 0.985, at 1 they are 0.97 and 1.
    draw(m_before, 1 - (1 - kSwapScale) * m_progress, through.outgoing);
    draw(m_after, kSwapScale + (1 - kSwapScale) * m_progress, through.incoming);
  }

 private:
  static constexpr double kSwapScale = 0.97;
  QPixmap m_before;
  QPixmap m_after;
  double m_progress = 0;
};
}  // namespace

void AgentApprovalCard::setInputs(ApprovalCardInputs inputs) {
  // Both comparisons need the old inputs, so they are made before m_inputs is replaced.
  const bool wasExpanded = isExpanded();
  const bool newRequest = inputs.request.id != m_inputs.request.id;
  m_inputs = std::move(inputs);
  QPixmap before;
  // The old picture has to be taken before rebuild() removes the rows it shows. A hidden or empty
  // card takes none, and the null picture then skips the swap below.
  if (newRequest && isVisible() && !size().isEmpty()) before = grab();
  if (newRequest) {
    // Cleared before rebuild(), which reads the answers and the expansion to make the new rows.
    m_answers->startAfresh();
    m_userExpanded.reset();
  }
  rebuild();
  // For the same request only the inputs' startExpanded can have changed the expansion, and only
  // while the user has made no choice.
  if (!newRequest && wasExpanded != isExpanded()) announceLayoutChange();
  if (!before.isNull()) {
    swapContent(std::move(before));
    m_clickGuard->arm();  // another request now sits under the pointer
  }
}

void AgentApprovalCard::swapContent(QPixmap before) {
  if (m_contentSwap) m_contentSwap->stop();
  // Puts the new rows in their final places before they are pictured.
  if (layout()) layout()->activate();
  auto* body = new QGraphicsOpacityEffect(m_body);
  body->setOpacity(0);  // the pictures stand in for it
  m_body->setGraphicsEffect(body);
  // The picture is an argument, so it is taken before the new overlay exists and cannot contain
  // it.
  auto* swap = new ContentSwap(std::move(before), grabBody(), this);
  QVariantAnimation* motion = queueAnimation(swap, preferences().reduceMotion);
  connect(motion, &QVariantAnimation::valueChanged, swap,
          [swap](const QVariant& v) { swap->setProgress(v.toDouble()); });
  // Another rebuild() may delete this body while the motion still runs; the guarded pointer is
  // then null and the effect is left alone.
  const QPointer<QWidget> content = m_body;
  // Removing the effect makes the real rows visible again, and the overlay goes at the same time.
  // This hangs on the motion's destruction, not on its last value.
  connect(motion, &QObject::destroyed, this, [this, swap, content] {
    if (content) content->setGraphicsEffect(nullptr);
    swap->deleteLater();
  });
  m_contentSwap = motion;
  startMotion(motion, this);
}

// Pictures the whole card, background included, with the rows at full strength. swapContent() has
// already set them to opacity 0, so without switching the effect off the picture would show no
// rows.
QPixmap AgentApprovalCard::grabBody() {
  QGraphicsEffect* effect = m_body->graphicsEffect();
  if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(effect)) fade->setEnabled(false);
  QPixmap picture = grab();
  if (effect) effect->setEnabled(true);
  return picture;
}

void AgentApprovalCard::toggleExpanded() {
  const bool expanding = !isExpanded();
  // Read before rebuild() changes the height. A toggle in the middle of a motion starts from the
  // height drawn at that moment, not from the widget's: 212.3 drawn gives 213.
  const int fromHeight = static_cast<int>(std::ceil(m_drawnHeight.value_or(height())));
  // Must be noted now, because rebuild() moves the focus to the card and replaces the toggle.
  const bool toggleFocused = m_expandToggle && m_expandToggle->hasFocus();
  // Set before rebuild(), which asks isExpanded() which rows to make.
  m_userExpanded = expanding;
  rebuild();
  // Pressed from the keyboard: the focus stays on the toggle of the new rows.
  if (toggleFocused && m_expandToggle) m_expandToggle->setFocus(Qt::TabFocusReason);
  if (m_inputs.style == ApprovalCardStyle::notch) {
    // The card grows or shrinks with the panel's curve, as the host's panel does, and the
    // chevron turns with them; under Reduce Motion all of it lands at once.
    const bool reduce = preferences().reduceMotion;
    if (m_expandToggle) turnChevron(m_expandToggle, expanding, ChevronTurn::panelCurve, reduce);
    if (!reduce) animateExpansion(fromHeight);
  }
  announceLayoutChange();
}

// Expects rebuild() to have run already, so that m_settledHeight is the height to arrive at. Going
// from 180 to 320, or back, the widget is 320 high throughout while the mask and the painted
// outline move between the two.
void AgentApprovalCard::animateExpansion(int fromHeight) {
  if (m_expansion) m_expansion->stop();  // the last change lands at once
  const int toHeight = m_settledHeight;
  if (fromHeight == toHeight || fromHeight <= 0) return;
  QVariantAnimation* motion = panelAnimation(this);
  motion->setStartValue(static_cast<double>(fromHeight));
  motion->setEndValue(static_cast<double>(toHeight));
  // Tall enough for both ends meanwhile; the drawn height and the mask follow the motion.
  m_motionHeight = std::max(fromHeight, toHeight);
  const auto show = [this](double drawn) {
    // paintEvent() draws the outline at this height, and the mask cuts off what lies below it,
    // rounded up so that a partly covered last row of pixels stays.
    m_drawnHeight = drawn;
    setMask(QRect(0, 0, width(), static_cast<int>(std::ceil(drawn))));
    update();
  };
  connect(motion, &QVariantAnimation::valueChanged, this,
          [show](const QVariant& v) { show(v.toDouble()); });
  connect(motion, &QObject::destroyed, this, [this] {
    // Back to rest: the outline follows the widget's height again. m_motionHeight has to be 0
    // before fitHeight(), or the card would keep the taller of the two heights.
    m_drawnHeight.reset();
    m_motionHeight = 0;
    clearMask();
    fitHeight();
    update();
  });
  m_expansion = motion;
  // The widget takes the motion's height first; only then does the first frame mask it down to the
  // starting height, so the old size does not jump to the new one.
  fitHeight();
  show(fromHeight);
  startMotion(motion, this);
}

void AgentApprovalCard::announceLayoutChange() { callHost(m_inputs.layoutChanged); }

// ---- Building ----

void AgentApprovalCard::rebuild() {
  // The palette and the answers come first, since the rows below take their colours from m_palette
  // and their buttons from m_answers.
  m_palette = m_context.palette(m_inputs.request.provider);
  m_answers->prepare(m_palette, clock().now());
  // These pointed into the rows about to be replaced. The toggle is not always made again, so a
  // stale pointer would otherwise survive for a request that cannot expand.
  m_countdownRow = nullptr;
  m_expandToggle = nullptr;
  m_countdownText = nullptr;

  auto* body = new QWidget(this);
  auto* rows = stackLayout(body, kRowSpacing);
  const NormalizedAgentRequest& request = m_inputs.request;
  rows->addWidget(buildHeaderRow(body));
  const bool increaseContrast = preferences().increaseContrast;
  if (isRisky(request.risk)) rows->addWidget(cardRiskRow(request, increaseContrast, body));
  rows->addWidget(buildTitleRow(body));
  rows->addWidget(cardSummaryBlock(request, isExpanded(), increaseContrast, body));
  if (isExpanded()) {
    // A request without details gives null and gets no row.
    if (QWidget* details = cardDetailsBlock(request, increaseContrast, body)) {
      rows->addWidget(details);
    }
  }
  if (!m_answers->items().empty()) {
    rows->addWidget(glassContainer(preferences().windowActive, kActionSpacing,
                                   m_answers->buildActionsArea(isExpanded(), body)));
  }
  if (typedAnswerDecision(request)) rows->addWidget(m_answers->buildTypedAnswerField(body));
  const bool offersOpenIn = std::any_of(
      request.availableDecisions.begin(), request.availableDecisions.end(),
      [](const AgentDecision& d) { return d.kind() == AgentDecision::Kind::openInAgent; });
  if (offersOpenIn) rows->addWidget(m_answers->buildOpenInRow(body));
  // Always built but hidden; refreshCountdown() decides whether it shows, so an escalation that
  // begins later needs no rebuild.
  rows->addWidget(buildCountdownRow(body));

  if (m_body) {
    // Focus inside the old rows stays with the card: hiding them would pass it on to a
    // button of the new request.
    if (m_body->isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
    m_outer->removeWidget(m_body);
    m_body->hide();
    m_body->deleteLater();  // may be inside one of its own buttons' click handlers
  }
  m_body = body;
  m_outer->setContentsMargins(kHorizontalPadding, topPadding(), kHorizontalPadding, kBottomPadding);
  m_outer->addWidget(body, 0, Qt::AlignTop);  // while the card is taller, the rows stay up
  body->show();

  setAccessibleName(qs(accessibilitySummary(request, m_answers->items())));
  // The order matters: the submitted state needs the new buttons, and the countdown row must be
  // shown or hidden before fitHeight() measures the rows.
  m_answers->applySubmitted();
  refreshCountdown();
  fitHeight();
  update();
}

// Measures from the inside out: the rows' layout settles first, then the outer one drops its
// cached hint and is asked again. m_settledHeight keeps the height at rest even during a motion:
// with 180 settled and a motion height of 320 the widget is 320, and with a motion height of 0 it
// is 180.
void AgentApprovalCard::fitHeight() {
  m_body->layout()->activate();
  m_outer->invalidate();
  m_settledHeight = m_outer->totalSizeHint().height();
  setFixedSize(kWidth, std::max(m_settledHeight, m_motionHeight));
  m_outer->activate();
}

QWidget* AgentApprovalCard::buildHeaderRow(QWidget* parent) {
  const NormalizedAgentRequest& request = m_inputs.request;
  auto* row = new QWidget(parent);
  row->setObjectName("headerRow");
  auto* layout = rowLayout(row, kHeaderSpacing);
  layout->addWidget(SymbolView::dot(QSize(9, 9), primaryColor(), row));
  auto* source = new ElidedLabel(qs(sourceText(request)), panelFont(13.5, QFont::DemiBold),
                                 panelPrimaryText(), Qt::ElideMiddle, row);
  source->setObjectName("sourceText");
  layout->addWidget(source);
  if (request.origin == AgentRequestOrigin::preview) {
    auto* badge = new ElidedLabel(qs(localized("PREVIEW")), panelFont(10, QFont::Bold),
                                  panelSecondaryText(), Qt::ElideNone, row);
    badge->setObjectName("previewBadge");
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(badge);
  }
  layout->addStretch(1);  // with the row's spacing, at least 6 px

  // Pager.
  const QString position = qs(positionText(m_inputs.position, m_inputs.queuedCount));
  const QString spoken = qs(positionAccessibilityText(m_inputs.position, m_inputs.queuedCount));
  auto* positionLabel =
      new ElidedLabel(position, panelDigitsFont(11.5), panelSecondaryText(), Qt::ElideNone, row);
  positionLabel->setObjectName("positionText");
  positionLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The arrows need both a queue and a host that can select; otherwise the position text stands
  // alone and carries the spoken form itself.
  if (m_inputs.queuedCount > 0 && m_inputs.onSelect) {
    auto* pager = new QWidget(row);
    pager->setObjectName("pager");
    makeAccessibilityContainer(pager);
    pager->setAccessibleName(spoken);
    auto* pagerLayout = rowLayout(pager, 2);
    const auto stepButton = [&](PanelSymbol symbol, const QString& name, int step) {
      auto* button = new SymbolButton(symbol, QSize(22, 24), 10.5, *m_context.preferences, pager);
      button->setToolTip(name);
      button->setAccessibleName(name);
      // Passes on a step, -1 or 1, not an index; the host's callback is looked up at the click.
      connect(button, &QAbstractButton::clicked, this,
              [this, step] { callHost(m_inputs.onSelect, step); });
      return button;
    };
    pagerLayout->addWidget(
        stepButton(PanelSymbol::chevronLeft, qs(localized("Previous request")), -1));
    positionLabel->setParent(pager);
    pagerLayout->addWidget(positionLabel);
    pagerLayout->addWidget(stepButton(PanelSymbol::chevronRight, qs(localized("Next request")), 1));
    layout->addWidget(pager);
  } else {
    positionLabel->setAccessibleName(spoken);
    layout->addWidget(positionLabel);
  }

  auto* collapse =
      new SymbolButton(PanelSymbol::chevronUp, QSize(24, 24), 10.5, *m_context.preferences, row);
  collapse->setObjectName("collapseButton");
  collapse->setBackground(SymbolButton::Background::panelCircle);
  collapse->setToolTip(qs(localized("Collapse (request stays pending)")));
  collapse->setAccessibleName(qs(localized("Collapse")));
  collapse->setAccessibleDescription(qs(localized("The request stays pending")));
  // Only tells the host to dismiss the card; no decision is made.
  connect(collapse, &QAbstractButton::clicked, this, [this] { callHost(m_inputs.dismiss); });
  layout->addWidget(collapse);
  return row;
}

QWidget* AgentApprovalCard::buildTitleRow(QWidget* parent) {
  const NormalizedAgentRequest& request = m_inputs.request;
  auto* row = new QWidget(parent);
  row->setObjectName("titleRow");
  auto* layout = rowLayout(row, 4);
  const QFont font = panelFont(11.5);
  auto* title = new ElidedLabel(
      qs(localized(displayPreview(shownRequestTitle(request.title), kMaxShortPreviewBytes))), font,
      panelSecondaryText(), Qt::ElideRight, row);
  title->setObjectName("requestTitle");
  layout->addWidget(title);
  if (request.hostApp) {
    auto* dot =
        new ElidedLabel(QStringLiteral("·"), font, panelSecondaryText(), Qt::ElideNone, row);
    dot->setAccessibleName(QString());
    dot->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(dot);
    auto* host = new ElidedLabel(qs(displayPreview(request.hostApp->name, kMaxShortPreviewBytes)),
                                 font, panelSecondaryText(), Qt::ElideRight, row);
    host->setObjectName("hostApp");
    layout->addWidget(host);
  }
  layout->addStretch(1);
  // Keeps the row one line high even when the title is empty.
  row->setMinimumHeight(static_cast<int>(std::ceil(QFontMetricsF(font).height())));
  // Without a chevron m_expandToggle stays null from rebuild(), which toggleExpanded() checks for.
  if (canExpand(request)) {
    // Adds 2 to the row's own spacing of 4, so the chevron keeps at least 6 px from the text.
    layout->addSpacing(6 - 4);
    auto* toggle = expandChevron(isExpanded(), QSize(18, 18), 9, *m_context.preferences, row);
    toggle->setObjectName("expandToggle");
    connect(toggle, &QAbstractButton::clicked, this, [this] { toggleExpanded(); });
    layout->addWidget(toggle);
    m_expandToggle = toggle;
  }
  return row;
}

QWidget* AgentApprovalCard::buildCountdownRow(QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("countdownRow");
  makeAccessibilityContainer(row);
  auto* layout = rowLayout(row, 6);
  const QFont font = panelDigitsFont(11);
  const int lineHeight = static_cast<int>(std::ceil(QFontMetricsF(font).height()));
  layout->addWidget(SymbolView::symbol(PanelSymbol::iphone, QSize(10, lineHeight), 10,
                                       panelSecondaryText(), row));
  m_countdownText = new ElidedLabel(QString(), font, panelSecondaryText(), Qt::ElideRight, row);
  m_countdownText->setObjectName("countdownText");
  layout->addWidget(m_countdownText, 1);
  m_countdownRow = row;
  // Hidden until refreshCountdown() finds an escalation; its text is empty until then.
  row->setVisible(false);
  return row;
}

// ---- Escalation countdown ----

std::optional<EscalationInfo> AgentApprovalCard::currentEscalation() const {
  // Asks the host each time, so the ticks notice an escalation that begins or ends without new
  // inputs.
  return m_inputs.escalation ? m_inputs.escalation() : std::nullopt;
}

// True when the row appeared or vanished, which changes the card's height; a changed text alone
// gives false. rebuild() can ignore the result because it fits the height afterwards anyway.
bool AgentApprovalCard::refreshCountdown() {
  if (!m_countdownRow) return false;
  const std::optional<EscalationInfo> escalation = currentEscalation();
  if (escalation) {
    const QString text = qs(countdownText(*escalation, clock().now()));
    m_countdownText->setText(text);
    m_countdownRow->setAccessibleName(text);
  }
  // Compared before setVisible() changes it. Visibility is asked relative to the body, since
  // inside a hidden card a plain isVisible() would be false and report a change each time.
  const bool changed = m_countdownRow->isVisibleTo(m_body) != escalation.has_value();
  m_countdownRow->setVisible(escalation.has_value());
  return changed;
}

void AgentApprovalCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Takes the focus only when no widget in the window has it, so a field or button already in use
  // keeps it.
  if (!window()->focusWidget()) setFocus(Qt::OtherFocusReason);
  startTicking();
}

void AgentApprovalCard::keyPressEvent(QKeyEvent* event) {
  // Escape answers no, never yes.
  if (event->key() == Qt::Key_Escape && !event->isAutoRepeat() && m_answers->deny()) return;
  QWidget::keyPressEvent(event);
}

void AgentApprovalCard::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopTicking();
}

void AgentApprovalCard::startTicking() {
  // At once: the countdown may have moved on while the card was hidden.
  if (!m_countdownTimer) scheduleCountdownTick(std::chrono::milliseconds(0));
  scheduleBarTick();
}

void AgentApprovalCard::stopTicking() {
  if (!m_context.scheduler) return;
  if (m_countdownTimer) m_context.scheduler->cancel(m_countdownTimer);
  if (m_barTimer) m_context.scheduler->cancel(m_barTimer);
  m_countdownTimer = m_barTimer = 0;
}

void AgentApprovalCard::scheduleCountdownTick(std::chrono::milliseconds delay) {
  if (!m_context.scheduler) return;
  m_countdownTimer = m_context.scheduler->scheduleAfter(delay, [this] {
    // Cleared before the tick runs, because countdownTick() schedules the next one and stores its
    // id here. Clearing it afterwards would lose that id, and stopTicking() could not cancel it.
    // The bar's timer follows the same rule.
    m_countdownTimer = 0;
    countdownTick();
  });
}

void AgentApprovalCard::scheduleBarTick() {
  // Does nothing while a tick is pending, so both the countdown and the bar itself may call it
  // freely.
  if (!m_context.scheduler || m_barTimer || !currentEscalation()) return;
  const auto interval = preferences().reduceMotion ? kBarIntervalReducedMotion : kBarInterval;
  m_barTimer = m_context.scheduler->scheduleAfter(interval, [this] {
    m_barTimer = 0;
    barTick();
  });
}

void AgentApprovalCard::countdownTick() {
  // The height is fitted and the host told only when the row appeared or vanished, not at every
  // second.
  if (refreshCountdown()) {
    fitHeight();
    update();
    announceLayoutChange();
  }
  scheduleCountdownTick(kCountdownInterval);
  scheduleBarTick();  // an escalation that has begun
}

void AgentApprovalCard::barTick() {
  // Without an escalation the bar rests until the countdown sees one begin.
  if (!currentEscalation()) return;
  // Repaints just the strip the bar lies in: at a height of 240, the 3 rows from 237 down.
  update(0, height() - kEscalationBarHeight, width(), kEscalationBarHeight);
  scheduleBarTick();
}

// ---- Painting ----

void AgentApprovalCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // During an expansion the outline, the bar and the border follow the moving height, not the
  // widget's larger one.
  const QRectF bounds(0, 0, width(), m_drawnHeight.value_or(height()));
  const double w = bounds.width();
  const double h = bounds.height();
  const QPainterPath shape = cardShape(bounds, m_inputs.style);
  const DisplayPreferences prefs = preferences();

  painter.save();
  // The fills below are plain rectangles; this clip gives them, and the bar's ends, the card's
  // rounded corners.
  painter.setClipPath(shape);
  painter.fillRect(bounds, panelBaseColor());
  paintAgentWash(painter, bounds, m_palette);

  if (const std::optional<EscalationInfo> escalation = currentEscalation()) {
    const QRectF track(0, h - kEscalationBarHeight, w, kEscalationBarHeight);
    painter.fillRect(track, withAlpha(Qt::white, 0.08));
    const double fraction = escalationFraction(*escalation, clock().now());
    // The filled part is the fraction of the width: 0.25 of a 400 px card fills 100 px over the
    // faint track.
    painter.fillRect(QRectF(0, track.top(), w * fraction, kEscalationBarHeight), primaryColor());
  }
  painter.restore();

  // Border, stroked inside the edge; a notch card shows none along its top.
  const bool risky = isRisky(m_inputs.request.risk);
  const double lineWidth = risky ? 1.5 : 1.0;
  const QColor stroke = risky ? withAlpha(panelRiskColor(), prefs.increaseContrast ? 1.0 : 0.9)
                              : withAlpha(primaryColor(), prefs.increaseContrast ? 0.8 : 0.42);
  // A line is painted half on each side of its path, so the path moves in by half the width and
  // its radius shrinks to match. For a risky notch card, 1.5 wide, that is 0.75 in and a radius of
  // 27.25.
  const double half = lineWidth / 2;
  const QRectF inner = bounds.adjusted(half, half, -half, -half);
  QPainterPath border;
  if (m_inputs.style == ApprovalCardStyle::corner) {
    border = roundedRectPath(inner, kCornerRadius - half);
  } else {
    border = cardShape(inner, ApprovalCardStyle::notch, kNotchBottomRadius - half);
  }
  painter.save();
  if (m_inputs.style == ApprovalCardStyle::notch) {
    // The top line covers at most the first 1.5 px, so starting at 1.6 hides it at either width.
    // The other three sides get 4 px to spare.
    painter.setClipRect(QRectF(-4, 1.6, w + 8, h + 4 - 1.6));
  }
  painter.setPen(QPen(stroke, lineWidth));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(border);
  painter.restore();
}

}  // namespace zembrol
