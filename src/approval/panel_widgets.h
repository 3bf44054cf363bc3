#pragma once
// The widgets the approval card is built of: panel buttons, the quiet link, small symbol
// buttons, one-line labels that shorten themselves, and selectable wrapping text. Each paints
// in the panel's dark palette whatever the desktop theme. Main thread.

#include <functional>

#include <QAbstractButton>
#include <QColor>
#include <QPointF>
#include <QString>
#include <QTextEdit>
#include <QWidget>

#include "approval/display_preferences.h"
#include "approval/panel_style.h"
#include "approval/panel_symbols.h"

class QHBoxLayout;
class QVBoxLayout;

class QFontMetricsF;
class QPainter;

namespace zembrol {

// A layout on `widget` with no margins and the given spacing: the panels set their own padding.
QHBoxLayout* rowLayout(QWidget* widget, int spacing);
QVBoxLayout* stackLayout(QWidget* widget, int spacing);

// Height of `text` wrapped to `width` (at word boundaries, or anywhere in a long word), at most
// `maxLines` lines (0: all of them).
double wrappedTextHeight(const QString& text, const QFont& font, double width, int maxLines = 0);

// A capsule (or, tall, an 18 px rounded rectangle) button of one PanelButtonKind. Like every
// button of the panels it takes focus only from the keyboard and shows its ring whenever it has
// it: Space presses the focused button, so the user must see which one that is.
// The check box of an option to tick (any number of them may be): a square outline, filled and
// ticked while checked. A round mark would read as one choice of several.
void drawChoiceBox(QPainter& painter, const QPointF& centre, double size, bool checked,
                   const QColor& color);
// A ticked option's row: its outline lit in `color` over a light wash, so the choice shows
// across the whole row and not in the small box alone.
void drawChosenRow(QPainter& painter, const QPainterPath& shape, const QColor& color);

class PanelButton : public QAbstractButton {
  Q_OBJECT
 public:
  PanelButton(const QString& title, PanelButtonKind kind, bool tall, const ColorPalette& palette,
              const DisplayPreferencesSource& preferences, QWidget* parent = nullptr);

  // A second, smaller line under the title (option rows).
  void setDescription(const QString& description);
  const QString& description() const { return m_description; }
  PanelButtonKind kind() const { return m_kind; }
  bool isTall() const { return m_tall; }
  // Fixes the height for a known width (tall buttons grow with their text).
  void fitHeightToWidth(int width);
  // A checkable button is one option of several to choose: it draws a round box ahead of its
  // title, ticked while checked.
  static constexpr int kCheckBoxSize = 16;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  static constexpr int kHeight = 36;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int tallHeight(int width) const;
  int checkBoxSpace() const;

  PanelButtonKind m_kind;
  bool m_tall;
  PanelButtonColors m_colors;
  const DisplayPreferencesSource& m_preferences;
  QString m_description;
};

// A text link: secondary text at rest, primary while pressed, with an optional trailing symbol.
class QuietLink : public QAbstractButton {
  Q_OBJECT
 public:
  QuietLink(const QString& text, QFont font, QWidget* parent = nullptr);
  void setTrailingSymbol(PanelSymbol symbol, double size);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont m_font;
  bool m_hasSymbol = false;
  PanelSymbol m_symbol = PanelSymbol::arrowUpRight;
  double m_symbolSize = 10;
};

// A small button showing one symbol in a fixed frame, on a panel-background circle or bare.
class SymbolButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Background { none, panelCircle, filledCircle };
  SymbolButton(PanelSymbol symbol, QSize frame, double symbolSize,
               const DisplayPreferencesSource& preferences, QWidget* parent = nullptr);

  void setBackground(Background background, QColor fill = {});
  void setSymbolColor(QColor color);
  // Degrees; the expand chevron turns by 180 while the card is expanded.
  void setRotation(double degrees);
  double rotation() const { return m_rotation; }
  QSize sizeHint() const override { return m_frame; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PanelSymbol m_symbol;
  QSize m_frame;
  double m_symbolSize;
  const DisplayPreferencesSource& m_preferences;
  Background m_background = Background::none;
  QColor m_fill;
  QColor m_symbolColor;
  double m_diameter = 0;
  double m_rotation = 0;
};

// The chevron that expands a card or cell and collapses it again: on a panel circle, turned
// by 180 degrees while `expanded`, named for what a click does. The caller connects the click.
SymbolButton* expandChevron(bool expanded, QSize frame, double symbolSize,
                            const DisplayPreferencesSource& preferences, QWidget* parent);

// One line of text, shortened with "…" where it does not fit.
class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  ElidedLabel(const QString& text, QFont font, QColor color, Qt::TextElideMode mode,
              QWidget* parent = nullptr);
  const QString& text() const { return m_text; }
  const QFont& textFont() const { return m_font; }
  void setText(const QString& text);
  // Shortens the text in its own way instead of by the mode (called only when it does not fit).
  using Elider = std::function<QString(const QString& text, const QFontMetricsF&, double width)>;
  void setElider(Elider elider);
  // A text that does not fit first shrinks its font, down to `least` of its size (0.5 … 1),
  // and only then loses characters.
  void setLeastShrink(double least);
  // The text and the font as painted at the current width.
  QString shownText() const;
  QFont shownFont() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_text;
  QFont m_font;
  QColor m_color;
  Qt::TextElideMode m_mode;
  Elider m_elider;
  double m_leastShrink = 1;
};

// Plain, selectable text that wraps to a width given up front and takes the height it needs:
// all of it, at most `maxLines` lines (the rest cut off), or at most `maxHeight` px with a
// scroll bar beyond that. Never rich text: agents' words are shown as they are.
class PanelText : public QTextEdit {
  Q_OBJECT
 public:
  PanelText(const QString& text, QFont font, QColor color, QWidget* parent = nullptr);
  void setSelectable(bool selectable);
  // Fixes the widget's height for `width`.
  void fitToWidth(int width, int maxLines = 0, int maxHeight = 0);
  bool scrolls() const { return m_scrolls; }

 protected:
  void wheelEvent(QWheelEvent* event) override;

 private:
  bool m_scrolls = false;
};

// A fixed-size view of one symbol or a dot, hidden from accessibility.
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  // A filled circle of `color` filling `size`.
  static SymbolView* dot(QSize size, QColor color, QWidget* parent);
  static SymbolView* symbol(PanelSymbol symbol, QSize size, double symbolSize, QColor color,
                            QWidget* parent);
  QSize sizeHint() const override { return m_size; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SymbolView(QSize size, QColor color, QWidget* parent);
  QSize m_size;
  QColor m_color;
  bool m_isDot = true;
  PanelSymbol m_symbol = PanelSymbol::iphone;
  double m_symbolSize = 0;
};

}  // namespace zembrol
