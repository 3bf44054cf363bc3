#pragma once
// Keeps a click meant for one request from landing on another. When the requests under the
// pointer change (a cell goes, comes or moves; a card turns to the next request), the second
// press of a double-click or an impatient click would answer something the user never saw:
// the guarded area ignores presses for a short moment and until the pointer has moved.
// Main thread only.

#include <chrono>

#include <QObject>
#include <QPoint>
#include <QPointer>

#include "model/clock.h"

class QWidget;

namespace zembrol {

class ClickGuard : public QObject {
 public:
  static constexpr std::chrono::milliseconds kQuietPeriod{400};
  // How far the pointer must travel to count as moved (a hand resting on a touchpad jitters).
  static constexpr int kMoveTolerance = 3;

  // `area` (and everything in it) is guarded; `clock` null: the system clock. Both outlive
  // the guard, which `area` may own.
  ClickGuard(QWidget* area, const Clock* clock);
  ~ClickGuard() override;

  // The content under the pointer just changed.
  void arm();
  // Whether presses in the area are being ignored now.
  bool isArmed() const { return m_armed; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void noteMove(QPoint global);
  // Lifts the guard once both conditions hold; true while it still stands.
  bool stillArmed();
  void disarm();

  QPointer<QWidget> m_area;
  const Clock* m_clock;
  bool m_armed = false;
  bool m_moved = false;
  MonotonicTime m_until{};
  QPoint m_anchor;
};

}  // namespace zembrol
