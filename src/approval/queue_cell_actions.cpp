/*
 * Builds the buttons and the menu of a queue cell from a request's decisions, and passes the one
 * picked to a callback. build() makes either a column of wrapping buttons or a compact row over a
 * glow; a plain decision is answered on click, while an option of a multiple-choice request only
 * sets a tick, and "Send" later joins the ticks into one answer. Ticks and the submitted flag are
 * kept in QueueCellActions rather than in the widgets, so they outlast a rebuild. prepare()
 * belongs before build(), to forget the earlier widgets, and applySubmitted() after it, because
 * build() does not disable the area of an answered cell.
 */
#include "approval/queue_cell_actions.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVBoxLayout>

#include "approval/click_guard.h"
#include "approval/approval_card_values.h"
#include "approval/glass_fill.h"
#include "approval/panel_accessibility.h"
#include "approval/panel_widgets.h"
#include "model/localization.h"
#include "platform/qt_values.h"

namespace zembrol {
namespace {

constexpr int kStackSpacing = 8;
constexpr int kRiskyRowSpacing = 10;
constexpr int kRowSpacing = 8;
constexpr int kDenyLabelPadding = 14;
constexpr double kChoiceBoxSize = 14;
constexpr double kChoiceBoxSpacing = 6;

// Gives the opaque colour that white at `alpha` makes on the panel's base, for fills that must not
// let anything through.
QColor whiteOverBase(double alpha) {
  return composited(withAlpha(Qt::white, alpha), panelBaseColor());
}

// The collapsed row of buttons, over a soft glow in the agent's deep colour.
class GlowRow : public QWidget {
 public:
  GlowRow(QColor deep, QWidget* parent) : QWidget(parent), m_deep(deep) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The origin moves to the centre before the squeeze, so the glow stays centred at any row
    // size. Its circle of radius 70 becomes an ellipse 140 wide and 56 high, and what exceeds the
    // row is clipped by the widget.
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

// An inactive control fades as one picture: 45 % of what it draws, not of each layer.
template <class Paint>
void paintWithGroupOpacity(QWidget* widget, Paint paint) {
  QPainter painter(widget);
  if (!looksInactive(widget)) {
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter);
    return;
  }
  const qreal ratio = widget->devicePixelRatioF();
  // The layer is sized in device pixels to stay sharp, while its ratio lets `paint` go on using
  // the widget's own coordinates: 100 × 30 at ratio 2 makes a 200 × 60 image.
  QImage layer(widget->size() * ratio, QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(ratio);
  // A new QImage holds undefined pixels, so it has to be cleared before anything translucent is
  // drawn on it.
  layer.fill(Qt::transparent);
  {
    // This painter lives in its own block so that it has finished with the layer before the layer
    // is drawn on the widget.
    QPainter inner(&layer);
    inner.setRenderHint(QPainter::Antialiasing);
    paint(inner);
  }
  painter.setOpacity(0.45);
  painter.drawImage(QPointF(0, 0), layer);
}

}  // namespace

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
  // The height for one line; fitHeightToWidth() can raise it for a wrapping button.
  setFixedHeight(kHeight);
  connect(&preferences, &DisplayPreferencesSource::changed, this, qOverload<>(&QWidget::update));
}

// Adds the side margins that paint() leaves, and room for the choice box if there is one. A label
// 40 wide gives 60 on one line (10 each side), 80 with a choice box (14 + 6 more), and 88 for a
// one-line Deny, which gets 14 extra on each side.
QSize QueueCellButton::sizeHint() const {
  const QFontMetricsF metrics(font());
  const double labelPadding =
      m_kind.kind() == PanelButtonKind::Case::deny && !m_wrap ? kDenyLabelPadding : 0;
  const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) +
                    2 * (m_wrap ? 14 : 10) + static_cast<int>(2 * labelPadding) +
                    (isCheckable() ? static_cast<int>(kChoiceBoxSize + kChoiceBoxSpacing) : 0);
  return {width, height()};
}

