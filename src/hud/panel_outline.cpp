#include "hud/panel_outline.h"

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>

#include <cmath>
#include <vector>

#include "platform/compositor_watch.h"

namespace zembrol {

namespace {

// Whether `window` is a panel's own: frameless and translucent.
bool isPanelWindow(const QWidget* window) {
  return window && window->isWindow() && window->windowFlags().testFlag(Qt::FramelessWindowHint) &&
         window->testAttribute(Qt::WA_TranslucentBackground);
}

class OutlineShape final : public QObject {
 public:
  OutlineShape(QWidget* panel, std::function<QPainterPath()> outline)
      : QObject(panel), m_panel(panel), m_outline(std::move(outline)) {
    panel->installEventFilter(this);
    connect(&CompositorWatch::instance(), &CompositorWatch::compositingChanged, this,
            &OutlineShape::apply);
    schedule();
  }

  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Paint:
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::ParentChange:
        // With a compositor nothing is shaped: the check costs a paint nothing more.
        if (!CompositorWatch::instance().compositing()) schedule();
        break;
      default:
        break;
    }
    return false;
  }

  // Once per turn of the event loop, after the paint or the layout that asked.
  void schedule() {
    if (m_scheduled) return;
    m_scheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          m_scheduled = false;
          apply();
        },
        Qt::QueuedConnection);
  }

 private:
  void apply() {
    QWidget* window = m_panel->window();
    if (!isPanelWindow(window)) return;
    if (CompositorWatch::instance().compositing()) {
      if (m_shapedWindow == window) window->clearMask();
      m_shapedWindow = nullptr;
      return;
    }
    // A panel on its way out (hidden, about to be replaced) leaves the shape to the one shown.
    if (!m_panel->isVisible()) return;
    const QPainterPath outline = m_outline().translated(m_panel->mapTo(window, QPointF(0, 0)));
    const double ratio = window->devicePixelRatioF();
    // Drawn again only when the outline changed; set again when another panel took the window.
    if (outline != m_drawnOutline || ratio != m_drawnRatio) {
      m_region = outlineRegion(outline, ratio);
      // An empty region would take the shape away: an empty outline shows nothing at all.
      if (m_region.isEmpty()) m_region = QRegion(-1, -1, 1, 1);
      m_drawnOutline = outline;
      m_drawnRatio = ratio;
    }
    if (window->mask() != m_region) window->setMask(m_region);
    m_shapedWindow = window;
  }

  QWidget* m_panel;
  std::function<QPainterPath()> m_outline;
  bool m_scheduled = false;
  QPointer<QWidget> m_shapedWindow;
  QPainterPath m_drawnOutline;
  double m_drawnRatio = 0;
  QRegion m_region;
};

}  // namespace

QRegion outlineRegion(const QPainterPath& outline, double devicePixelRatio) {
  const QRect bounds = outline.boundingRect().toAlignedRect();
  const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  if (bounds.isEmpty()) return {};
  QImage coverage(static_cast<int>(std::ceil(bounds.width() * ratio)),
                  static_cast<int>(std::ceil(bounds.height() * ratio)), QImage::Format_Alpha8);
  coverage.fill(0);
  {
    QPainter painter(&coverage);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(ratio, ratio);
    painter.translate(-bounds.topLeft());
    painter.fillPath(outline, Qt::black);
  }
  // Each device row's runs of covered pixels, back in logical pixels; rows with the same runs
  // one above the other make one rectangle.
  QRegion region;
  std::vector<QRect> open;  // the runs of the rows above, still growing downwards
  const auto close = [&](std::vector<QRect>& rects) {
    for (const QRect& rect : rects) region += rect;
    rects.clear();
  };
  for (int y = 0; y < coverage.height(); ++y) {
    const uchar* row = coverage.constScanLine(y);
    const int top = bounds.top() + static_cast<int>(std::floor(y / ratio));
    const int bottom = bounds.top() + static_cast<int>(std::ceil((y + 1) / ratio));
    std::vector<QRect> runs;
    for (int x = 0; x < coverage.width();) {
      if (row[x] < 128) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < coverage.width() && row[x] >= 128) ++x;
      const int left = bounds.left() + static_cast<int>(std::lround(start / ratio));
      const int right = bounds.left() + static_cast<int>(std::lround(x / ratio));
      if (right > left) runs.emplace_back(QPoint(left, top), QPoint(right - 1, bottom - 1));
    }
    bool same = runs.size() == open.size();
    for (std::size_t i = 0; same && i < runs.size(); ++i) {
      same = runs[i].left() == open[i].left() && runs[i].right() == open[i].right();
    }
    if (same) {
      for (QRect& rect : open) rect.setBottom(bottom - 1);
    } else {
      close(open);
      open = std::move(runs);
    }
  }
  close(open);
  return region;
}

std::function<void()> shapeWindowToOutline(QWidget* panel, std::function<QPainterPath()> outline) {
  const QPointer<OutlineShape> shape = new OutlineShape(panel, std::move(outline));
  return [shape] {
    if (shape && !CompositorWatch::instance().compositing()) shape->schedule();
  };
}

}  // namespace zembrol
