/*
 * Creates a window on the first show(), marks it with a dynamic property that isOrdinaryWindow
 * reads back, and from then on raises that same window. discardWindow ends the reuse, so the next
 * show() calls makeWindow again.
 */
#include "shell/window_controller.h"

#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "model/localization.h"

namespace zembrol {

namespace {
constexpr const char* kOrdinaryWindow = "zembrol.ordinaryWindow";
}  // namespace

void markOrdinaryWindow(QWidget& window) { window.setProperty(kOrdinaryWindow, true); }

bool isOrdinaryWindow(const QWidget& window) { return window.property(kOrdinaryWindow).toBool(); }

WindowController::WindowController(QString title, QSize size, QSize minimumSize)
    : m_title(std::move(title)), m_size(size), m_minimumSize(minimumSize) {}

WindowController::~WindowController() = default;

void WindowController::show() {
  if (!m_window) {
    m_window = makeWindow();
    markOrdinaryWindow(*m_window);
    m_window->setWindowTitle(QString::fromStdString(localized(m_title.toStdString())));
    // The default QSize() is -1 by -1 and counts as empty, so no minimum is set.
    if (!m_minimumSize.isEmpty()) m_window->setMinimumSize(m_minimumSize);
    m_window->resize(m_size);
    if (const QScreen* screen = m_window->screen()) {
      // Centred in the area that panels leave free: in 1920x1080 at the origin, a 640x480 window
      // goes to (640, 300).
      QRect frame(QPoint(), m_size);
      frame.moveCenter(screen->availableGeometry().center());
      m_window->move(frame.topLeft());
    }
  }
  m_window->show();
  m_window->raise();
  m_window->activateWindow();
}

void WindowController::discardWindow() {
  if (!m_window) return;
  m_window->close();
  // Later: the call may come from inside one of its own events.
  m_window.release()->deleteLater();
}

std::unique_ptr<QWidget> WindowController::makeWindow() {
  auto window = std::make_unique<QWidget>();
  // The window owns the layout, and addWidget makes it the label's parent too, so deleting the
  // window frees both.
  auto* layout = new QVBoxLayout(window.get());
  auto* label = new QLabel(QString::fromStdString(localized(m_title.toStdString())));
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  return window;
}

}  // namespace zembrol
