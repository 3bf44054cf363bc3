// HudRendererView's scene and motion: the layers laid out along the contour, their looks for
// each state and live glow, and the opacity animations the frame clock moves. How a layer
// becomes pixels (its image, the blits, the glow container) is in hud_layer_painting.cpp.

#include "hud/hud_renderer_view.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPainterPathStroker>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "shell/agent_sound.h"
#include "shell/zembrol_settings.h"
#include "hud/frame_clock.h"
#include "platform/qt_values.h"

namespace zembrol {

namespace {

// Channels run from 0 to 255 and are scaled to 0..1, so 51 becomes 0.2. A negative alpha, the
// default, keeps the colour's own opacity.
QColor toColor(const RGBColor& c, double alpha = -1) {
  QColor color = QColor::fromRgbF(
      static_cast<float>(c.red / 255.0), static_cast<float>(c.green / 255.0),
      static_cast<float>(c.blue / 255.0), static_cast<float>(alpha < 0 ? c.opacity : alpha));
  return color;
}

// The desktop's fixed debug colours.
const QColor kSystemPink = QColor::fromRgbF(1.0f, 0.18f, 0.33f);
const QColor kSystemYellow = QColor::fromRgbF(1.0f, 0.8f, 0.0f);
const QColor kSystemRed = QColor::fromRgbF(1.0f, 0.23f, 0.19f);
const QColor kSystemGreen = QColor::fromRgbF(0.2f, 0.78f, 0.35f);

struct StateLook {
  QColor color;
  double opacity;
};

// The accent colours just idle and thinking; the other states bring their own. The return after
// the switch covers a value outside the enum with the idle look. The opacity serves the core line
// as it is, and the glow after scaling by the glow intensity.
StateLook stateLook(HudVisualState state, const QColor& accent) {
  switch (state) {
    case HudVisualState::idle:
      return {accent, 0.28};
    case HudVisualState::thinking:
      return {accent, 0.58};
    case HudVisualState::working:
      return {toColor(Theme::blue), 0.9};
    case HudVisualState::waiting:
      return {toColor(Theme::accent), 1.0};
    case HudVisualState::completed:
      return {toColor(Theme::green), 1.0};
    case HudVisualState::error:
      return {toColor(Theme::red), 1.0};
    case HudVisualState::disconnected:
      return {toColor(Theme::gray), 0.45};
  }
  return {accent, 0.28};
}

void removeAnimation(HudLayer& layer) {
  // Never from inside the animation's own signals, so it can go at once.
  delete layer.animation.data();
  layer.animation.clear();
}

QRectF rectPath(double x, double y, double w, double h) { return QRectF(x, y, w, h); }

// A paused animation counts as alive. This matters because addAnimation pauses each one at once
// and lets the frame clock move it.
bool isAlive(const QVariantAnimation* animation) {
  return animation && animation->state() != QAbstractAnimation::Stopped;
}

qlonglong milliseconds(MonotonicTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

// An animation's value stands in for the model opacity without changing it, so a layer goes back
// to `opacity` as soon as its animation stops or is removed.
double HudLayer::presentationOpacity() const {
  if (isAlive(animation.data())) return animation->currentValue().toDouble();
  return opacity;
}

HudRendererView::HudRendererView(QWidget* parent)
    : QWidget(parent), m_accentColor(toColor(Theme::orange)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);

  m_boundsTestLayer.name = "boundsTest";
  m_boundsTestLayer.fillColor = withAlpha(kSystemPink, 0.28);
  m_boundsTestLayer.strokeColor = kSystemYellow;
  m_boundsTestLayer.lineWidth = 1;
  m_boundsTestLayer.hidden = true;
  m_bottomGeometryLayer.name = "bottomGeometry";
  m_bottomGeometryLayer.lineWidth = 1;
  m_bottomGeometryLayer.hidden = true;
  m_bottomBandLayer.name = "bottomBand";
  m_bottomBandLayer.fillColor = withAlpha(kSystemGreen, 0.22);
  m_bottomBandLayer.hidden = true;
  m_clippingBoundaryLayer.name = "clippingBoundary";
  m_clippingBoundaryLayer.strokeColor = kSystemPink;
  m_clippingBoundaryLayer.lineWidth = 1;
  m_clippingBoundaryLayer.hidden = true;
  m_glowLayer.name = "glow";
  m_glowLayer.shadowOpacity = 0.9;
  m_glowLayer.shadowRadius = 6;
  m_glow2Layer.name = "glow2";
  m_glow2Layer.shadowOpacity = 0.9;
  m_glow2Layer.shadowRadius = 6;
  m_glow2Layer.hidden = true;
  for (int j = 0; j < 4; ++j) {
    m_coreLayers[j].name = QStringLiteral("core%1").arg(j);
    m_coreLayers[j].hidden = j > 0;
    m_halos[j].name = QStringLiteral("halo%1").arg(j);
  }
  for (int k = 0; k < 2; ++k) {
    m_attentionGlows[k].name = QStringLiteral("attention%1").arg(k);
    m_attentionGlows[k].opacity = 0;
  }
  // Comes last because it fills in the colours, widths and opacities that the lines above leave
  // open.
  applyAppearance();
}

// Takes the view off its frame clock as well, whose callback captures `this`.
HudRendererView::~HudRendererView() { stopAnimations(); }

// Stores the size and places the widget, no more: the paths and line widths follow when
// layoutLayers and applyAppearance next run.
void HudRendererView::setViewFrame(const Rect& frame) {
  m_bounds = frame.size();
  // Flips from y up to Qt's y down. In a parent 100 high, a frame at y 60 and 30 high has maxY 90
  // and so lands at top 10. Without a parent the top comes out as 0.
  const double parentHeight = parentWidget() ? parentWidget()->height() : frame.maxY();
  setGeometry(static_cast<int>(std::lround(frame.x)),
              static_cast<int>(std::lround(parentHeight - frame.maxY())),
              static_cast<int>(std::lround(frame.width)),
              static_cast<int>(std::lround(frame.height)));
}

void HudRendererView::setDebugMode(ContourDebugMode mode) {
  m_debugMode = mode;
  applyAppearance();
}

// Like the other setters that end in applyAppearance, this restarts a pulse from its beginning,
// even when the value is the same as before.
void HudRendererView::setVisualState(HudVisualState state) {
  m_visualState = state;
  applyAppearance();
}

void HudRendererView::setLiveGlow(const std::optional<LiveGlowStyle>& style) {
  // An unchanged style must stop here, or each repeated update would throw the running pulses back
  // to their start.
  if (m_liveGlow == style) return;
  m_liveGlow = style;
  applyAppearance();
}

void HudRendererView::setGlowThickness(double value) {
  m_glowThickness = value;
  applyAppearance();
}

void HudRendererView::setGlowEnabled(bool value) {
  m_glowEnabled = value;
  applyAppearance();
}

void HudRendererView::setGlowIntensity(double value) {
  m_glowIntensity = value;
  applyAppearance();
}

void HudRendererView::setAnimationIntensity(double value) {
  m_animationIntensity = value;
  applyAppearance();
}

// A change of geometry alone goes through the layout and not through applyAppearance, so running
// animations carry on undisturbed.
void HudRendererView::setContourInsetCalibration(double value) {
  m_contourInsetCalibration = value;
  requestLayout();
}

void HudRendererView::setCornerRadiusCalibration(double value) {
  m_cornerRadiusCalibration = value;
  requestLayout();
}

void HudRendererView::setBackingScale(double scale) {
  m_scale = scale > 0 ? scale : 2;
  requestLayout();
}

void HudRendererView::setColorSource(const ZembrolSettings* settings) {
  m_colors = settings;
  applyAppearance();
}

void HudRendererView::setFrameClock(FrameClock* clock) {
  // The old clock has to be left before the pointer changes; updateFrameClock then joins the new
  // one if something is moving.
  leaveFrameClock();
  m_frameClock = clock;
  updateFrameClock();
}

FrameClock& HudRendererView::frameClock() const {
  return m_frameClock ? *m_frameClock : FrameClock::shared();
}

// Visits the layers that can carry an animation. A halo's sublayers are left out, since the halo
// is animated as a whole. The order must stay fixed: drawnOpacities builds its list in it, and
// animationFrame compares that list with the previous one.
template <class F>
void HudRendererView::forEachLayer(F&& f) const {
  f(m_boundsTestLayer);
  f(m_bottomBandLayer);
  f(m_bottomGeometryLayer);
  f(m_clippingBoundaryLayer);
  for (const HudLayer& glow : m_attentionGlows) f(glow);
  for (const HudLayer& halo : m_halos) f(halo);
  f(m_glowLayer);
  f(m_glow2Layer);
  for (const HudLayer& core : m_coreLayers) f(core);
}

bool HudRendererView::isAnimating() const { return m_joinedClock && m_joinedClock->contains(this); }

// Brings the clock membership in line with the present state: joined while the view is visible and
// some animation is alive, left otherwise. Call it after any change to either.
void HudRendererView::updateFrameClock() {
  bool moving = false;
  bool once = false;  // an animation that ends (the error's flash) rather than a pulse
  forEachLayer([&](const HudLayer& layer) {
    const QVariantAnimation* animation = layer.animation.data();
    if (!isAlive(animation)) return;
    moving = true;
    // Pulses loop with a count of -1, the error's flash with 1. A single finite animation raises
    // the frame rate for the whole view.
    once = once || animation->loopCount() >= 0;
  });
  if (!moving || !isVisible()) {
    leaveFrameClock();
    return;
  }
  FrameClock& clock = frameClock();
  clock.join(
      this, [this] { animationFrame(); },
      once ? FrameClock::kMaxFramesPerSecond : FrameClock::kPulseFramesPerSecond);
  // Remembered apart from m_frameClock so that leaving reaches the very clock that was joined.
  m_joinedClock = &clock;
}

void HudRendererView::leaveFrameClock() {
  if (m_joinedClock) m_joinedClock->leave(this);
  m_joinedClock = nullptr;
}

std::vector<int> HudRendererView::drawnOpacities() const {
  std::vector<int> drawn;
  forEachLayer([&drawn](const HudLayer& layer) {
    if (layer.animation)
      drawn.push_back(static_cast<int>(std::lround(layer.presentationOpacity() * 255)));
  });
  return drawn;
}

// Places each animation by the time since its start instead of adding steps, so late or dropped
// frames do not slow it down. It repaints just when a rounded opacity has changed.
void HudRendererView::animationFrame() {
  const qlonglong now = milliseconds(frameClock().now());
  const QPointer<HudRendererView> self(this);
  forEachLayer([now](const HudLayer& layer) {
    QVariantAnimation* animation = layer.animation.data();
    if (!isAlive(animation)) return;
    // A clock reading earlier than the start counts as the start.
    qlonglong elapsed = std::max<qlonglong>(now - animation->property("startedAt").toLongLong(), 0);
    const int total = animation->totalDuration();  // -1: loops for ever
    // An endless animation wraps: a 1700 ms loop at 4000 ms stands at 600 ms. A finite one is held
    // at its total, which is where it stops.
    elapsed = total < 0 ? elapsed % std::max(animation->duration(), 1)
                        : std::min<qlonglong>(elapsed, total);
    animation->setCurrentTime(static_cast<int>(elapsed));  // at its end it stops and says so
  });
  // Setting the time can emit `finished` and run its handlers. If one of them destroyed the view,
  // no member may be touched from here on.
  if (!self) return;
  std::vector<int> drawn = drawnOpacities();
  if (drawn != m_drawnOpacities) {
    m_drawnOpacities = std::move(drawn);
    changed();
  }
  // Leaves the clock once the last animation has ended, or drops to the pulse rate when a finite
  // one is over.
  updateFrameClock();
}

void HudRendererView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Start times are kept while the view is hidden, so a pulse comes back at the phase it would
  // have reached, and a flash whose time has run out ends on the first frame.
  updateFrameClock();
}

void HudRendererView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  leaveFrameClock();
}

