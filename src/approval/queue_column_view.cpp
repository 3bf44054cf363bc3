/*
 * Builds and lays out one agent's column. New inputs and an expansion both go through rebuild,
 * which makes header, hairlines and footer anew but hands surviving cells over by request id;
 * relayout then measures the content, bounds the scroll area and reports a changed height, and
 * animateChange fades what came and went. A decision travels from a cell through the callback made
 * in rebuild to the decide function of the current inputs. While m_building is set, height reports
 * from cells are dropped, since rebuild ends with a relayout of its own.
 */
#include "approval/queue_column_view.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "approval/glass_fill.h"
#include "approval/host_callback.h"
#include "approval/panel_accessibility.h"
#include "approval/panel_widgets.h"
#include "approval/queue_texts.h"
#include "approval/queue_visuals.h"
#include "model/localization.h"
#include "platform/qt_values.h"

namespace zembrol {
namespace {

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
    // Text, risky part and chevron are centred as one group, with gaps of 6. Texts of 50 and 40
    // give 50 + 6 + 40 = 96, plus 6 and the 9-wide chevron 111; on a 216-wide button the group
    // starts at 108 - 55.5 = 52.5.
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

bool riskyRequest(const NormalizedAgentRequest& r) { return isRisky(r.risk); }

}  // namespace

// ---- QueueColumnHeader ----

QueueColumnHeader::QueueColumnHeader(AgentProvider provider, int count, bool hasRisky,
                                     const PaletteSource& palette, QWidget* parent)
    : QWidget(parent),
      m_provider(provider),
      m_count(count),
      m_hasRisky(hasRisky),
      m_palette(palette) {
  setObjectName("columnHeader");
  setFixedHeight(kHeight);
  setFont(panelDigitsFont(11, QFont::DemiBold));  // the count pill's
  setAccessibleName(qs(queueHeaderAccessibilityText(provider, count, hasRisky)));
}

QString QueueColumnHeader::pillText() const {
  return qs(fillPlaceholders(localized("%lld"), {std::to_string(m_count)}));
}

// Dot and name are laid out from the left and the count pill from the right; the name gets what is
// left between them and is elided to it. At width 248 with a 20-wide pill, the pill starts at 212
// and the name at 30; a warning takes 17, so the name has 212 - 6 - 17 - 30 = 159.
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
      QString::fromUtf8(displayName(m_provider).data(),
                        static_cast<int>(displayName(m_provider).size())),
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
  // Must come before rebuild: the header keeps a reference to this member and calls it whenever it
  // paints.
  if (!m_context.palette) m_context.palette = storedPalettes();
  setObjectName("queueColumn");
  makeAccessibilityContainer(this);
  setAttribute(Qt::WA_TranslucentBackground);
  m_scroll = new QScrollArea(this);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The indicator is an overlay of our own, so the cells keep the column's full width.
  m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content sizes itself through its layout's SetFixedSize constraint; a resizable scroll area
  // would stretch it to the viewport instead.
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
  // The hidden scroll bar and the drawn indicator follow each other. setValue emits valueChanged
  // on a real change only, so an update that comes back ends the exchange instead of looping.
  connect(bar, &QScrollBar::rangeChanged, m_indicator, &QScrollBar::setRange);
  connect(bar, &QScrollBar::valueChanged, m_indicator, &QScrollBar::setValue);
  connect(m_indicator, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
  rebuild();
}

QueueColumnView::~QueueColumnView() {
  // The motion's destroyed handler works on cells, pictures and the mask of this column, so it is
  // disconnected before the motion is deleted. Pictures still shown are children of the column and
  // go with it.
  if (m_motion) {
    disconnect(m_motion, nullptr, this, nullptr);
    delete m_motion;
  }
}

void QueueColumnView::setInputs(QueueColumnInputs inputs) {
  m_inputs = std::move(inputs);
  rebuild();
}

// One way: nothing in this class collapses the column again, and new inputs leave it expanded.
void QueueColumnView::expand() {
  if (m_expanded) return;
  m_expanded = true;
  rebuild();
}

// With five requests a collapsed column yields the first three; with three or fewer the expansion
// makes no difference here.
std::vector<NormalizedAgentRequest> QueueColumnView::visibleRequests() const {
  if (m_expanded || m_inputs.requests.size() <= kCollapsedCells) return m_inputs.requests;
  return {m_inputs.requests.begin(), m_inputs.requests.begin() + kCollapsedCells};
}

int QueueColumnView::hiddenRiskyCount() const {
  if (m_inputs.requests.size() <= kCollapsedCells) return 0;
  return static_cast<int>(std::count_if(m_inputs.requests.begin() + kCollapsedCells,
                                        m_inputs.requests.end(), riskyRequest));
}

// Goes through the requests and not m_cells, because the map is sorted by id and not by place in
// the column.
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

// Order matters: the old row items are taken out first, kept cells are put back in request order,
// what is left in m_cells is then known to be gone, and the height is measured last. Runs for the
// first build too, when m_built keeps it from animating.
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

