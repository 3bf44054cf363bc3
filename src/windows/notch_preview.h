#pragma once
// The settings window's live notch preview: a small mock of the top of a screen (dark desktop,
// menu bar, black notch) with the HUD's own glow renderer drawn around the notch in one agent's
// colour, using the current glow, animation and calibration settings. The notch is sized from
// the laptop's own panel when there is one, else from the primary screen.
//
// Main thread.

#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include <cstdint>

#include "hud/notch_geometry.h"
#include "model/agent_models.h"

namespace zembrol {

class HudRendererView;
class ScreenSource;
class ZembrolSettings;

// The outline of the mock notch: square top corners (it hangs from the top edge) and two
// rounded bottom corners. y points down.
struct PhysicalNotchShape {
  // min(max(0.3 h, 2), 0.5 h).
  static double cornerRadius(double height);
  static QPainterPath path(const QRectF& rect);
};

// The display the preview imitates: the first built-in panel of `screens`, else the first
// (primary) screen. With no screen at all, a plain 1440 × 900 screen without a notch.
NotchGeometry previewScreenGeometry(const ScreenSource& screens);

// The sizes around the imitated notch, the same the HUD uses for its panel: the renderer
// reaches 8 points past each side of the notch and `margin` below it.
struct NotchPreviewStage {
  double px = 1;      // one device pixel of the imitated display
  double margin = 0;  // 8 points in whole device pixels under a hardware notch, else 0
  Size notchSize;
  Size rendererSize;
};
NotchPreviewStage previewStage(const NotchGeometry& geometry);

// What the preview shows: the agent and the settings of the same names.
struct NotchAppearance {
  AgentProvider provider = AgentProvider::codex;
  double glowIntensity = 0.72;
  double glowThickness = 1.0;
  bool glowEnabled = true;
  double animationIntensity = 0.75;
  double contourInsetCalibration = 0;
  double cornerRadiusCalibration = 0;
  std::int64_t colorRevision = 0;  // the settings' agent colour revision
  friend bool operator==(const NotchAppearance&, const NotchAppearance&) = default;
};

// Hands the preview's values to the one renderer the preview owns.
struct NotchGlowRendererPreview {
  NotchAppearance appearance;
  double bottomRenderMargin = 0;

  // Sets each value in a fixed order, re-applying or re-laying out after each; the live glow
  // is the provider alone, bright and pulsing, with the colour revision, so a new agent colour
  // re-reads the colours even for the same provider.
  void configure(HudRendererView& renderer) const;
};

// "Claude Code indicator", "Codex indicator", "OpenCode indicator" or "ChatGPT indicator".
QString notchPreviewAccessibleValue(AgentProvider provider);

class NotchAppearancePreview : public QWidget {
  Q_OBJECT
 public:
  // `colors` gives the agents' colours (none: the icons' own); `screens` the display to
  // imitate (none: the desktop's own screens). Both outlive the preview.
  NotchAppearancePreview(const ZembrolSettings* colors, const ScreenSource* screens,
                         QWidget* parent = nullptr);

  // Rebuilds the stage: reads the imitated display again and reconfigures the renderer.
  void setAppearance(const NotchAppearance& appearance);
  const NotchAppearance& appearance() const { return m_appearance; }
  const NotchGeometry& geometry() const { return m_geometry; }
  const NotchPreviewStage& stage() const { return m_stage; }
  HudRendererView& renderer() const { return *m_renderer; }

  // In widget coordinates (y down), both anchored to the top centre.
  QRectF notchRect() const;
  QRectF rendererRect() const;

  QSize sizeHint() const override { return {560, 112}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placeRenderer();
  void paintMenuBar(QPainter& painter) const;

  const ScreenSource* m_screens;
  NotchAppearance m_appearance;
  NotchGeometry m_geometry;
  NotchPreviewStage m_stage;
  HudRendererView* m_renderer;
};

}  // namespace zembrol