void HudRendererView::requestLayout() {
  layoutLayers();
  changed();
}

void HudRendererView::clearContourPaths() {
  m_glowLayer.path = {};
  m_glow2Layer.path = {};
  for (HudLayer& core : m_coreLayers) core.path = {};
  m_hasContour = false;
}

// Lays out the contour, a U open at the top: down the left side, round the two lower corners and
// up the right side. The line, its glow and the halos share this one path, and masks later divide
// it among the live entries.
void HudRendererView::layoutLayers() {
  const QRectF b(0, 0, m_bounds.width, m_bounds.height);
  // One device pixel in points, with scales below 1 taken as 1. The inset is rounded to whole
  // pixels: at scale 2 a calibration of 0.75 gives floor(1.5 + 0.5) * 0.5 = 1 point.
  const double p = 1.0 / std::max(1.0, m_scale);
  // Halves round up: floor(x + 0.5).
  m_inset = std::floor(std::max(m_contourInsetCalibration, 0.0) / p + 0.5) * p;
  const double i = m_inset;
  const double m = m_bottomRenderMargin;
  // The contour's box: 8 points in from either side and above the bottom margin, with sizes held
  // at zero or more for tiny bounds.
  const QRectF o(b.left() + 8, b.top() + m, std::max(b.width() - 16, 0.0),
                 std::max(b.height() - m, 0.0));
  m_notchRect = o;
  // Three tenths of the height plus the calibration, at least 2, but no more than half the height
  // left between the insets. With inset 1 and no calibration, a height of 32 gives 9.6; a height
  // of 4 asks for 2 and is cut to 1.
  const double r = std::min(std::max(0.3 * o.height() + m_cornerRadiusCalibration, 2.0),
                            std::max((o.height() - 2 * i) / 2, 1.0));
  m_cornerRadius = r;
  // The two corners need some straight line between them. A smaller box gets no contour, and the
  // return comes before the other layers are laid out.
  if (!(o.width() > 2 * r + 2 * i && o.height() > 2 * i)) {
    clearContourPaths();
    return;
  }
  // y grows upwards: the bottom of O is its top() in QRectF terms.
  const double left = o.left() + i;
  const double right = o.right() - i;
  const double bottom = o.top() + i;
  const double top = o.bottom();
  QPainterPath contour;
  contour.moveTo(left, top);
  contour.lineTo(left, bottom + r);
  // Quarter arcs through the rounded bottom corners (angles as in a y-up plane).
  const auto arc = [&contour](double cx, double cy, double radius, double from, double to) {
    // Twelve chords of 7.5 degrees per quarter. Counting starts at 1 because the path already
    // stands at the arc's first point.
    constexpr int kSteps = 12;
    for (int s = 1; s <= kSteps; ++s) {
      const double a = from + (to - from) * s / kSteps;
      contour.lineTo(cx + radius * std::cos(a), cy + radius * std::sin(a));
    }
  };
  constexpr double pi = std::numbers::pi;
  arc(left + r, bottom + r, r, pi, 1.5 * pi);
  contour.lineTo(right - r, bottom);
  arc(right - r, bottom + r, r, 1.5 * pi, 2 * pi);
  contour.lineTo(right, top);
  m_hasContour = true;

  m_boundsTestLayer.frame = b;
  m_boundsTestLayer.path = {};
  // Half a point inwards, so that the 1 point line lies wholly within the bounds.
  m_boundsTestLayer.path.addRect(b.adjusted(0.5, 0.5, -0.5, -0.5));
  m_bottomGeometryLayer.frame = b;
  m_bottomBandLayer.frame = b;
  m_clippingBoundaryLayer.frame = b;
  QPainterPath geometry;
  geometry.moveTo(o.left(), o.top());
  geometry.lineTo(o.right(), o.top());
  geometry.moveTo(b.left(), b.top() + 0.5);
  geometry.lineTo(b.right(), b.top() + 0.5);
  QPainterPath band;
  if (m > 0) {
    geometry.addRect(rectPath(o.left(), b.top(), o.width(), m));
    band.addRect(rectPath(o.left(), b.top(), o.width(), m));
  }
  m_bottomGeometryLayer.path = geometry;
  m_bottomBandLayer.path = band;
  QPainterPath boundary;
  boundary.moveTo(b.left(), b.top() + 0.5);
  boundary.lineTo(b.right(), b.top() + 0.5);
  m_clippingBoundaryLayer.path = boundary;

  m_glowLayer.frame = b;
  m_glowLayer.path = contour;
  m_glow2Layer.frame = b;
  m_glow2Layer.path = contour;
  for (HudLayer& core : m_coreLayers) {
    core.frame = b;
    core.path = contour;
  }
  for (HudLayer& halo : m_halos) {
    halo.frame = b;
    // The shapes are made once and then just given new paths, so a new layout keeps the colours
    // and widths that styleSegment gave them.
    if (halo.sublayers.empty()) halo.sublayers.resize(kHaloShapeCount);
    for (HudLayer& shape : halo.sublayers) {
      shape.frame = b;
      shape.path = contour;
    }
  }
  // Reads m_notchRect, so it has to come after the box is set above.
  layoutAttentionGlows();
  // Same number of segments, new width: masks already in use move along with the bounds.
  layoutSegments(m_segmentCount);
}

