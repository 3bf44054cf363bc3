/*
 * Splits the agents with pending requests into visible and hidden, turns the visible ones and
 * their measured heights into abutting frames, and turns those frames into corner radii and one
 * closed path. Urgency drives both the choice of columns when space is short and the choice of the
 * column a swap gives up. The swap runs columnLayout itself and returns a pin, which takes effect
 * once it is passed back in as pinnedVisible. No state is kept between calls, so the visible list,
 * the frames and the hidden count agree as long as they come from the same groups.
 */
#include "approval/queue_layout.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zembrol {

double queueOuterRadius(ApprovalCardStyle style) {
  return style == ApprovalCardStyle::corner ? 36 : 28;
}

double queueTopCornerRadius(ApprovalCardStyle style) {
  return style == ApprovalCardStyle::corner ? 36 : 0;
}

// The result points into `groups` and holds until that vector is changed or destroyed.
const QueueGroup* queueGroup(const std::vector<QueueGroup>& groups, AgentProvider provider) {
  for (const QueueGroup& group : groups) {
    if (group.first == provider) return &group;
  }
  return nullptr;
}

QueueUrgency urgency(const std::vector<QueueGroup>& groups, AgentProvider provider) {
  QueueUrgency result;
  const QueueGroup* group = queueGroup(groups, provider);
  if (!group) return result;
  for (const NormalizedAgentRequest& request : group->second) {
    result.risky = result.risky || isRisky(request.risk);
    // Starts from Date::max, so a group without requests ranks behind a group of the same risk
    // that has one.
    result.oldest = std::min(result.oldest, request.createdAt);
  }
  return result;
}

namespace {

std::vector<AgentProvider> providersOf(const std::vector<QueueGroup>& groups) {
  std::vector<AgentProvider> providers;
  for (const QueueGroup& group : groups) providers.push_back(group.first);
  return providers;
}

bool contains(const std::vector<AgentProvider>& list, AgentProvider provider) {
  return std::find(list.begin(), list.end(), provider) != list.end();
}

}  // namespace

QueueColumnLayout columnLayout(const std::vector<QueueGroup>& groups, double availableWidth,
                               const std::optional<std::vector<AgentProvider>>& pinnedVisible) {
  QueueColumnLayout layout;
  const std::size_t n = groups.size();
  if (n == 0) return layout;
  const std::vector<AgentProvider> given = providersOf(groups);

  // NaN fails this comparison: a width that is not a number is the narrow case.
  if (availableWidth >= kQueueMinColumnWidth * static_cast<double>(n)) {
    layout.visible = given;
    // The sort is stable, so agents keep their given order within the risky and the calm ones: A,
    // B (risky), C becomes B, A, C.
    std::stable_sort(layout.visible.begin(), layout.visible.end(),
                     [&](AgentProvider a, AgentProvider b) {
                       return urgency(groups, a).risky && !urgency(groups, b).risky;
                     });
    // Four groups in 1100 get 275 each; three in 1200 would get 400 and are held to 300, which
    // leaves the rest of the width unused.
    layout.columnWidth =
        std::min(std::max(availableWidth / static_cast<double>(n), kQueueMinColumnWidth),
                 kQueueMaxColumnWidth);
    return layout;
  }

  layout.columnWidth = kQueueMinColumnWidth;
  // Fewer than three groups can land here too: two in a width of 400 miss the 496 they need, so
  // both stay visible at 248 and none is hidden.
  const std::size_t shown = std::min(n, kQueueShortColumns);
  std::vector<AgentProvider> chosen;
  // Only membership of the pin counts; it applies while it names exactly as many providers as
  // fit and every one of them still has a group.
  if (pinnedVisible && pinnedVisible->size() == shown &&
      std::all_of(pinnedVisible->begin(), pinnedVisible->end(),
                  [&](AgentProvider p) { return queueGroup(groups, p) != nullptr; })) {
    chosen = *pinnedVisible;
  } else {
    std::vector<AgentProvider> ranked = given;
    // Risky agents lead, then the one waiting longest; a tie on both keeps the given order.
    std::stable_sort(ranked.begin(), ranked.end(), [&](AgentProvider a, AgentProvider b) {
      const QueueUrgency ua = urgency(groups, a);
      const QueueUrgency ub = urgency(groups, b);
      if (ua.risky != ub.risky) return ua.risky;
      return ua.oldest < ub.oldest;
    });
    chosen.assign(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown));
  }
  // Walks the given order and not the chosen one, so neither the ranking nor the order inside a
  // pin moves a column.
  for (AgentProvider provider : given) {
    (contains(chosen, provider) ? layout.visible : layout.hidden).push_back(provider);
  }
  return layout;
}

