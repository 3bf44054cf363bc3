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
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QLinearGradient>
#include <QShowEvent>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "approval/click_guard.h"
#include "approval/glass_fill.h"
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
constexpr int kCommandBoxPadding = 8;
constexpr double kCommandBoxRadius = 9;
constexpr int kCollapsedCommandLines = 3;
constexpr int kCollapsedQuestionLines = 4;
constexpr int kExpandedCommandMaxHeight = 220;
constexpr int kRiskyActionSpacing = 14;
constexpr int kActionSpacing = 10;
constexpr int kColumnSpacing = 8;
constexpr int kRiskyDenyMinimumWidth = 96;
constexpr int kTypedFieldHeight = 36;
constexpr int kEscalationBarHeight = 3;
constexpr auto kCountdownInterval = 1000ms;
constexpr auto kBarInterval = 100ms;
constexpr auto kBarIntervalReducedMotion = 1000ms;

QColor solidWhiteOverBase() { return composited(withAlpha(Qt::white, 0.14), panelBaseColor()); }

// The card's outline: square top and 28 px bottom corners hanging from the notch, or 36 px
// corners all round.
QPainterPath cardShape(const QRectF& r, ApprovalCardStyle style,
                       double notchRadius = kNotchBottomRadius) {
  if (style == ApprovalCardStyle::corner) return roundedRectPath(r, kCornerRadius);
  const double radius = std::min({notchRadius, r.width() / 2, r.height()});
  QPainterPath path;
  path.moveTo(r.topLeft());
  path.lineTo(r.topRight());
  path.lineTo(r.right(), r.bottom() - radius);
  path.arcTo(QRectF(r.right() - 2 * radius, r.bottom() - 2 * radius, 2 * radius, 2 * radius), 0,
             -90);
  path.lineTo(r.left() + radius, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * radius, 2 * radius, 2 * radius), 270, -90);
  path.closeSubpath();
  return path;
}

// The rounded box behind a command.
class CommandBox : public QWidget {
 public:
  CommandBox(bool increaseContrast, QWidget* parent)
      : QWidget(parent), m_opacity(increaseContrast ? 0.6 : 0.45) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRectPath(QRectF(rect()), kCommandBoxRadius),
                     withAlpha(Qt::black, m_opacity));
  }

 private:
  double m_opacity;
};

// The capsule behind the typed-answer field; the whole capsule is its hit area.
class TypedAnswerCapsule : public QWidget {
 public:
  TypedAnswerCapsule(const DisplayPreferencesSource& preferences, QLineEdit*& input,
                     QWidget* parent)
      : QWidget(parent), m_preferences(preferences), m_input(input) {
    connect(&preferences, &DisplayPreferencesSource::changed, this, qOverload<>(&QWidget::update));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DisplayPreferences prefs = m_preferences.current();
    if (!isEnabled()) painter.setOpacity(0.45);
    panelBackground(painter, capsulePath(QRectF(rect())),
                    withAlpha(Qt::white, prefs.increaseContrast ? 0.16 : 0.08),
                    solidWhiteOverBase(), prefs);
  }
  void mousePressEvent(QMouseEvent*) override {
    if (m_input) m_input->setFocus(Qt::MouseFocusReason);
  }

 private:
  const DisplayPreferencesSource& m_preferences;
  QLineEdit*& m_input;
};

// Calls a host callback through a copy: the host may replace the card's inputs from inside it
// (a new request after an answer), which would destroy the function while it runs.
template <class F, class... Args>
void callHost(const F& callback, Args&&... args) {
  if (!callback) return;
  F copy = callback;
  copy(std::forward<Args>(args)...);
}

}  // namespace

