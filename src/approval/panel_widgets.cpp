/*
 * Builds and paints the controls of the approval panels by hand with QPainter, so measuring and
 * drawing have to agree. Wrapped text goes through one helper that returns a height and, given a
 * painter, also draws, and the tall buttons use it both to size themselves and to paint. Setters
 * store state and ask for a new layout, a repaint or both, and the paint handlers read that state
 * and the current display preferences afresh. Buttons with a preferences source keep a reference
 * to it, so the source must outlive them. Text that depends on its width needs a fitting call once
 * that width is known.
 */
#include "approval/panel_widgets.h"

#include <algorithm>
#include <cmath>

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "approval/click_guard.h"
#include "approval/glass_fill.h"
#include "model/localization.h"
#include "platform/qt_values.h"

namespace zembrol {
namespace {

constexpr double kFocusRingWidth = 2;
constexpr double kDisabledOpacity = 0.45;
constexpr double kPressedScale = 0.97;
// Half of PanelButton::kHeight (36), so a tall button at its least height has the same round ends
// as a capsule.
constexpr double kTallRadius = 18;
constexpr double kMinimumShrink = 0.7;  // a button title shrinks to 70 % before it truncates
constexpr double kButtonTitleSize = 13;
constexpr double kOptionDescriptionSize = 11;
constexpr int kTallHorizontalPadding = 14;
constexpr int kTallVerticalPadding = 8;
constexpr int kButtonHorizontalPadding = 8;
constexpr int kCheckBoxSpacing = 8;
constexpr int kDescriptionSpacing = 2;

QColor focusRingColor() {
  QColor c = Qt::white;
  c.setAlphaF(0.85f);
  return c;
}

// Lays `text` out in `width`; returns the lines' total height and draws them when asked.
double layoutText(const QString& text, const QFont& font, double width, int maxLines,
                  QPainter* painter = nullptr, QPointF origin = {}) {
  // QTextLayout breaks lines only at U+2028; a line feed would be drawn as a glyph.
  QString lines = text;
  lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(lines, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  int count = 0;
  for (;;) {
    // The limit is tested before a line is created, so a line beyond it is neither measured nor
    // drawn. With maxLines at 0 the loop runs until the text is used up.
    if (maxLines > 0 && count == maxLines) break;
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width has to be set before height() is read, because setting it is what breaks the text
    // and gives the line its metrics.
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
    ++count;
  }
  layout.endLayout();
  if (painter) layout.draw(painter, origin);
  return y;
}

// Measuring and painting both take the title font from here; a different font in one of them would
// make titles overflow or wrap at other places than the height allows for.
QFont buttonTitleFont() { return panelFont(kButtonTitleSize, QFont::DemiBold); }

}  // namespace

// Passing the widget to the constructor installs the layout on it and hands over ownership, so
// callers must not delete the result.
QHBoxLayout* rowLayout(QWidget* widget, int spacing) {
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QVBoxLayout* stackLayout(QWidget* widget, int spacing) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// Runs the same layout as the painting code but without a painter, so the height returned is the
// one that drawing the text would take.
double wrappedTextHeight(const QString& text, const QFont& font, double width, int maxLines) {
  return layoutText(text, font, width, maxLines);
}

// ---- PanelButton ----

PanelButton::PanelButton(const QString& title, PanelButtonKind kind, bool tall,
                         const ColorPalette& palette, const DisplayPreferencesSource& preferences,
                         QWidget* parent)
    : QAbstractButton(parent),
      m_kind(kind),
      m_tall(tall),
      m_colors(panelButtonColors(kind, palette)),
      m_preferences(preferences) {
  setText(title);
  setAccessibleName(title);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  // Only the one-line form has its height settled here. A tall button gets a fixed height from
  // fitHeightToWidth, once its width is known.
  if (!tall) setFixedHeight(kHeight);
  // The colours are fixed at construction, but the background is painted from the current
  // preferences, so a change needs just a repaint. The empty qOverload picks the update() that
  // takes no arguments.
  connect(&preferences, &DisplayPreferencesSource::changed, this, qOverload<>(&QWidget::update));
}

void PanelButton::setDescription(const QString& description) {
  m_description = description;
  // Screen readers get both lines as one name: title "Allow" with description "Just once" reads
  // "Allow. Just once". An empty description goes back to the plain title.
  setAccessibleName(description.isEmpty() ? text() : text() + ". " + description);
  // This does not recompute a height already fixed by fitHeightToWidth, so set the description
  // first and fit afterwards.
  updateGeometry();
}

// The box and its gap take 16 + 8 = 24 px from the text width, and nothing when the button is not
// checkable. Make a button checkable before fitting its height, or the text is measured too wide.
int PanelButton::checkBoxSpace() const {
  return isCheckable() ? kCheckBoxSize + kCheckBoxSpacing : 0;
}

void drawChoiceBox(QPainter& painter, const QPointF& centre, double size, bool checked,
                   const QColor& color) {
  painter.save();
  const QRectF box(centre.x() - size / 2, centre.y() - size / 2, size, size);
  // The corner radius and the tick follow the box: at 16 px the radius is 3.52 and the tick 8.8
  // px. The pen and brush changed below are put back at the end for the caller.
  const double radius = size * 0.22;
  if (checked) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(box, radius, radius);
    drawSymbol(painter, PanelSymbol::checkmark, centre, size * 0.55, Qt::black);
  } else {
    painter.setPen(QPen(color, 1.5));
    painter.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so moving the path in by half of the 1.5 px pen keeps the
    // outline within the same square that the filled box covers.
    painter.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
  }
  painter.restore();
}

// The outline is stroked half outside `shape`, so a caller painting up to its widget's edge has to
// pass a path inset by 0.75 px.
void drawChosenRow(QPainter& painter, const QPainterPath& shape, const QColor& color) {
  painter.save();
  painter.fillPath(shape, withAlpha(color, 0.14));
  painter.setPen(QPen(withAlpha(color, 0.8), 1.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shape);
  painter.restore();
}

int PanelButton::tallHeight(int width) const {
  // This must stay equal to the inner width in paintEvent, or the text would wrap differently from
  // how it was measured. A checkable button 300 px wide leaves 300 - 28 - 24 = 248 px.
  const double inner = width - 2 * kTallHorizontalPadding - checkBoxSpace();
  double h = layoutText(text(), buttonTitleFont(), inner, 0);
  if (!m_description.isEmpty()) {
    h += kDescriptionSpacing +
         layoutText(m_description, panelFont(kOptionDescriptionSize), inner, 0);
  }
  // Rounded up so the last line is not clipped, then padded. Text 31.2 px high gives 32 + 16 = 48,
  // while a single 16 px line gives 32 and is raised to 36.
  return std::max(kHeight, static_cast<int>(std::ceil(h)) + 2 * kTallVerticalPadding);
}

// Has no effect on one-line buttons. The height is not tracked afterwards, so call this again when
// the width, title, description or checkable state changes.
void PanelButton::fitHeightToWidth(int width) {
  if (m_tall) setFixedHeight(tallHeight(width));
}

QSize PanelButton::sizeHint() const {
  const QFontMetricsF metrics(buttonTitleFont());
  const int padding = m_tall ? kTallHorizontalPadding : kButtonHorizontalPadding;
  // The width comes from the title alone, since a description wraps beneath it and should not
  // widen the row.
  const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 2 * padding +
                    checkBoxSpace();
  return {std::max(width, kHeight), m_tall ? tallHeight(width) : kHeight};
}

// The width may fall to 36 px because the painting code can shrink, cut or wrap the title. A tall
// button reports its present height, so a layout does not squeeze it below the fitted one.
QSize PanelButton::minimumSizeHint() const { return {kHeight, m_tall ? height() : kHeight}; }

void PanelButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  if (looksInactive(this)) painter.setOpacity(kDisabledOpacity);
  const QRectF bounds(rect());
  // Moving the origin to the centre and back makes the button shrink evenly around its middle: 200
  // px wide is painted 194 px wide, 3 px in from either side. The transform stays on for
  // everything painted below.
  if (isDown()) {
    painter.translate(bounds.center());
    painter.scale(kPressedScale, kPressedScale);
    painter.translate(-bounds.center());
  }
  const QPainterPath shape = m_tall ? roundedRectPath(bounds, kTallRadius) : capsulePath(bounds);
  panelBackground(painter, shape, m_colors.tint, m_colors.solid, m_preferences.current());
  if (isCheckable() && isChecked()) {
    // Inset by half the 1.5 px outline that drawChosenRow strokes, which would otherwise be
    // clipped at the widget's edge.
    const QRectF inside = bounds.adjusted(0.75, 0.75, -0.75, -0.75);
    drawChosenRow(painter, m_tall ? roundedRectPath(inside, kTallRadius) : capsulePath(inside),
                  m_colors.text);
  }
  if (hasFocus()) {
    // A widget cannot draw beyond its own rectangle: the ring sits just inside the edge.
    const QRectF ring = bounds.adjusted(1, 1, -1, -1);
    painter.setPen(QPen(focusRingColor(), kFocusRingWidth));
    painter.setBrush(Qt::NoBrush);
    // The ring's path lies 1 px further in than the button's, so its radius is 1 px smaller too
    // and the two curves stay parallel.
    painter.drawPath(m_tall ? roundedRectPath(ring, kTallRadius - 1) : capsulePath(ring));
  }

  if (isCheckable()) {
    const double left =
        bounds.left() + (m_tall ? kTallHorizontalPadding : kButtonHorizontalPadding);
    // On a tall button the box lines up with the middle of the first title line, however many
    // lines follow. On a one-line button it sits at mid height.
    const double y =
        m_tall ? bounds.top() + kTallVerticalPadding + QFontMetricsF(buttonTitleFont()).height() / 2
               : bounds.center().y();
    drawChoiceBox(painter, QPointF(left + kCheckBoxSize / 2.0, y), kCheckBoxSize, isChecked(),
                  m_colors.text);
  }
  painter.setPen(m_colors.text);
  if (m_tall) {
    const double inner = bounds.width() - 2 * kTallHorizontalPadding - checkBoxSpace();
    const QPointF origin(bounds.left() + kTallHorizontalPadding + checkBoxSpace(),
                         bounds.top() + kTallVerticalPadding);
    // One call draws the title and returns its height, which places the description under a title
    // of however many lines.
    const double titleHeight = layoutText(text(), buttonTitleFont(), inner, 0, &painter, origin);
    if (!m_description.isEmpty()) {
      painter.setPen(panelSecondaryText());
      layoutText(m_description, panelFont(kOptionDescriptionSize), inner, 0, &painter,
                 origin + QPointF(0, titleHeight + kDescriptionSpacing));
    }
    return;
  }
  // One line: shrink toward 70 % of the size, then cut off with "…".
  const double inner = bounds.width() - 2 * kButtonHorizontalPadding - checkBoxSpace();
  QFont font = buttonTitleFont();
  const double advance = QFontMetricsF(font).horizontalAdvance(text());
  if (advance > inner && advance > 0) {
    // With 160 px of room, a title 200 px wide is scaled by 0.8 and fits. One 400 px wide would
    // need 0.4, stops at 0.7 and is cut off below.
    font.setPointSizeF(font.pointSizeF() * std::max(kMinimumShrink, inner / advance));
  }
  painter.setFont(font);
  // Measured with the reduced font, so characters are lost only when shrinking was not enough. A
  // title that fits comes back unchanged.
  const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, inner);
  painter.drawText(
      bounds.adjusted(kButtonHorizontalPadding + checkBoxSpace(), 0, -kButtonHorizontalPadding, 0),
      Qt::AlignCenter, shown);
}

// ---- QuietLink ----

namespace {
constexpr double kLinkVerticalPadding = 4;
constexpr double kLinkHorizontalPadding = 2;
constexpr double kLinkSymbolSpacing = 3;
}  // namespace

QuietLink::QuietLink(const QString& text, QFont font, QWidget* parent)
    : QAbstractButton(parent), m_font(std::move(font)) {
  setText(text);
  setAccessibleName(text);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
}

// The symbol widens sizeHint, so the layout has to be told. A 50 px text with a 10 px symbol asks
// for 50 + 4 + 3 + 10 = 67 px.
void QuietLink::setTrailingSymbol(PanelSymbol symbol, double size) {
  m_hasSymbol = true;
  m_symbol = symbol;
  m_symbolSize = size;
  updateGeometry();
}

QSize QuietLink::sizeHint() const {
  const QFontMetricsF metrics(m_font);
  double width = metrics.horizontalAdvance(text()) + 2 * kLinkHorizontalPadding;
  if (m_hasSymbol) width += kLinkSymbolSpacing + m_symbolSize;
  return {static_cast<int>(std::ceil(width)),
          static_cast<int>(std::ceil(metrics.height() + 2 * kLinkVerticalPadding))};
}

void QuietLink::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (looksInactive(this)) painter.setOpacity(kDisabledOpacity);
  const QColor color = isDown() ? panelPrimaryText() : panelSecondaryText();
  painter.setFont(m_font);
  painter.setPen(color);
  const QRectF inner = QRectF(rect()).adjusted(kLinkHorizontalPadding, kLinkVerticalPadding,
                                               -kLinkHorizontalPadding, -kLinkVerticalPadding);
  painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, text());
  if (m_hasSymbol) {
    // The symbol follows the end of the text rather than the widget's right edge, so extra width
    // stays empty behind it. Half its size is added because drawSymbol takes a centre.
    const double x = inner.left() + QFontMetricsF(m_font).horizontalAdvance(text()) +
                     kLinkSymbolSpacing + m_symbolSize / 2;
    drawSymbol(painter, m_symbol, QPointF(x, inner.center().y()), m_symbolSize, color);
  }
  if (hasFocus()) {
    painter.setPen(QPen(focusRingColor(), kFocusRingWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
  }
}

// ---- SymbolButton ----

SymbolButton::SymbolButton(PanelSymbol symbol, QSize frame, double symbolSize,
                           const DisplayPreferencesSource& preferences, QWidget* parent)
    : QAbstractButton(parent),
      m_symbol(symbol),
      m_frame(frame),
      m_symbolSize(symbolSize),
      m_preferences(preferences),
      m_symbolColor(panelSecondaryText()) {
  // The size is fixed at construction, so the setters below only need to repaint and never disturb
  // the layout.
  setFixedSize(frame);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  connect(&preferences, &DisplayPreferencesSource::changed, this, qOverload<>(&QWidget::update));
}

// `fill` matters for filledCircle alone; the other backgrounds ignore it.
void SymbolButton::setBackground(Background background, QColor fill) {
  m_background = background;
  m_fill = fill;
  update();
}

void SymbolButton::setSymbolColor(QColor color) {
  m_symbolColor = color;
  update();
}

void SymbolButton::setRotation(double degrees) {
  m_rotation = degrees;
  update();
}

SymbolButton* expandChevron(bool expanded, QSize frame, double symbolSize,
                            const DisplayPreferencesSource& preferences, QWidget* parent) {
  auto* chevron =
      new SymbolButton(PanelSymbol::chevronDown, frame, symbolSize, preferences, parent);
  chevron->setBackground(SymbolButton::Background::panelCircle);
  // The name tells what a click will do, not the present state. It and the rotation are set just
  // once here, so when the state changes the caller must update them or make a new chevron.
  const QString name = qs(localized(expanded ? "Show less" : "Show in full"));
  chevron->setToolTip(name);
  chevron->setAccessibleName(name);
  chevron->setRotation(expanded ? 180 : 0);
  return chevron;
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  // A diameter of 0 means the circle takes the shorter side: a 28 by 20 frame gets a 20 px circle
  // in its middle.
  const double diameter = m_diameter > 0 ? m_diameter : std::min(bounds.width(), bounds.height());
  const QRectF circle(bounds.center().x() - diameter / 2, bounds.center().y() - diameter / 2,
                      diameter, diameter);
  switch (m_background) {
    case Background::none:
      break;
    case Background::panelCircle: {
      QColor tint = Qt::white;
      tint.setAlphaF(0.08f);
      QColor overlay = Qt::white;
      overlay.setAlphaF(0.14f);
      panelBackground(painter, circlePath(circle), tint, composited(overlay, panelBaseColor()),
                      m_preferences.current());
      break;
    }
    case Background::filledCircle:
      painter.setPen(Qt::NoPen);
      painter.setBrush(m_fill);
      painter.drawEllipse(circle);
      break;
  }
  // With the origin at the centre, the symbol turns about its own middle. The transform is undone
  // before the focus ring, which uses widget coordinates.
  painter.save();
  painter.translate(bounds.center());
  painter.rotate(m_rotation);
  drawSymbol(painter, m_symbol, QPointF(0, 0), m_symbolSize, m_symbolColor);
  painter.restore();
  if (hasFocus()) {
    painter.setPen(QPen(focusRingColor(), kFocusRingWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
  }
}

// ---- ElidedLabel ----

ElidedLabel::ElidedLabel(const QString& text, QFont font, QColor color, Qt::TextElideMode mode,
                         QWidget* parent)
    : QWidget(parent), m_text(text), m_font(std::move(font)), m_color(color), m_mode(mode) {
  // The accessible name carries the whole text, even where the painted line is shortened.
  setAccessibleName(text);
  // The height stays at the hint, while the width may shrink down to minimumSizeHint, where the
  // shortening takes over.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  if (text == m_text) return;
  m_text = text;
  setAccessibleName(text);
  // Both calls are needed: a new text can change the wanted width, and one of equal width still
  // has to be painted.
  updateGeometry();
  update();
}

void ElidedLabel::setElider(Elider elider) {
  m_elider = std::move(elider);
  update();
}

void ElidedLabel::setLeastShrink(double least) {
  // Values outside the range are pulled in: 0.3 becomes 0.5 and 1.2 becomes 1. At 1, the default,
  // the font is not shrunk at all.
  m_leastShrink = std::clamp(least, 0.5, 1.0);
  update();
}

QFont ElidedLabel::shownFont() const {
  const double advance = QFontMetricsF(m_font).horizontalAdvance(m_text);
  // Besides the cases that need no shrinking, this catches a zero advance, as with empty text,
  // before the division below.
  if (m_leastShrink >= 1 || advance <= width() || advance <= 0) return m_font;
  QFont font(m_font);
  // A 200 px text in 150 px would need a factor of 0.75. With a least shrink of 0.8 it stops
  // there, is still 160 px wide, and shownText shortens the rest.
  font.setPointSizeF(m_font.pointSizeF() * std::max(m_leastShrink, width() / advance));
  return font;
}

QString ElidedLabel::shownText() const {
  // Uses the already shrunk font, the same one paintEvent sets, so a custom elider runs only if
  // the text is still too wide after shrinking.
  const QFontMetricsF metrics(shownFont());
  if (m_elider && metrics.horizontalAdvance(m_text) > width()) {
    return m_elider(m_text, metrics, width());
  }
  return metrics.elidedText(m_text, m_mode, width());
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetricsF metrics(m_font);
  // Rounding up and adding a pixel leaves slack, so a label given its hinted width does not
  // shorten its own text.
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(m_text))) + 1,
          static_cast<int>(std::ceil(metrics.height()))};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetricsF metrics(m_font);
  const QSize full = sizeHint();
  // Without eliding the text would simply be clipped, so the label asks for its full width.
  if (m_mode == Qt::ElideNone) return full;
  const int ellipsis =
      static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("…")))) + 1;
  // A text narrower than the ellipsis, or an empty one, keeps its own smaller width as the
  // minimum.
  return {std::min(ellipsis, full.width()), full.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(shownFont());
  painter.setPen(m_color);
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

// ---- PanelText ----

PanelText::PanelText(const QString& text, QFont font, QColor color, QWidget* parent)
    : QTextEdit(parent) {
  setReadOnly(true);
  setAcceptRichText(false);
  setFrameShape(QFrame::NoFrame);
  setFont(font);
  document()->setDefaultFont(font);
  // fitToWidth measures bare text lines, so the document's default margin would make the content
  // larger than the fixed size and cut off the last line.
  document()->setDocumentMargin(0);
  // Must match the wrap mode in layoutText, or lines would break at other places than the ones
  // measured.
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::NoFocus);
  QPalette p = palette();
  p.setColor(QPalette::Base, Qt::transparent);
  p.setColor(QPalette::Text, color);
  p.setColor(QPalette::Disabled, QPalette::Text, color);
  setPalette(p);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  setPlainText(text);
  // Comes after setReadOnly, which resets the interaction flags itself; here they are narrowed to
  // selecting with the mouse.
  setSelectable(true);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void PanelText::setSelectable(bool selectable) {
  setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  // The cursor goes on the viewport, the child widget that lies under the pointer in a scroll
  // area.
  viewport()->setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
}

void PanelText::fitToWidth(int width, int maxLines, int maxHeight) {
  const QString text = toPlainText();
  double height = layoutText(text, font(), width, maxLines);
  // The line limit is applied before this test. A 300 px text with maxHeight 200 scrolls at 200
  // px, but cut to three 16 px lines it is 48 px high and does not. A maxHeight of 0 means no
  // limit.
  m_scrolls = maxHeight > 0 && height > maxHeight;
  if (m_scrolls) height = maxHeight;
  setVerticalScrollBarPolicy(m_scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  setFixedSize(width, static_cast<int>(std::ceil(height)));
}

void PanelText::wheelEvent(QWheelEvent* event) {
  // Cut-off text does not scroll; the card's expand toggle shows the rest.
  if (m_scrolls) {
    QTextEdit::wheelEvent(event);
  } else {
    // An ignored wheel event passes on to the parent, so a scrolling container around the text
    // still moves.
    event->ignore();
  }
}

// ---- SymbolView ----

SymbolView::SymbolView(QSize size, QColor color, QWidget* parent)
    : QWidget(parent), m_size(size), m_color(color) {
  setFixedSize(size);
  // Clicks go through to the widget beneath, so a symbol placed on a button does not swallow its
  // presses.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

SymbolView* SymbolView::dot(QSize size, QColor color, QWidget* parent) {
  return new SymbolView(size, color, parent);
}

SymbolView* SymbolView::symbol(PanelSymbol symbol, QSize size, double symbolSize, QColor color,
                               QWidget* parent) {
  auto* view = new SymbolView(size, color, parent);
  // The constructor leaves a dot, so these fields turn it into a symbol before it is first
  // painted.
  view->m_isDot = false;
  view->m_symbol = symbol;
  view->m_symbolSize = symbolSize;
  return view;
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (m_isDot) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    // The ellipse fills the whole rectangle, so only a square size gives a round dot.
    painter.drawEllipse(QRectF(rect()));
    return;
  }
  drawSymbol(painter, m_symbol, QRectF(rect()).center(), m_symbolSize, m_color);
}

}  // namespace zembrol
