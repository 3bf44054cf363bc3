/*
 * Turns the plain records of the setup page and the welcome guide into Qt widgets, and passes
 * button presses back as a SetupAction through a callback handed from card to row. A card's apply
 * stores the record, sets the badge and runs showRows, which makes missing rows, fills those in
 * use and hides the spares. Rows map states and tints to symbols and colours. Because apply may
 * run again and again with equal data, badges, symbols and guide buttons compare with what they
 * last showed before changing. The remaining functions supply shared fonts, colours, silent
 * control updates and confirmation dialogs.
 */
#include "windows/setup_widgets.h"
#include "approval/desktop_display_preferences.h"
#include "platform/qt_values.h"
#include "windows/setup_wording.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QMessageBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace zembrol {

namespace setupcolors {
QColor green() { return QColor(52, 199, 89); }
QColor orange() { return QColor(255, 149, 0); }
QColor gray() { return QColor(142, 142, 147); }
QColor blue() { return QColor(0, 122, 255); }
QColor red() { return QColor(255, 59, 48); }
// Derived from the widget's own text colour, so it suits light and dark palettes. The result is a
// snapshot: a colour stored in a palette or pixmap does not follow a later theme change until it
// is set again.
QColor secondary(const QWidget& widget) {
  QColor color = widget.palette().color(QPalette::WindowText);
  color.setAlphaF(0.55);
  return color;
}
QColor badge(BadgeColor color) {
  switch (color) {
    case BadgeColor::green:
      return green();
    case BadgeColor::orange:
      return orange();
    case BadgeColor::gray:
      return gray();
  }
  // Reached just for a value outside the enumerators. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point here when one is added.
  return gray();
}
QColor tint(GuideTint tint, const QWidget& widget) {
  switch (tint) {
    case GuideTint::green:
      return green();
    case GuideTint::orange:
      return orange();
    case GuideTint::blue:
      return blue();
    case GuideTint::red:
      return red();
    case GuideTint::secondary:
      return secondary(widget);
  }
  return secondary(widget);
}
// Channels run from 0 to 255 and are scaled to 0 to 1, so 51 becomes 0.2. Opacity is passed on
// unscaled and must already lie between 0 and 1.
QColor agent(const RGBColor& color) {
  return QColor::fromRgbF(
      static_cast<float>(color.red / 255.0), static_cast<float>(color.green / 255.0),
      static_cast<float>(color.blue / 255.0), static_cast<float>(color.opacity));
}
}  // namespace setupcolors

namespace {

QLabel* wrappingLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  // Without this, QLabel guesses the format, and a text that looks like markup would be rendered
  // as rich text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* actionButton(const SetupButton& wanted, const std::function<void(SetupAction)>& act,
                          QWidget* parent) {
  auto* button = new QPushButton(qs(wanted.label), parent);
  button->setEnabled(wanted.enabled);
  // Inside a dialog push buttons are auto-default, so Enter could trigger this one merely because
  // it has focus.
  button->setAutoDefault(false);
  const SetupAction action = wanted.action;
  // The callback and the action are copied into the lambda: wanted refers to an entry of a record
  // that may be replaced before the click comes.
  QObject::connect(button, &QPushButton::clicked, button, [act, action] { act(action); });
  return button;
}

// A card keeps the row widgets it once made: it adds the missing ones to its layout, fills the
// first items.size() and hides the others, so a card that shrinks and grows again reuses them.
template <class Row, class Item, class Make>
void showRows(std::vector<Row*>& widgets, const std::vector<Item>& items, QVBoxLayout& layout,
              Make make) {
  // With 3 widgets and 4 items one row is made; if the next record has 2 items, widgets 2 and 3
  // are hidden and keep their old contents. Widget i shows item i throughout, so the vector must
  // stay in layout order.
  while (widgets.size() < items.size()) {
    Row* row = make();
    layout.addWidget(row);
    widgets.push_back(row);
  }
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    const bool shown = i < items.size();
    // Filled before it is made visible, so a reused row does not appear with the contents of an
    // earlier record.
    if (shown) widgets[i]->apply(items[i]);
    widgets[i]->setVisible(shown);
  }
}

}  // namespace