AgentApprovalCard::AgentApprovalCard(ApprovalCardInputs inputs, ApprovalCardContext context,
                                     QWidget* parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_context(std::move(context)) {
  if (!m_context.preferences) {
    m_ownPreferences = std::make_unique<FixedDisplayPreferences>();
    m_context.preferences = m_ownPreferences.get();
  }
  if (!m_context.palette) m_context.palette = storedPalettes();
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
  m_clickGuard = new ClickGuard(this, m_context.clock);

  m_outer = new QVBoxLayout(this);
  m_outer->setSpacing(0);
  connect(m_context.preferences, &DisplayPreferencesSource::changed, this, [this] {
    rebuild();
  });
  rebuild();
}

AgentApprovalCard::~AgentApprovalCard() {
  // The motions go with the card's children: they must not call back into a card half gone.
  if (m_expansion) disconnect(m_expansion, nullptr, this, nullptr);
  if (m_contentSwap) disconnect(m_contentSwap, nullptr, this, nullptr);
  stopTicking();
}

const Clock& AgentApprovalCard::clock() const {
  return m_context.clock ? *m_context.clock : systemClock();
}

DisplayPreferences AgentApprovalCard::preferences() const {
  return m_context.preferences->current();
}

QColor AgentApprovalCard::primaryColor() const { return toQColor(m_palette[0]); }

bool AgentApprovalCard::isExpanded() const {
  return m_userExpanded.value_or(m_inputs.startExpanded);
}

int AgentApprovalCard::topPadding() const {
  if (m_inputs.style == ApprovalCardStyle::corner) return kCornerTopPadding;
  return std::max(static_cast<int>(std::ceil(m_inputs.topInset + kNotchInsetExtra)),
                  kNotchMinimumTopPadding);
}

namespace {
// A card reused for another request: the old content leaves shrinking to 0.97 about the top
// centre as it fades, the new one comes from 0.97 as it appears. Drawn from two pictures over
// the card, which ignores the pointer meanwhile.
class ContentSwap final : public QWidget {
 public:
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
      painter.translate(width() / 2.0, 0);
      painter.scale(scale, scale);
      painter.translate(-width() / 2.0, 0);
      painter.drawPixmap(0, 0, picture);
      painter.restore();
    };
    draw(m_before, 1 - (1 - kSwapScale) * m_progress, 1 - m_progress);
    draw(m_after, kSwapScale + (1 - kSwapScale) * m_progress, m_progress);
  }

 private:
  static constexpr double kSwapScale = 0.97;
  QPixmap m_before;
  QPixmap m_after;
  double m_progress = 0;
};
}  // namespace

void AgentApprovalCard::setInputs(ApprovalCardInputs inputs) {
  const bool wasExpanded = isExpanded();
  const bool newRequest = inputs.request.id != m_inputs.request.id;
  m_inputs = std::move(inputs);
  QPixmap before;
  if (newRequest && isVisible() && !size().isEmpty()) before = grab();
  if (newRequest) {
    m_submitted = false;
    m_userExpanded.reset();
    m_typedText.clear();
    m_chosen.clear();
  }
  rebuild();
  if (!newRequest && wasExpanded != isExpanded()) announceLayoutChange();
  if (!before.isNull()) {
    swapContent(std::move(before));
    m_clickGuard->arm();  // another request now sits under the pointer
  }
}

void AgentApprovalCard::swapContent(QPixmap before) {
  if (m_contentSwap) m_contentSwap->stop();
  if (layout()) layout()->activate();
  auto* body = new QGraphicsOpacityEffect(m_body);
  body->setOpacity(0);  // the pictures stand in for it
  m_body->setGraphicsEffect(body);
  auto* swap = new ContentSwap(std::move(before), grabBody(), this);
  QVariantAnimation* motion = queueAnimation(swap, preferences().reduceMotion);
  connect(motion, &QVariantAnimation::valueChanged, swap,
          [swap](const QVariant& v) { swap->setProgress(v.toDouble()); });
  const QPointer<QWidget> content = m_body;
  connect(motion, &QObject::destroyed, this, [this, swap, content] {
    if (content) content->setGraphicsEffect(nullptr);
    swap->deleteLater();
  });
  m_contentSwap = motion;
  startMotion(motion, this);
}

QPixmap AgentApprovalCard::grabBody() {
  QGraphicsEffect* effect = m_body->graphicsEffect();
  if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(effect)) fade->setEnabled(false);
  QPixmap picture = grab();
  if (effect) effect->setEnabled(true);
  return picture;
}

void AgentApprovalCard::toggleExpanded() {
  const bool expanding = !isExpanded();
  const int fromHeight = static_cast<int>(std::ceil(m_drawnHeight.value_or(height())));
  const bool toggleFocused = m_expandToggle && m_expandToggle->hasFocus();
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
    m_drawnHeight = drawn;
    setMask(QRect(0, 0, width(), static_cast<int>(std::ceil(drawn))));
    update();
  };
  connect(motion, &QVariantAnimation::valueChanged, this,
          [show](const QVariant& v) { show(v.toDouble()); });
  connect(motion, &QObject::destroyed, this, [this] {
    m_drawnHeight.reset();
    m_motionHeight = 0;
    clearMask();
    fitHeight();
    update();
  });
  m_expansion = motion;
  fitHeight();
  show(fromHeight);
  startMotion(motion, this);
}

