#include "windows/notch_preview.h"

#include <QLinearGradient>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

#include "activity/live_glow_style.h"
#include "shell/zembrol_settings.h"
#include "approval/panel_accessibility.h"
#include "hud/hud_renderer_view.h"
#include "platform/qt_values.h"
#include "platform/screens.h"
#include "windows/setup_widgets.h"

namespace zembrol {

namespace {

constexpr double kStageCornerRadius = 12;
constexpr double kRendererSideReach = 8;
constexpr double kNotchMargin = 8;

QColor srgb(double red, double green, double blue, double alpha = 1) {
  return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green),
                          static_cast<float>(blue), static_cast<float>(alpha));
}

// A screen to imitate when the desktop reports none: a plain display whose menu bar is 24
// points high, so the preview still shows a capsule.
ScreenDescriptor screenlessDescriptor() {
  ScreenDescriptor screen;
  screen.id = "none";
  screen.frame = Rect{0, 0, 1440, 900};
  screen.visibleFrame = Rect{0, 0, 1440, 876};
  screen.scale = 1;
  return screen;
}

}  // namespace

double PhysicalNotchShape::cornerRadius(double height) {
  return std::min(std::max(0.3 * height, 2.0), 0.5 * height);
}

QPainterPath PhysicalNotchShape::path(const QRectF& rect) {
  const double r = cornerRadius(rect.height());
  QPainterPath path;
  path.moveTo(rect.left(), rect.top());
  path.lineTo(rect.right(), rect.top());
  path.lineTo(rect.right(), rect.bottom() - r);
  path.quadTo(rect.right(), rect.bottom(), rect.right() - r, rect.bottom());
  path.lineTo(rect.left() + r, rect.bottom());
  path.quadTo(rect.left(), rect.bottom(), rect.left(), rect.bottom() - r);
  path.closeSubpath();
  return path;
}

NotchGeometry previewScreenGeometry(const ScreenSource& screens) {
  const std::vector<ScreenInfo> list = screens.screens();
  if (list.empty()) return NotchGeometry::forScreen(screenlessDescriptor());
  // The list starts with the primary screen, so without a built-in panel the first one it is.
  const auto builtIn =
      std::find_if(list.begin(), list.end(), [](const ScreenInfo& s) { return s.isBuiltIn; });
  const ScreenInfo& screen = builtIn != list.end() ? *builtIn : list.front();
  return NotchGeometry::forScreen(screen.descriptor());
}

NotchPreviewStage previewStage(const NotchGeometry& geometry) {
  NotchPreviewStage stage;
  stage.px = 1 / std::max(1.0, geometry.scale);
  stage.margin = geometry.mode == DisplayMode::hardwareNotch
                     ? std::floor(kNotchMargin / stage.px) * stage.px
                     : 0;
  stage.notchSize = geometry.hudRect.size();
  stage.rendererSize =
      Size{geometry.hudRect.width + 2 * kRendererSideReach, geometry.hudRect.height + stage.margin};
  return stage;
}

void NotchGlowRendererPreview::configure(HudRendererView& renderer) const {
  // Each setter re-applies the appearance or lays the layers out again.
  renderer.setGlowIntensity(appearance.glowIntensity);
  renderer.setGlowThickness(appearance.glowThickness);
  renderer.setGlowEnabled(appearance.glowEnabled);
  // Unlike the HUD's own renderers, the preview animates whether or not status animations are
  // on, so the slider's effect can be seen.
  renderer.setAnimationIntensity(appearance.animationIntensity);
  renderer.setContourInsetCalibration(appearance.contourInsetCalibration);
  renderer.setCornerRadiusCalibration(appearance.cornerRadiusCalibration);
  renderer.setBottomRenderMargin(bottomRenderMargin);
  renderer.requestLayout();
  // An unchanged live glow applies nothing again.
  renderer.setLiveGlow(
      LiveGlowStyle{{LiveGlowEntry{appearance.provider, true, true}}, appearance.colorRevision});
  renderer.requestLayout();
}

QString notchPreviewAccessibleValue(AgentProvider provider) {
  return NotchAppearancePreview::tr("%1 indicator").arg(qs(displayName(provider)));
}

