#pragma once
// HudRendererView: draws the HUD around one notch: the thin core line that runs down the notch's
// left edge, along its bottom with rounded corners and up its right edge, the soft glow along
// it in the state's colour, and, with a live glow, one coloured segment with a halo per agent
// plus two blobs under the notch for an agent that waits for the user.
//
// The layers are a scene model in view coordinates with y up (as the geometry is reasoned
// about); painting flips it once. The glow spills up to 26 points outside the view: inside a
// HudGlowContainer the container paints the scene, so the spill lands in the panel's margin;
// alone, the view paints itself (clipped to its bounds). Each layer is drawn once per look into
// an image and blitted at its opacity, so that a frame of a pulse is a few blits. Every
// animation is a QVariantAnimation named "zembrol.motion" that only changes a layer's opacity,
// and they are removed together; they stay paused, and the frame clock moves them while the view
// is shown, redrawing only when a drawn opacity changes.
//
// Main thread only.

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "activity/live_glow_style.h"
#include "hud/hud_visual_state.h"
#include "model/agent_colors.h"
#include "model/geometry.h"

class QPainter;
class QVariantAnimation;

namespace zembrol {

class FrameClock;
class ZembrolSettings;

// One layer of the scene. Coordinates are the view's, y up.
struct HudLayer {
  QString name;
  bool hidden = false;
  double opacity = 1;
  QPainterPath path;
  QColor strokeColor = Qt::transparent;
  QColor fillColor = Qt::transparent;
  double lineWidth = 0;
  QColor shadowColor = Qt::transparent;
  double shadowOpacity = 0;
  double shadowRadius = 0;
  std::optional<QRectF> mask;              // drawn only inside it
  QRectF frame;                            // the view's bounds, or the blob's ellipse
  QColor gradientColor = Qt::transparent;  // blobs: full at the centre, none at the edge
  std::vector<HudLayer> sublayers;         // a halo's strokes, lowest first
  QPointer<QVariantAnimation> animation;   // opacity animation, if any (until it has stopped)

  // The opacity drawn now: the animation's value until it has stopped, else `opacity`.
  double presentationOpacity() const;
};

// One running animation as tests and diagnostics read it.
struct HudAnimationInfo {
  QString layer;
  std::chrono::milliseconds duration{0};
  std::vector<std::pair<double, double>> keyFrames;  // (time 0..1, opacity)
  bool reversing = false;                            // there and back
  int loopCount = 1;                                 // -1: for ever
};

class HudRendererView : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kAnimationKey = "zembrol.motion";
  static constexpr double kGlowSpill = 26;
  static constexpr int kHaloShapeCount = 14;

  explicit HudRendererView(QWidget* parent = nullptr);
  ~HudRendererView() override;

  // The view's frame in its parent, y up from the parent's bottom edge (the parent's height
  // decides the flip); the size is kept exactly, the widget gets it rounded.
  void setViewFrame(const Rect& frame);
  Size boundsSize() const { return m_bounds; }

  ContourDebugMode debugMode() const { return m_debugMode; }
  void setDebugMode(ContourDebugMode mode);
  HudVisualState visualState() const { return m_visualState; }
  void setVisualState(HudVisualState state);
  const std::optional<LiveGlowStyle>& liveGlow() const { return m_liveGlow; }
  // Re-applies only when the value differs.
  void setLiveGlow(const std::optional<LiveGlowStyle>& style);
  double glowThickness() const { return m_glowThickness; }
  void setGlowThickness(double value);
  bool glowEnabled() const { return m_glowEnabled; }
  void setGlowEnabled(bool value);
  double glowIntensity() const { return m_glowIntensity; }
  void setGlowIntensity(double value);
  double animationIntensity() const { return m_animationIntensity; }
  void setAnimationIntensity(double value);
  double contourInsetCalibration() const { return m_contourInsetCalibration; }
  void setContourInsetCalibration(double value);
  double cornerRadiusCalibration() const { return m_cornerRadiusCalibration; }
  void setCornerRadiusCalibration(double value);
  // Has no effect by itself: whoever sets it then requests a layout.
  double bottomRenderMargin() const { return m_bottomRenderMargin; }
  void setBottomRenderMargin(double value) { m_bottomRenderMargin = value; }
  // Device pixels per point (the window's); 2 until set.
  double backingScale() const { return m_scale; }
  void setBackingScale(double scale);
  QColor accentColor() const { return m_accentColor; }
  // The agents' colours; none: each agent's own icon colours.
  void setColorSource(const ZembrolSettings* settings);
  // What moves the animations; none: FrameClock::shared(). Must outlive the view.
  void setFrameClock(FrameClock* clock);

