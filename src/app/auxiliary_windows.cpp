/*
 * Keeps the application's windows and its place in the taskbar in step. Showing the guide, setup,
 * settings or diagnostics makes that window on first use and then calls updateActivationPolicy(),
 * which derives the policy from what is visible and hands a change to the policy target. A
 * window's close leads to the same decision through an event filter on the application.
 * Suppression records what is visible, hides it and freezes the policy through m_suppressed;
 * restoring brings back what was recorded and decides the policy again.
 */
#include "app/auxiliary_windows.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QScreen>
#include <QWindow>

#include <array>

#include "model/localization.h"

namespace zembrol {

namespace {

bool visible(const QWidget* window) { return window && window->isVisible(); }

// Back in front, without taking the keyboard from what the user is doing now. Qt reads the
// widget attribute only when the native window is made, so a window made earlier is told through
// its native window's property, which the X11 backend turns into a zero _NET_WM_USER_TIME.
void showWithoutActivating(QWidget& window) {
  constexpr const char* kProperty = "_q_showWithoutActivating";
  window.setAttribute(Qt::WA_ShowWithoutActivating, true);
  QWindow* native = window.windowHandle();
  if (native) native->setProperty(kProperty, true);
  window.show();
  window.raise();
  // Left set, the marks would also keep a later show the user asked for from taking the keyboard.
  window.setAttribute(Qt::WA_ShowWithoutActivating, false);
  if (native) native->setProperty(kProperty, false);
}

// Told of every window's close: it still counts as visible while its close runs, so the policy
// is decided once it has closed.
class CloseWatcher final : public QObject {
 public:
  explicit CloseWatcher(AuxiliaryWindows& windows) : m_windows(windows) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter sits on the application and sees events of objects that are not widgets, so
    // isWidgetType() has to come before the cast.
    if (event->type() == QEvent::Close && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      // The watcher is the timer's context, so a pending call is dropped if the watcher is
      // destroyed first. If the window refused to close, it still counts as visible and keeps its
      // say in the policy.
      QTimer::singleShot(0, this, [this] { m_windows.updateActivationPolicy(); });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  AuxiliaryWindows& m_windows;
};

}  // namespace

void QtActivationPolicy::setPolicy(ActivationPolicy policy) {
  m_policy = policy;
  const bool tool = policy == ActivationPolicy::accessory;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    // Only our ordinary windows: the HUD's panels, menus, alerts and the tray icon's own window
    // (which a change of flags would take out of the tray) keep theirs.
    if (!isOrdinaryWindow(*window)) continue;
    if (window->testAttribute(Qt::WA_DontShowOnScreen)) continue;
    // A window that already has the right flag is left alone, which spares it being hidden and
    // shown again.
    if (window->windowFlags().testFlag(Qt::Tool) == tool) continue;
    // Read before the flag changes, because afterwards the window is hidden either way.
    const bool wasVisible = window->isVisible();
    window->setWindowFlag(Qt::Tool, tool);  // hides the window
    if (wasVisible) window->show();
  }
}

// Prefers the window that already has the focus; failing that, the first visible ordinary window
// Qt lists. With neither, nothing happens.
void QtActivationPolicy::activate() {
  if (QWidget* active = QApplication::activeWindow()) {
    active->raise();
    active->activateWindow();
    return;
  }
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && isOrdinaryWindow(*window)) {
      window->raise();
      window->activateWindow();
      return;
    }
  }
}

AuxiliaryWindows::AuxiliaryWindows(Factories factories, ActivationPolicyTarget& policy,
                                   QObject* parent)
    : QObject(parent), m_factories(std::move(factories)), m_policy(policy) {}

AuxiliaryWindows::~AuxiliaryWindows() = default;

void AuxiliaryWindows::followClosedWindows() {
  // Needs the application object, and installs one filter however often it is called.
  if (!qApp || m_closeWatcher) return;
  m_closeWatcher = std::make_unique<CloseWatcher>(*this);
  qApp->installEventFilter(m_closeWatcher.get());
}

WindowController& AuxiliaryWindows::controller(
    std::unique_ptr<WindowController>& slot,
    const std::function<std::unique_ptr<WindowController>()>& make) {
  if (!slot) slot = make();
  return *slot;
}