NotchAppearancePreview::NotchAppearancePreview(const ZembrolSettings* colors,
                                               const ScreenSource* screens, QWidget* parent)
    : QWidget(parent), m_screens(screens), m_renderer(new HudRendererView(this)) {
  setObjectName(QStringLiteral("notchAppearancePreview"));
  makeAccessibilityLeaf(this);  // the embedded renderer is not spoken
  setAccessibleName(qtext("Live notch appearance preview"));
  setMinimumHeight(112);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The stage paints the renderer's scene itself, so the glow may spill past the renderer's
  // bounds into the stage as it spills into the HUD panel's margin.
  m_renderer->setPaintedByContainer(true);
  m_renderer->setColorSource(colors);
  setAppearance(m_appearance);
}

void NotchAppearancePreview::setAppearance(const NotchAppearance& appearance) {
  m_appearance = appearance;
  static const QtScreenSource desktopScreens{};
  m_geometry = previewScreenGeometry(m_screens ? *m_screens : desktopScreens);
  m_stage = previewStage(m_geometry);
  m_renderer->setBackingScale(m_geometry.scale);
  placeRenderer();
  NotchGlowRendererPreview{m_appearance, m_stage.margin}.configure(*m_renderer);
  setAccessibilityValue(this, notchPreviewAccessibleValue(m_appearance.provider));
  update();
}

QRectF NotchAppearancePreview::notchRect() const {
  const Size& size = m_stage.notchSize;
  return {(width() - size.width) / 2, 0, size.width, size.height};
}

QRectF NotchAppearancePreview::rendererRect() const {
  const Size& size = m_stage.rendererSize;
  return {(width() - size.width) / 2, 0, size.width, size.height};
}

void NotchAppearancePreview::placeRenderer() {
  const QRectF r = rendererRect();
  m_renderer->setViewFrame(Rect{r.x(), height() - r.bottom(), r.width(), r.height()});
}

void NotchAppearancePreview::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeRenderer();
}

void NotchAppearancePreview::paintMenuBar(QPainter& painter) const {
  // One row 7 points from the top, 14 in from each side: two dots, then the network and
  // battery symbols at the right, in white at 48 %.
  constexpr double kInset = 14;
  constexpr double kSpacing = 8;
  const double centerY = 7 + 5;
  painter.setPen(Qt::NoPen);
  painter.setBrush(srgb(1, 1, 1, 0.42));
  painter.drawEllipse(QRectF(kInset, centerY - 1.5, 3, 3));
  painter.setBrush(srgb(1, 1, 1, 0.32));
  painter.drawEllipse(QRectF(kInset + 3 + kSpacing, centerY - 1.5, 3, 3));

  const QColor ink = srgb(1, 1, 1, 0.48);
  // Battery: a 14 × 7 outline with its cap, three quarters full.
  const QRectF battery(width() - kInset - 15.5, centerY - 3.5, 14, 7);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(ink, 1));
  painter.drawRoundedRect(battery.adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ink);
  painter.drawRect(QRectF(battery.right(), centerY - 1.5, 1.5, 3));
  painter.drawRect(QRectF(battery.left() + 2, battery.top() + 2, (battery.width() - 4) * 0.75,
                          battery.height() - 4));
  // Network: three arcs over a dot, 10 points wide.
  const QPointF base(battery.left() - kSpacing - 5, centerY + 3.5);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(ink, 1.3, Qt::SolidLine, Qt::RoundCap));
  for (double radius : {3.0, 5.5, 8.0}) {
    const QRectF circle(base.x() - radius, base.y() - radius, 2 * radius, 2 * radius);
    painter.drawArc(circle, 50 * 16, 80 * 16);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(ink);
  painter.drawEllipse(base, 1, 1);
}

void NotchAppearancePreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF bounds = rect();
  QPainterPath clip;
  clip.addRoundedRect(bounds, kStageCornerRadius, kStageCornerRadius);
  painter.setClipPath(clip);

  QLinearGradient desktop(bounds.topLeft(), bounds.bottomRight());
  desktop.setColorAt(0, srgb(0.16, 0.18, 0.24));
  desktop.setColorAt(1, srgb(0.055, 0.06, 0.085));
  painter.fillRect(bounds, desktop);

  painter.save();
  paintMenuBar(painter);
  painter.restore();

  painter.fillPath(PhysicalNotchShape::path(notchRect()), Qt::black);

  const QRectF glow = rendererRect();
  m_renderer->paintScene(painter, QPointF(glow.left(), glow.bottom()));

  painter.setClipping(false);
  painter.setPen(QPen(srgb(1, 1, 1, 0.09), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), kStageCornerRadius - 0.5,
                          kStageCornerRadius - 0.5);
}

}  // namespace zembrol