// Draws a dot of 10 logical pixels. At a ratio of 2 the pixmap holds 20 by 20 real pixels, yet the
// painter still works in logical units once the ratio is set, so the ellipse stays 10 wide.
QPixmap dotPixmap(const QColor& color, qreal devicePixelRatio) {
  QPixmap dot(QSize(10, 10) * devicePixelRatio);
  dot.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined; the corners outside the circle would show garbage.
  dot.fill(Qt::transparent);
  QPainter painter(&dot);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawEllipse(QRectF(0, 0, 10, 10));
  // Painting ends before the pixmap is returned, since it must not be copied or moved while a
  // painter is active on it.
  painter.end();
  return dot;
}

// Sets the colour for the active, inactive and disabled groups alike, so a label coloured here
// does not turn grey when disabled. setSecondaryText is the variant that leaves the disabled
// colour alone.
void setTextColor(QLabel& label, const QColor& color) {
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, color);
  label.setPalette(palette);
}

QString qtext(std::string_view english) { return qs(setupwording::text(english)); }

// The font is derived from the parent, which therefore must not be null. An invalid colour means
// the label keeps its inherited text colour.
QLabel* footnote(const QString& words, QWidget* parent, const QColor& color) {
  auto* label = new QLabel(words, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setFont(scaledFont(*parent, -1));
  if (color.isValid()) setTextColor(*label, color);
  return label;
}

ScrollingColumn makeScrollingColumn(QWidget* parent, const QMargins& margins) {
  auto* scroll = new QScrollArea(parent);
  // The page follows the viewport's width, which lets word-wrapping labels re-wrap instead of
  // forcing a horizontal scroll bar.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(margins);
  column->setSpacing(14);
  scroll->setWidget(page);
  return {scroll, page, column};
}

// Shows a stored value without reporting it as the user's choice: the picker's signals are blocked
// until the function returns. A value that is not in the list gives index -1, which leaves the
// picker with no selection.
void showValue(QComboBox* picker, const QVariant& value) {
  const QSignalBlocker quiet(picker);
  picker->setCurrentIndex(picker->findData(value));
}

void showValue(QCheckBox* toggle, bool value) {
  // Blocks toggled while the box is set, so a refresh from the model does not run the handler that
  // writes the setting.
  const QSignalBlocker quiet(toggle);
  toggle->setChecked(value);
}

QLabel* secondaryFootnote(const QString& words, QWidget* parent) {
  QLabel* label = footnote(words, parent);
  setSecondaryText(label, *parent);
  return label;
}

void setSecondaryText(QLabel* label, const QWidget& context) {
  QPalette palette = label->palette();
  // The disabled group is left out on purpose, so a disabled label still takes the style's greyed
  // text colour.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, setupcolors::secondary(context));
  }
  label->setPalette(palette);
}

QFont scaledFont(const QWidget& widget, qreal delta, QFont::Weight weight) {
  QFont font = widget.font();
  // With a delta of -1, 10 points become 9, while 6.5 stops at 6. The floor also keeps the size
  // positive, as setPointSizeF needs, even for a font sized in pixels, whose pointSizeF is -1.
  font.setPointSizeF(std::max<qreal>(6, font.pointSizeF() + delta));
  font.setWeight(weight);
  return font;
}

InspectorSymbol stepSymbol(SetupStepState state) {
  switch (state) {
    case SetupStepState::done:
      return InspectorSymbol::checkmarkCircleFill;
    case SetupStepState::actionNeeded:
      return InspectorSymbol::circle;
    case SetupStepState::waiting:
      return InspectorSymbol::progress;
    case SetupStepState::blocked:
      return InspectorSymbol::circleDashed;
  }
  return InspectorSymbol::circleDashed;
}

// Goes together with stepSymbol and must cover the same states. Waiting uses the full text colour,
// so the spinner stands out from the faint symbol of a blocked step.
QColor stepSymbolColor(SetupStepState state, const QWidget& widget) {
  switch (state) {
    case SetupStepState::done:
      return setupcolors::green();
    case SetupStepState::actionNeeded:
      return setupcolors::orange();
    case SetupStepState::waiting:
      return widget.palette().color(QPalette::WindowText);
    case SetupStepState::blocked:
      return setupcolors::secondary(widget);
  }
  return setupcolors::secondary(widget);
}

