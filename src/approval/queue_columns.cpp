/*
 * Joins the agents' columns into one glass panel, with a chip that swaps in an agent for whom
 * there is no room. refresh brings the column views in line with the inputs, measure reads their
 * heights back and, if they changed, runs refresh again without measuring, and relayout sizes the
 * container and places everything. columnFrames gives where the columns belong; m_shownFrames is
 * where they are drawn, and can differ from it while an animation runs. m_updating holds off the
 * columns' height reports during a refresh, so that one measure at the end covers them.
 */
#include "approval/queue_columns.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "approval/click_guard.h"
#include "approval/glass_fill.h"
#include "approval/host_callback.h"
#include "approval/panel_accessibility.h"
#include "approval/panel_widgets.h"
#include "approval/queue_texts.h"
#include "approval/queue_visuals.h"
#include "hud/panel_outline.h"
#include "model/localization.h"
#include "platform/qt_values.h"

namespace zembrol {
namespace {

// The chip that counts the agents without a column and swaps the next one in.
class ChipButton : public QAbstractButton {
 public:
  explicit ChipButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName("agentsChip");
    setFixedSize(QueueColumnsContainer::kChipWidth, QueueColumnsContainer::kChipHeight);
    setAccessibleDescription(qs(localized("Swaps in the next hidden agent")));
    setFocusPolicy(Qt::TabFocus);
    setFont(panelDigitsFont(11, QFont::Medium));  // the request count's
  }
  void setCounts(int agents, int requests) {
    m_lines = {qs(queueChipCountText(agents)), qs(queueChipAgentsText(agents)),
               qs(fillPlaceholders(localized("%lld"), {std::to_string(requests)}))};
    setText(m_lines.join(QLatin1Char('\n')));
    setAccessibleName(qs(queueChipAccessibilityText(agents, requests)));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    painter.fillPath(roundedRectPath(r, 14), withAlpha(Qt::white, 0.06));
    painter.setPen(QPen(withAlpha(Qt::white, 0.15), 0.75));
    painter.drawPath(roundedRectPath(r.adjusted(0.375, 0.375, -0.375, -0.375), 13.6));
    if (m_lines.size() != 3) return;
    const QFont fonts[] = {panelFont(14, QFont::DemiBold), panelFont(9), font()};
    const QColor colors[] = {panelPrimaryText(), panelSecondaryText(), panelSecondaryText()};
    double heights[3];
    // Two gaps of 2, then the three line heights: 17, 11 and 14 make 46, so in a chip 60 high the
    // text would start at 30 - 23 = 7.
    double total = 2 * 2;
    for (int i = 0; i < 3; ++i) total += heights[i] = QFontMetricsF(fonts[i]).height();
    double y = r.center().y() - total / 2;
    for (int i = 0; i < 3; ++i) {
      painter.setFont(fonts[i]);
      painter.setPen(colors[i]);
      painter.drawText(QRectF(0, y, r.width(), heights[i]), Qt::AlignCenter, m_lines[i]);
      y += heights[i] + 2;
    }
  }

 private:
  QStringList m_lines;
};

// The outline's thin white edge, above the columns.
class OutlineStroke : public QWidget {
 public:
  explicit OutlineStroke(QWidget* parent) : QWidget(parent) {
    // It covers the columns and is raised above them, so without this it would take their clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
  }
  QPainterPath path;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(withAlpha(Qt::white, 0.2), 0.75, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }
};

}  // namespace

// ---- QueueColumnsContainer ----

QueueColumnsContainer::QueueColumnsContainer(QueueColumnsInputs inputs, ApprovalCardContext context,
                                             QWidget* parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_context(std::move(context)) {
  // Comes first, because the code below uses the preferences without a null check.
  m_ownPreferences = completeContext(m_context);
  setObjectName("queueColumns");
  makeAccessibilityContainer(this);
  setAttribute(Qt::WA_TranslucentBackground);
  shapeWindowToOutline(this, [this] {
    // The chip beside the columns is part of the panel too.
    QPainterPath shape = outline();
    // isHidden reads the chip's own state, so the chip counts even while the window is not on
    // screen.
    if (m_chip && !m_chip->isHidden()) shape |= roundedRectPath(QRectF(m_chip->geometry()), 14);
    return shape;
  });
  if (!parent) setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);  // shown on its own
  auto* chip = new ChipButton(this);
  connect(chip, &QAbstractButton::clicked, this, [this] { swapInNextHiddenAgent(); });
  m_chip = chip;
  m_stroke = new OutlineStroke(this);
  m_clickGuard = new ClickGuard(this, m_context.clock, m_context.scheduler);
  connect(m_context.preferences, &DisplayPreferencesSource::changed, this,
          qOverload<>(&QWidget::update));
  refresh(true);
}

