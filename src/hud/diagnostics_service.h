#pragma once
// DiagnosticsService: the developer's record of how the HUD behaves around Space swipes: the
// gesture tap's state, what the decoder made of its events, when the HUD hid and came back, how
// long each panel took to leave, and a rolling history of named events from every HUD part. It
// never changes what the HUD does; it stores, logs (every event also goes to the house log),
// sums up and exports.
//
// Main thread only. Producers on other threads (the gesture tap's handlers) hop to it first.
// `changed()` is emitted after any operation that changed what the service holds.

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hud/gesture.h"
#include "hud/notch_geometry.h"
#include "hud/transition_state.h"
#include "model/clock.h"
#include "model/raw_enum.h"
#include "model/scheduler.h"

namespace zembrol {

using DiagnosticFields = std::map<std::string, std::string>;

struct DiagnosticEvent {
  std::string id;  // upper-case UUID
  Date timestamp;
  std::uint64_t monotonicNanoseconds = 0;
  std::string category;
  std::string name;
  DiagnosticFields fields;
  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;
};

struct PanelHideSample {
  std::string id;
  std::uint64_t gestureID = 0;
  std::string screenID;
  std::string role;
  std::int64_t windowNumber = 0;
  std::uint64_t orderOutStartedNanoseconds = 0;
  std::uint64_t orderOutCompletedNanoseconds = 0;
  double durationMilliseconds = 0;
  std::optional<double> callbackToCompletionMilliseconds;
  bool visibleAfterOrderOut = false;
  friend bool operator==(const PanelHideSample&, const PanelHideSample&) = default;
};

void to_json(nlohmann::json& j, const DiagnosticEvent& event);
void to_json(nlohmann::json& j, const PanelHideSample& sample);

enum class DiagnosticConclusion {
  noGestureEvents,
  gestureRejected,
  hideNotRequested,
  windowStillVisible,
  visualArtifactSuspected,
  pathWorking,
};

std::string_view displayText(DiagnosticConclusion conclusion);

// "2025-03-01T09:30:00Z": UTC, whole seconds.
std::string iso8601(Date date);

// Where a copied report goes (the desktop's clipboard in the application).
class ReportClipboard {
 public:
  virtual ~ReportClipboard() = default;
  virtual void setText(const std::string& text) = 0;
};

// Asks the user where to save; nothing when cancelled.
class SaveFileChooser {
 public:
  virtual ~SaveFileChooser() = default;
  virtual std::optional<std::string> chooseSaveFile(const std::string& proposedName) = 0;
};

// The observable values, readable as one record.
struct DiagnosticsValues {
  std::vector<DiagnosticEvent> events;
  std::vector<RawDockSwipeEvent> rawDockEvents;
  std::vector<NotchGeometry> geometries;
  TransitionState transitionState = TransitionState::hidden;
  DetectorStatus detectorStatus = DetectorStatus::publicBestEffort;
  EventTapLifecycle tapLifecycle;
  std::optional<DecodedGesture> lastGesture;
  std::optional<RawDockSwipeEvent> lastRawEvent;
  std::int64_t callbackCount = 0;
  std::int64_t type29Count = 0;
  std::int64_t type30Count = 0;
  std::int64_t decodedDockSwipeCount = 0;
  std::int64_t rejectedDockEventCount = 0;
  std::int64_t swipeCount = 0;
  std::int64_t tapReenableCount = 0;
  std::optional<double> lastOrderOutDurationMilliseconds;
  std::vector<double> callbackToOrderOutMilliseconds;
  std::vector<PanelHideSample> panelHideSamples;
  std::map<std::string, bool> panelStates;
  std::string panelCollectionBehavior;
  std::string lastForcedHideResult = "Not run";
  std::optional<std::uint64_t> lastBeganNanoseconds;
  std::optional<std::uint64_t> hideRequestedNanoseconds;
  std::optional<std::uint64_t> mainActorHideStartedNanoseconds;
  std::optional<std::uint64_t> orderOutCompletedNanoseconds;
  std::optional<std::uint64_t> restorationNanoseconds;
  std::optional<double> callbackToDecoderMilliseconds;
  std::optional<double> decoderToCoordinatorMilliseconds;
  std::optional<double> coordinatorToMainActorMilliseconds;
  std::optional<double> mainActorToOrderOutMilliseconds;
};

class DiagnosticsService : public QObject {
  Q_OBJECT
 public:
  static constexpr std::size_t kMaxEvents = 200;
  static constexpr std::size_t kMaxRawDockEvents = 200;
  static constexpr std::size_t kMaxCallbackLatencies = 1000;
  static constexpr std::size_t kMaxPanelHideSamples = 400;
  static constexpr std::chrono::milliseconds kRawFlushDelay{100};
  // The export's proposed file name: the product and the (UTC) date of `now`,
  // "zembrol-diagnostics-2025-03-01.json".
  static std::string proposedReportName(Date now);

  struct Services {
    const Clock* clock = nullptr;            // none: the system clock
    Scheduler* scheduler = nullptr;          // required: runs the raw-event flush
    std::function<std::string()> makeId;     // none: fresh upper-case UUIDs
    ReportClipboard* clipboard = nullptr;    // none: copying does nothing
    SaveFileChooser* saveChooser = nullptr;  // none: exporting does nothing
  };

  explicit DiagnosticsService(Services services, QObject* parent = nullptr);
  ~DiagnosticsService() override;

  const DiagnosticsValues& values() const { return m_values; }

  void record(const std::string& category, const std::string& name, DiagnosticFields fields = {});
  void recordTapLifecycle(const EventTapLifecycle& lifecycle);
  void enqueueRawDockEvent(RawDockSwipeEvent event);
  void flushRawDockEvents();
  void recordTapReenable(bool succeeded);
  void setDetectorStatus(DetectorStatus status);
  void setTransitionState(TransitionState state);
  void recordGesture(const GestureSignal& signal, std::uint64_t handledNanoseconds);
  void recordMainThreadHideStart(std::uint64_t startedNanoseconds,
                                 std::uint64_t handledNanoseconds);
  void markRestored();
  void recordPanelHide(std::uint64_t gestureID, const std::string& screenID,
                       const std::string& role, std::int64_t windowNumber,
                       std::uint64_t startedNanoseconds, std::uint64_t completedNanoseconds,
                       std::optional<std::uint64_t> callbackNanoseconds, bool visibleAfterOrderOut);
  void updatePanelState(const std::string& screenID, bool visible,
                        const std::string& collectionBehavior);

  // Assigned whole by their owners.
  void setGeometries(std::vector<NotchGeometry> geometries);
  void setHideRequestedNanoseconds(std::uint64_t nanoseconds);
  void setLastForcedHideResult(std::string result);

  DiagnosticConclusion conclusion() const;
  // Pretty-printed JSON, keys sorted.
  std::string reportData() const;
  void copyReport();
  void exportReport();

  bool rawFlushScheduled() const { return m_rawFlushScheduled; }

 signals:
  void changed();

 private:
  std::uint64_t monotonicNanoseconds() const;

  Services m_services;
  const Clock& m_clock;
  DiagnosticsValues m_values;
  std::vector<RawDockSwipeEvent> m_pendingRawEvents;
  bool m_rawFlushScheduled = false;
  Scheduler::TimerId m_flushTimer = 0;
};

// Nanoseconds of a monotonic reading, the unit every HUD time is kept in.
std::uint64_t monotonicNanoseconds(MonotonicTime time);

}  // namespace zembrol
