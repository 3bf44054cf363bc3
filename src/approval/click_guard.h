#pragma once
// Keeps a click meant for one request from landing on another. When the requests under the
// pointer change (a cell goes, comes or moves; a card turns to the next request), the second
// press of a double-click or an impatient click would answer something the user never saw:
// the guarded area ignores presses for a short moment, and its buttons look inactive until
// they take clicks again. Main thread only.

#include <chrono>

#include <QObject>
#include <QPointer>

#include "model/clock.h"
#include "model/scheduler.h"

class QTimer;
class QWidget;

namespace zembrol {

class ClickGuard : public QObject {
 public:
  // Longer than a double-click's two presses are apart, short enough not to be waited for.
  static constexpr std::chrono::milliseconds kQuietPeriod{400};

  // `area` (and everything in it) is guarded. `clock` null: the system clock; `scheduler`
  // null: a timer of the guard's own ends the look. All three outlive the guard, which `area`
  // may own.
  ClickGuard(QWidget* area, const Clock* clock, Scheduler* scheduler);
  ~ClickGuard() override;

  // The content under the pointer just changed.
  void arm();
  // Whether presses in the area are being ignored now.
  bool isArmed() const { return m_armed; }

  // Whether `widget` sits in an area whose guard ignores presses now: its buttons draw as not
  // yet active.
  static bool guards(const QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Lifts the guard once the moment is over; true while it still stands.
  bool stillArmed();
  // At the end of the moment: lifts the guard, or waits for what is left of it.
  void scheduleLift(std::chrono::milliseconds delay);
  void cancelLift();
  void disarm();
  void showArmed(bool armed);

  QPointer<QWidget> m_area;
  const Clock* m_clock;
  Scheduler* m_scheduler;
  QTimer* m_timer = nullptr;  // without a scheduler
  Scheduler::TimerId m_lift = 0;
  bool m_armed = false;
  MonotonicTime m_until{};
};

// A control draws faded while it is disabled or its area's click guard stands.
bool looksInactive(const QWidget* widget);

}  // namespace zembrol