// A one-to-one mapping by name. A new GuideSymbol needs its own case here, or its row shows the
// plain circle below.
InspectorSymbol guideSymbol(GuideSymbol symbol) {
  switch (symbol) {
    case GuideSymbol::checkmarkCircleFill:
      return InspectorSymbol::checkmarkCircleFill;
    case GuideSymbol::link:
      return InspectorSymbol::link;
    case GuideSymbol::arrowDownCircle:
      return InspectorSymbol::arrowDownCircle;
    case GuideSymbol::handRaised:
      return InspectorSymbol::handRaised;
    case GuideSymbol::eye:
      return InspectorSymbol::eye;
    case GuideSymbol::checkmarkShield:
      return InspectorSymbol::checkmarkShield;
    case GuideSymbol::handDraw:
      return InspectorSymbol::handDraw;
    case GuideSymbol::bellBadge:
      return InspectorSymbol::bellBadge;
    case GuideSymbol::power:
      return InspectorSymbol::power;
    case GuideSymbol::sparkles:
      return InspectorSymbol::sparkles;
    case GuideSymbol::iphone:
      return InspectorSymbol::iphone;
  }
  return InspectorSymbol::circle;
}

// --- card and badge -----------------------------------------------------------------------------

SetupCardFrame::SetupCardFrame(int margin, int spacing, QWidget* parent) : QFrame(parent) {
  m_rows = new QVBoxLayout(this);
  m_rows->setContentsMargins(margin, margin, margin, margin);
  m_rows->setSpacing(spacing);
}

void SetupCardFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor primary = palette().color(QPalette::WindowText);
  // The 1 pixel pen is centred on the path, so the path is inset by half a pixel: on a 200 pixel
  // wide card the left stroke covers 0 to 1 and the right one 199 to 200, sharp and not clipped.
  const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Border and fill are faint tints of the text colour, read at each paint, so the card follows a
  // theme change by itself.
  painter.setPen(QPen(withAlpha(primary, 0.08), 1));
  painter.setBrush(withAlpha(primary, 0.05));
  painter.drawRoundedRect(shape, 12, 12);
}

BadgeLabel::BadgeLabel(QWidget* parent) : QLabel(parent) {
  setFont(scaledFont(*this, -1, QFont::DemiBold));
  setContentsMargins(8, 3, 8, 3);
  setAlignment(Qt::AlignCenter);
}

void BadgeLabel::setBadge(const SetupBadge& badge) {
  // The page re-reads every 2 s: an unchanged badge is not drawn again.
  if (badge == m_badge && !text().isEmpty()) return;
  // Kept because paintEvent takes the pill's colour from it, while the text colour lives in the
  // palette.
  m_badge = badge;
  setText(QString::fromStdString(badge.text));
  setTextColor(*this, setupcolors::badge(badge.color));
  update();
}

void BadgeLabel::paintEvent(QPaintEvent* event) {
  {
    // The inner block ends this painter before QLabel opens its own, as a widget can have one
    // active painter at a time. The pill is painted first so that the text lands on top.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(setupcolors::badge(m_badge.color), 0.18));
    // Half the height rounds the ends into semicircles: 11 for a badge 22 high.
    const qreal radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
  }
  QLabel::paintEvent(event);
}

namespace {
constexpr int kTurnSteps = 8;                            // the progress symbol's spokes
constexpr std::chrono::milliseconds kTurnInterval{125};  // one turn a second
}  // namespace

SymbolLabel::SymbolLabel(int size, QWidget* parent) : QLabel(parent), m_size(size) {
  setFixedSize(size, size);
  setAlignment(Qt::AlignCenter);
}

void SymbolLabel::setSymbol(InspectorSymbol symbol, const QColor& color) {
  // The first call passes because the pixmap is still null, even if symbol and colour equal the
  // initial members. An unchanged spinner returns here and keeps turning from its current step.
  if (!pixmap().isNull() && symbol == m_symbol && color == m_color) return;
  m_symbol = symbol;
  m_color = color;
  setPixmap(symbolPixmap(symbol, color, m_size, devicePixelRatioF()));
  updateTurning();
}

// The source is kept as a raw pointer and read on later updates, so it must outlive the label or
// be replaced first. Passing null makes the next update of a visible spinner fall back to the
// desktop's preferences.
void SymbolLabel::setMotionPreferences(const DisplayPreferencesSource* preferences) {
  if (preferences == m_preferences) return;
  // A disconnected handle tests false, which is what lets updateTurning connect to the new source.
  disconnect(m_preferencesChanged);
  m_preferences = preferences;
  updateTurning();
}

bool SymbolLabel::isTurning() const { return m_turn && m_turn->isActive(); }

