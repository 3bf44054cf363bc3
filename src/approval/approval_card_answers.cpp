/*
 * Builds the answering rows of the approval card and turns a click, a set of ticks or typed text
 * into one decision passed to `m_decide`. A drawing starts with `prepare`, which reloads the items
 * and forgets the old widgets; the build methods then fill in the widget pointers, and
 * `applySubmitted` brings the finished rows in line with `m_submitted`. Ticks and typed text live
 * here rather than in the widgets, so they survive a redraw until `startAfresh`. The button,
 * "Send" and typed-answer routes check `m_submitted` first and mark the request before calling
 * out.
 */
#include "approval/approval_card_answers.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "approval/click_guard.h"
#include "approval/agent_approval_card.h"
#include "approval/glass_fill.h"
#include "approval/panel_accessibility.h"
#include "approval/panel_widgets.h"
#include "model/localization.h"
#include "platform/qt_values.h"

namespace zembrol {
namespace {

constexpr int kRiskyActionSpacing = 14;
constexpr int kActionSpacing = 10;
constexpr int kColumnSpacing = 8;
// A floor for the deny button on risky requests, so a short title cannot shrink it to a small
// target.
constexpr int kRiskyDenyMinimumWidth = 96;
constexpr int kTypedFieldHeight = 36;

// The capsule behind the typed-answer field; the whole capsule is its hit area.
class TypedAnswerCapsule : public QWidget {
 public:
  // `input` is a reference to the owner's pointer, because the capsule is built before the line
  // edit exists. Each click reads the pointer's current value, so it does nothing while the
  // pointer is null.
  TypedAnswerCapsule(const DisplayPreferencesSource& preferences, QLineEdit*& input,
                     QWidget* parent)
      : QWidget(parent), m_preferences(preferences), m_input(input) {
    // The colours are worked out in `paintEvent` from the current preferences, so a change only
    // needs a repaint.
    connect(&preferences, &DisplayPreferencesSource::changed, this, qOverload<>(&QWidget::update));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DisplayPreferences prefs = m_preferences.current();
    if (looksInactive(this)) painter.setOpacity(0.45);
    panelBackground(painter, capsulePath(QRectF(rect())),
                    withAlpha(Qt::white, prefs.increaseContrast ? 0.16 : 0.08),
                    composited(withAlpha(Qt::white, 0.14), panelBaseColor()), prefs);
  }
  void mousePressEvent(QMouseEvent*) override {
    if (m_input) m_input->setFocus(Qt::MouseFocusReason);
  }

