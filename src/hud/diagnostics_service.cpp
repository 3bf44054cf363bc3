/*
 * Collects what producers report about gestures and panel hides into one DiagnosticsValues record,
 * draws a conclusion from it and writes it out as JSON. Named events go through record(), which
 * stamps, trims, logs and emits changed(); the methods built on it update their own values first,
 * so listeners see both at once. Raw tap events take a longer way: they wait in m_pendingRawEvents
 * until a timer flushes them as one batch. The histories are bounded while the counters keep
 * running totals, so conclusion() can rest on more events than the lists still hold.
 */
#include "hud/diagnostics_service.h"

#include <QPointer>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "model/log.h"
#include "model/random_id.h"

namespace zembrol {

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// Drops from the front, where the oldest entries are because callers append: 203 entries with a
// limit of 200 lose the first 3.
template <class T>
void keepNewest(std::vector<T>& list, std::size_t limit) {
  if (list.size() > limit)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(limit));
}

// The difference is unsigned, so `later` must not precede `earlier`, or it wraps to a huge number.
// 3,500,000 and 1,000,000 give 2.5.
double milliseconds(std::uint64_t later, std::uint64_t earlier) {
  return static_cast<double>(later - earlier) / 1'000'000.0;
}

}  // namespace

std::uint64_t monotonicNanoseconds(MonotonicTime time) {
  const auto count =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // A reading before the clock's epoch becomes 0 rather than wrapping to a huge unsigned value.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::string iso8601(Date date) {
  // Floor drops the fraction towards the past, before 1970 too: 1.9 s becomes 1 and -0.1 s becomes
  // -1.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void to_json(nlohmann::json& j, const DiagnosticEvent& e) {
  j = nlohmann::json{{"id", e.id},
                     {"timestamp", iso8601(e.timestamp)},
                     {"monotonicNanoseconds", e.monotonicNanoseconds},
                     {"category", e.category},
                     {"name", e.name},
                     {"fields", e.fields}};
}

void to_json(nlohmann::json& j, const PanelHideSample& s) {
  j = nlohmann::json{{"id", s.id},
                     {"gestureID", s.gestureID},
                     {"screenID", s.screenID},
                     {"role", s.role},
                     {"windowNumber", s.windowNumber},
                     {"orderOutStartedNanoseconds", s.orderOutStartedNanoseconds},
                     {"orderOutCompletedNanoseconds", s.orderOutCompletedNanoseconds},
                     {"durationMilliseconds", s.durationMilliseconds},
                     {"visibleAfterOrderOut", s.visibleAfterOrderOut}};
  if (s.callbackToCompletionMilliseconds) {
    j["callbackToCompletionMilliseconds"] = *s.callbackToCompletionMilliseconds;
  }
}

std::string_view displayText(DiagnosticConclusion conclusion) {
  switch (conclusion) {
    case DiagnosticConclusion::noGestureEvents:
      return "No gesture events received";
    case DiagnosticConclusion::gestureRejected:
      return "Gesture received but rejected";
    case DiagnosticConclusion::hideNotRequested:
      return "Gesture accepted, hide not requested";
    case DiagnosticConclusion::windowStillVisible:
      return "Hide requested, window still visible";
    case DiagnosticConclusion::visualArtifactSuspected:
      return "Window hidden, visual artifact suspected";
    case DiagnosticConclusion::pathWorking:
      return "Gesture path working, hardware visual verification pending";
  }
  return "";
}

