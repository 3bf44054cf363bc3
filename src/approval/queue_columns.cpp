#include "approval/queue_columns.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "approval/click_guard.h"
#include "approval/glass_fill.h"
#include "approval/panel_accessibility.h"
#include "approval/panel_widgets.h"
#include "approval/queue_texts.h"
#include "approval/queue_visuals.h"
#include "hud/panel_outline.h"
#include "model/localization.h"
#include "platform/qt_values.h"

namespace zembrol {
namespace {

template <class F, class... Args>
void callHost(const F& callback, Args&&... args) {
  if (!callback) return;
  F copy = callback;  // the host may replace the inputs from inside the call
  copy(std::forward<Args>(args)...);
}

// A 1-point line in white at 12 %.
class Hairline : public QWidget {
 public:
  explicit Hairline(QWidget* parent) : QWidget(parent) {
    setObjectName("hairline");
    setFixedHeight(1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), withAlpha(Qt::white, 0.12));
  }
};

// "+2 more · 2 risky ⌄" on a capsule: shows the rest of a long column.
class FooterButton : public QAbstractButton {
 public:
  FooterButton(int hidden, int hiddenRisky, QWidget* parent) : QAbstractButton(parent) {
    setObjectName("columnFooter");
    setText(qs(queueFooterMoreText(hidden)));
    if (hiddenRisky > 0) m_risky = qs(queueFooterRiskyText(hiddenRisky));
    setProperty("riskyText", m_risky);
    setAccessibleName(qs(queueFooterAccessibilityText(hidden, hiddenRisky)));
    setFont(panelFont(12, QFont::Medium));
    setFixedHeight(30);
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    painter.fillPath(capsulePath(r), withAlpha(Qt::white, 0.08));
    const QFontMetricsF metrics(font());
    const double textWidth = metrics.horizontalAdvance(text()) +
                             (m_risky.isEmpty() ? 0 : 6 + metrics.horizontalAdvance(m_risky));
    const double total = textWidth + 6 + 9;
    double x = r.center().x() - total / 2;
    painter.setFont(font());
    painter.setPen(panelSecondaryText());
    painter.drawText(QRectF(x, 0, metrics.horizontalAdvance(text()) + 1, r.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
    x += metrics.horizontalAdvance(text());
    if (!m_risky.isEmpty()) {
      x += 6;
      painter.drawText(QRectF(x, 0, metrics.horizontalAdvance(m_risky) + 1, r.height()),
                       Qt::AlignLeft | Qt::AlignVCenter, m_risky);
      x += metrics.horizontalAdvance(m_risky);
    }
    drawSymbol(painter, PanelSymbol::chevronDown, QPointF(x + 6 + 4.5, r.center().y()), 9,
               panelSecondaryText());
  }
  bool hitButton(const QPoint& pos) const override {
    return capsulePath(QRectF(rect())).contains(QPointF(pos));
  }

 private:
  QString m_risky;
};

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

bool riskyRequest(const NormalizedAgentRequest& r) { return isRisky(r.risk); }

}  // namespace

// ---- QueueColumnHeader ----

QueueColumnHeader::QueueColumnHeader(AgentProvider provider, int count, bool hasRisky,
                                     const PaletteSource& palette, QWidget* parent)
    : QWidget(parent), m_provider(provider), m_count(count), m_hasRisky(hasRisky), m_palette(palette) {
  setObjectName("columnHeader");
  setFixedHeight(kHeight);
  setFont(panelDigitsFont(11, QFont::DemiBold));  // the count pill's
  setAccessibleName(qs(queueHeaderAccessibilityText(provider, count, hasRisky)));
}

QString QueueColumnHeader::pillText() const {
  return qs(fillPlaceholders(localized("%lld"), {std::to_string(m_count)}));
}

void QueueColumnHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double midY = height() / 2.0;
  double x = 16;
  painter.setPen(Qt::NoPen);
  painter.setBrush(toQColor(m_palette(m_provider)[0]));  // looked up at every drawing
  painter.drawEllipse(QPointF(x + 4, midY), 4, 4);
  x += 8 + 6;

  const QFont pillFont = font();
  const QString pill = pillText();
  const double pillWidth = QFontMetricsF(pillFont).horizontalAdvance(pill) + 14;
  const double pillHeight = QFontMetricsF(pillFont).height() + 4;
  const QRectF pillRect(width() - 16 - pillWidth, midY - pillHeight / 2, pillWidth, pillHeight);