std::vector<ColumnGeometry> columnFrames(const std::vector<AgentProvider>& visible,
                                         double columnWidth, double maxColumnHeight,
                                         const std::map<AgentProvider, double>& measuredHeights) {
  std::vector<ColumnGeometry> frames;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const auto measured = measuredHeights.find(visible[i]);
    const double height =
        measured == measuredHeights.end() ? kQueueUnmeasuredHeight : measured->second;
    // A cap that is not a number caps nothing.
    frames.push_back({static_cast<double>(i) * columnWidth, columnWidth,
                      std::isnan(maxColumnHeight) ? height : std::min(maxColumnHeight, height)});
  }
  return frames;
}

double bottomLeadingRadius(const std::vector<ColumnGeometry>& columns, std::size_t index,
                           double outerRadius) {
  if (index >= columns.size()) return 0;
  const double h = columns[index].height;
  if (index == 0) return std::min(outerRadius, h / 2);
  const double left = columns[index - 1].height;
  // A corner is exposed only where this column hangs below its neighbour, and it is no rounder
  // than the drop: with an outer radius of 36, 300 beside 290 gets 10, 300 beside 200 gets 36.
  // Equal heights give 0, so the lower edge runs straight through.
  return h > left ? std::min({outerRadius, h / 2, h - left}) : 0;
}

double bottomTrailingRadius(const std::vector<ColumnGeometry>& columns, std::size_t index,
                            double outerRadius) {
  if (index >= columns.size()) return 0;
  const double h = columns[index].height;
  if (index + 1 == columns.size()) return std::min(outerRadius, h / 2);
  const double right = columns[index + 1].height;
  return h > right ? std::min({outerRadius, h / 2, h - right}) : 0;
}

double tallestColumnHeight(const std::vector<ColumnGeometry>& columns) {
  if (columns.empty()) return kQueueUnmeasuredHeight;
  double tallest = columns.front().height;
  for (const ColumnGeometry& column : columns) tallest = std::max(tallest, column.height);
  return tallest;
}

int hiddenRequestCount(const std::vector<QueueGroup>& groups,
                       const std::vector<AgentProvider>& hidden) {
  int count = 0;
  for (AgentProvider provider : hidden) {
    if (const QueueGroup* group = queueGroup(groups, provider)) {
      count += static_cast<int>(group->second.size());
    }
  }
  return count;
}

std::optional<AgentProvider> leastUrgentVisibleProvider(const std::vector<QueueGroup>& groups,
                                                        const std::vector<AgentProvider>& visible) {
  if (visible.empty()) return std::nullopt;
  AgentProvider candidate = visible.front();
  QueueUrgency candidateUrgency = urgency(groups, candidate);
  for (std::size_t i = 1; i < visible.size(); ++i) {
    const QueueUrgency u = urgency(groups, visible[i]);
    // Risk decides first; among equals a later oldest request presses less and takes over.
    const bool replaces =
        u.risky != candidateUrgency.risky ? !u.risky : u.oldest > candidateUrgency.oldest;
    if (replaces) {
      candidate = visible[i];
      candidateUrgency = u;
    }
  }
  return candidate;
}