void HudRendererView::stopAnimations() {
  removeAnimation(m_glowLayer);
  removeAnimation(m_glow2Layer);
  for (HudLayer& core : m_coreLayers) removeAnimation(core);
  for (HudLayer& halo : m_halos) removeAnimation(halo);
  for (HudLayer& glow : m_attentionGlows) removeAnimation(glow);
  updateFrameClock();
}

// `keyFrames` must not be empty, and its times run from 0 to 1. With `reversing`, just the first
// and last values count, and `duration` is the way there, half of the loop.
void HudRendererView::addAnimation(HudLayer& layer, std::chrono::milliseconds duration,
                                   std::vector<std::pair<double, double>> keyFrames, bool reversing,
                                   int loops, bool easeInOut) {
  removeAnimation(layer);
  auto* animation = new QVariantAnimation(this);
  animation->setObjectName(kAnimationKey);
  animation->setProperty("layer", layer.name);
  animation->setProperty("reversing", reversing);
  // There and back is one loop of twice the length, the second half mirrored.
  const int total = static_cast<int>(duration.count()) * (reversing ? 2 : 1);
  // At least 1 ms, so that a zero duration still leaves a loop to take the remainder by in
  // animationFrame.
  animation->setDuration(std::max(total, 1));
  QEasingCurve easing(easeInOut ? QEasingCurve::InOutQuad : QEasingCurve::Linear);
  if (reversing) {
    const double from = keyFrames.front().second;
    const double to = keyFrames.back().second;
    animation->setKeyValueAt(0, from);
    // The easing is built into the key values, since a curve set on the animation would stretch
    // over the whole loop instead of each half. From 0.08 to 1, sample 4 has t = 0.25, eased to
    // 0.125, which puts 0.195 at both 0.125 and 0.875 of the loop.
    constexpr int kSamples = 16;
    for (int s = 1; s < kSamples; ++s) {
      const double t = static_cast<double>(s) / kSamples;
      animation->setKeyValueAt(t / 2, from + (to - from) * easing.valueForProgress(t));
      animation->setKeyValueAt(1 - t / 2, from + (to - from) * easing.valueForProgress(t));
    }
    animation->setKeyValueAt(0.5, to);
    animation->setKeyValueAt(1, from);
  } else {
    for (const auto& [time, value] : keyFrames) animation->setKeyValueAt(time, value);
    // Holds the last value to the end: the error's flash is back at 1 after 648 ms and stays there
    // until 900.
    if (keyFrames.back().first < 1) animation->setKeyValueAt(1, keyFrames.back().second);
  }
  animation->setLoopCount(loops);
  QPointer<HudRendererView> self(this);
  // A finished animation leaves the layer at its model opacity.
  connect(animation, &QAbstractAnimation::finished, this, [self] {
    if (self) self->changed();
  });
  // The values as they were passed in, kept for runningAnimations: the one-way duration and the
  // original key frames, not the doubled length and the samples.
  animation->setProperty("durationMs", static_cast<qlonglong>(duration.count()));
  QVariantList frames;
  for (const auto& [time, value] : keyFrames) frames.push_back(QPointF(time, value));
  animation->setProperty("keyFrames", frames);
  // Must be set before updateFrameClock below, which finds the animation through its layer.
  layer.animation = animation;
  // Paused from the start: the frame clock moves it, from now on, while the view is shown.
  animation->setProperty("startedAt", milliseconds(frameClock().now()));
  animation->start();
  // Pausing takes it off Qt's own animation timer while it still counts as alive.
  animation->pause();
  updateFrameClock();
}