// m_clock is bound from m_services, not from the moved-from parameter, which works because
// m_services is declared first. It is a reference, so a supplied clock must outlive the service.
DiagnosticsService::DiagnosticsService(Services services, QObject* parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_clock(m_services.clock ? *m_services.clock : systemClock()) {
  if (!m_services.makeId) m_services.makeId = [] { return uniqueUuid(); };
}

DiagnosticsService::~DiagnosticsService() {
  // An id of 0 stands for no timer. The QPointer in the callback is a second guard, for a timer
  // that still fires.
  if (m_flushTimer && m_services.scheduler) m_services.scheduler->cancel(m_flushTimer);
}

std::uint64_t DiagnosticsService::monotonicNanoseconds() const {
  // Qualified because the member hides the free function of the same name.
  return zembrol::monotonicNanoseconds(m_clock.monotonicNow());
}

void DiagnosticsService::record(const std::string& category, const std::string& name,
                                DiagnosticFields fields) {
  m_values.events.push_back({m_services.makeId(), m_clock.now(), monotonicNanoseconds(), category,
                             name, std::move(fields)});
  keepNewest(m_values.events, kMaxEvents);
  // The fields stay out of the log: they may hold window and screen details.
  logInfo("diagnostics", "zembrol.diagnostics " + category + "." + name);
  emit changed();
}

void DiagnosticsService::recordTapLifecycle(const EventTapLifecycle& lifecycle) {
  m_values.tapLifecycle = lifecycle;
  // Permission granted but tap not enabled fits neither branch: the status stays as it was.
  if (lifecycle.permissionGranted && lifecycle.enabled) {
    m_values.detectorStatus = DetectorStatus::enhancedUnverified;
  } else if (!lifecycle.permissionGranted) {
    m_values.detectorStatus = DetectorStatus::enhancedUnavailable;
  }
  record("eventTap", lifecycle.enabled ? "enabled" : "inactive",
         {{"created", flag(lifecycle.tapCreated)},
          {"sourceCreated", flag(lifecycle.sourceCreated)},
          {"sourceAdded", flag(lifecycle.sourceAdded)},
          {"failure", lifecycle.creationFailure.value_or("")}});
}

// The first event starts the 100 ms wait and later ones join it without restarting it: events at
// 0, 30 and 90 ms are flushed together at about 100 ms. A steady stream therefore cannot put off
// the flush.
void DiagnosticsService::enqueueRawDockEvent(RawDockSwipeEvent event) {
  m_pendingRawEvents.push_back(std::move(event));
  if (m_rawFlushScheduled) return;
  m_rawFlushScheduled = true;
  if (!m_services.scheduler) {
    flushRawDockEvents();
    return;
  }
  m_flushTimer = m_services.scheduler->scheduleAfter(kRawFlushDelay, [self = QPointer(this)] {
    if (!self) return;
    // This timer has fired, so the destructor must not cancel its id later.
    self->m_flushTimer = 0;
    self->flushRawDockEvents();
  });
}

void DiagnosticsService::flushRawDockEvents() {
  std::vector<RawDockSwipeEvent> batch;
  // Taken out before anything is recorded: a changed() listener that enqueues more events fills a
  // fresh list, schedules its own flush and leaves this batch alone.
  batch.swap(m_pendingRawEvents);
  m_rawFlushScheduled = false;
  if (batch.empty()) return;
  // The totals cover the whole batch, whatever the list below keeps. One undecoded gesture event
  // plus two dock swipes, one of them decoded, add 3 callbacks, 1 to type29Count, 2 to
  // type30Count, 1 decoded and 1 rejected; an undecoded gesture event is not a rejection.
  for (const RawDockSwipeEvent& event : batch) {
    ++m_values.callbackCount;
    if (event.eventType == kGestureEventType) ++m_values.type29Count;
    if (event.eventType == kDockSwipeEventType) ++m_values.type30Count;
    if (event.decoderAccepted) ++m_values.decodedDockSwipeCount;
    if (event.eventType == kDockSwipeEventType && !event.decoderAccepted) {
      ++m_values.rejectedDockEventCount;
    }
  }
  const RawDockSwipeEvent last = batch.back();
  m_values.lastRawEvent = last;
  m_values.rawDockEvents.insert(m_values.rawDockEvents.end(), batch.begin(), batch.end());
  keepNewest(m_values.rawDockEvents, kMaxRawDockEvents);
  // One history entry stands for the whole batch, described by its last event, so a burst does not
  // push the other events out of the 200 kept.
  record("rawProbe", "batch",
         {{"count", std::to_string(batch.size())},
          {"lastType", std::to_string(last.eventType)},
          {"lastSubtype", std::to_string(last.subtype)},
          {"lastAxis", std::to_string(last.axis)},
          {"lastPhase", std::to_string(last.phase)},
          {"accepted", flag(last.decoderAccepted)}});
}

void DiagnosticsService::recordTapReenable(bool succeeded) {
  ++m_values.tapReenableCount;
  record("eventTap", succeeded ? "reenabled" : "reenableFailed");
}

void DiagnosticsService::setDetectorStatus(DetectorStatus status) {
  m_values.detectorStatus = status;
  record("detector", std::string(rawValue(status)));
}

void DiagnosticsService::setTransitionState(TransitionState state) {
  // Repeating the current state adds no event, whereas setDetectorStatus() records each call.
  if (m_values.transitionState == state) return;
  m_values.transitionState = state;
  record("transition", std::string(rawValue(state)));
}

// Expects the callback, decode and handling times in that order, since milliseconds() subtracts
// unsigned values. Each signal overwrites the previous latencies.
void DiagnosticsService::recordGesture(const GestureSignal& signal,
                                       std::uint64_t handledNanoseconds) {
  m_values.lastGesture = signal.gesture;
  m_values.callbackToDecoderMilliseconds =
      milliseconds(signal.decodedNanoseconds, signal.callbackNanoseconds);
  m_values.decoderToCoordinatorMilliseconds =
      milliseconds(handledNanoseconds, signal.decodedNanoseconds);
  if (signal.gesture.phase == GesturePhase::began) {
    ++m_values.swipeCount;
    m_values.lastBeganNanoseconds = signal.callbackNanoseconds;
  }
  // A swipe can report this phase many times; it updates the values but stays out of the bounded
  // event history, which it would fill.
  if (signal.gesture.phase == GesturePhase::changed) {
    emit changed();
    return;
  }
  record("gesture", std::string(gesturePhaseName(signal.gesture.phase)),
         {{"axis", std::to_string(signal.gesture.axis)},
          {"type", std::to_string(signal.rawEvent.eventType)},
          {"subtype", std::to_string(signal.rawEvent.subtype)}});
}

void DiagnosticsService::recordMainThreadHideStart(std::uint64_t startedNanoseconds,
                                                   std::uint64_t handledNanoseconds) {
  m_values.mainActorHideStartedNanoseconds = startedNanoseconds;
  m_values.coordinatorToMainActorMilliseconds =
      milliseconds(startedNanoseconds, handledNanoseconds);
  // recordPanelHide() may have run before this call or may run after it. Only a completion at or
  // after this start can be measured from it: with a start of 500 and a stored completion of 400
  // the difference would wrap, so the latency is left for recordPanelHide() to set.
  if (m_values.orderOutCompletedNanoseconds &&
      *m_values.orderOutCompletedNanoseconds >= startedNanoseconds) {
    m_values.mainActorToOrderOutMilliseconds =
        milliseconds(*m_values.orderOutCompletedNanoseconds, startedNanoseconds);
  }
  emit changed();
}

void DiagnosticsService::markRestored() {
  m_values.restorationNanoseconds = monotonicNanoseconds();
  record("window", "restored");
}

void DiagnosticsService::recordPanelHide(std::uint64_t gestureID, const std::string& screenID,
                                         const std::string& role, std::int64_t windowNumber,
                                         std::uint64_t startedNanoseconds,
                                         std::uint64_t completedNanoseconds,
                                         std::optional<std::uint64_t> callbackNanoseconds,
                                         bool visibleAfterOrderOut) {
  const double duration = milliseconds(completedNanoseconds, startedNanoseconds);
  std::optional<double> callbackToCompletion;
  if (callbackNanoseconds)
    callbackToCompletion = milliseconds(completedNanoseconds, *callbackNanoseconds);
  // This key is per window, screen id, role and number joined by dots, while updatePanelState()
  // uses the bare screen id. Both kinds live in one map, and conclusion() looks at both.
  m_values.panelStates[screenID + "." + role + "." + std::to_string(windowNumber)] =
      visibleAfterOrderOut;
  m_values.lastOrderOutDurationMilliseconds = duration;
  // Panels may report out of order, so the latest completion wins: 900 followed by 700 leaves 900.
  m_values.orderOutCompletedNanoseconds =
      std::max(m_values.orderOutCompletedNanoseconds.value_or(0), completedNanoseconds);
  if (m_values.mainActorHideStartedNanoseconds) {
    m_values.mainActorToOrderOutMilliseconds =
        milliseconds(completedNanoseconds, *m_values.mainActorHideStartedNanoseconds);
  }
  // A hide with no callback time adds no latency here, but still gets its sample below.
  if (callbackToCompletion) {
    m_values.callbackToOrderOutMilliseconds.push_back(*callbackToCompletion);
    keepNewest(m_values.callbackToOrderOutMilliseconds, kMaxCallbackLatencies);
  }
  m_values.panelHideSamples.push_back({m_services.makeId(), gestureID, screenID, role, windowNumber,
                                       startedNanoseconds, completedNanoseconds, duration,
                                       callbackToCompletion, visibleAfterOrderOut});
  keepNewest(m_values.panelHideSamples, kMaxPanelHideSamples);
  emit changed();
}

void DiagnosticsService::updatePanelState(const std::string& screenID, bool visible,
                                          const std::string& collectionBehavior) {
  m_values.panelStates[screenID] = visible;
  m_values.panelCollectionBehavior = collectionBehavior;
  emit changed();
}

void DiagnosticsService::setGeometries(std::vector<NotchGeometry> geometries) {
  if (m_values.geometries == geometries) return;
  m_values.geometries = std::move(geometries);
  emit changed();
}

void DiagnosticsService::setHideRequestedNanoseconds(std::uint64_t nanoseconds) {
  // An optional without a value equals no number, so the first call is stored even when it passes
  // 0.
  if (m_values.hideRequestedNanoseconds == nanoseconds) return;
  m_values.hideRequestedNanoseconds = nanoseconds;
  emit changed();
}

void DiagnosticsService::setLastForcedHideResult(std::string result) {
  if (m_values.lastForcedHideResult == result) return;
  m_values.lastForcedHideResult = std::move(result);
  emit changed();
}

// Follows the path in order and names the first stage that fails, so the order of the checks
// matters. With 5 type 29 events and none decoded the answer is gestureRejected, whatever the
// panel states say. The counters are never reset, so one decoded swipe settles that stage for the
// service's lifetime.
DiagnosticConclusion DiagnosticsService::conclusion() const {
  if (m_values.type29Count == 0 && m_values.type30Count == 0) {
    return DiagnosticConclusion::noGestureEvents;
  }
  if (m_values.decodedDockSwipeCount == 0) return DiagnosticConclusion::gestureRejected;
  if (!m_values.hideRequestedNanoseconds) return DiagnosticConclusion::hideNotRequested;
  for (const auto& [key, visible] : m_values.panelStates) {
    if (visible) return DiagnosticConclusion::windowStillVisible;
  }
  if (!m_values.orderOutCompletedNanoseconds) return DiagnosticConclusion::visualArtifactSuspected;
  return DiagnosticConclusion::pathWorking;
}

std::string DiagnosticsService::reportData() const {
  const EventTapLifecycle& tap = m_values.tapLifecycle;
  // nlohmann's objects keep their keys sorted, so the document reads in code-point order.
  const nlohmann::json report{
      {"generatedAt", iso8601(m_clock.now())},
      {"detectorStatus", rawValue(m_values.detectorStatus)},
      {"transitionState", rawValue(m_values.transitionState)},
      {"tapPermissionGranted", tap.permissionGranted},
      {"tapCreated", tap.tapCreated},
      {"tapEnabled", tap.enabled},
      {"callbackCount", m_values.callbackCount},
      {"type29Count", m_values.type29Count},
      {"type30Count", m_values.type30Count},
      {"decodedDockSwipeCount", m_values.decodedDockSwipeCount},
      {"rawDockEvents", m_values.rawDockEvents},
      {"events", m_values.events},
      {"callbackToOrderOutMilliseconds", m_values.callbackToOrderOutMilliseconds},
      {"panelHideSamples", m_values.panelHideSamples},
  };
  // Texts from other parts of the program may hold broken UTF-8: replaced, never thrown.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void DiagnosticsService::copyReport() {
  if (!m_services.clipboard) return;
  m_services.clipboard->setText(reportData());
}

std::string DiagnosticsService::proposedReportName(Date now) {
  // iso8601 gives "YYYY-MM-DDTHH:MM:SSZ"; its date part names the file.
  return "zembrol-diagnostics-" + iso8601(now).substr(0, 10) + ".json";
}

void DiagnosticsService::exportReport() {
  if (!m_services.saveChooser) return;
  // Only the proposed name uses the time before the dialog; reportData() runs after it, so events
  // recorded meanwhile are in the file.
  const std::optional<std::string> path =
      m_services.saveChooser->chooseSaveFile(proposedReportName(m_clock.now()));
  if (!path || path->empty()) return;
  const std::string data = reportData();
  // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed export
  // leaves an existing file as it was. The chain below stops at the first step that fails.
  QSaveFile file(QString::fromStdString(*path));
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(data.data(), static_cast<qint64>(data.size())) !=
          static_cast<qint64>(data.size()) ||
      !file.commit()) {
    // Taken before cancelWriting(), so the text describes the step that failed.
    const std::string error = file.errorString().toStdString();
    file.cancelWriting();
    record("export", "failed", {{"error", error}});
  }
}

}  // namespace zembrol
