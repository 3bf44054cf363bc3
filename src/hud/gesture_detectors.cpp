/*
 * Feeds workspace swipes to onSignal from two sources: a tap that is set up step by step, and the
 * native gestures Qt delivers to the application's windows. Tap events are moved to the main
 * thread, decoded, copied to a diagnostic queue and, if they are gestures, signalled. Qt's
 * gestures pass through an event filter that rebuilds began, changed and ended from begin, update
 * and end events. Both stamp their signals from an injectable monotonic clock, and both can be
 * started again after a stop.
 */
#include "hud/gesture_detectors.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNativeGestureEvent>

#include <cmath>
#include <ctime>

#include "platform/main_thread.h"

namespace zembrol {

std::uint64_t systemMonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

namespace {
const char* threadName() { return isMainThread() ? "main" : "background"; }
}  // namespace

// `tap` must not be null, since start() uses it unchecked. The three handlers may be empty; each
// is tested before its call.
EnhancedGestureDetector::EnhancedGestureDetector(std::unique_ptr<GestureTap> tap,
                                                 LifecycleHandler lifecycleHandler,
                                                 RawEventHandler rawEventHandler,
                                                 DisabledHandler disabledHandler,
                                                 std::function<std::uint64_t()> now,
                                                 QObject* parent)
    : QObject(parent),
      m_tap(std::move(tap)),
      m_lifecycleHandler(std::move(lifecycleHandler)),
      m_rawEventHandler(std::move(rawEventHandler)),
      m_disabledHandler(std::move(disabledHandler)),
      m_now(now ? std::move(now) : systemMonotonicNanoseconds) {}

EnhancedGestureDetector::~EnhancedGestureDetector() {
  // If a tap was ever created this still calls the lifecycle handler, so whatever that handler
  // captured must outlive the detector.
  stop();
  // Every raw event handed over is still reported; the queue's own stop would drop them.
  m_diagnosticQueue.drain();
}

void EnhancedGestureDetector::report() {
  if (m_lifecycleHandler) m_lifecycleHandler(m_lifecycle);
}

void EnhancedGestureDetector::start() {
  // Starting twice is a restart: the old tap is torn down before the record is cleared, so no
  // earlier failure text lingers.
  stop();
  m_lifecycle = {};
  m_lifecycle.permissionGranted = m_tap->permissionGranted();
  report();
  if (!m_lifecycle.permissionGranted) {
    m_lifecycle.creationFailure = kPermissionDenied;
    report();
    return;
  }
  // The tap's handler holds the detector weakly: an event that outlives it is dropped.
  const bool created = m_tap->create([self = QPointer(this)](const TapEvent& event) {
    if (self) self->handleTapEvent(event);
  });
  if (!created) {
    m_lifecycle.creationFailure = kTapNotCreated;
    report();
    return;
  }
  m_tapInstalled = true;
  m_lifecycle.tapCreated = true;
  if (!m_tap->createSource()) {
    m_lifecycle.creationFailure = kSourceNotCreated;
    report();
    // The tap exists but was never enabled, so it is only destroyed. Clearing the flag keeps a
    // later stop() from destroying it again.
    m_tap->destroy();
    m_tapInstalled = false;
    return;
  }
  m_sourceInstalled = true;
  m_lifecycle.sourceCreated = true;
  m_lifecycle.sourceAdded = m_tap->addSource();
  m_lifecycle.enabled = m_tap->enable();
  // The tap and its source stay installed after this failure, so stop() still has both to take
  // down.
  if (!m_lifecycle.enabled) m_lifecycle.creationFailure = kTapNotEnabled;
  report();
}

void EnhancedGestureDetector::stop() {
  // Tear-down runs against set-up: source out of the event loop, tap disabled, then destroyed. The
  // flags let a repeated call leave the tap alone.
  if (m_sourceInstalled) m_tap->removeSource();
  if (m_tapInstalled) {
    m_tap->disable();
    m_tap->destroy();
  }
  m_sourceInstalled = false;
  m_tapInstalled = false;
  m_lifecycle.enabled = false;
  // tapCreated survives a stop, so each further stop() reports again until start() resets the
  // record.
  if (m_lifecycle.tapCreated) report();
}

void EnhancedGestureDetector::handleTapEvent(const TapEvent& event) {
  if (isMainThread()) {
    handleOnMainThread(event);
    return;
  }
  // The event is captured by copy because the tap's reference may be gone by the time this runs.
  runOnMainThread(this, [self = QPointer(this), event] {
    if (self) self->handleOnMainThread(event);
  });
}

void EnhancedGestureDetector::handleOnMainThread(const TapEvent& event) {
  // These two types are notices, not input: they return before decoding and reach neither the
  // raw-event handler nor onSignal.
  if (event.type == kTapDisabledByTimeout || event.type == kTapDisabledByUserInput) {
    m_lifecycle.enabled = false;
    report();
    // A notice can arrive after stop(), for instance one still on its way from another thread; a
    // destroyed tap must not be enabled.
    if (!m_tapInstalled) {
      if (m_disabledHandler) m_disabledHandler(false);
      return;
    }
    // Never given up on: enabled again at once, and the outcome told.
    m_lifecycle.enabled = m_tap->enable();
    report();
    if (m_disabledHandler) m_disabledHandler(m_lifecycle.enabled);
    return;
  }
  const std::uint64_t callback = m_now();
  const std::optional<DecodedGesture> gesture =
      decodeDockSwipe(event.type, event.subtype, event.axis, event.phase);
  RawDockSwipeEvent raw{callback,           event.type,      event.subtype,      event.axis,
                        event.progress,     event.velocityX, event.velocityY,    event.phase,
                        event.progressBits, threadName(),    gesture.has_value()};
  if (m_rawEventHandler) {
    // Rejected events are queued too, with decoderAccepted false. The job carries its own copies
    // of handler and event, so the worker thread never touches the detector.
    m_diagnosticQueue.post([handler = m_rawEventHandler, raw] { handler(raw); });
  }
  // The clock is read a second time here, so the two stamps span decoding and the hand-over to the
  // queue.
  if (gesture && onSignal) onSignal(GestureSignal{*gesture, raw, callback, m_now()});
}

PublicGestureDetector::PublicGestureDetector(std::function<std::uint64_t()> now, QObject* parent)
    : QObject(parent), m_now(now ? std::move(now) : systemMonotonicNanoseconds) {}

PublicGestureDetector::~PublicGestureDetector() { stop(); }

void PublicGestureDetector::start() {
  // Without an application object nothing is marked installed, so start() can be called again
  // later.
  if (m_installed || !QCoreApplication::instance()) return;
  QCoreApplication::instance()->installEventFilter(this);
  m_installed = true;
}

void PublicGestureDetector::stop() {
  if (!m_installed) return;
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
  m_installed = false;
  // A swipe cut off by the stop must not be continued or ended after the next start().
  m_tracking = false;
  m_began = false;
}

void PublicGestureDetector::handleSwipe(const PublicSwipe& swipe) {
  // Ties are dropped: (3, -3) is ignored, (-4, 3) passes. This holds for the end of a swipe too,
  // so callers must give it a horizontal delta.
  if (!(std::abs(swipe.deltaX) > std::abs(swipe.deltaY)) || swipe.deltaX == 0) return;
  GesturePhase phase = GesturePhase::began;
  switch (swipe.phase) {
    case PublicSwipe::Phase::began:
      phase = GesturePhase::began;
      break;
    case PublicSwipe::Phase::changed:
      phase = GesturePhase::changed;
      break;
    case PublicSwipe::Phase::ended:
      phase = GesturePhase::ended;
      break;
    case PublicSwipe::Phase::cancelled:
      phase = GesturePhase::cancelled;
      break;
    case PublicSwipe::Phase::other:
      return;
  }
  const std::uint64_t callback = m_now();
  // Stands in for a tap's event: axis 1 is horizontal, and progress and velocities stay 0 because
  // the deltas are not carried over.
  RawDockSwipeEvent raw{
      callback, swipe.eventType, 0,   1, 0, 0, 0, static_cast<std::int64_t>(phase),
      0,        threadName(),    true};
  if (onSignal) onSignal(GestureSignal{{phase, 1}, raw, callback, m_now()});
}

bool PublicGestureDetector::eventFilter(QObject* watched, QEvent* event) {
  // An application-wide filter sees the events of every object; taking only those sent to a
  // QWindow keeps a gesture passed on to a widget from counting twice.
  if (event->type() != QEvent::NativeGesture || !watched->isWindowType()) {
    return QObject::eventFilter(watched, event);
  }
  // Qt tells a touchpad swipe as a begin, swipe updates with their deltas, and an end; the
  // direction shows only in the updates, so the swipe "begins" at its first horizontal update.
  const auto* gesture = static_cast<const QNativeGestureEvent*>(event);
  const auto type = static_cast<std::uint32_t>(event->type());
  switch (gesture->gestureType()) {
    case Qt::BeginNativeGesture:
      m_tracking = true;
      m_began = false;
      break;
    case Qt::SwipeNativeGesture: {
      const QPointF delta = gesture->delta();
      if (!m_began && !m_tracking) break;
      const bool horizontal = std::abs(delta.x()) > std::abs(delta.y()) && delta.x() != 0;
      if (horizontal) m_lastDelta = {delta.x(), delta.y()};
      // After a begin, (1, 4) is dropped, (6, 2) is sent as began, (5, 1) as changed, (0, 3) is
      // dropped, and the end goes out with (5, 1).
      handleSwipe({m_began ? PublicSwipe::Phase::changed : PublicSwipe::Phase::began, delta.x(),
                   delta.y(), type});
      if (horizontal) m_began = true;
      break;
    }
    case Qt::EndNativeGesture:
      // A swipe that never turned horizontal ends silently, so no ended goes out without a began
      // before it.
      if (m_began)
        handleSwipe({PublicSwipe::Phase::ended, m_lastDelta.first, m_lastDelta.second, type});
      m_tracking = false;
      m_began = false;
      break;
    default:
      break;
  }
  // The filter only watches: the base class returns false, and the event goes on to its receiver.
  return QObject::eventFilter(watched, event);
}

}  // namespace zembrol