void AgentApprovalCard::announceLayoutChange() {
  callHost(m_inputs.layoutChanged);
}

// ---- Building ----

void AgentApprovalCard::rebuild() {
  m_palette = m_context.palette(m_inputs.request.provider);
  m_items = zembrol::actionItems(m_inputs.request, clock().now());
  m_actionsArea = m_typedField = m_openInRow = m_countdownRow = nullptr;
  m_typedInput = nullptr;
  m_sendButton = m_expandToggle = nullptr;
  m_sendChoices = nullptr;
  m_countdownText = nullptr;
  // Only answers of this request can stay ticked.
  std::erase_if(m_chosen, [this](int id) {
    return id < 0 || id >= static_cast<int>(m_items.size()) ||
           !isAnswerItem(m_items[static_cast<std::size_t>(id)]);
  });

  auto* body = new QWidget(this);
  auto* rows = stackLayout(body, kRowSpacing);
  const NormalizedAgentRequest& request = m_inputs.request;
  rows->addWidget(buildHeaderRow(body));
  if (isRisky(request.risk)) rows->addWidget(buildRiskRow(body));
  rows->addWidget(buildTitleRow(body));
  rows->addWidget(buildSummaryBlock(body));
  if (isExpanded()) {
    if (QWidget* details = buildDetailsBlock(body)) rows->addWidget(details);
  }
  if (!m_items.empty()) {
    rows->addWidget(glassContainer(preferences().windowActive, kActionSpacing,
                                   buildActionsArea(body)));
  }
  if (typedAnswerDecision(request)) rows->addWidget(buildTypedAnswerField(body));
  const bool offersOpenIn =
      std::any_of(request.availableDecisions.begin(), request.availableDecisions.end(),
                  [](const AgentDecision& d) { return d.kind() == AgentDecision::Kind::openInAgent; });
  if (offersOpenIn) rows->addWidget(buildOpenInRow(body));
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
  m_outer->setContentsMargins(kHorizontalPadding, topPadding(), kHorizontalPadding,
                              kBottomPadding);
  m_outer->addWidget(body, 0, Qt::AlignTop);  // while the card is taller, the rows stay up
  body->show();

  setAccessibleName(qs(accessibilitySummary(request, m_items)));
  applySubmitted();
  refreshCountdown();
  fitHeight();
  update();
}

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
  auto* positionLabel = new ElidedLabel(position, panelDigitsFont(11.5), panelSecondaryText(),
                                        Qt::ElideNone, row);
  positionLabel->setObjectName("positionText");
  positionLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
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
      connect(button, &QAbstractButton::clicked, this, [this, step] {
        callHost(m_inputs.onSelect, step);
      });
      return button;
    };
    pagerLayout->addWidget(stepButton(PanelSymbol::chevronLeft,
                                      qs(localized("Previous request")), -1));
    positionLabel->setParent(pager);
    pagerLayout->addWidget(positionLabel);
    pagerLayout->addWidget(stepButton(PanelSymbol::chevronRight, qs(localized("Next request")), 1));
    layout->addWidget(pager);
  } else {
    positionLabel->setAccessibleName(spoken);
    layout->addWidget(positionLabel);
  }

  auto* collapse = new SymbolButton(PanelSymbol::chevronUp, QSize(24, 24), 10.5,
                                    *m_context.preferences, row);
  collapse->setObjectName("collapseButton");
  collapse->setBackground(SymbolButton::Background::panelCircle);
  collapse->setToolTip(qs(localized("Collapse (request stays pending)")));
  collapse->setAccessibleName(qs(localized("Collapse")));
  collapse->setAccessibleDescription(qs(localized("The request stays pending")));
  connect(collapse, &QAbstractButton::clicked, this, [this] {
    callHost(m_inputs.dismiss);
  });
  layout->addWidget(collapse);
  return row;
}