QueueColumnsContainer::~QueueColumnsContainer() {
  if (m_frameAnimation) m_frameAnimation->stop();
}

DisplayPreferences QueueColumnsContainer::preferences() const {
  return m_context.preferences->current();
}

void QueueColumnsContainer::setInputs(QueueColumnsInputs inputs) {
  const std::vector<std::string> before = shownRequestIDs();
  m_inputs = std::move(inputs);
  refresh(true);
  // Cells gone, come or moved: what is under the pointer may be another request now.
  if (isVisible() && !before.empty() && shownRequestIDs() != before) m_clickGuard->arm();
}

// A fingerprint of what lies where: columns A with r1, r2 and B with r3 give A, r1, r2, B, r3, and
// changing their places gives another list though the requests are the same.
std::vector<std::string> QueueColumnsContainer::shownRequestIDs() const {
  std::vector<std::string> ids;
  for (AgentProvider provider : columnLayout().visible) {
    ids.emplace_back(displayName(provider));  // a column moving sideways moves its cells
    if (QueueColumnView* c = column(provider)) {
      for (QueueRequestCell* cell : c->cells()) ids.push_back(cell->inputs().request.id);
    }
  }
  return ids;
}

// Worked out anew from the inputs and the pinned agents at each call, so it needs no updating. The
// namespace is spelled out because the plain name would find this member function.
QueueColumnLayout QueueColumnsContainer::columnLayout() const {
  return zembrol::columnLayout(m_inputs.groups, m_inputs.availableWidth, m_pinnedVisible);
}

std::vector<ColumnGeometry> QueueColumnsContainer::columnFrames() const {
  const QueueColumnLayout layout = columnLayout();
  return zembrol::columnFrames(layout.visible, layout.columnWidth, m_inputs.maxColumnHeight,
                               m_measuredHeights);
}

double QueueColumnsContainer::tallestColumnHeight() const {
  return zembrol::tallestColumnHeight(columnFrames());
}

// Follows m_shownFrames, so the window's shape, the edge and the fill move with an animation. The
// columns stand side by side: a last one at 248 and 248 wide gives a width of 496.
QPainterPath QueueColumnsContainer::outline() const {
  const std::vector<ColumnGeometry>& frames = m_shownFrames;
  const double width = frames.empty() ? 0 : frames.back().x + frames.back().width;
  return queueColumnsOutline(frames, queueTopCornerRadius(m_inputs.style),
                             queueOuterRadius(m_inputs.style),
                             QRectF(0, 0, width, zembrol::tallestColumnHeight(frames)));
}

QueueColumnView* QueueColumnsContainer::column(AgentProvider provider) const {
  const auto it = m_columns.find(provider);
  return it == m_columns.end() ? nullptr : it->second;
}

// No result means there is nothing to swap, and the pinned agents stay. The pin outlives
// setInputs, so later inputs are laid out with it.
void QueueColumnsContainer::swapInNextHiddenAgent() {
  std::optional<std::vector<AgentProvider>> pin =
      swappedInNextHiddenAgent(m_inputs.groups, m_inputs.availableWidth, m_pinnedVisible);
  if (!pin) return;
  m_pinnedVisible = std::move(pin);
  refresh(true);
}

// Searches the columns of hidden agents too, since m_columns keeps them; an id without a cell is
// passed over.
void QueueColumnsContainer::reviveCells(const std::vector<std::string>& pendingIDs) {
  for (const auto& [provider, column] : m_columns) {
    for (const std::string& id : pendingIDs) {
      if (QueueRequestCell* c = column->cell(id)) c->resetSubmitted();
    }
  }
}