std::vector<HudAnimationInfo> HudRendererView::runningAnimations() const {
  std::vector<HudAnimationInfo> list;
  const auto add = [&list](const HudLayer& layer) {
    if (!isAlive(layer.animation.data())) return;
    HudAnimationInfo info;
    info.layer = layer.name;
    info.duration = std::chrono::milliseconds(layer.animation->property("durationMs").toLongLong());
    for (const QVariant& frame : layer.animation->property("keyFrames").toList()) {
      const QPointF point = frame.toPointF();
      info.keyFrames.emplace_back(point.x(), point.y());
    }
    info.reversing = layer.animation->property("reversing").toBool();
    info.loopCount = layer.animation->loopCount();
    list.push_back(std::move(info));
  };
  add(m_glowLayer);
  add(m_glow2Layer);
  for (const HudLayer& core : m_coreLayers) add(core);
  for (const HudLayer& halo : m_halos) add(halo);
  for (const HudLayer& glow : m_attentionGlows) add(glow);
  return list;
}

// Rebuilds every look from the stored settings after dropping the animations. The live glow takes
// over just in production mode; any other debug mode shows the state's look even when a live glow
// is set.
void HudRendererView::applyAppearance() {
  stopAnimations();
  const QRectF b(0, 0, m_bounds.width, m_bounds.height);
  if (m_liveGlow && m_debugMode == ContourDebugMode::production) {
    m_boundsTestLayer.hidden = true;
    m_bottomGeometryLayer.hidden = true;
    m_bottomBandLayer.hidden = true;
    m_clippingBoundaryLayer.hidden = true;
    // Unhidden here, but applyLiveGlow sets its opacity to 0: in this mode the halos carry the
    // light. Core 0 must be unhidden, because hasPath and glowOutline go by it.
    m_glowLayer.hidden = false;
    m_coreLayers[0].hidden = false;
    applyLiveGlow(*m_liveGlow);
    changed();
    return;
  }
  // Clears what a live glow may have left behind: blobs, halos, extra cores and the masks that cut
  // the contour into segments.
  for (HudLayer& glow : m_attentionGlows) glow.opacity = 0;
  for (HudLayer& halo : m_halos) {
    halo.opacity = 0;
    halo.mask.reset();
  }
  m_glow2Layer.hidden = true;
  for (int j = 1; j < 4; ++j) m_coreLayers[j].hidden = true;
  m_glowLayer.mask.reset();
  m_coreLayers[0].mask.reset();

  const StateLook look = stateLook(m_visualState, m_accentColor);
  const ContourDebugMode mode = m_debugMode;
  m_boundsTestLayer.hidden = mode != ContourDebugMode::panelBounds;
  const bool bottomEdge = mode == ContourDebugMode::bottomEdgeGeometry;
  m_bottomGeometryLayer.hidden = !bottomEdge;
  m_bottomBandLayer.hidden = !bottomEdge;
  m_clippingBoundaryLayer.hidden = !bottomEdge;
  m_bottomGeometryLayer.strokeColor = kSystemRed;

  m_glowLayer.hidden =
      mode == ContourDebugMode::panelBounds || mode == ContourDebugMode::solidContour;
  HudLayer& core = m_coreLayers[0];
  core.hidden = mode == ContourDebugMode::panelBounds;
  core.strokeColor =
      (mode == ContourDebugMode::solidContour || bottomEdge) ? kSystemYellow : look.color;
  // Follows the height between 8 and 12 points: a height of 10 gives 1.25.
  core.lineWidth = std::clamp(b.height() * 0.125, 1.0, 1.5);
  core.opacity = look.opacity;

  m_glowLayer.strokeColor = withAlpha(look.color, 0.55);
  m_glowLayer.shadowColor = look.color;
  m_glowLayer.lineWidth = std::clamp(b.height() / 3, 2.0, 5.0);
  // The glow debug mode shows the glow even when it is switched off.
  m_glowLayer.opacity =
      (m_glowEnabled || mode == ContourDebugMode::glow) ? look.opacity * m_glowIntensity : 0;

  // Has to follow the state's look above, which it overrides.
  if (mode == ContourDebugMode::solidContour) {
    core.lineWidth = 2;
    core.opacity = 1;
  }

  const double a = m_animationIntensity;
  if (a > 0) {
    using std::chrono::milliseconds;
    const auto seconds = [](double s) {
      return milliseconds(static_cast<long long>(std::llround(s * 1000)));
    };
    switch (m_visualState) {
      case HudVisualState::thinking:
      case HudVisualState::working:
        // A higher intensity pulses faster: 2.2 s each way at 1, 4.4 s at 0.5. The floor of 0.2
        // limits it to 11 s.
        addAnimation(m_glowLayer, seconds(2.2 / std::max(0.2, a)), {{0, 0.38}, {1, 1}}, true, -1,
                     false);
        break;
      case HudVisualState::waiting:
        addAnimation(m_glowLayer, seconds(1.4 / std::max(0.2, a)), {{0, 0.22}, {1, 1}}, true, -1,
                     false);
        break;
      case HudVisualState::error:
        // Two dips to 0.25 and back, played once; the intensity decides whether it plays, not how
        // fast.
        addAnimation(m_glowLayer, milliseconds(900),
                     {{0, 1}, {0.18, 0.25}, {0.36, 1}, {0.54, 0.25}, {0.72, 1}}, false, 1, false);
        break;
      case HudVisualState::idle:
      case HudVisualState::completed:
      case HudVisualState::disconnected:
        break;
    }
  }
  changed();
}

