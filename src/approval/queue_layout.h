#pragma once
// The arithmetic of the queue columns: which agents get a column and how wide, the urgency
// that decides it, the columns' frames and lower corners, the chip's swap, and the one outline
// around columns of unequal height. Pure functions of their arguments, no widgets.

#include <map>
#include <optional>
#include <vector>

#include <QPainterPath>

#include "approval/approval_card_values.h"
#include "model/agent_models.h"
#include "model/agent_request_store.h"

namespace zembrol {

using QueueGroup = AgentRequestStore::ProviderRequests;

inline constexpr double kQueueMinColumnWidth = 248;
inline constexpr double kQueueMaxColumnWidth = 300;
inline constexpr std::size_t kQueueShortColumns = 3;
inline constexpr double kQueueUnmeasuredHeight = 30;

// A column in the columns block's own coordinates (x from its leading edge, y down).
struct ColumnGeometry {
  double x = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const ColumnGeometry&, const ColumnGeometry&) = default;
};

struct QueueUrgency {
  bool risky = false;
  Date oldest = Date::max();
  friend bool operator==(const QueueUrgency&, const QueueUrgency&) = default;
};

struct QueueColumnLayout {
  std::vector<AgentProvider> visible;
  std::vector<AgentProvider> hidden;
  double columnWidth = kQueueMaxColumnWidth;
  friend bool operator==(const QueueColumnLayout&, const QueueColumnLayout&) = default;
};

// Corner radii of the outline for a style: outer 36 / 28, top 36 / 0.
double queueOuterRadius(ApprovalCardStyle style);
double queueTopCornerRadius(ApprovalCardStyle style);

// The first group of `provider`, or none.
const QueueGroup* queueGroup(const std::vector<QueueGroup>& groups, AgentProvider provider);
// Any risky request, and the earliest createdAt; (false, max) for a provider without a group.
QueueUrgency urgency(const std::vector<QueueGroup>& groups, AgentProvider provider);

// Every group in the wide case (risky ones first); three chosen by the pin when it still fits,
// else by urgency, otherwise. The columns keep the order of `groups` either way. A width that
// is not a number is the narrow case.
QueueColumnLayout columnLayout(const std::vector<QueueGroup>& groups, double availableWidth,
                               const std::optional<std::vector<AgentProvider>>& pinnedVisible);

// Abutting columns of `columnWidth`, each min(maxHeight, measured), 30 when not measured.
std::vector<ColumnGeometry> columnFrames(const std::vector<AgentProvider>& visible,
                                         double columnWidth, double maxColumnHeight,
                                         const std::map<AgentProvider, double>& measuredHeights);
double bottomLeadingRadius(const std::vector<ColumnGeometry>& columns, std::size_t index,
                           double outerRadius);
double bottomTrailingRadius(const std::vector<ColumnGeometry>& columns, std::size_t index,
                            double outerRadius);
// The tallest column, 30 when there are none.
double tallestColumnHeight(const std::vector<ColumnGeometry>& columns);

// The requests of the hidden providers.
int hiddenRequestCount(const std::vector<QueueGroup>& groups,
                       const std::vector<AgentProvider>& hidden);
// The visible provider whose requests press least: not risky before risky, then the youngest
// oldest request; ties keep the earlier one.
std::optional<AgentProvider> leastUrgentVisibleProvider(const std::vector<QueueGroup>& groups,
                                                        const std::vector<AgentProvider>& visible);
// The pin after a chip press: the visible providers less the least urgent, plus the first
// hidden one; none when nothing can be swapped.
std::optional<std::vector<AgentProvider>> swappedInNextHiddenAgent(
    const std::vector<QueueGroup>& groups, double availableWidth,
    const std::optional<std::vector<AgentProvider>>& pinnedVisible);

// The outline around `columns` in `rect` (the block's own rectangle, origin at its top-left):
// the rectangle itself without columns.
QPainterPath queueColumnsOutline(const std::vector<ColumnGeometry>& columns, double topCornerRadius,
                                 double outerRadius, const QRectF& rect);

}  // namespace zembrol
