#pragma once
// DiagnosticsView: the gesture diagnostics window's content. A header (detector status,
// transition state, conclusion), eight sections over the DiagnosticsService in a scroll area,
// and the "Copy Diagnostics" / "Export Diagnostics…" buttons. Each redraw copies what a section
// shows out of the service into a small record and draws the section from it; the view writes
// to the service only through the two buttons.
//
// Main thread, like the service. Changes of the service are redrawn once per event-loop turn,
// and only what changed: a list keeps the rows of the items it still shows (the history gains a
// row every few seconds while the glow refreshes, and 200 wrapped rows built anew each time kept
// a core busy), and a text set to what it shows already is left alone.

#include <QRect>
#include <QWidget>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hud/diagnostics_service.h"

class QLabel;
class QVBoxLayout;

namespace zembrol {

struct DiagnosticsHeader {
  std::string detectorStatus;
  std::string transitionState;
  std::string conclusion;
};

struct EventTapDebuggerSection {
  EventTapLifecycle lifecycle;
  std::int64_t callbackCount = 0;
  std::int64_t type29Count = 0;
  std::int64_t type30Count = 0;
  std::int64_t decodedCount = 0;
};

struct LastGestureDebuggerSection {
  std::optional<RawDockSwipeEvent> rawEvent;
};

struct TransitionDebuggerSection {
  std::string state;
  std::optional<std::uint64_t> began;
  std::optional<std::uint64_t> hideRequested;
  std::optional<std::uint64_t> mainActorStarted;
  std::optional<std::uint64_t> orderOutCompleted;
  std::optional<std::uint64_t> restored;
};

struct WindowDebuggerSection {
  std::map<std::string, bool> panelStates;
  std::string collectionBehavior;
  std::string forcedHideResult;
};

struct LatencyDebuggerSection {
  std::optional<double> callbackToDecoder;
  std::optional<double> decoderToCoordinator;
  std::optional<double> coordinatorToMain;
  std::optional<double> mainToOrderOut;
  std::optional<LatencyStatistics> statistics;
};

struct PanelLatencySection {
  std::vector<PanelHideSample> samples;  // newest first
};

struct DisplayDiagnosticsSection {
  std::vector<NotchGeometry> geometries;
};

struct EventHistorySection {
  std::vector<DiagnosticEvent> events;  // newest first
};

// Everything one redraw shows, read from the service at once.
struct DiagnosticsSections {
  static constexpr std::size_t kShownPanelSamples = 20;
  static constexpr std::size_t kShownEvents = 200;

  DiagnosticsHeader header;
  EventTapDebuggerSection eventTap;
  LastGestureDebuggerSection lastGesture;
  TransitionDebuggerSection transition;
  WindowDebuggerSection window;
  LatencyDebuggerSection latency;
  PanelLatencySection panelLatency;
  DisplayDiagnosticsSection displays;
  EventHistorySection history;

  static DiagnosticsSections from(const DiagnosticsService& service);
};

namespace diagnosticstext {
// "12.346 ms" in the user's locale; "—" for none.
QString milliseconds(std::optional<double> value);
// "2.0×" in the user's locale.
QString scale(double value);
// "(569.5, 788.0, 96.0, 12.0)": each number in its shortest form with at least one fraction digit.
QString rect(const Rect& rect);
// `r`, given from the bottom of the primary screen `primary`, from the top-left corner (X11).
Rect topLeft(const Rect& r, const QRect& primary);
// ["key": "value", ...] in key order, or [:] for none; with `primary`, frames are shown from
// the top-left corner like the displays' rectangles.
QString fields(const DiagnosticFields& fields, const QRect* primary = nullptr);
// The panels' workspace flags in words ("follows the current workspace, ..."); "—" for none.
QString workspaceBehavior(const std::string& flags);
// The detector status (its raw value) in the words of this desktop: "Touchpad reader —
// unavailable", "Qt gestures — best effort"; an unknown text as it is.
QString detectorStatus(const std::string& raw);
// A touchpad reader's set-up failure as the lifecycle reports it, in the words of this desktop.
QString tapFailure(const std::string& failure);
// "capsule at the top" / "around the cut-out".
QString displayMode(DisplayMode mode);
// "contour window 12, gesture 5, hidden" / "... still visible".
QString panelSampleLabel(const PanelHideSample& sample);
}  // namespace diagnosticstext

class DiagnosticsView final : public QWidget {
  Q_OBJECT
 public:
  explicit DiagnosticsView(DiagnosticsService& model, QWidget* parent = nullptr);
  ~DiagnosticsView() override;

  // Redraws from the service now (changes otherwise redraw on the next event-loop turn).
  void refresh();

 private:
  void scheduleRefresh();
  QLabel* addRow(QVBoxLayout& section, const QString& label, const QString& name);
  void buildSections(QVBoxLayout& column);
  void fillPanelSamples(const PanelLatencySection& section);
  void fillDisplays(const DisplayDiagnosticsSection& section, const QRect& primary);
  void fillHistory(const EventHistorySection& section, const QRect& primary);
  QWidget* makeEventRow(const DiagnosticEvent& event, const QRect& primary);

  DiagnosticsService& m_model;
  bool m_refreshScheduled = false;
  std::map<QString, QLabel*> m_values;  // by object name
  QLabel* m_tapFailure = nullptr;
  QWidget* m_samples = nullptr;
  QWidget* m_displays = nullptr;
  QWidget* m_history = nullptr;
  // What the lists show now; nothing until first drawn.
  std::optional<std::vector<PanelHideSample>> m_shownSamples;
  std::optional<std::pair<std::vector<NotchGeometry>, QRect>> m_shownDisplays;
  QRect m_historyPrimary;
  struct EventRow {
    DiagnosticEvent event;
    QWidget* widget;
  };
  std::vector<EventRow> m_eventRows;  // newest first, as laid out
};

}  // namespace zembrol
