// HudRendererView's painting, apart from its layout and animation: each layer is drawn once
// per look into an image (strokes with their shadow, blobs, halos), and a frame is a blit of
// those images at the layers' present opacities, by the view itself or by the HudGlowContainer
// that hosts it so that the glow may spill into the panel's margin.

#include "hud/hud_renderer_view.h"

#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

#include "hud/panel_outline.h"
#include "platform/compositor_watch.h"
#include "platform/qt_values.h"

namespace zembrol {

namespace {

// Strokes `path` with the layer's pen, flipped view coordinates already set on the painter.
void strokeLayer(QPainter& painter, const HudLayer& layer, double opacity) {
  if (layer.path.isEmpty() || opacity <= 0) return;
  if (layer.fillColor.alpha() > 0) {
    painter.setOpacity(opacity);
    painter.fillPath(layer.path, layer.fillColor);
  }
  if (layer.lineWidth > 0 && layer.strokeColor.alpha() > 0) {
    // The blurred shadow becomes a few wider, fainter strokes of its colour under the line.
    if (layer.shadowOpacity > 0 && layer.shadowColor.alpha() > 0 && layer.shadowRadius > 0) {
      constexpr int kSteps = 3;
      for (int k = kSteps; k >= 1; --k) {
        const double width = layer.lineWidth + layer.shadowRadius * 2.0 * k / kSteps;
        QPen pen(withAlpha(layer.shadowColor,
                           layer.shadowColor.alphaF() * layer.shadowOpacity / (kSteps + 1)),
                 width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setOpacity(opacity);
        painter.strokePath(layer.path, pen);
      }
    }
    QPen pen(layer.strokeColor, layer.lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setOpacity(opacity);
    painter.strokePath(layer.path, pen);
  }
}

// A blob: full colour at the centre of its frame, none at the edge.
void fillBlob(QPainter& painter, const HudLayer& glow) {
  QRadialGradient gradient(glow.frame.center(), 1);
  gradient.setCoordinateMode(QGradient::ObjectMode);
  gradient.setCenter(0.5, 0.5);
  gradient.setFocalPoint(0.5, 0.5);
  gradient.setRadius(0.5);
  gradient.setColorAt(0, glow.gradientColor);
  gradient.setColorAt(1, withAlpha(glow.gradientColor, 0));
  painter.fillRect(glow.frame, gradient);
}

}  // namespace

void HudRendererView::paintScene(QPainter& painter, QPointF bottomLeft) const {
  ++m_paints;
  const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // The spill's top-left corner, where every layer's image is measured from.
  const QPointF corner(bottomLeft.x() - kGlowSpill, bottomLeft.y() - m_bounds.height - kGlowSpill);
  painter.save();
  const auto blit = [&](const HudLayer& layer, LayerKind kind) {
    if (layer.hidden) return;
    const double opacity = layer.presentationOpacity();
    if (opacity <= 0) return;
    const LayerImage& image = layerImage(layer, kind, dpr);
    if (image.image.isNull()) return;
    painter.setOpacity(opacity);
    painter.drawImage(corner + QPointF(image.origin) / dpr, image.image);
  };
  blit(m_boundsTestLayer, LayerKind::stroked);
  blit(m_bottomBandLayer, LayerKind::stroked);
  blit(m_bottomGeometryLayer, LayerKind::stroked);
  blit(m_clippingBoundaryLayer, LayerKind::stroked);
  for (const HudLayer& glow : m_attentionGlows) {
    if (!glow.frame.isEmpty()) blit(glow, LayerKind::blob);
  }
  for (const HudLayer& halo : m_halos) {
    if (!halo.sublayers.empty()) blit(halo, LayerKind::halo);
  }
  blit(m_glowLayer, LayerKind::stroked);
  blit(m_coreLayers[0], LayerKind::stroked);
  blit(m_glow2Layer, LayerKind::stroked);
  for (int j = 1; j < 4; ++j) blit(m_coreLayers[j], LayerKind::stroked);
  painter.restore();
}

HudRendererView::LayerLook HudRendererView::lookOf(const HudLayer& layer, LayerKind kind,
                                                   double dpr, Size bounds) {
  LayerLook look;
  look.kind = kind;
  look.dpr = dpr;
  look.bounds = QSizeF(bounds.width, bounds.height);
  look.mask = layer.mask;
  switch (kind) {
    case LayerKind::stroked:
      look.path = layer.path;
      look.strokeColor = layer.strokeColor;
      look.fillColor = layer.fillColor;
      look.lineWidth = layer.lineWidth;
      look.shadowColor = layer.shadowColor;
      look.shadowOpacity = layer.shadowOpacity;
      look.shadowRadius = layer.shadowRadius;
      break;
    case LayerKind::halo:
      look.path = layer.sublayers.front().path;
      for (const HudLayer& shape : layer.sublayers) {
        if (!shape.hidden)
          look.strokes.emplace_back(shape.strokeColor.rgba(), shape.lineWidth, shape.opacity);
      }
      break;
    case LayerKind::blob:
      look.frame = layer.frame;
      look.gradientColor = layer.gradientColor;
      break;
  }
  return look;
}

const HudRendererView::LayerImage& HudRendererView::layerImage(const HudLayer& layer,
                                                               LayerKind kind, double dpr) const {
  LayerLook look = lookOf(layer, kind, dpr, m_bounds);
  for (LayerImage& cached : m_layerImages) {
    if (cached.look == look) {
      cached.usedAt = m_paints;
      return cached;
    }
  }
  if (m_layerImages.size() >= kMaxLayerImages) {
    m_layerImages.erase(std::min_element(
        m_layerImages.begin(), m_layerImages.end(),
        [](const LayerImage& a, const LayerImage& b) { return a.usedAt < b.usedAt; }));
  }
  // What the layer can touch, in view points (y up): its strokes' reach, its mask, the spill.
  QRectF area;
  switch (kind) {
    case LayerKind::stroked: {
      if (layer.path.isEmpty()) break;
      double reach = 1;
      if (layer.lineWidth > 0) reach += layer.lineWidth / 2 + std::max(layer.shadowRadius, 0.0);
      area = layer.path.controlPointRect().adjusted(-reach, -reach, reach, reach);
      break;
    }
    case LayerKind::halo: {
      double widest = 0;
      for (const HudLayer& shape : layer.sublayers) widest = std::max(widest, shape.lineWidth);
      const double reach = widest / 2 + 1;
      const QPainterPath& path = layer.sublayers.front().path;
      if (!path.isEmpty()) area = path.controlPointRect().adjusted(-reach, -reach, reach, reach);
      break;
    }
    case LayerKind::blob:
      area = layer.frame;
      break;
  }
  if (layer.mask) area &= *layer.mask;
  const double spill = kGlowSpill;
  const double h = m_bounds.height;
  area &= QRectF(-spill, -spill, m_bounds.width + 2 * spill, h + 2 * spill);

  LayerImage entry;
  entry.look = std::move(look);
  entry.usedAt = m_paints;
  if (!area.isEmpty()) {
    // Whole device pixels from the spill's top-left corner (y down).
    const int left = static_cast<int>(std::floor((area.left() + spill) * dpr));
    const int right = static_cast<int>(std::ceil((area.right() + spill) * dpr));
    const int top = static_cast<int>(std::floor((h + spill - area.bottom()) * dpr));
    const int bottom = static_cast<int>(std::ceil((h + spill - area.top()) * dpr));
    QImage image(right - left, bottom - top, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setTransform(QTransform(1, 0, 0, -1, spill - left / dpr, h + spill - top / dpr));
    if (layer.mask) painter.setClipRect(*layer.mask);
    switch (kind) {
      case LayerKind::stroked:
        strokeLayer(painter, layer, 1.0);
        break;
      case LayerKind::halo:
        for (const HudLayer& shape : layer.sublayers) {
          if (!shape.hidden) strokeLayer(painter, shape, shape.opacity);
        }
        break;
      case LayerKind::blob:
        fillBlob(painter, layer);
        break;
    }
    painter.end();
    ++m_layerImagesDrawn;
    entry.image = std::move(image);
    entry.origin = QPoint(left, top);
  }
  m_layerImages.push_back(std::move(entry));
  return m_layerImages.back();
}

void HudRendererView::paintEvent(QPaintEvent*) {
  if (m_paintedByContainer) return;
  QPainter painter(this);
  painter.setClipRect(rect());
  paintScene(painter, QPointF(0, m_bounds.height));
}

HudGlowContainer::HudGlowContainer(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
  m_reshape = shapeWindowToOutline(this, [this] {
    QPainterPath outline;
    for (const auto& renderer : m_renderers) {
      if (renderer && !renderer->isHidden())
        outline |= renderer->glowOutline().translated(renderer->pos());
    }
    return outline;
  });
}

void HudGlowContainer::outlineChanged() {
  if (m_reshape) m_reshape();
}

void HudGlowContainer::addRenderer(HudRendererView* renderer) {
  renderer->setParent(this);
  renderer->setPaintedByContainer(true);
  m_renderers.emplace_back(renderer);
}

void HudGlowContainer::paintEvent(QPaintEvent*) {
  // Without a compositor the screen shows a window's colours with their alpha dropped: the
  // translucent edges of the line (and a pulse's fainter frames) come out nearly black. There
  // the pixels the window's shape keeps are drawn opaque, each in its own colour.
  const bool opaque = !CompositorWatch::instance().compositing();
  const double ratio = devicePixelRatioF();
  QImage flat;
  QPainter painter;
  if (opaque) {
    flat = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    flat.setDevicePixelRatio(ratio);
    flat.fill(Qt::transparent);
    painter.begin(&flat);
  } else {
    painter.begin(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  for (const auto& renderer : m_renderers) {
    if (!renderer || renderer->isHidden()) continue;
    const QRect g = renderer->geometry();
    renderer->paintScene(painter, QPointF(g.left(), g.top() + renderer->boundsSize().height));
  }
  painter.end();
  if (!opaque) return;
  flat.convertTo(QImage::Format_ARGB32);  // straight colours
  for (int y = 0; y < flat.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(flat.scanLine(y));
    for (int x = 0; x < flat.width(); ++x) {
      if (qAlpha(line[x]) > 0) line[x] |= 0xff000000u;
    }
  }
  QPainter window(this);
  window.setCompositionMode(QPainter::CompositionMode_Source);
  window.drawImage(QPointF(0, 0), flat);
}

}  // namespace zembrol
