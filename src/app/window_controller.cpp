/*
 * Creates its window on the first show() and brings the same one forward on later calls.
 */
#include "app/window_controller.h"

#include <QLabel>
#include <QVBoxLayout>

namespace zembrol {

WindowController::WindowController(QString title, QSize size)
    : m_title(std::move(title)), m_size(size) {}

WindowController::~WindowController() = default;

void WindowController::show() {
  if (!m_window) {
    m_window = makeWindow();
    // Set only at creation, so a size the user chose survives later calls.
    m_window->setWindowTitle(m_title);
    m_window->resize(m_size);
  }
  m_window->show();
  m_window->raise();
  m_window->activateWindow();
}

std::unique_ptr<QWidget> WindowController::makeWindow() {
  auto window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  // Gets its parent from addWidget().
  auto* label = new QLabel(m_title);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  return window;
}

}  // namespace zembrol
