#pragma once
// The actions area of a queue cell: its inline buttons (a row over a glow while collapsed, a
// column of wrapping buttons while expanded), the "More" menu, and on a multi-select question
// the ticked options and "Send". Knows whether the request is answered; the cell decides what
// an answer does. Main thread only.

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QAbstractButton>
#include <QObject>

#include "approval/display_preferences.h"
#include "approval/panel_style.h"
#include "approval/queue_texts.h"
#include "approval/ticked_options.h"

class QMenu;
class QPainter;
class QPainterPath;

namespace zembrol {

// An inline button of a cell: a 30-high capsule in the collapsed row, a full-width rounded
// rectangle that wraps its text in the expanded column.
class QueueCellButton : public QAbstractButton {
  Q_OBJECT
 public:
  QueueCellButton(const QString& title, PanelButtonKind kind, bool wrap,
                  const ColorPalette& palette, const DisplayPreferencesSource& preferences,
                  QWidget* parent = nullptr);
  PanelButtonKind kind() const { return m_kind; }
  bool wraps() const { return m_wrap; }
  // The fill under Reduce Transparency and the tint otherwise.
  QColor solidColor() const { return m_solid; }
  // Fixes the height for a known width (a wrapping button grows with its text).
  void fitHeightToWidth(int width);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  static constexpr int kHeight = 30;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  QPainterPath shape() const;
  void paint(QPainter& painter);
  PanelButtonKind m_kind;
  bool m_wrap;
  QColor m_tint;
  QColor m_solid;
  QColor m_text;
  const DisplayPreferencesSource& m_preferences;
};

// A button that opens a menu: the round ellipsis of the collapsed row, or the full-width
// "More" of the expanded column.
class QueueMenuButton : public QAbstractButton {
  Q_OBJECT
 public:
  QueueMenuButton(bool wide, const DisplayPreferencesSource& preferences,
                  QWidget* parent = nullptr);
  QMenu* menu() const { return m_menu; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void paint(QPainter& painter);
  bool m_wide;
  QMenu* m_menu;
  const DisplayPreferencesSource& m_preferences;
};

class QueueCellActions : public QObject {
  Q_OBJECT
 public:
  // `request` and `preferences` must outlive the actions. `answer` takes what a button or menu
  // entry answers, `open` the menu's "Open in" (not an answer).
  QueueCellActions(const NormalizedAgentRequest& request,
                   const DisplayPreferencesSource& preferences,
                   std::function<void(const AgentDecision&)> answer,
                   std::function<void(const AgentDecision&)> open, QObject* parent);

  // Another request: not answered, nothing ticked.
  void startAfresh();
  // Before a new drawing: the old area is forgotten, and only offered options stay ticked.
  void prepare();
  // The area for `actions`, with the menu's entries at `now`; `width` is the cell's content's.
  QWidget* build(const std::vector<CellAction>& actions, bool expanded, const ColorPalette& palette,
                 Date now, int width, bool windowActive, QWidget* parent);

  bool isSubmitted() const { return m_submitted; }
  // Answered: the area and "Send" turn off.
  void markSubmitted();
  // Takes answers again.
  void resetSubmitted();
  // Enables the area as far as the request still takes answers.
  void applySubmitted();
  // The ticked options of a multi-select question (places among the offered decisions).
  const std::set<std::size_t>& chosenOptions() const { return m_chosen.keys(); }

 private:
  // On a multi-select question an option is ticked, not sent; "Send" sends the ticked ones.
  bool ticks(const AgentDecision& decision) const;
  bool ticked(const AgentDecision& decision) const;
  void setChosen(const AgentDecision& decision, bool chosen);
  std::optional<AgentDecision> chosenAnswer() const;
  void updateSendChoices();

  const NormalizedAgentRequest& m_request;
  const DisplayPreferencesSource& m_preferences;
  std::function<void(const AgentDecision&)> m_answer;
  std::function<void(const AgentDecision&)> m_open;
  bool m_submitted = false;
  TickedOptions<std::size_t> m_chosen;
  QWidget* m_area = nullptr;
  QueueCellButton* m_sendChoices = nullptr;
};

}  // namespace zembrol