// The one place that starts or stops the timer, called after a change of symbol, visibility or
// preferences. It can be called at any time: the spinner turns when the symbol is progress, the
// label is visible and reduced motion is off.
void SymbolLabel::updateTurning() {
  if (m_symbol != InspectorSymbol::progress) {
    if (m_turn) m_turn->stop();
    // Needs no update(): a step other than 0 is met here just after setSymbol swapped the picture,
    // and setPixmap already repaints.
    m_turnStep = 0;
    return;
  }
  // The desktop's preferences are read only once a spinner is shown.
  if (!m_preferences && isVisible()) m_preferences = &desktopDisplayPreferences();
  // The handle guards against a second connection; without it each call would add one, and a
  // single preference change would run this function several times.
  if (m_preferences && !m_preferencesChanged) {
    m_preferencesChanged = connect(m_preferences, &DisplayPreferencesSource::changed, this,
                                   [this] { updateTurning(); });
  }
  const bool turn = isVisible() && m_preferences && !m_preferences->current().reduceMotion;
  if (!turn) {
    if (m_turn) m_turn->stop();
    if (m_turnStep != 0) {
      m_turnStep = 0;  // stands still in its resting pose
      update();
    }
    return;
  }
  // Made on first need, so labels that never spin carry no timer. It is a child of the label and
  // goes away with it.
  if (!m_turn) {
    m_turn = new QTimer(this);
    m_turn->setInterval(kTurnInterval);
    connect(m_turn, &QTimer::timeout, this, [this] {
      m_turnStep = (m_turnStep + 1) % kTurnSteps;
      update();
    });
  }
  // Calling start() on a running timer begins its interval anew, so frequent calls would hold back
  // the next step.
  if (!m_turn->isActive()) m_turn->start();
}

void SymbolLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  updateTurning();
}

void SymbolLabel::hideEvent(QHideEvent* event) {
  QLabel::hideEvent(event);
  // The label already counts as not visible here, so this stops the timer and returns to step 0; a
  // hidden spinner causes no wake-ups.
  updateTurning();
}

