#include "app/zembrol_icon.h"

#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <map>

namespace zembrol {

namespace {

// The bar's layout in the 18-point box was made y-up; Qt's y runs down, so y' = 18 - y.
constexpr qreal kLeft = 3.2, kRight = 14.8, kTop = kNotchBarBox - 11.75,
                kBottom = kNotchBarBox - 6.25;
constexpr qreal kRadius = 1.8;
constexpr qreal kCornerCentreY = kNotchBarBox - 8.05;

QRectF cornerRect(qreal centreX) {
  return {centreX - kRadius, kCornerCentreY - kRadius, 2 * kRadius, 2 * kRadius};
}

// The application icon is laid out on a 64-unit grid.
constexpr qreal kGrid = 64;
constexpr QRectF kTile(2, 2, 60, 60);
constexpr qreal kTileRadius = 14;
// The bar grows from the tray's 18-point box to this many units per point, its open top on the
// tile's top edge, so it reads as the notch at the top of a screen.
constexpr qreal kBarScale = 2.8;

// Claude's orange, the violet of OpenCode, OpenAI's blue: the glow's colours, left to right.
const QColor kGlowColours[] = {QColor(245, 128, 72), QColor(190, 130, 255), QColor(74, 132, 245)};

QTransform barOnTile() {
  QTransform transform;
  transform.translate(kGrid / 2, kTile.top() - 2);  // the open top just above the tile's edge
  transform.scale(kBarScale, kBarScale);
  transform.translate(-kNotchBarBox / 2, -kTop);
  return transform;
}

QLinearGradient glowGradient(const QRectF& bar, qreal alpha) {
  QLinearGradient gradient(bar.left(), 0, bar.right(), 0);
  const int count = static_cast<int>(std::size(kGlowColours));
  for (int i = 0; i < count; ++i) {
    QColor colour = kGlowColours[i];
    colour.setAlphaF(static_cast<float>(alpha));
    gradient.setColorAt(static_cast<qreal>(i) / (count - 1), colour);
  }
  return gradient;
}

void strokeGlow(QPainter& painter, const QPainterPath& outline, qreal width, qreal alpha) {
  QPen pen(QBrush(glowGradient(outline.boundingRect(), alpha)), width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.strokePath(outline, pen);
}

// Draws every size it is asked for, keeping what it drew.
class ApplicationIconEngine final : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const int side = std::min(rect.width(), rect.height());
    const QImage image = drawn(static_cast<int>(std::ceil(side * ratio)));
    const QRect square(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2,
                       side, side);
    painter->drawImage(square, image);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    return QPixmap::fromImage(drawn(std::max(1, std::min(size.width(), size.height()))));
  }

  // `size` is in device pixels already; QIcon sets the pixmap's ratio itself.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal) override {
    return pixmap(size, mode, state);
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    return {side, side};
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (const int side : kApplicationIconSizes) {
      if (side <= 128) sizes.append(QSize(side, side));
    }
    return sizes;
  }

  QIconEngine* clone() const override { return new ApplicationIconEngine(*this); }
  QString key() const override { return QStringLiteral("zembrol.applicationIcon"); }

 private:
  // A handful of sizes are ever asked for; past this many the oldest drawings are let go.
  static constexpr std::size_t kKept = 16;

  const QImage& drawn(int pixels) {
    const auto found = m_drawn.find(pixels);
    if (found != m_drawn.end()) return found->second;
    if (m_drawn.size() >= kKept) m_drawn.clear();
    return m_drawn.emplace(pixels, applicationIconImage(pixels)).first->second;
  }

  std::map<int, QImage> m_drawn;
};

}  // namespace

QPainterPath notchBarShape() {
  QPainterPath path;
  path.moveTo(kLeft, kTop);
  path.lineTo(kRight, kTop);
  path.lineTo(kRight, kCornerCentreY);
  path.arcTo(cornerRect(kRight - kRadius), 0, -90);
  path.lineTo(kLeft + kRadius, kBottom);
  path.arcTo(cornerRect(kLeft + kRadius), 270, -90);
  path.closeSubpath();
  return path;
}

QPainterPath notchBarOutline() {
  QPainterPath path;
  path.moveTo(kLeft, kTop);
  path.lineTo(kLeft, kCornerCentreY);
  path.arcTo(cornerRect(kLeft + kRadius), 180, 90);
  path.lineTo(kRight - kRadius, kBottom);
  path.arcTo(cornerRect(kRight - kRadius), 270, 90);
  path.lineTo(kRight, kTop);
  return path;
}

QImage applicationIconImage(int pixels) {
  pixels = std::max(pixels, 1);
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(pixels / kGrid, pixels / kGrid);

  // The tile: a dark screen, lighter at the top.
  QPainterPath tile;
  tile.addRoundedRect(kTile, kTileRadius, kTileRadius);
  QLinearGradient screen(0, kTile.top(), 0, kTile.bottom());
  screen.setColorAt(0, QColor(48, 47, 54));
  screen.setColorAt(1, QColor(16, 16, 19));
  painter.fillPath(tile, screen);
  painter.setClipPath(tile);

  const QTransform transform = barOnTile();
  const QPainterPath bar = transform.map(notchBarShape());
  const QPainterPath outline = transform.map(notchBarOutline());

  // The light the glow casts on the screen below the notch.
  QRadialGradient spill(bar.boundingRect().center().x(), bar.boundingRect().bottom(), 30);
  spill.setColorAt(0, QColor(190, 130, 255, 70));
  spill.setColorAt(1, QColor(190, 130, 255, 0));
  painter.fillRect(kTile, spill);

  // The glow around the notch, widest and faintest first, then the notch itself over it.
  strokeGlow(painter, outline, 11, 0.14);
  strokeGlow(painter, outline, 7, 0.24);
  strokeGlow(painter, outline, 4.2, 0.55);
  painter.fillPath(bar, QColor(0, 0, 0));
  strokeGlow(painter, outline, 2.6, 1.0);
  painter.setClipping(false);

  // A faint rim keeps the tile apart from a dark panel behind it.
  painter.setPen(QPen(QColor(255, 255, 255, 40), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(kTile.adjusted(0.5, 0.5, -0.5, -0.5), kTileRadius - 0.5,
                          kTileRadius - 0.5);
  painter.end();
  return image;
}

QIcon applicationIcon() { return QIcon(new ApplicationIconEngine); }

}  // namespace zembrol