WindowController& AuxiliaryWindows::onboarding() {
  return controller(m_onboarding, m_factories.onboarding);
}
WindowController& AuxiliaryWindows::setup() { return controller(m_setup, m_factories.setup); }
WindowController& AuxiliaryWindows::settings() {
  return controller(m_settings, m_factories.settings);
}
InspectorWindowController& AuxiliaryWindows::inspector() {
  if (!m_inspector) m_inspector = m_factories.inspector();
  return *m_inspector;
}

void AuxiliaryWindows::showGuide(int startPage) {
  openGuide(startPage);
  updateActivationPolicy();
}

void AuxiliaryWindows::openGuide(int startPage) {
  WindowController& guide = onboarding();
  if (auto* pages = dynamic_cast<OnboardingWindowController*>(&guide)) {
    // Passes the page on, which the base controller's show() cannot take.
    pages->show(startPage);
  } else {
    guide.show();
  }
}

void AuxiliaryWindows::showSetup() {
  setup().show();
  updateActivationPolicy();
}

void AuxiliaryWindows::showSettings() {
  settings().show();
  updateActivationPolicy();
}

void AuxiliaryWindows::showInspector(std::optional<std::string> requestID) {
  inspector().show(std::move(requestID));
}

void AuxiliaryWindows::openDiagnosticsWindow() {
  if (!m_diagnostics) {
    m_diagnostics = m_factories.diagnostics();
    // The mark is what makes setPolicy() include this window when it switches the flags.
    markOrdinaryWindow(*m_diagnostics);
    m_diagnostics->setWindowTitle(QString::fromStdString(localized("Zembrol Gesture Diagnostics")));
    m_diagnostics->resize(760, 620);
  }
  // Centres the window with its frame, since move() places the frame's corner. On an available
  // area of 1920 by 1040 at the origin, a frame of 760 by 620 lands at 580, 210.
  if (const QScreen* screen = m_diagnostics->screen()) {
    QRect frame = m_diagnostics->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    m_diagnostics->move(frame.topLeft());
  }
  m_diagnostics->show();
  m_diagnostics->raise();
  m_diagnostics->activateWindow();
  m_policy.activate();
  updateActivationPolicy();
}

void AuxiliaryWindows::updateActivationPolicy() {
  if (m_suppressed) return;
  // The inspector is a developer's tool window: it never makes the application regular.
  const bool wanted = setup().isVisible() || onboarding().isVisible() || settings().isVisible() ||
                      visible(m_diagnostics.get());
  const ActivationPolicy target = wanted ? ActivationPolicy::regular : ActivationPolicy::accessory;
  // Without a change there is no activation either, so deciding again does not pull windows to the
  // front.
  if (m_policy.policy() == target) return;
  m_policy.setPolicy(target);
  // The switch hid and showed the windows again, so they are brought back to the front.
  if (target == ActivationPolicy::regular) m_policy.activate();
}

// The diagnostics window is a plain widget without a controller, so suppressing and restoring
// handle it separately.
std::array<WindowController*, 4> AuxiliaryWindows::controllers() {
  return {&inspector(), &settings(), &setup(), &onboarding()};
}

void AuxiliaryWindows::suppressAuxiliaryWindows() {
  // Set before the hiding, so that a policy decision arriving meanwhile does not take the hidden
  // windows for closed ones and turn the application into an accessory.
  m_suppressed = true;
  for (WindowController* each : controllers()) {
    each->wasVisibleBeforeSuppression = each->isVisible();
    if (each->window()) each->window()->hide();
  }
  m_diagnosticsWasVisibleBeforeSuppression = visible(m_diagnostics.get());
  if (m_diagnostics) m_diagnostics->hide();
}

void AuxiliaryWindows::restoreAuxiliaryWindows() {
  // Cleared first, or the decision at the end would return at once.
  m_suppressed = false;
  for (WindowController* each : controllers()) {
    if (!each->wasVisibleBeforeSuppression) continue;
    // The record is used up here, so another restore does not reopen a window the user has closed
    // since.
    each->wasVisibleBeforeSuppression = false;
    if (QWidget* window = each->window()) showWithoutActivating(*window);
  }
  if (m_diagnosticsWasVisibleBeforeSuppression) {
    m_diagnosticsWasVisibleBeforeSuppression = false;
    if (m_diagnostics) showWithoutActivating(*m_diagnostics);
  }
  updateActivationPolicy();
}

// Set directly: updateActivationPolicy() would make controllers just to ask whether they are
// visible.
void AuxiliaryWindows::startAsAccessory() { m_policy.setPolicy(ActivationPolicy::accessory); }

}  // namespace zembrol