// Entry j takes core j and halo j, each pair masked to its own column. Pairs without an entry go
// to opacity 0, which the painting skips.
void HudRendererView::applyLiveGlow(const LiveGlowStyle& style) {
  applyAttentionGlows(style.entries);
  m_glowLayer.opacity = 0;
  m_glowLayer.mask.reset();
  m_glow2Layer.opacity = 0;
  m_glow2Layer.mask.reset();
  // Entries past the fourth get no segment, though applyAttentionGlows still looks through them
  // for a bright one.
  const int n = static_cast<int>(std::min<std::size_t>(4, style.entries.size()));
  // Must run before the loop, which copies the masks it computes.
  layoutSegments(n);
  for (int j = 0; j < 4; ++j) {
    HudLayer& core = m_coreLayers[j];
    HudLayer& halo = m_halos[j];
    if (j < n) {
      core.hidden = false;
      std::optional<QRectF> haloMask;
      std::optional<QRectF> coreMask;
      // A single entry owns the whole contour and needs no mask.
      if (n >= 2) {
        haloMask = m_masks[2 * j];
        coreMask = m_masks[2 * j + 1];
      }
      styleSegment(core, halo, j, style.entries[j], haloMask, coreMask);
    } else {
      core.opacity = 0;
      core.mask.reset();
      halo.opacity = 0;
      halo.mask.reset();
    }
  }
}