std::optional<std::vector<AgentProvider>> swappedInNextHiddenAgent(
    const std::vector<QueueGroup>& groups, double availableWidth,
    const std::optional<std::vector<AgentProvider>>& pinnedVisible) {
  const QueueColumnLayout layout = columnLayout(groups, availableWidth, pinnedVisible);
  const std::optional<AgentProvider> evicted = leastUrgentVisibleProvider(groups, layout.visible);
  if (!evicted || layout.hidden.empty()) return std::nullopt;
  std::vector<AgentProvider> pin;
  for (AgentProvider provider : layout.visible) {
    if (provider != *evicted) pin.push_back(provider);
  }
  // One provider leaves and one joins, so the pin keeps the size that columnLayout checks for.
  // With A, B, C visible, D hidden and B least urgent, the pin is A, C, D.
  pin.push_back(layout.hidden.front());
  return pin;
}

namespace {

// An arc about (cx, cy) from `from` to `to` degrees, angles turning from +x towards +y (down
// the screen); Qt counts its angles the other way.
void arc(QPainterPath& path, double cx, double cy, double r, double from, double to) {
  // Both the start and the sweep change sign: 180 to 270 becomes a start of -180 and a sweep of
  // -90, which runs from the left point of the circle up to its top.
  path.arcTo(QRectF(cx - r, cy - r, 2 * r, 2 * r), -from, -(to - from));
}

}  // namespace

QPainterPath queueColumnsOutline(const std::vector<ColumnGeometry>& columns, double topCornerRadius,
                                 double outerRadius, const QRectF& rect) {
  QPainterPath path;
  if (columns.empty()) {
    path.addRect(rect);
    return path;
  }
  const double R = outerRadius;
  const ColumnGeometry& last = columns.back();
  const double W = last.x + last.width;
  double hmin = columns.front().height;
  for (const ColumnGeometry& c : columns) hmin = std::min(hmin, c.height);
  // Bounded by the shortest column, so the top arcs fit whichever column is at the edge: a
  // shortest height of 30 turns 36 into 15.
  const double t = std::max(0.0, std::min({topCornerRadius, W / 2, hmin / 2}));

  // The path runs clockwise: along the top, down the right edge, back under the columns from right
  // to left, and up the left edge.
  path.moveTo(0, t);
  if (t > 0) {
    arc(path, t, t, t, 180, 270);
    path.lineTo(W - t, 0);
    arc(path, W - t, t, t, 270, 360);
  } else {
    path.lineTo(W, 0);
  }
  {
    const double h = last.height;
    const double r = std::min(h / 2, R);
    path.lineTo(W, std::max(h - r, 0.0));
    arc(path, W - r, h - r, r, 0, 90);
  }
  // Tests before it decrements, so the body sees size - 1 down to 0 and the unsigned index does
  // not wrap inside it.
  for (std::size_t k = columns.size(); k-- > 0;) {
    const double xj = columns[k].x;
    const double hj = columns[k].height;
    if (k == 0) {
      const double r = std::min(hj / 2, R);
      path.lineTo(xj + r, hj);
      arc(path, xj + r, hj - r, r, 90, 180);
      continue;
    }
    const double hl = columns[k - 1].height;
    if (hj == hl) {
      path.lineTo(xj, hj);
    } else if (hj < hl) {
      // The left neighbour is taller: go down its exposed edge and round its lower right corner.
      // The radius matches bottomTrailingRadius; for 300 beside 280 it is 20, so the arc starts
      // right at the shorter column's bottom.
      const double r = std::min({hl / 2, R, hl - hj});
      path.lineTo(xj, hj);
      path.lineTo(xj, hl - r);
      arc(path, xj - r, hl - r, r, 0, 90);
    } else {
      // This column is taller: round its own lower left corner, then climb to the neighbour's
      // bottom. The radius stops at the drop, so the arc never ends above that bottom.
      const double r = std::min({hj / 2, R, hj - hl});
      path.lineTo(xj + r, hj);
      arc(path, xj + r, hj - r, r, 90, 180);
      path.lineTo(xj, hl);
    }
  }
  path.lineTo(0, t);
  path.closeSubpath();
  return path;
}

}  // namespace zembrol
