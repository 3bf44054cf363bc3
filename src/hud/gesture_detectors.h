#pragma once
// The two gesture detectors that tell the Space transition coordinator about workspace swipes.
//
// EnhancedGestureDetector listens to a GestureTap (libinput on the touchpad's evdev nodes in the
// application): it decodes every event as a dock swipe, reports every raw event to the
// diagnostics on its own worker thread, and reports its set-up steps and re-enables.
// PublicGestureDetector takes the swipe gestures Qt delivers to our own windows; it sees only
// those, and reports nothing else.
//
// Main thread: start(), stop(), onSignal and the lifecycle and disabled handlers. The raw-event
// handler runs on the detector's worker thread, in event order. A detector stops when destroyed.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>

#include "hud/gesture.h"
#include "model/serial_work.h"

class QNativeGestureEvent;

namespace zembrol {

class SpaceTransitionDetector {
 public:
  virtual ~SpaceTransitionDetector() = default;
  std::function<void(const GestureSignal&)> onSignal;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// One event as a tap hands it over: its type and the integer fields of a dock swipe.
struct TapEvent {
  std::uint32_t type = 0;
  std::int64_t subtype = 0;       // 110
  std::int64_t axis = 0;          // 123
  std::int64_t progress = 0;      // 124
  std::int64_t velocityX = 0;     // 129
  std::int64_t velocityY = 0;     // 130
  std::int64_t phase = 0;         // 132
  std::int64_t progressBits = 0;  // 135
  friend bool operator==(const TapEvent&, const TapEvent&) = default;
};

// The tap told us it stopped delivering (it fell behind, or its device went away).
inline constexpr std::uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;

// A listen-only source of input events, set up in steps so each can fail on its own.
class GestureTap {
 public:
  using EventHandler = std::function<void(const TapEvent&)>;
  virtual ~GestureTap() = default;
  virtual bool permissionGranted() = 0;
  // Opens the tap; false when there is nothing to listen to.
  virtual bool create(EventHandler handler) = 0;
  virtual bool createSource() = 0;
  // Joins the source to the main thread's event loop; whether it is there now.
  virtual bool addSource() = 0;
  // Whether the tap delivers events after being enabled.
  virtual bool enable() = 0;
  virtual void disable() = 0;
  virtual void removeSource() = 0;
  virtual void destroy() = 0;
};

// Set-up failures, as the lifecycle reports them.
inline constexpr const char* kPermissionDenied = "Listen-event permission denied";
inline constexpr const char* kTapNotCreated = "No touchpad to listen to";
inline constexpr const char* kSourceNotCreated = "Input event notifier could not be created";
inline constexpr const char* kTapNotEnabled = "Event tap did not become enabled";

class EnhancedGestureDetector final : public QObject, public SpaceTransitionDetector {
  Q_OBJECT
 public:
  using LifecycleHandler = std::function<void(const EventTapLifecycle&)>;
  using RawEventHandler = std::function<void(const RawDockSwipeEvent&)>;
  using DisabledHandler = std::function<void(bool reenabled)>;

  // `now`: monotonic nanoseconds; none: the system's.
  EnhancedGestureDetector(std::unique_ptr<GestureTap> tap, LifecycleHandler lifecycleHandler,
                          RawEventHandler rawEventHandler, DisabledHandler disabledHandler,
                          std::function<std::uint64_t()> now = {}, QObject* parent = nullptr);
  ~EnhancedGestureDetector() override;

  void start() override;
  void stop() override;

  // From the tap; moves to the main thread first when called elsewhere.
  void handleTapEvent(const TapEvent& event);

  const EventTapLifecycle& lifecycle() const { return m_lifecycle; }
  // Waits until every raw event handed over so far has been reported (tests, shut-down).
  void drainDiagnostics() { m_diagnosticQueue.drain(); }

 private:
  void report();
  void handleOnMainThread(const TapEvent& event);

  std::unique_ptr<GestureTap> m_tap;
  LifecycleHandler m_lifecycleHandler;
  RawEventHandler m_rawEventHandler;
  DisabledHandler m_disabledHandler;
  std::function<std::uint64_t()> m_now;
  bool m_tapInstalled = false;
  bool m_sourceInstalled = false;
  EventTapLifecycle m_lifecycle;
  SerialWork m_diagnosticQueue{"raw-dock-swipe-probe"};
};

// A swipe as Qt reports it on our windows.
struct PublicSwipe {
  enum class Phase { began, changed, ended, cancelled, other };
  Phase phase = Phase::other;
  double deltaX = 0;
  double deltaY = 0;
  std::uint32_t eventType = 0;
};

class PublicGestureDetector final : public QObject, public SpaceTransitionDetector {
  Q_OBJECT
 public:
  explicit PublicGestureDetector(std::function<std::uint64_t()> now = {},
                                 QObject* parent = nullptr);
  ~PublicGestureDetector() override;

  // Watches the application's native gesture events.
  void start() override;
  void stop() override;

  // Only horizontal swipes in one of the four phases reach onSignal.
  void handleSwipe(const PublicSwipe& swipe);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<std::uint64_t()> m_now;
  bool m_installed = false;
  bool m_tracking = false;                // a begun swipe that has not yet shown its direction
  bool m_began = false;                   // a horizontal swipe is under way
  std::pair<double, double> m_lastDelta;  // of the last horizontal update, for the end
};

// Monotonic nanoseconds of the system clock.
std::uint64_t systemMonotonicNanoseconds();

}  // namespace zembrol