// Splits the width into equal columns, the outer two widened by the spill so that the glow past
// the panel's sides is not cut off. At width 200 with two segments, the first runs from
// -kGlowSpill to 100 and the second from 100 to 200 + kGlowSpill. A count below 1 is taken as 1.
void HudRendererView::layoutSegments(int count) {
  m_segmentCount = std::max(count, 1);
  const double width = m_bounds.width;
  const double height = m_bounds.height;
  const double w = width / m_segmentCount;
  for (int k = 0; k < m_segmentCount && k < 4; ++k) {
    const double x0 = k == 0 ? -kGlowSpill : k * w;
    const double x1 = k == m_segmentCount - 1 ? width + kGlowSpill : (k + 1) * w;
    const QRectF frame(x0, -kGlowSpill, x1 - x0, height + 2 * kGlowSpill);
    // Even slots are for halos and odd ones for cores; applyLiveGlow reads them back by the same
    // rule.
    m_masks[2 * k] = frame;
    m_masks[2 * k + 1] = frame;
  }
  // A mask already assigned follows its pair's new frame.
  for (int j = 0; j < 4; ++j) {
    if (m_halos[j].mask) m_halos[j].mask = m_masks[2 * j];
    if (m_coreLayers[j].mask) m_coreLayers[j].mask = m_masks[2 * j + 1];
  }
}

