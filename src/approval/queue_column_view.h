#pragma once
// One agent's column of the queue: a header, then the agent's requests as cells in a scroll
// area of bounded height, with a footer that shows the rest of a long column. Keeps its cells
// by request id, fades cells in and out as they come and go, and tells the container its
// height; decisions go out through a callback. Main thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include "approval/queue_request_cell.h"

class QScrollArea;
class QScrollBar;

namespace zembrol {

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

}  // namespace zembrol