 private:
  const DisplayPreferencesSource& m_preferences;
  QLineEdit*& m_input;
};

}  // namespace

ApprovalCardAnswers::ApprovalCardAnswers(const NormalizedAgentRequest& request,
                                         const DisplayPreferencesSource& preferences,
                                         std::function<void(const AgentDecision&)> decide,
                                         QObject* parent)
    : QObject(parent),
      m_request(request),
      m_preferences(preferences),
      m_decide(std::move(decide)) {}

// Clears state only. Rows already on screen keep their ticks and text until they are rebuilt after
// the next `prepare`.
void ApprovalCardAnswers::startAfresh() {
  m_submitted = false;
  m_typedText.clear();
  m_chosen.clear();
}

// Must run before the build methods. `m_submitted` is left alone, so rows built for a request
// already answered start out enabled until `applySubmitted` runs.
void ApprovalCardAnswers::prepare(const ColorPalette& palette, Date now) {
  m_palette = palette;
  m_items = zembrol::actionItems(m_request, now);
  // The old widgets belong to the previous drawing and may be deleted by their parent. With null
  // pointers, the update methods skip them instead of touching freed memory.
  m_actionsArea = m_typedField = m_openInRow = nullptr;
  m_typedInput = nullptr;
  m_sendButton = nullptr;
  m_sendChoices = nullptr;
  // Only answers of this request can stay ticked.
  m_chosen.dropIf([this](int id) {
    // An item id doubles as its index in `m_items`, so the range test has to come before the
    // lookup. With four items, ids 0 to 3 are looked up and a leftover id 4 is dropped.
    return id < 0 || id >= static_cast<int>(m_items.size()) ||
           !isAnswerItem(m_items[static_cast<std::size_t>(id)]);
  });
}

QColor ApprovalCardAnswers::primaryColor() const { return toQColor(m_palette[0]); }

// The result says whether a deny item exists, not whether it was sent: on a request already
// submitted, `perform` returns silently and this still gives true.
bool ApprovalCardAnswers::deny() {
  const auto deny = std::find_if(m_items.begin(), m_items.end(), [](const ActionItem& item) {
    return item.decision.kind() == AgentDecision::Kind::deny;
  });
  if (deny == m_items.end()) return false;
  perform(*deny);
  return true;
}

QWidget* ApprovalCardAnswers::actionButton(const ActionItem& item, bool stretch, QWidget* parent) {
  auto* button =
      new PanelButton(qs(item.title), item.kind, false, m_palette, m_preferences, parent);
  // An explicit minimum width still holds under the `Ignored` policy below, which otherwise lets
  // the layout disregard the title's width.
  if (item.kind.kind() == PanelButtonKind::Case::deny && isRisky(m_request.risk)) {
    button->setMinimumWidth(kRiskyDenyMinimumWidth);
  }
  // Stretching buttons share the row equally, whatever their titles' lengths.
  button->setSizePolicy(stretch ? QSizePolicy::Ignored : QSizePolicy::Fixed, QSizePolicy::Fixed);
  connectAction(button, item);
  return button;
}

void ApprovalCardAnswers::connectAction(PanelButton* button, const ActionItem& item) {
  // The saved tick is restored before `toggled` is connected, so rebuilding a row does not call
  // `toggleChoice`.
  if (isMultipleChoice(m_request) && isAnswerItem(item)) {
    button->setCheckable(true);
    button->setChecked(m_chosen.contains(item.id));
    const int id = item.id;
    connect(button, &QAbstractButton::toggled, this,
            [this, id](bool chosen) { toggleChoice(id, chosen); });
    return;
  }
  // The lambda keeps its own copy, since `prepare` replaces `m_items` while an old button may
  // still exist.
  const ActionItem copy = item;
  connect(button, &QAbstractButton::clicked, this, [this, copy] { perform(copy); });
}

QWidget* ApprovalCardAnswers::sendChoicesButton(QWidget* parent) {
  auto* send = new PanelButton(qs(localized("Send")), PanelButtonKind::primary(m_request.provider),
                               false, m_palette, m_preferences, parent);
  send->setObjectName("sendChoices");
  send->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  connect(send, &QAbstractButton::clicked, this, [this] { sendChoices(); });
  // The pointer has to be set before `updateSendChoices`, which does nothing while it is null.
  // That call gives the new button its first enabled state.
  m_sendChoices = send;
  updateSendChoices();
  return send;
}

QWidget* ApprovalCardAnswers::optionRow(const ActionItem& item, QWidget* parent) {
  auto* button = new PanelButton(qs(item.title), item.kind, true, m_palette, m_preferences, parent);
  const auto descriptions = optionDescriptions(m_request);
  // Descriptions are matched by title, so options with equal titles show the same text; an option
  // without an entry gets none.
  if (const auto it = descriptions.find(item.title); it != descriptions.end()) {
    button->setDescription(qs(it->second));
  }
  connectAction(button, item);
  // The row's height is fitted to the content width, 360 - 2 * 20 = 320, after the description is
  // in place.
  button->fitHeightToWidth(AgentApprovalCard::kContentWidth);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return button;
}

// Picks one of four layouts: ticked options with "Send" below, full-width option rows for an
// expanded question, a column when there are many flexible actions, or a single row. The item
// pointers gathered here point into `m_items`, which must not change during the build.
QWidget* ApprovalCardAnswers::buildActionsArea(bool expanded, QWidget* parent) {
  auto* area = new QWidget(parent);
  area->setObjectName("actionsArea");
  makeAccessibilityContainer(area);
  m_actionsArea = area;
  std::vector<const ActionItem*> answers;
  std::vector<const ActionItem*> others;
  for (const ActionItem& item : m_items) (isAnswerItem(item) ? answers : others).push_back(&item);
  const bool question = isQuestion(m_request);
  const int rowSpacing = isRisky(m_request.risk) ? kRiskyActionSpacing : kActionSpacing;

  const auto addRow = [&](QBoxLayout* into, const std::vector<const ActionItem*>& items,
                          int spacing) {
    auto* row = new QWidget(area);
    auto* layout = rowLayout(row, spacing);
    // Flexible items take up the free width between them. When there are none, the stretch on
    // either side centres the buttons.
    const bool anyFlexible =
        std::any_of(items.begin(), items.end(), [](const ActionItem* i) { return i->flexible; });
    if (!anyFlexible) layout->addStretch(1);
    for (const ActionItem* item : items) {
      layout->addWidget(actionButton(*item, item->flexible, row), item->flexible ? 1 : 0);
    }
    if (!anyFlexible) layout->addStretch(1);
    into->addWidget(row);
  };

  m_inColumn = false;
  if (isMultipleChoice(m_request)) {
    // Options to tick stand one under another, and "Send" beside the other actions sends them.
    m_inColumn = true;
    auto* column = stackLayout(area, kColumnSpacing);
    // Collapsing hides options but does not untick them: a ticked option past the limit stays in
    // `m_chosen` and is still sent.
    const std::size_t shown =
        expanded ? answers.size() : std::min(answers.size(), kCollapsedAnswerOptions);
    for (std::size_t i = 0; i < shown; ++i) {
      column->addWidget(expanded ? optionRow(*answers[i], area)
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
  if (question && expanded) {
    auto* column = stackLayout(area, kColumnSpacing);
    for (const ActionItem* item : answers) column->addWidget(optionRow(*item, area));
    if (!others.empty()) addRow(column, others, kActionSpacing);
    return area;
  }
  // A collapsed question shows its first answers and then every other action, so deny or similar
  // choices are not cut off by the limit. Other requests keep the order of `m_items`.
  std::vector<const ActionItem*> visible;
  if (question) {
    for (std::size_t i = 0; i < answers.size() && i < kCollapsedAnswerOptions; ++i) {
      visible.push_back(answers[i]);
    }
    visible.insert(visible.end(), others.begin(), others.end());
  } else {
    for (const ActionItem& item : m_items) visible.push_back(&item);
  }
  const std::size_t flexibleCount = static_cast<std::size_t>(std::count_if(
      visible.begin(), visible.end(), [](const ActionItem* i) { return i->flexible; }));
  // Only flexible items count towards the limit, but once it is reached all visible items, fixed
  // ones included, are built to stretch across the column.
  if (flexibleCount >= kColumnActionCount) {
    m_inColumn = true;
    auto* column = stackLayout(area, kColumnSpacing);
    for (const ActionItem* item : visible) column->addWidget(actionButton(*item, true, area));
    return area;
  }
  auto* single = stackLayout(area, 0);
  addRow(single, visible, rowSpacing);
  return area;
}

QWidget* ApprovalCardAnswers::buildTypedAnswerField(QWidget* parent) {
  auto* capsule = new TypedAnswerCapsule(m_preferences, m_typedInput, parent);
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
  // Restores what was typed before the redraw. `textChanged` is connected further down, so this
  // does not trigger it.
  input->setText(m_typedText);
  QPalette p = input->palette();
  p.setColor(QPalette::Base, Qt::transparent);
  p.setColor(QPalette::Text, panelPrimaryText());
  p.setColor(QPalette::PlaceholderText, panelSecondaryText());
  input->setPalette(p);
  layout->addWidget(input, 1);
  m_typedInput = input;

  auto* send = new SymbolButton(PanelSymbol::arrowUp, QSize(24, 24), 11, m_preferences, capsule);
  send->setObjectName("sendAnswer");
  send->setAccessibleName(qs(localized("Send answer")));
  layout->addWidget(send);
  m_sendButton = send;
  m_typedField = capsule;

  connect(input, &QLineEdit::textChanged, this, [this](const QString& text) {
    m_typedText = text;
    updateSendButton();
  });
  // Return reaches `submitTypedAnswer` even while the send button is disabled, so that method
  // checks the text again itself.
  connect(input, &QLineEdit::returnPressed, this, [this] { submitTypedAnswer(); });
  connect(send, &QAbstractButton::clicked, this, [this] { submitTypedAnswer(); });
  updateSendButton();
  return capsule;
}

QWidget* ApprovalCardAnswers::buildOpenInRow(QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("openInRow");
  auto* layout = rowLayout(row, 6);
  layout->addSpacing(8);
  layout->addStretch(1);
  auto* link = new QuietLink(qs(openInText(m_request)), panelFont(11.5), row);
  link->setTrailingSymbol(PanelSymbol::arrowUpRight, 10);
  // Opening the agent does not go through `markSubmitted`, so the request can still be answered on
  // the card afterwards.
  connect(link, &QAbstractButton::clicked, this,
          [this] { m_decide(AgentDecision::openInAgent()); });
  layout->addWidget(link);
  m_openInRow = row;
  return row;
}

void ApprovalCardAnswers::perform(const ActionItem& item) {
  if (m_submitted) return;
  const AgentDecision decision = item.decision;  // `item` may go with the old rows
  // Marking comes before `m_decide` because the callback may switch the card to another request.
  // Marked afterwards, that new request would count as answered.
  markSubmitted();
  m_decide(decision);
}

// Two things must hold: the request accepts typed answers at all, and `typedAnswer` makes a
// decision from the current text.
bool ApprovalCardAnswers::canSendTypedAnswer() const {
  const std::optional<AgentDecision> typed = typedAnswerDecision(m_request);
  return typed && typed->typedAnswer(m_typedText.toStdString()).has_value();
}

void ApprovalCardAnswers::submitTypedAnswer() {
  if (m_submitted) return;
  const std::optional<AgentDecision> typed = typedAnswerDecision(m_request);
  if (!typed) return;
  const std::optional<AgentDecision> decision = typed->typedAnswer(m_typedText.toStdString());
  if (!decision) return;
  markSubmitted();
  m_decide(*decision);
}

void ApprovalCardAnswers::toggleChoice(int itemID, bool chosen) {
  m_chosen.set(itemID, chosen);
  updateSendChoices();
}

// Indexing without a range check relies on `prepare` having dropped stale ids and on buttons
// ticking only ids of the current items.
std::optional<AgentDecision> ApprovalCardAnswers::chosenAnswer() const {
  return m_chosen.answer([this](int id) { return m_items[static_cast<std::size_t>(id)].decision; });
}

void ApprovalCardAnswers::sendChoices() {
  if (m_submitted) return;
  const std::optional<AgentDecision> decision = chosenAnswer();
  if (!decision) return;
  markSubmitted();
  m_decide(*decision);
}

void ApprovalCardAnswers::updateSendChoices() {
  if (m_sendChoices) m_sendChoices->setEnabled(!m_submitted && chosenAnswer().has_value());
}

void ApprovalCardAnswers::markSubmitted() {
  // Observed sessions and chat apps can be answered again: their card stays live.
  const AgentRequestOrigin origin = m_request.origin;
  // Leaving `m_submitted` false for these origins also keeps the guards in `perform` and the send
  // methods open, so each further answer reaches `m_decide`.
  if (origin == AgentRequestOrigin::codexObserved || origin == AgentRequestOrigin::desktopChat) {
    return;
  }
  m_submitted = true;
  applySubmitted();
}

// Ticks and typed text are kept, so the user can send the same answer again.
void ApprovalCardAnswers::resetSubmitted() {
  if (!m_submitted) return;
  m_submitted = false;
  applySubmitted();
}

void ApprovalCardAnswers::applySubmitted() {
  if (m_actionsArea) m_actionsArea->setEnabled(!m_submitted);
  if (m_typedField) m_typedField->setEnabled(!m_submitted);
  if (m_openInRow) m_openInRow->setEnabled(!m_submitted);
  // The send buttons come after their rows because they have conditions of their own: enabling a
  // parent does not enable a child that was disabled explicitly.
  updateSendButton();
  updateSendChoices();
}

void ApprovalCardAnswers::updateSendButton() {
  if (!m_sendButton) return;
  const bool sendable = canSendTypedAnswer();
  m_sendButton->setEnabled(sendable && !m_submitted);
  // The colours follow the text alone, while enabling also needs the request to be open. After
  // submitting, a valid answer keeps its accent colour on a disabled button.
  if (sendable) {
    m_sendButton->setBackground(SymbolButton::Background::filledCircle, primaryColor());
    m_sendButton->setSymbolColor(Qt::black);
  } else {
    m_sendButton->setBackground(SymbolButton::Background::filledCircle, withAlpha(Qt::white, 0.1));
    m_sendButton->setSymbolColor(panelSecondaryText());
  }
}

}  // namespace zembrol