void HudRendererView::styleSegment(HudLayer& core, HudLayer& halo, int index,
                                   const LiveGlowEntry& entry, std::optional<QRectF> haloMask,
                                   std::optional<QRectF> coreMask) {
  Q_UNUSED(index);
  const QColor color = primaryColor(entry.provider);
  const double t = std::max(m_glowThickness, 0.25);
  core.strokeColor = color;
  core.lineWidth = std::min(1.6, t) * std::clamp(m_bounds.height * 0.125, 1.0, 1.5);
  core.opacity = entry.bright ? 1.0 : 0.9;
  core.mask = coreMask;

  // How far the halo reaches on each side of the line: 14 points at thickness 1, and no more than
  // 24, reached at 2.25.
  const double spread = std::min(8 * t + 6, 24.0);
  const double a0 = !m_glowEnabled ? 0.0 : entry.bright ? 1.0 : 0.4 * m_glowIntensity + 0.5;
  const double step = spread / kHaloShapeCount;
  if (halo.sublayers.size() != static_cast<std::size_t>(kHaloShapeCount)) {
    halo.sublayers.resize(kHaloShapeCount);
  }
  // The strokes are nested, so a point near the line lies under its own ring's stroke and all
  // wider ones. Working inwards, `covered` is the opacity those wider strokes add up to, and each
  // stroke supplies just what is still lacking. With 0.2 covered and 0.6 wanted, alpha is 0.4 /
  // 0.8 = 0.5, and 0.2 + 0.8 * 0.5 makes 0.6.
  double covered = 0;
  for (int k = kHaloShapeCount - 1; k >= 0; --k) {
    const double d = (k + 0.5) * step;
    // Fades from a0 at the line to nothing at the spread; halfway out about 0.22 of a0 is left.
    const double target = (spread > 0 && d < spread) ? a0 * std::pow(1 - d / spread, 2.2) : 0.0;
    // Full cover leaves nothing to add and would divide by zero.
    const double alpha = covered >= 1 ? 0.0 : std::max((target - covered) / (1 - covered), 0.0);
    covered = covered + (1 - covered) * alpha;
    HudLayer& shape = halo.sublayers[k];
    shape.strokeColor = withAlpha(color, alpha);
    // A stroke lies half on each side of the path, hence the 2; the widest one reaches exactly
    // `spread`.
    shape.lineWidth = (k + 1) * 2 * step;
  }
  halo.opacity = 1;
  halo.mask = haloMask;
  // Line and halo get the same keys and length so that they pulse together, 1.7 s for a whole
  // loop.
  if (entry.pulse) {
    addAnimation(halo, std::chrono::milliseconds(850), {{0, 0.08}, {1, 1}}, true, -1, true);
    addAnimation(core, std::chrono::milliseconds(850), {{0, 0.08}, {1, 1}}, true, -1, true);
  }
}

