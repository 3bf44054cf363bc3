#pragma once
// The blocks the setup window and the guide are built of: the card, the badge, the row and
// the titled card both pages share, the setup page's step row and card, and the guide's row
// and card. Each draws one record of
// setup_model.h and reports button presses as SetupActions; none decides anything.
//
// Main thread.

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVariant>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "model/agent_colors.h"
#include "windows/inspector_symbols.h"
#include "windows/setup_model.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QMessageBox;
class QTimer;
class QVBoxLayout;

namespace zembrol {

class DisplayPreferencesSource;

namespace setupcolors {
QColor green();
QColor orange();
QColor gray();
QColor blue();
QColor red();
QColor secondary(const QWidget& widget);
QColor badge(BadgeColor color);
QColor tint(GuideTint tint, const QWidget& widget);
// An agent's colour from the settings (components 0...255).
QColor agent(const RGBColor& color);
}  // namespace setupcolors

// A window text as shown: its Linux wording, translated (setup_wording.h).
QString qtext(std::string_view english);

// A filled dot, 10 points across, drawn for `devicePixelRatio`: a card's or a colour's mark.
QPixmap dotPixmap(const QColor& color, qreal devicePixelRatio);

// A label in the footnote font, plain text, wrapping; in `color` when it is valid.
QLabel* footnote(const QString& text, QWidget* parent, const QColor& color = {});
// Which button Enter presses in a confirmation.
enum class ConfirmDefault { accept, cancel };
// A window-modal question over `parent` with an accepting button and "Cancel" (Escape), wide
// enough that the window manager's title bar shows `title` whole. `finished` is told whether
// the accepting button was clicked, however the dialog ended. It deletes itself.
QMessageBox* askToConfirm(QWidget* parent, const QString& title,
                          const std::optional<std::string>& message, const QString& acceptTitle,
                          std::function<void(bool accepted)> finished,
                          ConfirmDefault byDefault = ConfirmDefault::accept);
// "Disconnect Claude Code?" (or Codex) with "Disconnect" and "Cancel", as askToConfirm; Enter
// cancels, since disconnecting removes the agent's hooks.
QMessageBox* askToDisconnect(QWidget* parent, AgentProvider agent,
                             std::function<void(bool accepted)> finished);
// The least width of such a dialog for `title` in `font`.
int confirmationWidth(const QString& title, const QFont& font);

// A frameless scroll area over a page whose content stacks in `column` (spacing 14).
struct ScrollingColumn {
  QScrollArea* scroll;
  QWidget* page;
  QVBoxLayout* column;
};
ScrollingColumn makeScrollingColumn(QWidget* parent, const QMargins& margins);

// Show a setting's value without the control's signals, so that showing it writes nothing back.
// A value that is no item's data selects none.
void showValue(QComboBox* picker, const QVariant& value);
void showValue(QCheckBox* toggle, bool value);

// Draws `label`'s text in `color`.
void setTextColor(QLabel& label, const QColor& color);
// A footnote in the secondary style.
QLabel* secondaryFootnote(const QString& text, QWidget* parent);
// Draws `label` in the secondary style; still greyed further when disabled, as the platform's own.
void setSecondaryText(QLabel* label, const QWidget& context);

InspectorSymbol stepSymbol(SetupStepState state);
InspectorSymbol guideSymbol(GuideSymbol symbol);
QColor stepSymbolColor(SetupStepState state, const QWidget& widget);

// A rounded rectangle in the text colour at 5 %, outlined at 8 %; children lie inside a
// vertical layout with the given margin and spacing.
class SetupCardFrame : public QFrame {
 public:
  SetupCardFrame(int margin, int spacing, QWidget* parent = nullptr);
  QVBoxLayout* rows() const { return m_rows; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* m_rows;
};

// A short caption on a capsule of its colour at 18 %.
class BadgeLabel : public QLabel {
 public:
  explicit BadgeLabel(QWidget* parent = nullptr);
  void setBadge(const SetupBadge& badge);
  const SetupBadge& badge() const { return m_badge; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SetupBadge m_badge;
};

// A symbol drawn at a fixed size; the symbol and colour it shows can be read back. The
// progress symbol turns, one spoke a frame at 8 frames a second, while it is shown and Reduce
// Motion is off.
class SymbolLabel : public QLabel {
 public:
  SymbolLabel(int size, QWidget* parent = nullptr);
  void setSymbol(InspectorSymbol symbol, const QColor& color);
  InspectorSymbol symbol() const { return m_symbol; }
  const QColor& color() const { return m_color; }
  // Where Reduce Motion is read (the desktop's, unless set); outlives the label.
  void setMotionPreferences(const DisplayPreferencesSource* preferences);
  bool isTurning() const;
  const QTimer* turnTimer() const { return m_turn; }
  int turnStep() const { return m_turnStep; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateTurning();

  int m_size;
  InspectorSymbol m_symbol = InspectorSymbol::circle;
  QColor m_color;
  const DisplayPreferencesSource* m_preferences = nullptr;
  QMetaObject::Connection m_preferencesChanged;
  QTimer* m_turn = nullptr;
  int m_turnStep = 0;
};

// A card's row: a symbol, title over detail, and the row's controls at the trailing edge.
// Button presses go to the card's `act`.
class CardRowWidget : public QWidget {
 public:
  SymbolLabel* symbol() const { return m_symbol; }
  QLabel* title() const { return m_title; }
  QLabel* detail() const { return m_detail; }

