#pragma once
// The queue columns: several pending requests side by side, one column per agent. A column is
// a header, then the agent's requests as cells in a scroll area of bounded height, with a
// footer that shows the rest of a long column. The container lays the columns out, picks which
// agents get one when space is short, draws one outline and glass around columns of unequal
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

#include "approval/queue_layout.h"
#include "approval/queue_request_cell.h"

class QScrollArea;
class QScrollBar;

namespace zembrol {

class ClickGuard;

// The title row of a column: the agent's dot and name, a warning sign when a request is risky,
// and the number of requests.
class QueueColumnHeader : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 30;
  QueueColumnHeader(AgentProvider provider, int count, bool hasRisky, const PaletteSource& palette,
                    QWidget* parent = nullptr);
  QString pillText() const;
  bool showsWarning() const { return m_hasRisky; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  AgentProvider m_provider;
  int m_count;
  bool m_hasRisky;
  const PaletteSource& m_palette;
};

struct QueueColumnInputs {
  AgentProvider provider = AgentProvider::claudeCode;
  std::vector<NormalizedAgentRequest> requests;
  int width = 248;
  double topInset = 0;
  double maxHeight = 400;
  std::function<std::optional<EscalationInfo>(const NormalizedAgentRequest&)> escalation;
  std::function<void(const NormalizedAgentRequest&, const AgentDecision&)> decide;
  bool animateCellExpansionInternally = false;
  double bottomLeadingRadius = 0;
  double bottomTrailingRadius = 0;
};

class QueueColumnView : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::size_t kCollapsedCells = 3;
  static constexpr int kFadeHeight = 24;

  QueueColumnView(QueueColumnInputs inputs, ApprovalCardContext context, QWidget* parent = nullptr);
  ~QueueColumnView() override;
  // Replaces the inputs; cells are kept by request id, and the expansion stays.
  void setInputs(QueueColumnInputs inputs);
  const QueueColumnInputs& inputs() const { return m_inputs; }
  // Told after the column's full height changed.
  std::function<void()> heightChanged;

  bool isExpanded() const { return m_expanded; }
  void expand();
  bool contentOverflows() const { return m_contentOverflows; }
  // The cells shown, top to bottom.
  std::vector<QueueRequestCell*> cells() const;
  QueueRequestCell* cell(const std::string& id) const;
  QueueColumnHeader* header() const { return m_header; }
  QAbstractButton* footer() const { return m_footer; }
  QWidget* headerHairline() const { return m_headerHairline; }
  QScrollArea* scrollArea() const { return m_scroll; }
  QScrollBar* scrollIndicator() const { return m_indicator; }
  int hiddenRiskyCount() const;
  // The column's natural height: inset, header, hairline and the scroll area.
  int fullHeight() const { return m_fullHeight; }
  // The motion of an expansion or of cells coming and going, while it runs.
  QVariantAnimation* motion() const { return m_motion; }

 private:
  void rebuild();
  // Reveals the new height from `fromHeight`, fades `entering` cells in and `leaving`
  // pictures of the cells that went out.
  void animateChange(int fromHeight, std::vector<QPointer<QWidget>> entering,
                     std::vector<QPointer<QWidget>> leaving);
  std::vector<NormalizedAgentRequest> visibleRequests() const;
  void cellHeightChanged();
  void relayout();

  QueueColumnInputs m_inputs;
  ApprovalCardContext m_context;
  bool m_expanded = false;
  bool m_contentOverflows = false;
  int m_fullHeight = 0;
  bool m_building = false;

  QueueColumnHeader* m_header = nullptr;
  QWidget* m_headerHairline = nullptr;
  QScrollArea* m_scroll = nullptr;
  QWidget* m_content = nullptr;
  QScrollBar* m_indicator = nullptr;
  QAbstractButton* m_footer = nullptr;
  std::map<std::string, QueueRequestCell*> m_cells;
  std::vector<QWidget*> m_separators;
  std::vector<std::string> m_shownIds;
  bool m_shownExpanded = false;
  bool m_built = false;
  QPointer<QVariantAnimation> m_motion;
};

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