// A one-line Deny reports its full width as the minimum, so its label is not squeezed; the others
// report 30 and rely on paint() to shrink or cut their text.
QSize QueueCellButton::minimumSizeHint() const {
  if (m_kind.kind() == PanelButtonKind::Case::deny && !m_wrap) return sizeHint();
  return {30, height()};
}

// The 28 and 18 are the margins paint() uses for wrapped text, 14 left and right and 9 above and
// below, so the two must change together. A checkable button 300 wide leaves 252 for text; text
// 42.3 high then gives 61. Call it after setCheckable(), or the room for the choice box is missed.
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

// Only the drawn outline takes clicks, so the corners cut off by the rounding do not press the
// button.
bool QueueCellButton::hitButton(const QPoint& pos) const { return shape().contains(QPointF(pos)); }

void QueueCellButton::paintEvent(QPaintEvent*) {
  paintWithGroupOpacity(this, [this](QPainter& painter) { paint(painter); });
}

void QueueCellButton::paint(QPainter& painter) {
  if (isDown()) {
    const QPointF c = QRectF(rect()).center();
    // Moving the centre to the origin and back makes the pressed button shrink towards its middle
    // instead of its top left corner.
    painter.translate(c);
    painter.scale(0.97, 0.97);
    painter.translate(-c);
  }
  panelBackground(painter, shape(), m_tint, m_solid, m_preferences.current());
  if (isCheckable() && isChecked()) {
    const QRectF inside = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    drawChosenRow(painter, m_wrap ? roundedRectPath(inside, 12) : capsulePath(inside), m_text);
  }
  const double box = isCheckable() ? kChoiceBoxSize + kChoiceBoxSpacing : 0;
  if (isCheckable()) {
    const double left = m_wrap ? 14 : 10;
    // In a wrapping button the box sits level with the first line of text, which starts 9 below
    // the top, and not in the middle of a tall button.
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
    // A label 100 wide in 90 of room is drawn at 90 %. In 60 of room it stops at 80 %, is still
    // about 80 wide, and the elision below cuts it. Only a local copy of the font changes, so
    // sizeHint() keeps measuring the full size.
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
    // The round form draws only a symbol, so this name is all that assistive tools have to
    // announce.
    setAccessibleName(qs(localized("More actions")));
    setFixedSize(30, 30);
  }
  // popup() returns at once, so the click handler does not block while the menu is open. The
  // menu's top left corner goes to the button's bottom left.
  connect(this, &QAbstractButton::clicked, this,
          [this] { m_menu->popup(mapToGlobal(QPoint(0, height()))); });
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

// ---- QueueCellActions ----

QueueCellActions::QueueCellActions(const NormalizedAgentRequest& request,
                                   const DisplayPreferencesSource& preferences,
                                   std::function<void(const AgentDecision&)> answer,
                                   std::function<void(const AgentDecision&)> open, QObject* parent)
    : QObject(parent),
      m_request(request),
      m_preferences(preferences),
      m_answer(std::move(answer)),
      m_open(std::move(open)) {}

// Changes only the stored state; controls already on screen keep their look until they are built
// again.
void QueueCellActions::startAfresh() {
  m_submitted = false;
  m_chosen.clear();
}

void QueueCellActions::prepare() {
  m_area = nullptr;
  m_sendChoices = nullptr;
  // Ticks are positions in availableDecisions, so those past its end are dropped: with 1 and 3
  // ticked and only two decisions offered now, 1 stays and 3 goes. chosenAnswer() indexes the list
  // without a check and depends on this.
  m_chosen.dropIf([this](std::size_t i) { return i >= m_request.availableDecisions.size(); });
}

void QueueCellActions::markSubmitted() {
  m_submitted = true;
  if (m_area) m_area->setEnabled(false);
  updateSendChoices();
}

void QueueCellActions::resetSubmitted() {
  if (!m_submitted) return;
  m_submitted = false;
  if (m_area) m_area->setEnabled(true);
  // markSubmitted() disabled "Send" in its own right, and Qt does not enable such a child again
  // along with its parent, so it needs this separate update.
  updateSendChoices();
}

void QueueCellActions::applySubmitted() {
  if (m_area) m_area->setEnabled(!m_submitted);
}

QWidget* QueueCellActions::build(const std::vector<CellAction>& actions, bool expanded,
                                 const ColorPalette& palette, Date now, int width,
                                 bool windowActive, QWidget* parent) {
  const NormalizedAgentRequest& request = m_request;
  const std::vector<CellMenuEntry> entries = cellMenuEntries(request, now, expanded);
  const auto fillMenu = [&](QMenu* menu) {
    for (const CellMenuEntry& entry : entries) {
      QAction* action = menu->addAction(qs(entry.title));
      // The handlers run long after `entries` is gone, so each one captures its own copy of the
      // decision.
      const AgentDecision decision = entry.decision;
      if (ticks(decision)) {
        action->setCheckable(true);
        // The stored tick is applied before `toggled` is connected, so that building the menu does
        // not report a choice the user has not made. The buttons below keep the same order.
        action->setChecked(ticked(decision));
        connect(action, &QAction::toggled, this,
                [this, decision](bool on) { setChosen(decision, on); });
      } else if (entry.kind == CellMenuEntry::Kind::openInAgent) {
        // Opening the agent is not an answer: it neither checks nor marks the cell answered.
        connect(action, &QAction::triggered, this, [this, decision] { m_open(decision); });
      } else {
        connect(action, &QAction::triggered, this, [this, decision] { m_answer(decision); });
      }
    }
  };
  const auto addButton = [&](QWidget* into, const CellAction& action, bool wrap) {
    auto* button =
        new QueueCellButton(qs(action.title), action.kind, wrap, palette, m_preferences, into);
    const AgentDecision decision = action.decision;
    if (ticks(decision)) {
      button->setCheckable(true);
      button->setChecked(ticked(decision));
      connect(button, &QAbstractButton::toggled, this,
              [this, decision](bool on) { setChosen(decision, on); });
    } else {
      connect(button, &QAbstractButton::clicked, this, [this, decision] { m_answer(decision); });
    }
    return button;
  };
  const auto addSend = [&](QWidget* into) -> QueueCellButton* {
    if (!isMultipleChoice(request)) return nullptr;
    auto* send =
        new QueueCellButton(qs(localized("Send")), PanelButtonKind::primary(request.provider),
                            false, palette, m_preferences, into);
    send->setObjectName("sendChoices");
    connect(send, &QAbstractButton::clicked, this, [this] {
      // The answer is put together at the click, from the ticks as they stand then; with no answer
      // to give, nothing is sent.
      if (const std::optional<AgentDecision> answer = chosenAnswer()) m_answer(*answer);
    });
    m_sendChoices = send;
    return send;
  };

  if (expanded) {
    auto* column = new QWidget(parent);
    column->setObjectName("actionsArea");
    makeAccessibilityContainer(column);
    auto* layout = stackLayout(column, kStackSpacing);
    for (const CellAction& action : actions) {
      QueueCellButton* button = addButton(column, action, true);
      // Comes after addButton(), which has already made the button checkable where needed, so the
      // height allows for the choice box.
      button->fitHeightToWidth(width);
      button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      layout->addWidget(button);
    }
    if (QueueCellButton* send = addSend(column)) {
      send->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      layout->addWidget(send);
    }
    if (!entries.empty()) {
      auto* more = new QueueMenuButton(true, m_preferences, column);
      more->setObjectName("moreMenu");
      fillMenu(more->menu());
      layout->addWidget(more);
    }
    m_area = column;
    updateSendChoices();
    return column;
  }
  auto* row = new GlowRow(toQColor(palette[kPaletteDeepIndex]), parent);
  row->setObjectName("actionsArea");
  makeAccessibilityContainer(row);
  // Options to tick stand one under another above the row, which has no room for them and
  // "Send" as well.
  QWidget* line = row;
  if (isMultipleChoice(request)) {
    auto* stack = stackLayout(row, kStackSpacing);
    for (const CellAction& action : actions) {
      if (!ticks(action.decision)) continue;
      QueueCellButton* button = addButton(row, action, false);
      button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      stack->addWidget(button);
    }
    // The row's own layout is now the vertical stack, so the horizontal buttons need a widget of
    // their own to carry theirs.
    line = new QWidget(row);
    stack->addWidget(line);
  }
  auto* layout = rowLayout(line, isRisky(request.risk) ? kRiskyRowSpacing : kRowSpacing);
  for (const CellAction& action : actions) {
    // `line` differs from `row` only for a multiple-choice request, whose options to tick were
    // already placed above.
    if (line != row && ticks(action.decision)) continue;
    QueueCellButton* button = addButton(line, action, false);
    // At high risk Deny is as large a target as the allow beside it.
    const bool natural =
        action.kind.kind() == PanelButtonKind::Case::deny && !isRisky(request.risk);
    // A natural Deny keeps its hinted width, and the others ignore theirs and split the rest
    // evenly, whatever their titles. In a row 300 wide, a Deny of 88 and two other buttons with 8
    // between them leave (300 − 88 − 16) / 2 = 98 for each of the two.
    button->setSizePolicy(natural ? QSizePolicy::Fixed : QSizePolicy::Ignored, QSizePolicy::Fixed);
    layout->addWidget(button, natural ? 0 : 1);
  }
  if (QueueCellButton* send = addSend(line)) {
    send->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    layout->addWidget(send, 1);
  }
  if (!entries.empty()) {
    auto* more = new QueueMenuButton(false, m_preferences, line);
    more->setObjectName("moreMenu");
    fillMenu(more->menu());
    layout->addWidget(more);
  }
  // With no action and no menu entry the row folds to nothing, so that no glow is left behind.
  if (actions.empty() && entries.empty()) row->setFixedHeight(0);
  // Here the submitted state is applied to the widget glassContainer() returns, while the expanded
  // form applies it to the column itself.
  m_area = glassContainer(windowActive, kRowSpacing, row);
  updateSendChoices();
  return m_area;
}

// An answer decision becomes a tick only in a multiple-choice request; in any other request the
// same kind of decision is sent on click.
bool QueueCellActions::ticks(const AgentDecision& decision) const {
  return decision.kind() == AgentDecision::Kind::answer && isMultipleChoice(m_request);
}

// Looks the decision up by equality to get its position, so equal decisions in the list share the
// first one's tick. A decision no longer offered counts as not ticked.
bool QueueCellActions::ticked(const AgentDecision& decision) const {
  const auto& offered = m_request.availableDecisions;
  const auto found = std::find(offered.begin(), offered.end(), decision);
  return found != offered.end() &&
         m_chosen.contains(static_cast<std::size_t>(found - offered.begin()));
}

void QueueCellActions::setChosen(const AgentDecision& decision, bool chosen) {
  const auto& offered = m_request.availableDecisions;
  const auto found = std::find(offered.begin(), offered.end(), decision);
  // A control may still hold a decision that has since left the list; toggling it then changes
  // nothing.
  if (found == offered.end()) return;
  m_chosen.set(static_cast<std::size_t>(found - offered.begin()), chosen);
  updateSendChoices();
}

std::optional<AgentDecision> QueueCellActions::chosenAnswer() const {
  return m_chosen.answer([this](std::size_t index) { return m_request.availableDecisions[index]; });
}

void QueueCellActions::updateSendChoices() {
  // "Send" needs both an unanswered cell and ticks that make an answer. There is no such button
  // outside multiple-choice requests or after prepare(), hence the null check.
  if (m_sendChoices) m_sendChoices->setEnabled(!m_submitted && chosenAnswer().has_value());
}

}  // namespace zembrol
