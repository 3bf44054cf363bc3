#include "approval/click_guard.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWidget>

namespace zembrol {

ClickGuard::ClickGuard(QWidget* area, const Clock* clock)
    : QObject(area), m_area(area), m_clock(clock ? clock : &systemClock()) {}

ClickGuard::~ClickGuard() { disarm(); }

void ClickGuard::arm() {
  // Watching every event only while armed: an idle guard costs nothing.
  if (!m_armed) QCoreApplication::instance()->installEventFilter(this);
  m_armed = true;
  m_moved = false;
  m_until = m_clock->monotonicNow() + kQuietPeriod;
  m_anchor = QCursor::pos();
}

void ClickGuard::disarm() {
  if (!m_armed) return;
  m_armed = false;
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void ClickGuard::noteMove(QPoint global) {
  if ((global - m_anchor).manhattanLength() > kMoveTolerance) m_moved = true;
}

bool ClickGuard::stillArmed() {
  if (!m_armed) return false;
  if (m_moved && m_clock->monotonicNow() >= m_until) disarm();
  return m_armed;
}

bool ClickGuard::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseMove:
      noteMove(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      stillArmed();
      return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (!m_area || !widget || (widget != m_area && !m_area->isAncestorOf(widget))) return false;
      noteMove(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      return stillArmed();
    }
    default:
      return false;
  }
}

}  // namespace zembrol
