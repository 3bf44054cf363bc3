#pragma once
// The answering part of the approval card: its action buttons (option rows on an expanded
// question), the ticks and "Send" of a multi-select question, the typed-answer field and the
// "Open in" link, with what the user ticked or typed and whether the request is answered.
// Hands each answer to `decide`, once unless the request may be answered again. Main thread.

#include <functional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>

#include "approval/approval_card_values.h"
#include "approval/display_preferences.h"
#include "approval/panel_style.h"
#include "approval/ticked_options.h"
#include "model/agent_models.h"
#include "model/clock.h"

class QLineEdit;
class QWidget;

namespace zembrol {

class PanelButton;
class SymbolButton;

class ApprovalCardAnswers : public QObject {
  Q_OBJECT
 public:
  // `request` and `preferences` must outlive the answers.
  ApprovalCardAnswers(const NormalizedAgentRequest& request,
                      const DisplayPreferencesSource& preferences,
                      std::function<void(const AgentDecision&)> decide, QObject* parent);

  // Another request: not answered, nothing ticked, nothing typed.
  void startAfresh();
  // Before a new drawing: the request's items at `now`, in `palette`'s colours. Only answers
  // stay ticked, and the rows of the last drawing are forgotten.
  void prepare(const ColorPalette& palette, Date now);
  // The rows of one drawing, each built at most once.
  QWidget* buildActionsArea(bool expanded, QWidget* parent);
  QWidget* buildTypedAnswerField(QWidget* parent);
  QWidget* buildOpenInRow(QWidget* parent);
  // Enables the rows, and the send buttons, as far as the request still takes answers.
  void applySubmitted();

  // Answers Deny, as Escape does; false when the request offers no deny.
  bool deny();
  bool isSubmitted() const { return m_submitted; }
  void resetSubmitted();
  const QString& typedText() const { return m_typedText; }
  const std::set<int>& chosenItems() const { return m_chosen.keys(); }
  const std::vector<ActionItem>& items() const { return m_items; }
  bool inColumn() const { return m_inColumn; }

 private:
  QWidget* actionButton(const ActionItem& item, bool stretch, QWidget* parent);
  QWidget* optionRow(const ActionItem& item, QWidget* parent);
  // Clicks answer at once, or on a multi-select question tick the option.
  void connectAction(PanelButton* button, const ActionItem& item);
  QWidget* sendChoicesButton(QWidget* parent);

  void perform(const ActionItem& item);
  void submitTypedAnswer();
  void toggleChoice(int itemID, bool chosen);
  void sendChoices();
  std::optional<AgentDecision> chosenAnswer() const;
  void markSubmitted();
  void updateSendButton();
  void updateSendChoices();
  bool canSendTypedAnswer() const;
  QColor primaryColor() const;

  const NormalizedAgentRequest& m_request;
  const DisplayPreferencesSource& m_preferences;
  std::function<void(const AgentDecision&)> m_decide;
  ColorPalette m_palette{};

  bool m_submitted = false;
  QString m_typedText;
  TickedOptions<int> m_chosen;
  std::vector<ActionItem> m_items;
  bool m_inColumn = false;

  QWidget* m_actionsArea = nullptr;
  QWidget* m_typedField = nullptr;
  QLineEdit* m_typedInput = nullptr;
  SymbolButton* m_sendButton = nullptr;
  PanelButton* m_sendChoices = nullptr;
  QWidget* m_openInRow = nullptr;
};

}  // namespace zembrol