  // Taking the items out empties the layout without deleting the widgets, so the cells live on and
  // can be added again in a new order.
  auto* layout = static_cast<QVBoxLayout*>(m_content->layout());
  while (QLayoutItem* item = layout->takeAt(0)) delete item;
  for (QWidget* separator : m_separators) separator->deleteLater();
  m_separators.clear();
  if (m_footer) {
    // The footer sits in a wrapper that carries its margins, so the wrapper is what goes. It is
    // hidden now because the deletion waits for the event loop.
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
    // Looks up decide at the time of the call, so the host's latest function is used. If the
    // column is gone by then, nothing is called.
    in.decide = [self, request](const AgentDecision& decision) {
      if (self) callHost(self->m_inputs.decide, request, decision);
    };
    in.animateExpansionInternally = m_inputs.animateCellExpansionInternally;
    in.bottomLeading = last ? m_inputs.bottomLeadingRadius : 0;
    in.bottomTrailing = last ? m_inputs.bottomTrailingRadius : 0;
    QueueRequestCell* c = cell(request.id);
    if (c) {
      // A cell taken over leaves the old map, so that what remains there after the loop is the
      // cells whose requests are gone.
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
    // Deletion waits, because this may run inside the cell's own decision: deciding can lead the
    // host to send new inputs.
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
  // Same ids and same expansion mean that no cell came or went, so new content in a kept cell does
  // not start a motion.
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
    // Jumping to the end sends the final value, so the cells and pictures of the last change take
    // their end state before the new one starts.
    m_motion->setCurrentTime(m_motion->totalDuration());
    m_motion->stop();
  }
  // Reuses the widget's effect if it has one. The clamp covers a motion that runs past 1: at t =
  // 1.05, 1 - t is -0.05 and counts as 0.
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
            // Cells that come where others go wait until those are gone: the texts of both
            // in one place read as one ("proj-apio").
            const FadeThrough through = fadeThrough(t);
            const bool replaced = !entering.empty() && !leaving.empty();
            for (const QPointer<QWidget>& cell : entering) {
              if (cell) fade(cell, replaced ? through.incoming : t);
            }
            for (const QPointer<QWidget>& picture : leaving) {
              if (picture) fade(picture, replaced ? through.outgoing : 1 - t);
            }
            // The column already has its full size, so growth is revealed by a mask: from 200 to
            // 300 at t = 0.5, the top 250 rows show. A shrinking column needs none, since its
            // widget is already the smaller one.
            if (toHeight > fromHeight) {
              const double shown = fromHeight + (toHeight - fromHeight) * std::min(t, 1.0);
              setMask(QRect(0, 0, width(), static_cast<int>(std::ceil(shown))));
            }
          });
  // Cleaning up hangs on the motion's destruction and not on its finish, so it also covers a
  // motion that is stopped early. Removing the effect lets the cells paint directly again.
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
  // Added or removed rows leave the layout pending; activating it now makes the size hint below
  // the current one and not the last one.
  m_content->layout()->activate();
  m_content->adjustSize();
  const int contentHeight = m_content->layout()->totalSizeHint().height();
  // A limit that is not a number limits nothing; a negative one leaves no room.
  const double maxHeight =
      std::isnan(m_inputs.maxHeight) ? HUGE_VAL : std::max(0.0, m_inputs.maxHeight);
  m_contentOverflows = contentHeight > maxHeight;
  // Content of 520 under a limit of 400.5 scrolls in 400; content of 300 keeps its 300. An
  // infinite limit is not converted to int, since no content exceeds it.
  const int scrollHeight =
      m_contentOverflows ? static_cast<int>(std::floor(maxHeight)) : contentHeight;
  const int top = static_cast<int>(std::lround(std::max(0.0, m_inputs.topInset)));
  const int width = m_inputs.width;
  m_header->setGeometry(0, top, width, QueueColumnHeader::kHeight);
  // From here y is the bottom of what is placed so far. With an inset of 12, the header and a
  // hairline it reaches 12 + 30 + 1 = 43, and 300 of cells make a full height of 343.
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
    // The fade starts where 24 remain: at a height of 400 that is 1 - 24 / 400 = 0.94, or 376
    // down. Below 24 the whole area fades, and a height of 0 is caught before the division.
    const double fadeFrom =
        scrollHeight > 0 ? std::max(0.0, 1.0 - double(kFadeHeight) / scrollHeight) : 0;
    mask.setColorAt(0, Qt::black);
    mask.setColorAt(fadeFrom, Qt::black);
    mask.setColorAt(1, Qt::transparent);
    effect->setOpacityMask(mask);
  } else {
    viewport->setGraphicsEffect(nullptr);
  }
  const int full = y + scrollHeight;
  const bool changed = full != m_fullHeight;
  // Stored before the host is told, because the host reads fullHeight() in its callback.
  m_fullHeight = full;
  // The container may cut the column shorter than its content.
  resize(width, full);
  // Comes last, since the host may call setInputs from here. A pass that ends at the same height
  // is not reported, which ends the back and forth.
  if (changed) callHost(heightChanged);
}

}  // namespace zembrol
