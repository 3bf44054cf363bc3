#include "hud/hud_panel.h"

#include <QEasingCurve>
#include <QResizeEvent>
#include <QVariantAnimation>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/screens.h"
#include "platform/x11_window_state.h"

namespace zembrol {

namespace {

// The panel's window: draws nothing of its own and keeps its one content view at its size.
class PanelSurface final : public QWidget {
 public:
  PanelSurface() {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
  }
  QPointer<QWidget> content;
  // Gives up the native window; the next show makes a new one.
  void dropNativeWindow() { destroy(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    if (content) content->setGeometry(QRect(QPoint(0, 0), event->size()));
    QWidget::resizeEvent(event);
  }
};

// A damped spring of response 0.5 s and damping fraction 0.85, over the motion's duration.
constexpr double kSpringResponse = 0.5;
constexpr double kSpringDamping = 0.85;
constexpr double kSpringSpan = 0.6;  // seconds the curve covers; it has settled by then

qreal springProgress(qreal progress) {
  if (progress >= 1) return 1;
  const double omega = 2 * std::numbers::pi / kSpringResponse;
  const double decay = kSpringDamping * omega;
  const double damped = omega * std::sqrt(1 - kSpringDamping * kSpringDamping);
  const double t = progress * kSpringSpan;
  return 1 - std::exp(-decay * t) * (std::cos(damped * t) + decay / damped * std::sin(damped * t));
}

QEasingCurve bezier(QPointF c1, QPointF c2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
  return curve;
}

std::vector<HudPanel*>& livePanels() {
  static std::vector<HudPanel*> panels;
  return panels;
}

}  // namespace

QEasingCurve panelEasing(PanelTiming timing) {
  switch (timing) {
    case PanelTiming::popupCurve:
      return bezier({0.2, 0.9}, {0.25, 1.0});
    case PanelTiming::easeIn:
      return bezier({0.42, 0.0}, {1.0, 1.0});
    case PanelTiming::easeInOut:
      return bezier({0.42, 0.0}, {0.58, 1.0});
    case PanelTiming::spring: {
      QEasingCurve curve;
      curve.setCustomType(springProgress);
      return curve;
    }
  }
  return QEasingCurve();
}

HudPanel::HudPanel(const Rect& contentRect, bool canType, const UserDefaults& defaults)
    : m_window(std::make_unique<PanelSurface>()), m_canType(canType) {
  m_window->setAutoFillBackground(false);
  m_ignoresMouseEvents = !canType;
  applyWindowFlags();
  applyWindowProfile(defaults);
  setFrame(contentRect, false);
  livePanels().push_back(this);
}

HudPanel::~HudPanel() {
  stopMotion();
  std::erase(livePanels(), this);
}

void HudPanel::applyWindowFlags() {
  // A typing panel is a managed utility window, except where the window manager would then put
  // it where it likes: there it is a normal one (the taskbar skips it all the same).
  const bool normal = m_canType && x11WindowManagerPlacesWindowsItself();
  Qt::WindowFlags flags = (normal ? Qt::Window : Qt::Tool) | Qt::FramelessWindowHint |
                          Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint;
  // A display-only panel never takes a click or the focus. It also stays out of the window
  // manager's hands: the frame it would put around the panel takes the clicks the panel lets
  // through.
  if (m_ignoresMouseEvents) flags |= Qt::WindowTransparentForInput;
  if (!m_canType) flags |= Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint;
  const bool wasVisible = m_window->isVisible();
  m_window->setWindowFlags(flags);
  if (wasVisible) m_window->show();
}

void HudPanel::applyWindowProfile(const UserDefaults& defaults) {
  const WindowProfileTraits traits = windowProfileTraits(currentWindowProfile(defaults));
  m_collectionBehavior = traits.collectionBehavior;
  m_sharingType = traits.sharingType;
  setLevel(traits.level);
}

Rect HudPanel::frame() const {
  return rectFromQt(QRectF(m_window->geometry()), primaryScreenGeometry());
}

bool HudPanel::movesWhileShown() const {
  // A display panel is override-redirect: no window manager has a say in where it stands.
  return !m_canType || !m_window->isVisible() || !x11WindowManagerPlacesWindowsItself();
}

void HudPanel::setFrame(const Rect& frame, bool display) {
  stopMotion();
  const QRect geometry = rectToQt(frame, primaryScreenGeometry()).toRect();
  if (geometry.topLeft() != m_window->geometry().topLeft() && !movesWhileShown()) {
    // A new native window, mapped at the new place, which the window manager reads as it maps
    // a window it has not seen (one it has seen keeps the frame offsets it had).
    m_window->hide();
    static_cast<PanelSurface*>(m_window.get())->dropNativeWindow();
    m_window->setGeometry(geometry);
    orderFrontRegardless();
    return;
  }
  m_window->setGeometry(geometry);
  if (display && m_window->isVisible()) m_window->repaint();
}

void HudPanel::setContentSize(Size size) {
  m_window->resize(static_cast<int>(std::lround(size.width)),
                   static_cast<int>(std::lround(size.height)));
}

void HudPanel::stopMotion() {
  if (m_frameMotion) m_frameMotion->stop();
  if (m_alphaMotion) m_alphaMotion->stop();
}

void HudPanel::animate(const PanelMotion& motion) {
  if (motion.frame && !movesWhileShown()) {
    // No slide where the steps would not reach the screen: straight to the end, then the fade.
    setFrame(*motion.frame, false);
    PanelMotion fade = motion;
    fade.frame.reset();
    animate(fade);
    return;
  }
  stopMotion();
  const QEasingCurve easing = panelEasing(motion.timing);
  const int duration = static_cast<int>(motion.duration.count());
  if (motion.frame) {
    auto* move = new QVariantAnimation(m_window.get());
    move->setStartValue(QRectF(m_window->geometry()));
    move->setEndValue(rectToQt(*motion.frame, primaryScreenGeometry()));
    move->setDuration(duration);
    move->setEasingCurve(easing);
    QWidget* window = m_window.get();
    QObject::connect(
        move, &QVariantAnimation::valueChanged, window,
        [window](const QVariant& value) { window->setGeometry(value.toRectF().toRect()); });
    m_frameMotion = move;
    move->start(QAbstractAnimation::DeleteWhenStopped);
  }
  if (motion.alpha) {
    auto* fade = new QVariantAnimation(m_window.get());
    fade->setStartValue(m_alpha);
    fade->setEndValue(*motion.alpha);
    fade->setDuration(duration);
    fade->setEasingCurve(easing);
    QObject::connect(fade, &QVariantAnimation::valueChanged, m_window.get(),
                     [this](const QVariant& value) { setAlphaNow(value.toDouble()); });
    m_alphaMotion = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void HudPanel::setAlphaValue(double alpha) {
  if (m_alphaMotion) m_alphaMotion->stop();
  setAlphaNow(alpha);
}

void HudPanel::setAlphaNow(double alpha) {
  m_alpha = std::clamp(alpha, 0.0, 1.0);
  m_window->setWindowOpacity(m_alpha);
}

bool HudPanel::isVisible() const { return m_window->isVisible(); }

bool HudPanel::isOnActiveSpace() const {
  if (m_collectionBehavior & collectionBehavior::canJoinAllSpaces) return true;
  if (!m_window->isVisible() || !runsOnX11()) return true;
  const auto [desktop, current] = x11Desktops(m_window->windowHandle());
  if (!desktop || !current) return true;  // a window manager without desktops
  return *desktop == kAllDesktops || *desktop == *current;
}

bool HudPanel::isKeyWindow() const { return m_canType && m_window->isActiveWindow(); }

void HudPanel::orderFrontRegardless() {
  m_window->winId();  // the native window exists from here on
  QWindow* handle = m_window->windowHandle();
  if (m_collectionBehavior & collectionBehavior::canJoinAllSpaces) {
    setX11WindowDesktop(handle, kAllDesktops);
  } else if (m_collectionBehavior & collectionBehavior::moveToActiveSpace) {
    if (const auto current = x11CurrentDesktop()) setX11WindowDesktop(handle, *current);
  }
  const bool wasVisible = m_window->isVisible();
  m_window->show();
  if (!wasVisible &&
      (m_collectionBehavior & (collectionBehavior::transient | collectionBehavior::ignoresCycle))) {
    setX11SkipTaskbarAndPager(handle);
  }
  restack();
}

void HudPanel::orderOut() { m_window->hide(); }

void HudPanel::close() {
  stopMotion();
  m_window->hide();
}

void HudPanel::setLevel(int level) {
  if (level == m_level) return;
  m_level = level;
  if (m_window->isVisible()) restack();
}

// Raises the visible panels from the lowest level up, so a higher level ends on top.
void HudPanel::restack() {
  std::vector<HudPanel*> visible;
  for (HudPanel* panel : livePanels()) {
    if (panel->m_window->isVisible()) visible.push_back(panel);
  }
  std::stable_sort(visible.begin(), visible.end(),
                   [](const HudPanel* a, const HudPanel* b) { return a->m_level < b->m_level; });
  for (HudPanel* panel : visible) panel->m_window->raise();
}

void HudPanel::setIgnoresMouseEvents(bool ignores) {
  if (ignores == m_ignoresMouseEvents) return;
  m_ignoresMouseEvents = ignores;
  applyWindowFlags();
}

void HudPanel::setContentView(QWidget* view) {
  auto* surface = static_cast<PanelSurface*>(m_window.get());
  if (surface->content == view) return;
  if (surface->content) surface->content->deleteLater();
  surface->content = view;
  if (!view) return;
  view->setParent(surface);
  view->setGeometry(QRect(QPoint(0, 0), surface->size()));
  view->show();
}

QWidget* HudPanel::contentView() const {
  return static_cast<PanelSurface*>(m_window.get())->content;
}

}  // namespace zembrol