void SymbolLabel::paintEvent(QPaintEvent* event) {
  // Step 0 is the resting pose, which QLabel can draw itself.
  if (m_turnStep == 0 || pixmap().isNull()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.translate(width() / 2.0, height() / 2.0);
  // The origin was moved to the centre, so the picture turns about its middle: step 3 gives 3
  // times 45, or 135 degrees. The offset below uses the logical size, since at a ratio of 2 the
  // raw pixel size would be twice too large.
  painter.rotate(360.0 / kTurnSteps * m_turnStep);
  const QSizeF size = pixmap().deviceIndependentSize();
  painter.drawPixmap(QPointF(-size.width() / 2, -size.height() / 2), pixmap());
}

// --- the row and the titled card both pages share ------------------------------------------

CardRowWidget::CardRowWidget(std::function<void(SetupAction)> act, int symbolSize, int spacing,
                             QWidget* parent)
    : QWidget(parent), m_act(std::move(act)) {
  m_layout = new QHBoxLayout(this);
  m_layout->setContentsMargins(0, 0, 0, 0);
  m_layout->setSpacing(spacing);
  m_symbol = new SymbolLabel(symbolSize, this);
  // Aligned to the top, so the symbol stays beside the title when a long detail wraps over several
  // lines.
  m_layout->addWidget(m_symbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  m_title = wrappingLabel(this);
  m_title->setFont(scaledFont(*this, 0, QFont::Medium));
  m_detail = wrappingLabel(this);
  m_detail->setFont(scaledFont(*this, -1));
  setTextColor(*m_detail, setupcolors::secondary(*this));
  texts->addWidget(m_title);
  texts->addWidget(m_detail);
  // The texts take the spare width, which pushes the controls to the right edge.
  m_layout->addLayout(texts, 1);
  m_layout->addSpacing(8);
}

// Appends to the right of the texts and the gap that the constructor laid out, so derived rows
// call it from their own constructors, after the base is built.
void CardRowWidget::addControls(QWidget* controls) {
  m_layout->addWidget(controls, 0, Qt::AlignTop);
}

TitledCardFrame::TitledCardFrame(const QString& name, int spacing,
                                 std::function<void(SetupAction)> act, QWidget* parent)
    : SetupCardFrame(14, spacing, parent), m_act(std::move(act)) {
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  m_dot = new QLabel(this);
  m_dot->setFixedSize(10, 10);
  header->addWidget(m_dot, 0, Qt::AlignVCenter);
  auto* title = new QLabel(name, this);
  title->setFont(scaledFont(*this, 1, QFont::DemiBold));
  header->addWidget(title);
  header->addStretch(1);
  m_badge = new BadgeLabel(this);
  header->addWidget(m_badge);
  // Added first, so whatever a derived card adds to rows() comes below the header.
  rows()->addLayout(header);
}

void TitledCardFrame::setDot(const QColor& color) {
  // setHeaderSymbol enlarges the same label to 18, so the size is set back here.
  m_dot->setFixedSize(10, 10);
  m_dot->setPixmap(dotPixmap(color, devicePixelRatioF()));
}

// --- the setup page's step row and card ---------------------------------------------------------

StepRowWidget::StepRowWidget(std::function<void(SetupAction)> act, QWidget* parent)
    : CardRowWidget(std::move(act), 18, 10, parent) {
  m_button = new QPushButton(this);
  m_button->setAutoDefault(false);
  m_button->hide();
  addControls(m_button);
  // Connected once for the row's lifetime: the action is looked up in m_step at the moment of the
  // click, so apply can change what the button does without reconnecting.
  connect(m_button, &QPushButton::clicked, this, [this] {
    if (m_step.button) m_act(m_step.button->action);
  });
}

void StepRowWidget::apply(const SetupStep& step) {
  m_step = step;
  symbol()->setSymbol(stepSymbol(step.state), stepSymbolColor(step.state, *this));
  title()->setText(QString::fromStdString(step.title));
  // Set on each apply, because the same row may have shown a blocked step before and would
  // otherwise keep its faint title.
  setTextColor(*title(), step.state == SetupStepState::blocked
                             ? setupcolors::secondary(*this)
                             : palette().color(QPalette::WindowText));
  detail()->setText(QString::fromStdString(step.detail));
  m_button->setVisible(step.button.has_value());
  if (step.button) {
    m_button->setText(QString::fromStdString(step.button->label));
    m_button->setEnabled(step.button->enabled);
  }
}

SetupCardWidget::SetupCardWidget(const QString& name, std::function<void(SetupAction)> act,
                                 QWidget* parent)
    : TitledCardFrame(name, 10, std::move(act), parent) {
  // The steps come and go in a layout of their own, so the note stays last.
  m_stepRows = new QVBoxLayout;
  m_stepRows->setContentsMargins(0, 0, 0, 0);
  m_stepRows->setSpacing(rows()->spacing());
  rows()->addLayout(m_stepRows);
  m_note = secondaryFootnote({}, this);
  m_note->setObjectName(QStringLiteral("cardNote"));
  m_note->hide();
  rows()->addWidget(m_note);
}

// Replaces the coloured dot; both share one label, so the later call wins.
void SetupCardWidget::setHeaderSymbol(InspectorSymbol symbol) {
  m_dot->setFixedSize(18, 18);
  m_dot->setPixmap(symbolPixmap(symbol, setupcolors::secondary(*this), 18, devicePixelRatioF()));
}

void SetupCardWidget::apply(const SetupCard& card) {
  m_card = card;
  m_badge->setBadge(card.badge);
  // New rows go into m_stepRows rather than rows(), so they cannot end up below the note.
  showRows(m_steps, card.steps, *m_stepRows, [this] { return new StepRowWidget(m_act, this); });
  m_note->setText(QString::fromStdString(card.note));
  m_note->setVisible(!card.note.empty());
}

StepRowWidget* SetupCardWidget::step(std::size_t index) const {
  // Checked against the record and not against m_steps, which may hold hidden spares: with 4
  // widgets and 3 steps, step(3) is null.
  return index < m_card.steps.size() ? m_steps[index] : nullptr;
}

// --- the guide's row and card -------------------------------------------------------------------

GuideRowWidget::GuideRowWidget(std::function<void(SetupAction)> act, QWidget* parent)
    : CardRowWidget(std::move(act), 22, 12, parent) {
  // Widens just the label; the picture stays 22 and is centred in it.
  symbol()->setFixedWidth(26);
  m_controls = new QWidget(this);
  auto* controls = new QVBoxLayout(m_controls);
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(6);
  controls->setAlignment(Qt::AlignTop | Qt::AlignRight);
  addControls(m_controls);
}

void GuideRowWidget::apply(const GuideRow& row) {
  // Must be compared before m_row is overwritten. Keeping equal buttons spares their focus and
  // pressed state when the guide is refreshed. With no buttons yet the rebuild runs, and does
  // nothing if none are wanted.
  const bool sameButtons = row.buttons == m_row.buttons && !m_buttons.empty();
  m_row = row;
  symbol()->setSymbol(guideSymbol(row.symbol), setupcolors::tint(row.tint, *this));
  title()->setText(QString::fromStdString(row.title));
  detail()->setText(QString::fromStdString(row.detail));
  if (sameButtons) return;
  // Later: the button may be the one whose click is running now.
  for (QPushButton* button : m_buttons) {
    // Hidden at once, since deleteLater leaves it alive until control returns to the event loop,
    // and it would share the column with its replacement.
    button->hide();
    button->deleteLater();
  }
  m_buttons.clear();
  for (const SetupButton& wanted : row.buttons) {
    QPushButton* button = actionButton(wanted, m_act, m_controls);
    m_controls->layout()->addWidget(button);
    m_buttons.push_back(button);
  }
}

// The switch is not entered in m_buttons, so apply leaves it in place when it rebuilds the
// buttons. The caller connects it and sets its value.
QCheckBox* GuideRowWidget::addSwitch() {
  auto* toggle = new QCheckBox(m_controls);
  m_controls->layout()->addWidget(toggle);
  return toggle;
}

std::vector<QPushButton*> GuideRowWidget::buttons() const { return m_buttons; }

GuideCardWidget::GuideCardWidget(const QString& name, const QColor& dot,
                                 std::function<void(SetupAction)> act, QWidget* parent)
    : TitledCardFrame(name, 12, std::move(act), parent) {
  setDot(dot);
}

void GuideCardWidget::apply(const GuideCard& card) {
  m_card = card;
  m_badge->setBadge(card.badge);
  showRows(m_rows, card.rows, *rows(), [this] { return new GuideRowWidget(m_act, this); });
}

GuideRowWidget* GuideCardWidget::row(std::size_t index) const {
  // As with the setup card's steps, an index past the current record gives null even if a hidden
  // row exists there.
  return index < m_card.rows.size() ? m_rows[index] : nullptr;
}

int confirmationWidth(const QString& title, const QFont& font) {
  // Title bars draw in a bold face of about this size, beside the manager's own buttons.
  QFont bold(font);
  bold.setBold(true);
  constexpr int kTitleBarButtons = 160;
  constexpr int kLeast = 360;
  // The extra quarter allows for a title bar font wider than the measured one. A 200 pixel title
  // gives 250 + 160 = 410; a 120 pixel one gives 310 and is raised to 360.
  return std::max(kLeast, QFontMetrics(bold).horizontalAdvance(title) * 5 / 4 + kTitleBarButtons);
}

// Returns at once; the answer comes later through finished. The dialog deletes itself when closed,
// so the returned pointer must not be used after that.
QMessageBox* askToConfirm(QWidget* parent, const QString& title,
                          const std::optional<std::string>& message, const QString& acceptTitle,
                          std::function<void(bool accepted)> finished, ConfirmDefault byDefault) {
  auto* dialog = new QMessageBox(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(title);
  dialog->setText(title);
  if (message) dialog->setInformativeText(QString::fromStdString(*message));
  QPushButton* accept = dialog->addButton(acceptTitle, QMessageBox::AcceptRole);
  QPushButton* cancel = dialog->addButton(qtext("Cancel"), QMessageBox::RejectRole);
  dialog->setDefaultButton(byDefault == ConfirmDefault::accept ? accept : cancel);
  // Escape and closing the window count as Cancel, whichever button is the default.
  dialog->setEscapeButton(cancel);
  // A message box sizes itself to its text and ignores a minimum width; a spacer across its
  // grid is what holds it open.
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    // The spacer takes a new last row and spans every column, so its width applies to the whole
    // grid. The layout takes ownership of it.
    grid->addItem(new QSpacerItem(confirmationWidth(title, dialog->font()), 0, QSizePolicy::Minimum,
                                  QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  QObject::connect(dialog, &QMessageBox::finished, dialog,
                   [dialog, accept, finished = std::move(finished)] {
                     // The clicked button is compared, as the result code of a box with custom
                     // buttons does not say which role was chosen. Everything but the accept
                     // button reports false, and an empty callback is skipped.
                     if (finished) finished(dialog->clickedButton() == accept);
                   });
  dialog->open();
  return dialog;
}

QMessageBox* askToDisconnect(QWidget* parent, AgentProvider agent,
                             std::function<void(bool accepted)> finished) {
  // Cancel is the default here, so pressing Enter straight away leaves the agent connected.
  return askToConfirm(parent, QString::fromStdString(disconnectDialogTitle(agent)),
                      disconnectDialogMessage(agent), qtext("Disconnect"), std::move(finished),
                      ConfirmDefault::cancel);
}

}  // namespace zembrol
