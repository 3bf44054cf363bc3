#pragma once
// ScreenTopology: the geometry of every screen, recomputed whenever the screen set changes or the
// machine wakes, and handed whole to its owner. Main thread only.

#include <QObject>

#include <functional>
#include <utility>
#include <vector>

#include "hud/notch_geometry.h"
#include "platform/screens.h"

class QScreen;

namespace zembrol {

// Tells when the machine has woken from sleep.
class WakeNotifier : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void didWake();
};

// logind's PrepareForSleep(false) on the system bus; silent without one.
class LogindWakeNotifier final : public WakeNotifier {
  Q_OBJECT
 public:
  explicit LogindWakeNotifier(QObject* parent = nullptr);
 private slots:
  void prepareForSleep(bool start);
};

using ScreenGeometryList = std::vector<std::pair<ScreenInfo, NotchGeometry>>;

class ScreenTopology : public QObject {
  Q_OBJECT
 public:
  // `screens` and `wake` outlive the topology.
  ScreenTopology(const ScreenSource& screens, WakeNotifier& wake, QObject* parent = nullptr);
  ~ScreenTopology() override;

  // Receives every recomputed list, in the source's order (also an empty one).
  std::function<void(const ScreenGeometryList&)> onChange;

  // Watches the desktop's screens and the wake, then recomputes once, during the call.
  void startObserving();
  void stopObserving();
  void recompute();

  bool observing() const { return !m_connections.empty(); }

 private:
  void watchScreen(QScreen* screen);

  const ScreenSource& m_screens;
  WakeNotifier& m_wake;
  std::vector<QMetaObject::Connection> m_connections;
};

}  // namespace zembrol