QueueColumnInputs QueueColumnsContainer::columnInputs(
    const QueueGroup& group, std::size_t index, const QueueColumnLayout& layout,
    const std::vector<ColumnGeometry>& frames) const {
  QueueColumnInputs in;
  in.provider = group.first;
  in.requests = group.second;
  in.width = static_cast<int>(std::lround(layout.columnWidth));
  in.topInset = m_inputs.topInset;
  in.maxHeight = m_inputs.maxColumnHeight;
  // The callbacks are held by the column, so they go through a guarded pointer and read m_inputs
  // when called: they use the host's latest functions and do nothing once the container is gone.
  const QPointer<const QueueColumnsContainer> self(this);
  in.escalation = [self](const NormalizedAgentRequest& request) {
    return self && self->m_inputs.escalation ? self->m_inputs.escalation(request)
                                             : std::optional<EscalationInfo>{};
  };
  in.decide = [self](const NormalizedAgentRequest& request, const AgentDecision& decision) {
    if (self) callHost(self->m_inputs.decide, request, decision);
  };
  in.animateCellExpansionInternally = m_inputs.style == ApprovalCardStyle::notch;
  const double radius = queueOuterRadius(m_inputs.style);
  in.bottomLeadingRadius = bottomLeadingRadius(frames, index, radius);
  in.bottomTrailingRadius = bottomTrailingRadius(frames, index, radius);
  return in;
}

// With `measure` it ends in measure, which may call it once more with false; that pass goes
// straight to relayout, so the two cannot call each other endlessly.
void QueueColumnsContainer::refresh(bool measure) {
  m_updating = true;
  const QueueColumnLayout layout = columnLayout();
  const std::vector<ColumnGeometry> frames = columnFrames();
  // Columns of agents without a group are dropped; those of agents without room stay in the map.
  // Deletion waits, since a decision made inside a column may have brought the new inputs.
  for (auto it = m_columns.begin(); it != m_columns.end();) {
    if (queueGroup(m_inputs.groups, it->first)) {
      ++it;
      continue;
    }
    it->second->hide();
    it->second->deleteLater();
    it = m_columns.erase(it);
  }
  for (std::size_t i = 0; i < layout.visible.size(); ++i) {
    const AgentProvider provider = layout.visible[i];
    QueueColumnInputs in = columnInputs(*queueGroup(m_inputs.groups, provider), i, layout, frames);
    if (QueueColumnView* existing = column(provider)) {
      existing->setInputs(std::move(in));
      existing->show();
    } else {
      auto* created = new QueueColumnView(std::move(in), m_context, this);
      const QPointer<QueueColumnsContainer> self(this);
      created->heightChanged = [self] {
        if (self && !self->m_updating) self->measure();
      };
      m_columns[provider] = created;
      created->show();
    }
  }
  // A hidden agent's column keeps its state for when it is swapped back in.
  for (AgentProvider provider : layout.hidden) {
    if (QueueColumnView* hidden = column(provider)) hidden->hide();
  }

  m_chip->setVisible(!layout.hidden.empty());
  static_cast<ChipButton*>(m_chip)->setCounts(static_cast<int>(layout.hidden.size()),
                                              hiddenRequestCount(m_inputs.groups, layout.hidden));

  const bool notch = m_inputs.style == ApprovalCardStyle::notch;
  // The button is kept until the style changes, with the style it was made for noted in a
  // property, so an ordinary refresh leaves it alone.
  if (!m_collapse || m_collapse->property("notch").toBool() != notch) {
    delete m_collapse;
    auto* button = notch ? new SymbolButton(PanelSymbol::chevronUp, QSize(24, 24), 10.5,
                                            *m_context.preferences, this)
                         : new SymbolButton(PanelSymbol::chevronUp, QSize(26, 26), 9,
                                            *m_context.preferences, this);
    if (notch) {
      button->setBackground(SymbolButton::Background::panelCircle);
    } else {
      button->setBackground(SymbolButton::Background::filledCircle, withAlpha(Qt::white, 0.065));
      button->setSymbolColor(withAlpha(panelPrimaryText(), 0.72));
    }
    button->setObjectName("collapseButton");
    button->setProperty("notch", notch);
    button->setToolTip(qs(localized("Collapse (requests stay pending)")));
    button->setAccessibleName(qs(localized("Collapse")));
    button->setAccessibleDescription(qs(localized("The requests stay pending")));
    connect(button, &QAbstractButton::clicked, this, [this] { callHost(m_inputs.dismiss); });
    button->show();
    m_collapse = button;
  }
  m_updating = false;
  if (measure) {
    this->measure();
  } else {
    relayout();
  }
}

