#include "approval/click_guard.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

namespace zembrol {

namespace {

// Marks the guarded area while presses there are ignored; the buttons in it read it as they
// paint.
constexpr char kArmedProperty[] = "zembrolClickGuardArmed";

}  // namespace

ClickGuard::ClickGuard(QWidget* area, const Clock* clock, Scheduler* scheduler)
    : QObject(area), m_area(area), m_clock(clock ? clock : &systemClock()), m_scheduler(scheduler) {
  if (!m_scheduler) {
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] { stillArmed(); });
  }
}

ClickGuard::~ClickGuard() { disarm(); }

void ClickGuard::arm() {
  // Watching every event only while armed: an idle guard costs nothing.
  if (!m_armed) QCoreApplication::instance()->installEventFilter(this);
  m_armed = true;
  m_until = m_clock->monotonicNow() + kQuietPeriod;
  scheduleLift(kQuietPeriod);
  showArmed(true);
}

void ClickGuard::disarm() {
  if (!m_armed) return;
  m_armed = false;
  cancelLift();
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  showArmed(false);
}

void ClickGuard::scheduleLift(std::chrono::milliseconds delay) {
  cancelLift();
  if (m_timer) {
    m_timer->start(delay);
    return;
  }
  m_lift = m_scheduler->scheduleAfter(delay, [self = QPointer(this)] {
    if (!self) return;
    self->m_lift = 0;
    self->stillArmed();
  });
}

void ClickGuard::cancelLift() {
  if (m_timer) m_timer->stop();
  if (m_lift) m_scheduler->cancel(m_lift);
  m_lift = 0;
}

bool ClickGuard::stillArmed() {
  if (!m_armed) return false;
  const MonotonicTime now = m_clock->monotonicNow();
  if (now >= m_until) {
    disarm();
    return false;
  }
  // The timer ran ahead of the clock (a clock that is not the timer's): wait for the rest.
  if (!m_lift && !(m_timer && m_timer->isActive())) {
    scheduleLift(std::chrono::ceil<std::chrono::milliseconds>(m_until - now));
  }
  return true;
}

void ClickGuard::showArmed(bool armed) {
  if (!m_area) return;
  m_area->setProperty(kArmedProperty, armed);
  // The whole area: every button in it paints again.
  m_area->update();
}

bool ClickGuard::guards(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w->property(kArmedProperty).toBool()) return true;
    if (w->isWindow()) break;
  }
  return false;
}

bool ClickGuard::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (!m_area || !widget || (widget != m_area && !m_area->isAncestorOf(widget))) return false;
      return stillArmed();
    }
    default:
      return false;
  }
}

bool looksInactive(const QWidget* widget) {
  return !widget->isEnabled() || ClickGuard::guards(widget);
}

}  // namespace zembrol