  // Lays the layers out now and redraws.
  void requestLayout();
  void layoutLayers();
  void applyAppearance();
  void stopAnimations();

  bool hasPath() const;
  // The bounding box of the first core layer's path; empty without one.
  QRectF pathBounds() const;
  // The coloured contour line, as a band twice as wide as the line, in the view's own top-left,
  // y-down coordinates; empty without a contour or while nothing glows (idle). A screen without
  // a compositor shows the glow in this shape: a ring, never the capsule's inside.
  QPainterPath glowOutline() const;
  // Whether an agent's glow or a state other than idle is drawn.
  bool showsGlow() const;
  double glowOpacity() const { return m_glowLayer.opacity; }
  // The notch rectangle O in view coordinates and the corner radius of the last layout.
  QRectF notchRect() const { return m_notchRect; }
  double cornerRadius() const { return m_cornerRadius; }
  double inset() const { return m_inset; }
  int segmentCount() const { return m_segmentCount; }

  // The scene, for tests and the diagnostics.
  const HudLayer& glowLayer() const { return m_glowLayer; }
  const std::array<HudLayer, 4>& coreLayers() const { return m_coreLayers; }
  const std::array<HudLayer, 4>& halos() const { return m_halos; }
  const std::array<QRectF, 8>& masks() const { return m_masks; }
  const std::array<HudLayer, 2>& attentionGlows() const { return m_attentionGlows; }
  const HudLayer& boundsTestLayer() const { return m_boundsTestLayer; }
  const HudLayer& bottomBandLayer() const { return m_bottomBandLayer; }
  const HudLayer& bottomGeometryLayer() const { return m_bottomGeometryLayer; }
  const HudLayer& clippingBoundaryLayer() const { return m_clippingBoundaryLayer; }
  // The animations that have not ended, moving or paused while the view is hidden.
  std::vector<HudAnimationInfo> runningAnimations() const;
  // Whether the frame clock moves the animations: while the view is shown and one has not ended.
  bool isAnimating() const;
  // Layers drawn into their images so far; a frame whose looks are cached draws none.
  int layerImagesDrawn() const { return m_layerImagesDrawn; }

  // Draws the scene with the view's bottom-left corner at `bottomLeft` of the painter's
  // (y-down) coordinates.
  void paintScene(QPainter& painter, QPointF bottomLeft) const;
  // Set by HudGlowContainer: the container paints the scene, the view paints nothing itself.
  void setPaintedByContainer(bool painted) { m_paintedByContainer = painted; }

  // Part of the live glow, also called by applyAppearance().
  void applyLiveGlow(const LiveGlowStyle& style);
  void layoutSegments(int count);
  void layoutAttentionGlows();
  void applyAttentionGlows(const std::vector<LiveGlowEntry>& entries);

