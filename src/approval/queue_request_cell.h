#pragma once
// QueueRequestCell: one pending request in an agent's column of the queue layout. A compact
// card (project, live age, escalation ring, expand chevron, risk badge or title, the text, and
// the agent's own buttons) that reports the user's choice through `decide` and answers only
// once. Main thread only.

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QWidget>

#include "approval/agent_approval_card.h"
#include "approval/queue_cell_actions.h"
#include "approval/queue_texts.h"

class QPainter;
class QVariantAnimation;

namespace zembrol {

// The expansion fade: the content's opacity, and a lift of 3 points while it is not yet
// shown (offset −3 × (1 − opacity)), drawn without moving the widget in its layout.
class ExpansionFadeEffect : public QGraphicsOpacityEffect {
  Q_OBJECT
 public:
  static constexpr double kLift = 3;
  using QGraphicsOpacityEffect::QGraphicsOpacityEffect;
  void setFade(double opacity);
  double offset() const { return m_offset; }

 protected:
  void draw(QPainter* painter) override;
  QRectF boundingRectFor(const QRectF& rect) const override;

 private:
  double m_offset = 0;
};

class ElidedLabel;
class SymbolButton;

// The 14-point ring that empties as the request nears its move to the phone.
class EscalationRing : public QWidget {
  Q_OBJECT
 public:
  EscalationRing(QColor color, QWidget* parent = nullptr);
  void setState(std::optional<EscalationInfo> escalation, Date now);
  // The part of the ring drawn; none without escalation (a faint placeholder circle).
  std::optional<double> fraction() const { return m_fraction; }
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor m_color;
  std::optional<double> m_fraction;
};

struct QueueCellInputs {
  NormalizedAgentRequest request;
  int width = 248;
  std::function<std::optional<EscalationInfo>()> escalation;
  std::function<void(const AgentDecision&)> decide;
  bool animateExpansionInternally = false;
  double bottomLeading = 0;
  double bottomTrailing = 0;
};

class QueueRequestCell : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPadding = 16;
  static constexpr int kExpandedTextMaxHeight = 160;
  static constexpr auto kCollapseDelay = std::chrono::milliseconds(140);

  QueueRequestCell(QueueCellInputs inputs, ApprovalCardContext context, QWidget* parent = nullptr);
  ~QueueRequestCell() override;

  // Replaces the inputs; a new request id resets the transient state (the expansion stays).
  void setInputs(QueueCellInputs inputs);
  const QueueCellInputs& inputs() const { return m_inputs; }
  // Told after the cell's height changed.
  std::function<void()> heightChanged;

  void toggleExpanded();
  void resetTransientState();
  // Sends a decision once (observed sessions and chat apps may be answered again).
  void perform(const AgentDecision& decision);
  // Takes answers again, for a request that came back to pending.
  void resetSubmitted();

  bool isExpanded() const { return m_expanded; }
  bool isExpandedContentVisible() const { return m_expandedContentVisible; }
  int expansionTransitionGeneration() const { return m_generation; }
  bool isSubmitted() const;
  // The ticked options of a multi-select question (places among the offered decisions).
  const std::set<std::size_t>& chosenOptions() const;
  const std::vector<CellAction>& actions() const { return m_actions; }
  std::string accessibilitySummary() const;
  // The opacity of the fading parts (question text, expanded text, actions).
  double expansionFadeOpacity() const;
  QPainterPath shape() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild();
  QWidget* buildHeader(QWidget* parent);
  QWidget* buildSecondRow(QWidget* parent);
  QWidget* buildTextBlock(QWidget* parent);
  void fitHeight();
  void applyFade(double opacity);
  void animateFade(double to, int durationMs, bool easeIn);
  // The age and the ring tick only while the cell is shown (the ring only with an escalation).
  void scheduleAgeTick();
  void scheduleRingTick();
  void stopTicking();
  void refreshAge();
  void refreshRing();
  const Clock& clock() const;
  DisplayPreferences preferences() const;
  int contentWidth() const { return m_inputs.width - 2 * kPadding; }

  QueueCellInputs m_inputs;
  ApprovalCardContext m_context;
  std::unique_ptr<DisplayPreferencesSource> m_ownPreferences;
  ColorPalette m_palette{};
  std::vector<CellAction> m_actions;

  bool m_expanded = false;
  bool m_expandedContentVisible = false;
  int m_generation = 0;
  bool m_collapsePending = false;             // the content faded, the layout follows
  QueueCellActions* m_cellActions = nullptr;  // the answered state and ticks too

  QWidget* m_body = nullptr;
  ElidedLabel* m_age = nullptr;
  EscalationRing* m_ring = nullptr;
  SymbolButton* m_chevron = nullptr;
  std::optional<bool> m_chevronExpanded;  // as the last chevron was drawn
  std::vector<QPointer<QWidget>> m_fading;
  double m_fadeOpacity = 1;
  QPointer<QVariantAnimation> m_fadeAnimation;
  Scheduler::TimerId m_ageTimer = 0;
  Scheduler::TimerId m_ringTimer = 0;
};

}  // namespace zembrol
