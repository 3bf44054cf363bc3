#pragma once
// The approval card: the view of one pending request. It shows who asks, what it wants and how
// risky it is, offers the agent's own answers, and reports the user's choice through `decide`;
// it never changes the request. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QString>
#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include "approval/approval_card_values.h"
#include "approval/display_preferences.h"
#include "approval/panel_style.h"
#include "model/agent_models.h"
#include "model/clock.h"
#include "model/scheduler.h"

class QVBoxLayout;

namespace zembrol {

class FrameClock;

class ApprovalCardAnswers;
class ClickGuard;
class ElidedLabel;
class SymbolButton;

// What the host gives the card. A callback may replace the inputs (setInputs) but must not
// delete the card: use deleteLater.
struct ApprovalCardInputs {
  NormalizedAgentRequest request;
  int queuedCount = 0;                     // other pending requests
  int position = 1;                        // this request's place among them, from 1
  std::function<void(int step)> onSelect;  // -1 previous, +1 next; empty: no step buttons
  ApprovalCardStyle style = ApprovalCardStyle::corner;
  double topInset = 0;  // the notch band above the content (notch style)
  std::function<std::optional<EscalationInfo>()> escalation;
  std::function<void(const AgentDecision&)> decide;
  std::function<void()> dismiss;
  std::function<void()> layoutChanged;
  bool startExpanded = false;
};

// The card's surroundings; every pointer must outlive the card.
struct ApprovalCardContext {
  const Clock* clock = nullptr;  // null: the system clock
  // Ticks the countdown (1 s) and the escalation bar (0.1 s, 1 s under Reduce Motion) while
  // the card is shown; null: they are drawn when the card is, and do not tick.
  Scheduler* scheduler = nullptr;
  DisplayPreferencesSource* preferences = nullptr;  // null: everything off
  PaletteSource palette;                            // empty: the stored colour choices
  FrameClock* frames = nullptr;                     // moves the pill's pulse; null: the shared one
};

// Fills in what the host left out of `context`: the stored colour choices, and preferences with
// everything off, which the returned object holds (null when the host gave preferences).
std::unique_ptr<DisplayPreferencesSource> completeContext(ApprovalCardContext& context);

class AgentApprovalCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 360;
  static constexpr int kHorizontalPadding = 20;
  static constexpr int kContentWidth = kWidth - 2 * kHorizontalPadding;

  AgentApprovalCard(ApprovalCardInputs inputs, ApprovalCardContext context,
                    QWidget* parent = nullptr);
  ~AgentApprovalCard() override;

  // Replaces the inputs; a new request id starts afresh (not submitted, not expanded by the
  // user, no typed text).
  void setInputs(ApprovalCardInputs inputs);
  const ApprovalCardInputs& inputs() const { return m_inputs; }

  bool isExpanded() const;
  bool isSubmitted() const;
  // Takes answers again (the request is back to pending after its answer was refused); the
  // rest of the view state stays.
  void resetSubmitted();
  const QString& typedText() const;
  // The options ticked on a multi-select question (item ids), sent together by "Send".
  const std::set<int>& chosenItems() const;
  // The items of the current drawing.
  const std::vector<ActionItem>& actionItems() const;
  // Whether the actions stand in a column (four or more flexible items).
  bool actionsInColumn() const;

  void toggleExpanded();
  // The card's height once its expansion motion (notch style) has settled.
  int settledHeight() const { return m_settledHeight; }
  // The expansion's motion while it runs (notch style).
  QVariantAnimation* expansionMotion() const { return m_expansion; }

  // Top padding of the content for the style and inset.
  int topPadding() const;
  // Ignores clicks for a moment after the card turned to another request.
  const ClickGuard& clickGuard() const { return *m_clickGuard; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Escape is Deny.
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild();
  QWidget* buildHeaderRow(QWidget* parent);
  QWidget* buildTitleRow(QWidget* parent);
  QWidget* buildCountdownRow(QWidget* parent);

  void fitHeight();
  // Draws the card from `fromHeight` to its new height with the panel's curve.
  void animateExpansion(int fromHeight);
  void announceLayoutChange();
  // The content transition of a card reused for another request, from the picture before.
  void swapContent(QPixmap before);
  QPixmap grabBody();
  std::optional<EscalationInfo> currentEscalation() const;
  // Shows or hides the countdown row; true when that changed the card's height.
  bool refreshCountdown();
  // The countdown ticks while the card is shown, the bar only while an escalation is too.
  void startTicking();
  void stopTicking();
  void scheduleCountdownTick(std::chrono::milliseconds delay);
  void scheduleBarTick();
  void countdownTick();
  void barTick();

  const Clock& clock() const;
  DisplayPreferences preferences() const;
  QColor primaryColor() const;

  ApprovalCardInputs m_inputs;
  ApprovalCardContext m_context;
  std::unique_ptr<DisplayPreferencesSource> m_ownPreferences;
  ColorPalette m_palette{};

  // View state; reset for every new request (the answers' too).
  std::optional<bool> m_userExpanded;
  ApprovalCardAnswers* m_answers = nullptr;

  QVBoxLayout* m_outer = nullptr;
  QWidget* m_body = nullptr;
  QPointer<QVariantAnimation> m_contentSwap;
  QPointer<QVariantAnimation> m_expansion;
  int m_settledHeight = 0;
  int m_motionHeight = 0;               // the widget's height while the expansion moves
  std::optional<double> m_drawnHeight;  // the outline's height while it moves
  QWidget* m_countdownRow = nullptr;
  ElidedLabel* m_countdownText = nullptr;
  SymbolButton* m_expandToggle = nullptr;
  ClickGuard* m_clickGuard = nullptr;

  Scheduler::TimerId m_countdownTimer = 0;
  Scheduler::TimerId m_barTimer = 0;
};

}  // namespace zembrol