  // One frame of the frame clock: moves the animations to its time and redraws if that changes
  // an opacity as drawn (in steps of 1/255).
  void animationFrame();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void styleSegment(HudLayer& core, HudLayer& halo, int index, const LiveGlowEntry& entry,
                    std::optional<QRectF> haloMask, std::optional<QRectF> coreMask);
  void addAnimation(HudLayer& layer, std::chrono::milliseconds duration,
                    std::vector<std::pair<double, double>> keyFrames, bool reversing, int loops,
                    bool easeInOut);
  void clearContourPaths();
  QColor primaryColor(AgentProvider provider) const;
  ColorPalette palette(AgentProvider provider) const;
  void changed();
  FrameClock& frameClock() const;
  // Joins the frame clock while shown with an animation that has not ended, leaves it otherwise.
  void updateFrameClock();
  void leaveFrameClock();
  template <class F>
  void forEachLayer(F&& f) const;
  // Every animated layer's opacity as drawn, in 1/255 steps.
  std::vector<int> drawnOpacities() const;

  // What a layer's image depends on; equal looks share an image.
  enum class LayerKind { stroked, halo, blob };
  struct LayerLook {
    LayerKind kind = LayerKind::stroked;
    double dpr = 1;
    QSizeF bounds;
    QColor strokeColor, fillColor, shadowColor, gradientColor;
    double lineWidth = 0, shadowOpacity = 0, shadowRadius = 0;
    std::optional<QRectF> mask;
    QRectF frame;
    std::vector<std::tuple<QRgb, double, double>> strokes;  // a halo's: colour, width, opacity
    QPainterPath path;
    bool operator==(const LayerLook&) const = default;
  };
  struct LayerImage {
    LayerLook look;
    QImage image;
    QPoint origin;  // device pixels from the spill's top-left corner
    std::uint64_t usedAt = 0;
  };
  static LayerLook lookOf(const HudLayer& layer, LayerKind kind, double dpr, Size bounds);
  // The layer drawn at full opacity, its mask applied, at `dpr`; made once per look.
  const LayerImage& layerImage(const HudLayer& layer, LayerKind kind, double dpr) const;
  static constexpr std::size_t kMaxLayerImages = 16;
  mutable std::vector<LayerImage> m_layerImages;
  mutable std::uint64_t m_paints = 0;
  mutable int m_layerImagesDrawn = 0;
  FrameClock* m_frameClock = nullptr;
  QPointer<FrameClock> m_joinedClock;
  std::vector<int> m_drawnOpacities;

  ContourDebugMode m_debugMode = ContourDebugMode::production;
  HudVisualState m_visualState = HudVisualState::idle;
  QColor m_accentColor;
  std::optional<LiveGlowStyle> m_liveGlow;
  double m_glowThickness = 1.0;
  bool m_glowEnabled = true;
  double m_glowIntensity = 0.72;
  double m_animationIntensity = 0.75;
  double m_contourInsetCalibration = 0;
  double m_cornerRadiusCalibration = 0;
  double m_bottomRenderMargin = 0;
  double m_scale = 2;
  Size m_bounds;
  const ZembrolSettings* m_colors = nullptr;
  bool m_paintedByContainer = false;

  HudLayer m_glowLayer;
  HudLayer m_glow2Layer;
  std::array<HudLayer, 4> m_coreLayers;
  std::array<QRectF, 8> m_masks;
  int m_segmentCount = 2;
  std::array<HudLayer, 4> m_halos;
  std::array<HudLayer, 2> m_attentionGlows;
  HudLayer m_boundsTestLayer;
  HudLayer m_bottomBandLayer;
  HudLayer m_bottomGeometryLayer;
  HudLayer m_clippingBoundaryLayer;
  QRectF m_notchRect;
  double m_cornerRadius = 0;
  double m_inset = 0;
  bool m_hasContour = false;
};

// The plain view that fills a contour panel: it paints its renderers' scenes, spill included.
class HudGlowContainer : public QWidget {
  Q_OBJECT
 public:
  explicit HudGlowContainer(QWidget* parent = nullptr);
  void addRenderer(HudRendererView* renderer);
  // A renderer's looks changed: the window's shape is read again, even while nothing of it is
  // shown (idle, without a compositor) and so nothing paints.
  void outlineChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<QPointer<HudRendererView>> m_renderers;
  std::function<void()> m_reshape;
};

}  // namespace zembrol