void HudRendererView::layoutAttentionGlows() {
  const QRectF& o = m_notchRect;
  const double w = 0.78 * o.width();
  const double h = 44.2;
  // In y-up terms this is the lower edge, so each blob is centred 2 points below the box's bottom
  // and about half of it falls outside.
  const double y = o.top() - 2 - h / 2;
  const double centres[2] = {o.center().x() - 0.17 * o.width(), o.center().x() + 0.17 * o.width()};
  for (int k = 0; k < 2; ++k) m_attentionGlows[k].frame = QRectF(centres[k] - w / 2, y, w, h);
}

// The first bright entry colours both blobs; without one they go dark.
void HudRendererView::applyAttentionGlows(const std::vector<LiveGlowEntry>& entries) {
  const auto bright = std::find_if(entries.begin(), entries.end(),
                                   [](const LiveGlowEntry& entry) { return entry.bright; });
  if (bright == entries.end()) {
    for (HudLayer& glow : m_attentionGlows) {
      glow.opacity = 0;
      removeAnimation(glow);
    }
    return;
  }
  const ColorPalette p = palette(bright->provider);
  // Takes the fourth and fifth colours, so a palette needs at least five.
  const QColor colours[2] = {toColor(p[3], 0.85), toColor(p[4], 0.7)};
  for (int k = 0; k < 2; ++k) {
    HudLayer& glow = m_attentionGlows[k];
    glow.gradientColor = colours[k];
    // Set before the pulse is added, which takes it as its peak. An intensity of 1 gives 1.0, and
    // 0 still leaves 0.55.
    glow.opacity = m_glowEnabled ? 0.45 * m_glowIntensity + 0.55 : 0.0;
    removeAnimation(glow);
    if (bright->pulse) {
      addAnimation(glow, std::chrono::milliseconds(1400), {{0, 0.25}, {1, glow.opacity}}, true, -1,
                   true);
    }
  }
}

// The shape the glow container keeps of its window, in this view's own y-down coordinates; empty
// when there is no visible line or nothing to show.
QPainterPath HudRendererView::glowOutline() const {
  if (!hasPath() || !showsGlow()) return {};
  // Only the opaque coloured line: without a compositor a translucent inside or halo comes out
  // black.
  QPainterPathStroker band;
  // Twice the line's width leaves room for its soft edges: a line of 1.5 gets a band of 3, 0.75 to
  // spare on each side.
  band.setWidth(2 * m_coreLayers[0].lineWidth);
  band.setCapStyle(Qt::RoundCap);
  band.setJoinStyle(Qt::RoundJoin);
  const QPainterPath outline = band.createStroke(m_coreLayers[0].path);
  return QTransform(1, 0, 0, -1, 0, m_bounds.height).map(outline);  // y up → y down
}

// With a live glow in production the entries alone decide. Otherwise an idle view in production
// shows nothing, while a debug mode always counts as showing.
bool HudRendererView::showsGlow() const {
  if (m_liveGlow && m_debugMode == ContourDebugMode::production) {
    return !m_liveGlow->entries.empty();
  }
  return m_visualState != HudVisualState::idle || m_debugMode != ContourDebugMode::production;
}

bool HudRendererView::hasPath() const {
  return !m_coreLayers[0].path.isEmpty() && !m_coreLayers[0].hidden;
}

QRectF HudRendererView::pathBounds() const {
  return m_coreLayers[0].path.isEmpty() ? QRectF() : m_coreLayers[0].path.boundingRect();
}

QColor HudRendererView::primaryColor(AgentProvider provider) const {
  // Without a settings object the provider's built-in icon colours are used.
  return toColor(m_colors ? m_colors->primaryColor(provider) : iconPalette(provider)[0]);
}

ColorPalette HudRendererView::palette(AgentProvider provider) const {
  return m_colors ? m_colors->palette(provider) : iconPalette(provider);
}

void HudRendererView::changed() {
  update();
  // The container paints this view's layers, and paintEvent here then returns at once, so it is
  // the parent that must be repainted.
  if (m_paintedByContainer && parentWidget()) parentWidget()->update();
  if (auto* container = qobject_cast<HudGlowContainer*>(parentWidget())) {
    // The window's shape depends on the line's path and width and on whether a glow shows, so it
    // is refreshed with each change.
    container->outlineChanged();
  }
}

}  // namespace zembrol