 protected:
  CardRowWidget(std::function<void(SetupAction)> act, int symbolSize, int spacing, QWidget* parent);
  // Puts `controls` at the trailing edge, top-aligned.
  void addControls(QWidget* controls);

  std::function<void(SetupAction)> m_act;

 private:
  QHBoxLayout* m_layout;
  SymbolLabel* m_symbol;
  QLabel* m_title;
  QLabel* m_detail;
};

// A card with a header line: a leading mark (a dot or a symbol), the name, and a badge at the
// trailing edge; its rows follow, their button presses going to `act`.
class TitledCardFrame : public SetupCardFrame {
 public:
  // The header's leading mark: a dot of `color`.
  void setDot(const QColor& color);
  BadgeLabel* badge() const { return m_badge; }
  QLabel* dot() const { return m_dot; }

 protected:
  TitledCardFrame(const QString& name, int spacing, std::function<void(SetupAction)> act,
                  QWidget* parent);

  std::function<void(SetupAction)> m_act;  // handed to each row
  QLabel* m_dot;
  BadgeLabel* m_badge;
};

// Symbol of the state, title over detail, and an optional button.
class StepRowWidget : public CardRowWidget {
 public:
  explicit StepRowWidget(std::function<void(SetupAction)> act, QWidget* parent = nullptr);
  void apply(const SetupStep& step);
  const SetupStep& step() const { return m_step; }
  QPushButton* button() const { return m_button; }

 private:
  SetupStep m_step;
  QPushButton* m_button;
};

// A card of the setup page: a header line (an agent's colour dot, or a symbol), a badge, then
// its steps and, at need, its note.
class SetupCardWidget : public TitledCardFrame {
 public:
  SetupCardWidget(const QString& name, std::function<void(SetupAction)> act,
                  QWidget* parent = nullptr);
  void setHeaderSymbol(InspectorSymbol symbol);
  void apply(const SetupCard& card);
  const SetupCard& card() const { return m_card; }
  StepRowWidget* step(std::size_t index) const;
  QLabel* note() const { return m_note; }  // hidden while the card has none

 private:
  SetupCard m_card;
  QVBoxLayout* m_stepRows;
  std::vector<StepRowWidget*> m_steps;
  QLabel* m_note;
};

// One row of the guide: a tinted symbol, title over detail, and its controls.
class GuideRowWidget : public CardRowWidget {
 public:
  explicit GuideRowWidget(std::function<void(SetupAction)> act, QWidget* parent = nullptr);
  void apply(const GuideRow& row);
  // A switch in place of the buttons (the login row).
  QCheckBox* addSwitch();
  const GuideRow& row() const { return m_row; }
  // The buttons shown, in order.
  std::vector<QPushButton*> buttons() const;

 private:
  GuideRow m_row;
  QWidget* m_controls;
  std::vector<QPushButton*> m_buttons;
};

// A guide card: the agent's title row with its badge, then rows.
class GuideCardWidget : public TitledCardFrame {
 public:
  GuideCardWidget(const QString& name, const QColor& dot, std::function<void(SetupAction)> act,
                  QWidget* parent = nullptr);
  void apply(const GuideCard& card);
  const GuideCard& card() const { return m_card; }
  GuideRowWidget* row(std::size_t index) const;
  std::size_t rowCount() const { return m_card.rows.size(); }

 private:
  GuideCard m_card;
  std::vector<GuideRowWidget*> m_rows;
};

// A font `delta` points larger than the widget's, optionally bold or demi-bold.
QFont scaledFont(const QWidget& widget, qreal delta, QFont::Weight weight = QFont::Normal);

}  // namespace zembrol