void QueueColumnsContainer::measure() {
  std::map<AgentProvider, double> heights;
  for (AgentProvider provider : columnLayout().visible) {
    if (QueueColumnView* c = column(provider)) heights[provider] = c->fullHeight();
  }
  // Unchanged heights need no second refresh; placing is enough, and the host is not told.
  if (heights == m_measuredHeights) {
    relayout();
    return;
  }
  // Copied now, because the refresh below ends in relayout, which moves m_shownFrames to the new
  // target.
  const std::vector<ColumnGeometry> before = m_shownFrames;
  m_measuredHeights = std::move(heights);
  refresh(false);  // the columns' lower corners follow the new heights
  if (m_inputs.style == ApprovalCardStyle::notch) animateTallest(before);
  callHost(m_inputs.layoutChanged);
}

void QueueColumnsContainer::animateTallest(const std::vector<ColumnGeometry>& from) {
  const std::vector<ColumnGeometry> to = columnFrames();
  // Columns are matched by place, so both sides need the same number. From heights 200 and 300 to
  // 260 and 300 the tallest stays 300 and nothing is animated.
  if (from.empty() || from.size() != to.size() ||
      zembrol::tallestColumnHeight(from) == zembrol::tallestColumnHeight(to)) {
    return;
  }
  ++m_tallestAnimations;
  animateFrames(from);
}

