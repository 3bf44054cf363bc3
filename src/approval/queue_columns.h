#pragma once
// The queue columns: several pending requests side by side, one column per agent (each a
// QueueColumnView). The container lays the columns out, picks which agents get one when space
// is short, moves them as that changes, draws one outline and glass around columns of unequal
// height, offers a chip that swaps in a hidden agent and a collapse button. Nothing here
// changes a request: decisions, height changes and the collapse go out through callbacks.
// Main thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include "approval/queue_column_view.h"
#include "approval/queue_layout.h"
#include "approval/queue_request_cell.h"

namespace zembrol {

class ClickGuard;

struct QueueColumnsInputs {
  std::vector<QueueGroup> groups;
  ApprovalCardStyle style = ApprovalCardStyle::corner;
  double topInset = 0;
  double maxColumnHeight = 600;
  double availableWidth = 900;
  std::function<std::optional<EscalationInfo>(const NormalizedAgentRequest&)> escalation;
  std::function<void(const NormalizedAgentRequest&, const AgentDecision&)> decide;
  std::function<void()> layoutChanged;
  std::function<void()> dismiss;
};

class QueueColumnsContainer : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kChipWidth = 64;
  static constexpr int kChipHeight = 78;
  static constexpr int kChipSpacing = 10;
  static constexpr int kSeamWidth = 64;

  QueueColumnsContainer(QueueColumnsInputs inputs, ApprovalCardContext context,
                        QWidget* parent = nullptr);
  ~QueueColumnsContainer() override;

  // Replaces the inputs; columns are kept by provider, so the pin, the measured heights and
  // every column's and cell's state survive.
  void setInputs(QueueColumnsInputs inputs);
  const QueueColumnsInputs& inputs() const { return m_inputs; }

  QueueColumnLayout columnLayout() const;
  std::vector<ColumnGeometry> columnFrames() const;
  double tallestColumnHeight() const;
  QPainterPath outline() const;
  // The chip's action.
  void swapInNextHiddenAgent();
  // A request answered elsewhere and back to pending takes answers again.
  void reviveCells(const std::vector<std::string>& pendingIDs);

  const std::map<AgentProvider, double>& measuredHeights() const { return m_measuredHeights; }
  const std::optional<std::vector<AgentProvider>>& pinnedVisible() const { return m_pinnedVisible; }
  QueueColumnView* column(AgentProvider provider) const;
  QAbstractButton* chip() const { return m_chip; }
  QAbstractButton* collapseButton() const { return m_collapse; }
  // How often the tallest column's change was animated (notch style only).
  int tallestHeightAnimations() const { return m_tallestAnimations; }
  // Ignores clicks for a moment after the requests under the pointer changed.
  const ClickGuard& clickGuard() const { return *m_clickGuard; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh(bool measure);
  void measure();
  void relayout();
  void animateTallest(const std::vector<ColumnGeometry>& from);
  void animateFrames(const std::vector<ColumnGeometry>& from);
  void placeColumns();
  QueueColumnInputs columnInputs(const QueueGroup& group, std::size_t index,
                                 const QueueColumnLayout& layout,
                                 const std::vector<ColumnGeometry>& frames) const;
  DisplayPreferences preferences() const;
  // Each shown column's agent followed by its cells' request ids, left to right.
  std::vector<std::string> shownRequestIDs() const;

  QueueColumnsInputs m_inputs;
  ApprovalCardContext m_context;
  std::unique_ptr<DisplayPreferencesSource> m_ownPreferences;
  std::map<AgentProvider, double> m_measuredHeights;
  std::optional<std::vector<AgentProvider>> m_pinnedVisible;
  std::map<AgentProvider, QueueColumnView*> m_columns;
  QAbstractButton* m_chip = nullptr;
  QAbstractButton* m_collapse = nullptr;
  QWidget* m_stroke = nullptr;
  ClickGuard* m_clickGuard = nullptr;
  bool m_updating = false;
  // The frames on screen: the target ones, or on their way there in the notch style.
  std::vector<ColumnGeometry> m_shownFrames;
  QPointer<QVariantAnimation> m_frameAnimation;
  QueueColumnLayout m_lastLayout;
  bool m_laidOut = false;
  int m_tallestAnimations = 0;
};

}  // namespace zembrol