QWidget* AgentApprovalCard::buildRiskRow(QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("riskRow");
  auto* layout = rowLayout(row, 6);
  const QColor color = panelRiskText(preferences().increaseContrast);
  const QFont font = panelFont(11.5, QFont::DemiBold);
  const int lineHeight = static_cast<int>(std::ceil(QFontMetricsF(font).height()));
  auto* icon = SymbolView::symbol(PanelSymbol::exclamationmarkTriangleFill,
                                  QSize(13, lineHeight), 11.5, color, row);
  layout->addWidget(icon, 0, Qt::AlignTop);
  std::string reasons;
  for (const std::string& reason : riskReasons(m_inputs.request)) {
    if (!reasons.empty()) reasons += " · ";
    reasons += reason;
  }
  auto* text = new PanelText(qs(reasons), font, color, row);
  text->setObjectName("riskReasons");
  text->fitToWidth(kContentWidth - icon->width() - 6);
  layout->addWidget(text, 1, Qt::AlignTop);
  return row;
}

QWidget* AgentApprovalCard::buildTitleRow(QWidget* parent) {
  const NormalizedAgentRequest& request = m_inputs.request;
  auto* row = new QWidget(parent);
  row->setObjectName("titleRow");
  auto* layout = rowLayout(row, 4);
  const QFont font = panelFont(11.5);
  auto* title = new ElidedLabel(qs(localized(displayPreview(request.title, kMaxShortPreviewBytes))),
                                font, panelSecondaryText(), Qt::ElideRight, row);
  title->setObjectName("requestTitle");
  layout->addWidget(title);
  if (request.hostApp) {
    auto* dot = new ElidedLabel(QStringLiteral("·"), font, panelSecondaryText(), Qt::ElideNone, row);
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
  if (canExpand(request)) {
    layout->addSpacing(6 - 4);
    auto* toggle = new SymbolButton(PanelSymbol::chevronDown, QSize(18, 18), 9,
                                    *m_context.preferences, row);
    toggle->setObjectName("expandToggle");
    toggle->setBackground(SymbolButton::Background::panelCircle);
    const QString name = qs(localized(isExpanded() ? "Show less" : "Show in full"));
    toggle->setToolTip(name);
    toggle->setAccessibleName(name);
    toggle->setRotation(isExpanded() ? 180 : 0);
    connect(toggle, &QAbstractButton::clicked, this, [this] { toggleExpanded(); });
    layout->addWidget(toggle);
    m_expandToggle = toggle;
  }
  return row;
}

QWidget* AgentApprovalCard::buildSummaryBlock(QWidget* parent) {
  const NormalizedAgentRequest& request = m_inputs.request;
  // Collapsed, a few lines show: laying out more of the text would only cost time.
  const QString summary =
      qs(shownSummary(request, isExpanded() ? kMaxPreviewBytes : kMaxShortPreviewBytes));
  if (isQuestion(request)) {
    auto* text = new PanelText(summary, panelFont(13.5), panelPrimaryText(), parent);
    text->setObjectName("summaryBlock");
    text->fitToWidth(kContentWidth, isExpanded() ? 0 : kCollapsedQuestionLines);
    return text;
  }
  auto* box = new CommandBox(preferences().increaseContrast, parent);
  box->setObjectName("summaryBlock");
  auto* layout = stackLayout(box, kRowSpacing);
  layout->setContentsMargins(kCommandBoxPadding, kCommandBoxPadding, kCommandBoxPadding,
                             kCommandBoxPadding);
  const int inner = kContentWidth - 2 * kCommandBoxPadding;
  auto* command = new PanelText(summary, panelMonospacedFont(12), panelPrimaryText(), box);
  command->setObjectName("commandText");
  if (isExpanded()) {
    command->fitToWidth(inner, 0, kExpandedCommandMaxHeight);
  } else {
    command->fitToWidth(inner, kCollapsedCommandLines);
  }
  layout->addWidget(command);
  if (!isExpanded() && isLongSummary(request)) {
    auto* notice = new PanelText(qs(longCommandNotice(summaryCounts(request))), panelFont(11),
                                 panelSecondaryText(), box);
    notice->setObjectName("longCommandNotice");
    notice->setSelectable(false);
    notice->fitToWidth(inner);
    layout->addWidget(notice);
  }
  return box;
}

QWidget* AgentApprovalCard::buildDetailsBlock(QWidget* parent) {
  const NormalizedAgentRequest& request = m_inputs.request;
  const std::optional<WritePreview> write = writePreview(request);
  if (request.scope.empty() && request.details.empty() && !write) return nullptr;
  auto* block = new QWidget(parent);
  block->setObjectName("detailsBlock");
  auto* layout = stackLayout(block, kRowSpacing);
  if (write) {
    // A file write is never approved blind: what it will write, in a box that scrolls.
    auto* heading = new PanelText(qs(localized(write->kind == WritePreview::Kind::content
                                                   ? "Content to write:"
                                                   : "Change to make:")),
                                  panelFont(11.5, QFont::DemiBold), panelSecondaryText(), block);
    heading->setObjectName("writeHeading");
    heading->setSelectable(false);
    heading->fitToWidth(kContentWidth);
    layout->addWidget(heading);
    auto* box = new CommandBox(preferences().increaseContrast, block);
    box->setObjectName("writePreview");
    auto* boxLayout = stackLayout(box, 0);
    boxLayout->setContentsMargins(kCommandBoxPadding, kCommandBoxPadding, kCommandBoxPadding,
                                  kCommandBoxPadding);
    auto* text = new PanelText(qs(write->text), panelMonospacedFont(11.5), panelPrimaryText(), box);
    text->setObjectName("writeText");
    text->fitToWidth(kContentWidth - 2 * kCommandBoxPadding, 0, kExpandedCommandMaxHeight);
    boxLayout->addWidget(text);
    layout->addWidget(box);
  }
  const auto line = [&](const QString& text, const char* name) {
    // Shown as received: these lines are not sanitised.
    auto* label = new PanelText(text, panelFont(12), panelSecondaryText(), block);
    label->setObjectName(name);
    label->fitToWidth(kContentWidth);
    layout->addWidget(label);
  };
  if (!request.scope.empty()) {
    line(qs(localized("Scope: ") + displayPreview(request.scope)), "scopeLine");
  }
  if (!request.details.empty()) line(qs(displayPreview(request.details)), "detailsLine");
  return block;
}

QWidget* AgentApprovalCard::actionButton(const ActionItem& item, bool stretch, QWidget* parent) {
  auto* button = new PanelButton(qs(item.title), item.kind, false, m_palette,
                                 *m_context.preferences, parent);
  if (item.kind.kind() == PanelButtonKind::Case::deny && isRisky(m_inputs.request.risk)) {
    button->setMinimumWidth(kRiskyDenyMinimumWidth);
  }
  // Stretching buttons share the row equally, whatever their titles' lengths.
  button->setSizePolicy(stretch ? QSizePolicy::Ignored : QSizePolicy::Fixed, QSizePolicy::Fixed);
  connectAction(button, item);
  return button;
}

void AgentApprovalCard::connectAction(PanelButton* button, const ActionItem& item) {
  if (isMultipleChoice(m_inputs.request) && isAnswerItem(item)) {
    button->setCheckable(true);
    button->setChecked(m_chosen.contains(item.id));
    const int id = item.id;
    connect(button, &QAbstractButton::toggled, this,
            [this, id](bool chosen) { toggleChoice(id, chosen); });
    return;
  }
  const ActionItem copy = item;
  connect(button, &QAbstractButton::clicked, this, [this, copy] { perform(copy); });
}

QWidget* AgentApprovalCard::sendChoicesButton(QWidget* parent) {
  auto* send = new PanelButton(qs(localized("Send")),
                               PanelButtonKind::primary(m_inputs.request.provider), false,
                               m_palette, *m_context.preferences, parent);
  send->setObjectName("sendChoices");
  send->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  connect(send, &QAbstractButton::clicked, this, [this] { sendChoices(); });
  m_sendChoices = send;
  updateSendChoices();
  return send;
}

QWidget* AgentApprovalCard::optionRow(const ActionItem& item, QWidget* parent) {
  auto* button = new PanelButton(qs(item.title), item.kind, true, m_palette,
                                 *m_context.preferences, parent);
  const auto descriptions = optionDescriptions(m_inputs.request);
  if (const auto it = descriptions.find(item.title); it != descriptions.end()) {
    button->setDescription(qs(it->second));
  }
  connectAction(button, item);
  button->fitHeightToWidth(kContentWidth);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return button;
}

QWidget* AgentApprovalCard::buildActionsArea(QWidget* parent) {
  auto* area = new QWidget(parent);
  area->setObjectName("actionsArea");
  makeAccessibilityContainer(area);
  m_actionsArea = area;
  std::vector<const ActionItem*> answers;
  std::vector<const ActionItem*> others;
  for (const ActionItem& item : m_items) (isAnswerItem(item) ? answers : others).push_back(&item);
  const bool question = isQuestion(m_inputs.request);
  const int rowSpacing = isRisky(m_inputs.request.risk) ? kRiskyActionSpacing : kActionSpacing;

  const auto addRow = [&](QBoxLayout* into, const std::vector<const ActionItem*>& items,
                          int spacing) {
    auto* row = new QWidget(area);
    auto* layout = rowLayout(row, spacing);
    const bool anyFlexible =
        std::any_of(items.begin(), items.end(), [](const ActionItem* i) { return i->flexible; });
    if (!anyFlexible) layout->addStretch(1);
    for (const ActionItem* item : items) {
      layout->addWidget(actionButton(*item, item->flexible, row), item->flexible ? 1 : 0);
    }
    if (!anyFlexible) layout->addStretch(1);
    into->addWidget(row);
  };

  m_actionsInColumn = false;
  if (isMultipleChoice(m_inputs.request)) {
    // Options to tick stand one under another, and "Send" beside the other actions sends them.
    m_actionsInColumn = true;
    auto* column = stackLayout(area, kColumnSpacing);
    const std::size_t shown = isExpanded() ? answers.size()
                                           : std::min(answers.size(), kCollapsedAnswerOptions);
    for (std::size_t i = 0; i < shown; ++i) {
      column->addWidget(isExpanded() ? optionRow(*answers[i], area)
                                     : actionButton(*answers[i], true, area));
    }
    auto* row = new QWidget(area);
    auto* layout = rowLayout(row, kActionSpacing);
    for (const ActionItem* item : others) {
      layout->addWidget(actionButton(*item, item->flexible, row), item->flexible ? 1 : 0);
    }
    layout->addWidget(sendChoicesButton(row), 1);
    column->addWidget(row);
    return area;
  }
  if (question && isExpanded()) {
    auto* column = stackLayout(area, kColumnSpacing);
    for (const ActionItem* item : answers) column->addWidget(optionRow(*item, area));
    if (!others.empty()) addRow(column, others, kActionSpacing);
    return area;
  }
  std::vector<const ActionItem*> visible;
  if (question) {
    for (std::size_t i = 0; i < answers.size() && i < kCollapsedAnswerOptions; ++i) {
      visible.push_back(answers[i]);
    }
    visible.insert(visible.end(), others.begin(), others.end());
  } else {
    for (const ActionItem& item : m_items) visible.push_back(&item);
  }
  const std::size_t flexibleCount = static_cast<std::size_t>(
      std::count_if(visible.begin(), visible.end(), [](const ActionItem* i) { return i->flexible; }));
  if (flexibleCount >= kColumnActionCount) {
    m_actionsInColumn = true;
    auto* column = stackLayout(area, kColumnSpacing);
    for (const ActionItem* item : visible) column->addWidget(actionButton(*item, true, area));
    return area;
  }
  auto* single = stackLayout(area, 0);
  addRow(single, visible, rowSpacing);
  return area;
}

QWidget* AgentApprovalCard::buildTypedAnswerField(QWidget* parent) {
  auto* capsule = new TypedAnswerCapsule(*m_context.preferences, m_typedInput, parent);
  capsule->setObjectName("typedAnswerField");
  capsule->setFixedHeight(kTypedFieldHeight);
  auto* layout = rowLayout(capsule, 8);
  layout->setContentsMargins(16, 0, 6, 0);
  auto* input = new QLineEdit(capsule);
  input->setFrame(false);
  input->setFont(panelFont(13));
  const QString prompt = qs(localized("Type your own answer"));
  input->setPlaceholderText(prompt);
  input->setAccessibleName(prompt);
  input->setText(m_typedText);
  QPalette p = input->palette();
  p.setColor(QPalette::Base, Qt::transparent);
  p.setColor(QPalette::Text, panelPrimaryText());
  p.setColor(QPalette::PlaceholderText, panelSecondaryText());
  input->setPalette(p);
  layout->addWidget(input, 1);
  m_typedInput = input;

  auto* send = new SymbolButton(PanelSymbol::arrowUp, QSize(24, 24), 11, *m_context.preferences,
                                capsule);
  send->setObjectName("sendAnswer");
  send->setAccessibleName(qs(localized("Send answer")));
  layout->addWidget(send);
  m_sendButton = send;
  m_typedField = capsule;

  connect(input, &QLineEdit::textChanged, this, [this](const QString& text) {
    m_typedText = text;
    updateSendButton();
  });
  connect(input, &QLineEdit::returnPressed, this, [this] { submitTypedAnswer(); });
  connect(send, &QAbstractButton::clicked, this, [this] { submitTypedAnswer(); });
  updateSendButton();
  return capsule;
}

QWidget* AgentApprovalCard::buildOpenInRow(QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("openInRow");
  auto* layout = rowLayout(row, 6);
  layout->addSpacing(8);
  layout->addStretch(1);
  auto* link = new QuietLink(qs(openInText(m_inputs.request)), panelFont(11.5), row);
  link->setTrailingSymbol(PanelSymbol::arrowUpRight, 10);
  connect(link, &QAbstractButton::clicked, this, [this] {
    callHost(m_inputs.decide, AgentDecision::openInAgent());
  });
  layout->addWidget(link);
  m_openInRow = row;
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
  row->setVisible(false);
  return row;
}

// ---- Answering ----

void AgentApprovalCard::perform(const ActionItem& item) {
  if (m_submitted) return;
  const AgentDecision decision = item.decision;  // `item` may go with the old rows
  markSubmitted();
  callHost(m_inputs.decide, decision);
}

bool AgentApprovalCard::canSendTypedAnswer() const {
  const std::optional<AgentDecision> typed = typedAnswerDecision(m_inputs.request);
  return typed && typed->typedAnswer(m_typedText.toStdString()).has_value();
}

void AgentApprovalCard::submitTypedAnswer() {
  if (m_submitted) return;
  const std::optional<AgentDecision> typed = typedAnswerDecision(m_inputs.request);
  if (!typed) return;
  const std::optional<AgentDecision> decision = typed->typedAnswer(m_typedText.toStdString());
  if (!decision) return;
  markSubmitted();
  callHost(m_inputs.decide, *decision);
}

void AgentApprovalCard::toggleChoice(int itemID, bool chosen) {
  if (chosen) {
    m_chosen.insert(itemID);
  } else {
    m_chosen.erase(itemID);
  }
  updateSendChoices();
}

std::optional<AgentDecision> AgentApprovalCard::chosenAnswer() const {
  std::vector<AgentDecision> chosen;
  for (int id : m_chosen) chosen.push_back(m_items[static_cast<std::size_t>(id)].decision);
  return combinedAnswer(chosen);  // ids ascend in the options' order
}

void AgentApprovalCard::sendChoices() {
  if (m_submitted) return;
  const std::optional<AgentDecision> decision = chosenAnswer();
  if (!decision) return;
  markSubmitted();
  callHost(m_inputs.decide, *decision);
}

void AgentApprovalCard::updateSendChoices() {
  if (m_sendChoices) m_sendChoices->setEnabled(!m_submitted && chosenAnswer().has_value());
}

void AgentApprovalCard::markSubmitted() {
  // Observed sessions and chat apps can be answered again: their card stays live.
  const AgentRequestOrigin origin = m_inputs.request.origin;
  if (origin == AgentRequestOrigin::codexObserved || origin == AgentRequestOrigin::desktopChat) {
    return;
  }
  m_submitted = true;
  applySubmitted();
}

void AgentApprovalCard::resetSubmitted() {
  if (!m_submitted) return;
  m_submitted = false;
  applySubmitted();
}

void AgentApprovalCard::applySubmitted() {
  if (m_actionsArea) m_actionsArea->setEnabled(!m_submitted);
  if (m_typedField) m_typedField->setEnabled(!m_submitted);
  if (m_openInRow) m_openInRow->setEnabled(!m_submitted);
  updateSendButton();
  updateSendChoices();
}

void AgentApprovalCard::updateSendButton() {
  if (!m_sendButton) return;
  const bool sendable = canSendTypedAnswer();
  m_sendButton->setEnabled(sendable && !m_submitted);
  if (sendable) {
    m_sendButton->setBackground(SymbolButton::Background::filledCircle, primaryColor());
    m_sendButton->setSymbolColor(Qt::black);
  } else {
    m_sendButton->setBackground(SymbolButton::Background::filledCircle, withAlpha(Qt::white, 0.1));
    m_sendButton->setSymbolColor(panelSecondaryText());
  }
}

// ---- Escalation countdown ----

std::optional<EscalationInfo> AgentApprovalCard::currentEscalation() const {
  return m_inputs.escalation ? m_inputs.escalation() : std::nullopt;
}

bool AgentApprovalCard::refreshCountdown() {
  if (!m_countdownRow) return false;
  const std::optional<EscalationInfo> escalation = currentEscalation();
  if (escalation) {
    const QString text = qs(countdownText(*escalation, clock().now()));
    m_countdownText->setText(text);
    m_countdownRow->setAccessibleName(text);
  }
  const bool changed = m_countdownRow->isVisibleTo(m_body) != escalation.has_value();
  m_countdownRow->setVisible(escalation.has_value());
  return changed;
}

void AgentApprovalCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!window()->focusWidget()) setFocus(Qt::OtherFocusReason);
  startTicking();
}