// The columns travel from `from` to where they belong now, with the queue's spring.
void QueueColumnsContainer::animateFrames(const std::vector<ColumnGeometry>& from) {
  // `from` holds the frames last shown, so a motion cut short goes on from where it stood.
  if (m_frameAnimation) m_frameAnimation->stop();
  QVariantAnimation* animation = queueAnimation(this, preferences().reduceMotion);
  animation->setObjectName("columnFramesAnimation");
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  connect(animation, &QVariantAnimation::valueChanged, this, [this, from](const QVariant& v) {
    // The target is read at every step, so heights that change on the way bend the motion to the
    // new place. If the number of columns changes, the steps stop having an effect and relayout's
    // frames stand.
    const std::vector<ColumnGeometry> target = columnFrames();
    if (target.size() != from.size()) return;
    const double t = v.toDouble();
    // From 0 to 248 at t = 0.25 gives 62. t is not clamped, so a spring that overshoots to 1.05
    // carries the value to 260.4.
    const auto lerp = [t](double a, double b) { return a + (b - a) * t; };
    m_shownFrames = target;
    for (std::size_t i = 0; i < target.size(); ++i) {
      m_shownFrames[i] = {lerp(from[i].x, target[i].x), lerp(from[i].width, target[i].width),
                          lerp(from[i].height, target[i].height)};
    }
    placeColumns();
  });
  m_frameAnimation = animation;
  m_shownFrames = from;
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void QueueColumnsContainer::relayout() {
  const QueueColumnLayout layout = columnLayout();
  const std::vector<ColumnGeometry> target = columnFrames();
  // Compares agents and column width but not heights, which animateTallest deals with; the first
  // layout has nothing to move from.
  const bool moved = m_laidOut && (layout.visible != m_lastLayout.visible ||
                                   layout.columnWidth != m_lastLayout.columnWidth);
  const std::vector<ColumnGeometry> before = m_shownFrames;
  m_lastLayout = layout;
  m_laidOut = true;
  // A running animation keeps its in-between frames and heads for the new target by itself, unless
  // the number of columns changed; then they jump there.
  if (!m_frameAnimation || m_shownFrames.size() != target.size()) m_shownFrames = target;
  if (moved && !before.empty() && before.size() == target.size()) animateFrames(before);
  const double blockWidth = target.empty() ? 0 : target.back().x + target.back().width;
  const double tallest = zembrol::tallestColumnHeight(target);
  const bool chip = !layout.hidden.empty();
  const int blockW = static_cast<int>(std::ceil(blockWidth));
  m_chip->move(blockW + kChipSpacing, 0);
  const int width = blockW + (chip ? kChipSpacing + kChipWidth : 0);
  const int height =
      static_cast<int>(std::ceil(std::max(tallest, chip ? double(kChipHeight) : 0.0)));
  // The target and not the shown frames set the size, so the container is final at once while
  // columns still travel. A chip sets a lower bound for the height, except when there are no
  // columns.
  setFixedSize(width, target.empty() ? static_cast<int>(tallest) : height);
  if (m_collapse) {
    const bool notch = m_inputs.style == ApprovalCardStyle::notch;
    // In the notch style the 24-high button is centred in the top inset, but at least 4 down: an
    // inset of 40 gives 8, one of 30 gives 3 and so 4.
    const int top = notch ? static_cast<int>(std::max((m_inputs.topInset - 24) / 2, 4.0)) : 12;
    const int trailing = notch ? 16 : 14;
    m_collapse->move(blockW - trailing - m_collapse->width(), top);
    m_collapse->setVisible(!target.empty());
  }
  m_stroke->setGeometry(0, 0, std::max(blockW, 1),
                        std::max(1, static_cast<int>(std::ceil(tallest))));
  placeColumns();
}

void QueueColumnsContainer::placeColumns() {
  const QueueColumnLayout layout = columnLayout();
  for (std::size_t i = 0; i < layout.visible.size() && i < m_shownFrames.size(); ++i) {
    if (QueueColumnView* c = column(layout.visible[i])) {
      const ColumnGeometry& f = m_shownFrames[i];
      // The outline cuts a column off at its frame.
      c->setGeometry(static_cast<int>(std::lround(f.x)), 0, static_cast<int>(std::lround(f.width)),
                     std::min(c->fullHeight(), static_cast<int>(std::ceil(f.height))));
    }
  }
  auto* stroke = static_cast<OutlineStroke*>(m_stroke);
  stroke->path = outline();
  // New columns are stacked on top of older children, so the edge is raised each time, and the
  // collapse button after it to stay above the edge.
  stroke->raise();
  if (m_collapse) m_collapse->raise();
  QWidget::update();
  stroke->update();
}

void QueueColumnsContainer::paintEvent(QPaintEvent*) {
  const std::vector<ColumnGeometry>& frames = m_shownFrames;
  if (frames.empty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = outline();
  const DisplayPreferences prefs = preferences();
  const QueueColumnLayout layout = columnLayout();
  // The washes and seams below are plain rectangles; the clip cuts them to the rounded outline.
  painter.setClipPath(shape);
  painter.setPen(Qt::NoPen);
  if (!prefs.reduceTransparency) painter.fillPath(shape, ultraThinMaterial());
  painter.fillPath(shape, panelBaseColor());

  const auto paletteOf = [&](std::size_t i) { return m_context.palette(layout.visible[i]); };
  for (std::size_t i = 0; i < frames.size() && i < layout.visible.size(); ++i) {
    const ColumnGeometry& f = frames[i];
    paintAgentWash(painter, QRectF(f.x, 0, f.width, f.height), paletteOf(i));
  }
  for (std::size_t i = 1; i < frames.size() && i < layout.visible.size(); ++i) {
    // The seam is as tall as the taller neighbour, with the clip removing what sticks out beside
    // the shorter one. It is centred on the boundary and blends from the left agent's colour to
    // the right one's.
    const double h = std::max(frames[i - 1].height, frames[i].height);
    const double x = frames[i].x;
    QLinearGradient seam(QPointF(x - kSeamWidth / 2.0, 0), QPointF(x + kSeamWidth / 2.0, 0));
    for (const auto& [at, color] :
         tintStops(toQColor(paletteOf(i - 1)[1]), toQColor(paletteOf(i)[1]), 0, 1, 0.0625)) {
      seam.setColorAt(at, color);
    }
    painter.fillRect(QRectF(x - kSeamWidth / 2.0, 0, kSeamWidth, h), seam);
  }
  const QRectF bounds = shape.boundingRect();
  // The gradient begins at half height and holds its first colour above that, so the sheen shows
  // in the lower half.
  QLinearGradient sheen(QPointF(0, bounds.center().y()), QPointF(0, bounds.bottom()));
  sheen.setColorAt(0, Qt::transparent);
  sheen.setColorAt(1, withAlpha(Qt::white, 0.06));
  painter.fillPath(shape, sheen);
}

}  // namespace zembrol