  const QFont nameFont = panelFont(12.5, QFont::DemiBold);
  const double warning = m_hasRisky ? 6 + 11 : 0;
  const double nameRoom = std::max(0.0, pillRect.left() - 6 - warning - x);
  const QString name = QFontMetricsF(nameFont).elidedText(
      QString::fromUtf8(displayName(m_provider).data(), static_cast<int>(displayName(m_provider).size())),
      Qt::ElideRight, nameRoom);
  painter.setFont(nameFont);
  painter.setPen(panelPrimaryText());
  painter.drawText(QRectF(x, 0, nameRoom, height()), Qt::AlignLeft | Qt::AlignVCenter, name);
  x += QFontMetricsF(nameFont).horizontalAdvance(name);
  if (m_hasRisky) {
    drawSymbol(painter, PanelSymbol::exclamationmarkTriangleFill, QPointF(x + 6 + 5.5, midY), 10.5,
               panelRiskColor());
  }
  painter.setPen(Qt::NoPen);
  painter.fillPath(capsulePath(pillRect), withAlpha(Qt::white, 0.08));
  painter.setFont(pillFont);
  painter.setPen(panelSecondaryText());
  painter.drawText(pillRect, Qt::AlignCenter, pill);
}

// ---- QueueColumnView ----

QueueColumnView::QueueColumnView(QueueColumnInputs inputs, ApprovalCardContext context,
                                 QWidget* parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_context(std::move(context)) {
  if (!m_context.palette) m_context.palette = storedPalettes();
  setObjectName("queueColumn");
  makeAccessibilityContainer(this);
  setAttribute(Qt::WA_TranslucentBackground);
  m_scroll = new QScrollArea(this);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The indicator is an overlay of our own, so the cells keep the column's full width.
  m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_scroll->setWidgetResizable(false);
  m_scroll->viewport()->setAutoFillBackground(false);
  m_scroll->setAutoFillBackground(false);
  m_scroll->setStyleSheet("QScrollArea { background: transparent; }");
  m_content = new QWidget;
  m_content->setObjectName("columnContent");
  m_content->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(m_content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  m_scroll->setWidget(m_content);
  m_content->setAutoFillBackground(false);  // setWidget turns it on; the glass shows through
  m_indicator = new QScrollBar(Qt::Vertical, this);
  m_indicator->setObjectName("scrollIndicator");
  QScrollBar* bar = m_scroll->verticalScrollBar();
  connect(bar, &QScrollBar::rangeChanged, m_indicator, &QScrollBar::setRange);
  connect(bar, &QScrollBar::valueChanged, m_indicator, &QScrollBar::setValue);
  connect(m_indicator, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
  rebuild();
}

QueueColumnView::~QueueColumnView() {
  if (m_motion) {
    disconnect(m_motion, nullptr, this, nullptr);
    delete m_motion;
  }
}

void QueueColumnView::setInputs(QueueColumnInputs inputs) {
  m_inputs = std::move(inputs);
  rebuild();
}

void QueueColumnView::expand() {
  if (m_expanded) return;
  m_expanded = true;
  rebuild();
}

std::vector<NormalizedAgentRequest> QueueColumnView::visibleRequests() const {
  if (m_expanded || m_inputs.requests.size() <= kCollapsedCells) return m_inputs.requests;
  return {m_inputs.requests.begin(), m_inputs.requests.begin() + kCollapsedCells};
}

int QueueColumnView::hiddenRiskyCount() const {
  if (m_inputs.requests.size() <= kCollapsedCells) return 0;
  return static_cast<int>(std::count_if(m_inputs.requests.begin() + kCollapsedCells,
                                        m_inputs.requests.end(), riskyRequest));
}

std::vector<QueueRequestCell*> QueueColumnView::cells() const {
  std::vector<QueueRequestCell*> shown;
  for (const NormalizedAgentRequest& request : visibleRequests()) {
    if (QueueRequestCell* c = cell(request.id)) shown.push_back(c);
  }
  return shown;
}

QueueRequestCell* QueueColumnView::cell(const std::string& id) const {
  const auto it = m_cells.find(id);
  return it == m_cells.end() ? nullptr : it->second;
}

void QueueColumnView::rebuild() {
  m_building = true;
  const int heightBefore = m_fullHeight;
  const std::vector<NormalizedAgentRequest>& requests = m_inputs.requests;
  const bool hasRisky = std::any_of(requests.begin(), requests.end(), riskyRequest);
  delete m_header;
  m_header = new QueueColumnHeader(m_inputs.provider, static_cast<int>(requests.size()), hasRisky,
                                   m_context.palette, this);
  m_header->show();
  delete m_headerHairline;
  m_headerHairline = nullptr;
  // A risky first cell is not set apart from the header.
  if (!requests.empty() && !isRisky(requests.front().risk)) {
    m_headerHairline = new Hairline(this);
    m_headerHairline->show();
  }

  auto* layout = static_cast<QVBoxLayout*>(m_content->layout());
  while (QLayoutItem* item = layout->takeAt(0)) delete item;
  for (QWidget* separator : m_separators) separator->deleteLater();
  m_separators.clear();
  if (m_footer) {
    m_footer->parentWidget()->hide();
    m_footer->parentWidget()->deleteLater();  // may be inside its own click
    m_footer = nullptr;
  }

  const std::vector<NormalizedAgentRequest> visible = visibleRequests();
  const bool footer = !m_expanded && requests.size() > kCollapsedCells;
  std::map<std::string, QueueRequestCell*> kept;
  std::vector<QPointer<QWidget>> entering;
  std::vector<QPointer<QWidget>> leaving;
  const bool moves = m_built && isVisible();
  for (std::size_t p = 0; p < visible.size(); ++p) {
    const NormalizedAgentRequest& request = visible[p];
    if (p > 0) {
      auto* line = new Hairline(m_content);
      m_separators.push_back(line);
      layout->addWidget(line);
    }
    const bool last = p + 1 == visible.size() && !footer;
    QueueCellInputs in;
    in.request = request;
    in.width = m_inputs.width;
    const auto escalation = m_inputs.escalation;
    in.escalation = [escalation, request] {
      return escalation ? escalation(request) : std::optional<EscalationInfo>{};
    };
    const QPointer<QueueColumnView> self(this);
    in.decide = [self, request](const AgentDecision& decision) {
      if (self) callHost(self->m_inputs.decide, request, decision);
    };
    in.animateExpansionInternally = m_inputs.animateCellExpansionInternally;
    in.bottomLeading = last ? m_inputs.bottomLeadingRadius : 0;
    in.bottomTrailing = last ? m_inputs.bottomTrailingRadius : 0;
    QueueRequestCell* c = cell(request.id);
    if (c) {
      m_cells.erase(request.id);
      c->setInputs(std::move(in));
    } else {
      c = new QueueRequestCell(std::move(in), m_context, m_content);
      c->heightChanged = [self] {
        if (self) self->cellHeightChanged();
      };
      entering.emplace_back(c);
    }
    kept[request.id] = c;
    layout->addWidget(c);
    c->show();
  }
  for (auto& [id, gone] : m_cells) {
    if (moves && gone->isVisible()) {
      // A picture of the cell fades out where it stood.
      auto* picture = new QLabel(this);
      picture->setAttribute(Qt::WA_TransparentForMouseEvents);
      picture->setPixmap(gone->grab());
      picture->setGeometry(QRect(gone->mapTo(this, QPoint(0, 0)), gone->size()));
      picture->show();
      leaving.emplace_back(picture);
    }
    gone->hide();
    gone->deleteLater();
  }
  m_cells = std::move(kept);

  if (footer) {
    auto* line = new Hairline(m_content);
    m_separators.push_back(line);
    layout->addWidget(line);
    auto* wrapper = new QWidget(m_content);
    auto* wrap = new QVBoxLayout(wrapper);
    wrap->setContentsMargins(16, 8, 16, 14);
    const int hidden = static_cast<int>(requests.size() - kCollapsedCells);
    auto* button = new FooterButton(hidden, hiddenRiskyCount(), wrapper);
    button->setFixedWidth(m_inputs.width - 32);
    connect(button, &QAbstractButton::clicked, this, [this] { expand(); });
    wrap->addWidget(button);
    m_footer = button;
    layout->addWidget(wrapper);
    wrapper->show();
  }
  // Noted before the new height is told: the host may hand new inputs back at once.
  std::vector<std::string> ids;
  for (const NormalizedAgentRequest& request : visible) ids.push_back(request.id);
  const bool changed = ids != m_shownIds || m_expanded != m_shownExpanded;
  m_shownIds = std::move(ids);
  m_shownExpanded = m_expanded;
  m_built = true;
  m_building = false;
  relayout();
  if (!moves || !changed) {
    for (const QPointer<QWidget>& picture : leaving) delete picture;
    return;
  }
  animateChange(heightBefore, std::move(entering), std::move(leaving));
}

void QueueColumnView::animateChange(int fromHeight, std::vector<QPointer<QWidget>> entering,
                                    std::vector<QPointer<QWidget>> leaving) {
  if (m_motion) {  // the last change lands at once
    m_motion->setCurrentTime(m_motion->totalDuration());
    m_motion->stop();
  }
  const auto fade = [](QWidget* widget, double opacity) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
      effect = new QGraphicsOpacityEffect(widget);
      widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(std::clamp(opacity, 0.0, 1.0));
  };
  for (const QPointer<QWidget>& cell : entering) fade(cell, 0);
  const bool reduce = m_context.preferences && m_context.preferences->current().reduceMotion;
  QVariantAnimation* motion = queueAnimation(this, reduce);
  const int toHeight = m_fullHeight;
  connect(motion, &QVariantAnimation::valueChanged, this,
          [this, entering, leaving, fade, fromHeight, toHeight](const QVariant& value) {
            const double t = value.toDouble();
            for (const QPointer<QWidget>& cell : entering) {
              if (cell) fade(cell, t);
            }
            for (const QPointer<QWidget>& picture : leaving) {
              if (picture) fade(picture, 1 - t);
            }
            if (toHeight > fromHeight) {
              const double shown = fromHeight + (toHeight - fromHeight) * std::min(t, 1.0);
              setMask(QRect(0, 0, width(), static_cast<int>(std::ceil(shown))));
            }
          });
  connect(motion, &QObject::destroyed, this, [this, entering, leaving] {
    for (const QPointer<QWidget>& cell : entering) {
      if (cell) cell->setGraphicsEffect(nullptr);
    }
    for (const QPointer<QWidget>& picture : leaving) delete picture;
    clearMask();
  });
  m_motion = motion;
  startMotion(motion, this);
}

void QueueColumnView::cellHeightChanged() {
  if (!m_building) relayout();
}

void QueueColumnView::relayout() {
  m_content->layout()->activate();
  m_content->adjustSize();
  const int contentHeight = m_content->layout()->totalSizeHint().height();
  // A limit that is not a number limits nothing; a negative one leaves no room.
  const double maxHeight = std::isnan(m_inputs.maxHeight) ? HUGE_VAL : std::max(0.0, m_inputs.maxHeight);
  m_contentOverflows = contentHeight > maxHeight;
  const int scrollHeight =
      m_contentOverflows ? static_cast<int>(std::floor(maxHeight)) : contentHeight;
  const int top = static_cast<int>(std::lround(std::max(0.0, m_inputs.topInset)));
  const int width = m_inputs.width;
  m_header->setGeometry(0, top, width, QueueColumnHeader::kHeight);
  int y = top + QueueColumnHeader::kHeight;
  if (m_headerHairline) {
    m_headerHairline->setGeometry(0, y, width, 1);
    y += 1;
  }
  m_scroll->setGeometry(0, y, width, scrollHeight);
  m_indicator->setGeometry(width - 8, y + 2, 6, std::max(0, scrollHeight - 4));
  m_indicator->setVisible(m_contentOverflows);
  QWidget* viewport = m_scroll->viewport();
  if (m_contentOverflows) {
    // The last 24 points fade out.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(viewport->graphicsEffect());
    if (!effect) {
      effect = new QGraphicsOpacityEffect(viewport);
      viewport->setGraphicsEffect(effect);
    }
    QLinearGradient mask(0, 0, 0, scrollHeight);
    const double fadeFrom = scrollHeight > 0 ? std::max(0.0, 1.0 - double(kFadeHeight) / scrollHeight) : 0;
    mask.setColorAt(0, Qt::black);
    mask.setColorAt(fadeFrom, Qt::black);
    mask.setColorAt(1, Qt::transparent);
    effect->setOpacityMask(mask);
  } else {
    viewport->setGraphicsEffect(nullptr);
  }
  const int full = y + scrollHeight;
  const bool changed = full != m_fullHeight;
  m_fullHeight = full;
  // The container may cut the column shorter than its content.
  resize(width, full);
  if (changed) callHost(heightChanged);
}

// ---- QueueColumnsContainer ----

QueueColumnsContainer::QueueColumnsContainer(QueueColumnsInputs inputs, ApprovalCardContext context,
                                             QWidget* parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_context(std::move(context)) {
  if (!m_context.preferences) {
    m_ownPreferences = std::make_unique<FixedDisplayPreferences>();
    m_context.preferences = m_ownPreferences.get();
  }
  if (!m_context.palette) m_context.palette = storedPalettes();
  setObjectName("queueColumns");
  makeAccessibilityContainer(this);
  setAttribute(Qt::WA_TranslucentBackground);
  shapeWindowToOutline(this, [this] {
    // The chip beside the columns is part of the panel too.
    QPainterPath shape = outline();
    if (m_chip && !m_chip->isHidden()) shape |= roundedRectPath(QRectF(m_chip->geometry()), 14);
    return shape;
  });
  if (!parent) setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);  // shown on its own
  auto* chip = new ChipButton(this);
  connect(chip, &QAbstractButton::clicked, this, [this] { swapInNextHiddenAgent(); });
  m_chip = chip;
  m_stroke = new OutlineStroke(this);
  m_clickGuard = new ClickGuard(this, m_context.clock);
  connect(m_context.preferences, &DisplayPreferencesSource::changed, this,
          qOverload<>(&QWidget::update));
  refresh(true);
}

QueueColumnsContainer::~QueueColumnsContainer() {
  if (m_frameAnimation) m_frameAnimation->stop();
}

DisplayPreferences QueueColumnsContainer::preferences() const { return m_context.preferences->current(); }

void QueueColumnsContainer::setInputs(QueueColumnsInputs inputs) {
  const std::vector<std::string> before = shownRequestIDs();
  m_inputs = std::move(inputs);
  refresh(true);
  // Cells gone, come or moved: what is under the pointer may be another request now.
  if (isVisible() && !before.empty() && shownRequestIDs() != before) m_clickGuard->arm();
}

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

void QueueColumnsContainer::swapInNextHiddenAgent() {
  std::optional<std::vector<AgentProvider>> pin =
      swappedInNextHiddenAgent(m_inputs.groups, m_inputs.availableWidth, m_pinnedVisible);
  if (!pin) return;
  m_pinnedVisible = std::move(pin);
  refresh(true);
}

void QueueColumnsContainer::reviveCells(const std::vector<std::string>& pendingIDs) {
  for (const auto& [provider, column] : m_columns) {
    for (const std::string& id : pendingIDs) {
      if (QueueRequestCell* c = column->cell(id)) c->resetSubmitted();
    }
  }
}

QueueColumnInputs QueueColumnsContainer::columnInputs(const QueueGroup& group, std::size_t index,
                                                      const QueueColumnLayout& layout,
                                                      const std::vector<ColumnGeometry>& frames) const {
  QueueColumnInputs in;
  in.provider = group.first;
  in.requests = group.second;
  in.width = static_cast<int>(std::lround(layout.columnWidth));
  in.topInset = m_inputs.topInset;
  in.maxHeight = m_inputs.maxColumnHeight;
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

void QueueColumnsContainer::refresh(bool measure) {
  m_updating = true;
  const QueueColumnLayout layout = columnLayout();
  const std::vector<ColumnGeometry> frames = columnFrames();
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
  if (heights == m_measuredHeights) {
    relayout();
    return;
  }
  const std::vector<ColumnGeometry> before = m_shownFrames;
  m_measuredHeights = std::move(heights);
  refresh(false);  // the columns' lower corners follow the new heights
  if (m_inputs.style == ApprovalCardStyle::notch) animateTallest(before);
  callHost(m_inputs.layoutChanged);
}

void QueueColumnsContainer::animateTallest(const std::vector<ColumnGeometry>& from) {
  const std::vector<ColumnGeometry> to = columnFrames();
  if (from.empty() || from.size() != to.size() ||
      zembrol::tallestColumnHeight(from) == zembrol::tallestColumnHeight(to)) {
    return;
  }
  ++m_tallestAnimations;
  animateFrames(from);
}

// The columns travel from `from` to where they belong now, with the queue's spring.
void QueueColumnsContainer::animateFrames(const std::vector<ColumnGeometry>& from) {
  if (m_frameAnimation) m_frameAnimation->stop();
  QVariantAnimation* animation = queueAnimation(this, preferences().reduceMotion);
  animation->setObjectName("columnFramesAnimation");
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  connect(animation, &QVariantAnimation::valueChanged, this, [this, from](const QVariant& v) {
    const std::vector<ColumnGeometry> target = columnFrames();
    if (target.size() != from.size()) return;
    const double t = v.toDouble();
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
  const bool moved = m_laidOut && (layout.visible != m_lastLayout.visible ||
                                   layout.columnWidth != m_lastLayout.columnWidth);
  const std::vector<ColumnGeometry> before = m_shownFrames;
  m_lastLayout = layout;
  m_laidOut = true;
  if (!m_frameAnimation || m_shownFrames.size() != target.size()) m_shownFrames = target;
  if (moved && !before.empty() && before.size() == target.size()) animateFrames(before);
  const double blockWidth = target.empty() ? 0 : target.back().x + target.back().width;
  const double tallest = zembrol::tallestColumnHeight(target);
  const bool chip = !layout.hidden.empty();
  const int blockW = static_cast<int>(std::ceil(blockWidth));
  m_chip->move(blockW + kChipSpacing, 0);
  const int width = blockW + (chip ? kChipSpacing + kChipWidth : 0);
  const int height = static_cast<int>(std::ceil(std::max(tallest, chip ? double(kChipHeight) : 0.0)));
  setFixedSize(width, target.empty() ? static_cast<int>(tallest) : height);
  if (m_collapse) {
    const bool notch = m_inputs.style == ApprovalCardStyle::notch;
    const int top = notch ? static_cast<int>(std::max((m_inputs.topInset - 24) / 2, 4.0)) : 12;
    const int trailing = notch ? 16 : 14;
    m_collapse->move(blockW - trailing - m_collapse->width(), top);
    m_collapse->setVisible(!target.empty());
  }
  m_stroke->setGeometry(0, 0, std::max(blockW, 1), std::max(1, static_cast<int>(std::ceil(tallest))));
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
  painter.setClipPath(shape);
  painter.setPen(Qt::NoPen);
  if (!prefs.reduceTransparency) painter.fillPath(shape, ultraThinMaterial());
  painter.fillPath(shape, panelBaseColor());

  const auto paletteOf = [&](std::size_t i) { return m_context.palette(layout.visible[i]); };
  for (std::size_t i = 0; i < frames.size() && i < layout.visible.size(); ++i) {
    const ColumnGeometry& f = frames[i];
    const ColorPalette palette = paletteOf(i);
    const auto color = [&](std::size_t k, double alpha) { return withAlpha(toQColor(palette[k]), alpha); };
    QLinearGradient wash(QPointF(f.x + 0.32 * f.width, 0), QPointF(f.x + 0.68 * f.width, f.height));
    wash.setColorAt(0, color(1, 0.26));
    wash.setColorAt(0.65, color(2, 0.12));
    wash.setColorAt(1, color(2, 0.04));
    painter.fillRect(QRectF(f.x, 0, f.width, f.height), wash);
    const auto glow = [&](std::size_t k, double alpha, double cx, double cy) {
      painter.save();
      painter.translate(cx, cy);
      painter.scale(1, 0.5);
      QRadialGradient gradient(QPointF(0, 0), 110);
      gradient.setColorAt(0, color(k, alpha));
      gradient.setColorAt(1, color(k, 0));
      painter.setBrush(gradient);
      painter.drawEllipse(QPointF(0, 0), 110, 110);
      painter.restore();
    };
    glow(3, 0.6, f.x + 0.28 * f.width, 0.74 * f.height);
    glow(4, 0.45, f.x + 0.86 * f.width, 0.72 * f.height);
  }
  for (std::size_t i = 1; i < frames.size() && i < layout.visible.size(); ++i) {
    const double h = std::max(frames[i - 1].height, frames[i].height);
    const double x = frames[i].x;
    QLinearGradient seam(QPointF(x - kSeamWidth / 2.0, 0), QPointF(x + kSeamWidth / 2.0, 0));
    for (const auto& [at, color] : tintStops(toQColor(paletteOf(i - 1)[1]), toQColor(paletteOf(i)[1]),
                                             0, 1, 0.0625)) {
      seam.setColorAt(at, color);
    }
    painter.fillRect(QRectF(x - kSeamWidth / 2.0, 0, kSeamWidth, h), seam);
  }
  const QRectF bounds = shape.boundingRect();
  QLinearGradient sheen(QPointF(0, bounds.center().y()), QPointF(0, bounds.bottom()));
  sheen.setColorAt(0, Qt::transparent);
  sheen.setColorAt(1, withAlpha(Qt::white, 0.06));
  painter.fillPath(shape, sheen);
}

}  // namespace zembrol