void AgentApprovalCard::keyPressEvent(QKeyEvent* event) {
  // Escape answers no, never yes.
  if (event->key() == Qt::Key_Escape && !event->isAutoRepeat()) {
    const auto deny = std::find_if(m_items.begin(), m_items.end(), [](const ActionItem& item) {
      return item.decision.kind() == AgentDecision::Kind::deny;
    });
    if (deny != m_items.end()) {
      perform(*deny);
      return;
    }
  }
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
    m_countdownTimer = 0;
    countdownTick();
  });
}

void AgentApprovalCard::scheduleBarTick() {
  if (!m_context.scheduler || m_barTimer || !currentEscalation()) return;
  const auto interval = preferences().reduceMotion ? kBarIntervalReducedMotion : kBarInterval;
  m_barTimer = m_context.scheduler->scheduleAfter(interval, [this] {
    m_barTimer = 0;
    barTick();
  });
}

void AgentApprovalCard::countdownTick() {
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
  update(0, height() - kEscalationBarHeight, width(), kEscalationBarHeight);
  scheduleBarTick();
}

// ---- Painting ----

void AgentApprovalCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(0, 0, width(), m_drawnHeight.value_or(height()));
  const double w = bounds.width();
  const double h = bounds.height();
  const QPainterPath shape = cardShape(bounds, m_inputs.style);
  const DisplayPreferences prefs = preferences();
  const auto paletteColor = [&](std::size_t i, double alpha) {
    return withAlpha(toQColor(m_palette[i]), alpha);
  };

  painter.save();
  painter.setClipPath(shape);
  painter.fillRect(bounds, panelBaseColor());
  QLinearGradient wash(QPointF(0.32 * w, 0), QPointF(0.68 * w, h));
  wash.setColorAt(0, paletteColor(1, 0.26));
  wash.setColorAt(0.65, paletteColor(2, 0.12));
  wash.setColorAt(1, paletteColor(2, 0.04));
  painter.fillRect(bounds, wash);
  const auto glow = [&](std::size_t index, double alpha, double x, double y) {
    painter.save();
    painter.translate(x * w, y * h);
    painter.scale(1, 0.5);
    QRadialGradient gradient(QPointF(0, 0), 110);
    gradient.setColorAt(0, paletteColor(index, alpha));
    gradient.setColorAt(1, paletteColor(index, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(QPointF(0, 0), 110, 110);
    painter.restore();
  };
  glow(3, 0.6, 0.28, 0.74);
  glow(4, 0.45, 0.86, 0.72);

  if (const std::optional<EscalationInfo> escalation = currentEscalation()) {
    const QRectF track(0, h - kEscalationBarHeight, w, kEscalationBarHeight);
    painter.fillRect(track, withAlpha(Qt::white, 0.08));
    const double fraction = escalationFraction(*escalation, clock().now());
    painter.fillRect(QRectF(0, track.top(), w * fraction, kEscalationBarHeight), primaryColor());
  }
  painter.restore();

  // Border, stroked inside the edge; a notch card shows none along its top.
  const bool risky = isRisky(m_inputs.request.risk);
  const double lineWidth = risky ? 1.5 : 1.0;
  const QColor stroke =
      risky ? withAlpha(panelRiskColor(), prefs.increaseContrast ? 1.0 : 0.9)
            : withAlpha(primaryColor(), prefs.increaseContrast ? 0.8 : 0.42);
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
    painter.setClipRect(QRectF(-4, 1.6, w + 8, h + 4 - 1.6));
  }
  painter.setPen(QPen(stroke, lineWidth));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(border);
  painter.restore();
}

}  // namespace zembrol
