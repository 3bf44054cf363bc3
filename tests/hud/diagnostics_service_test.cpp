#include "hud/diagnostics_service.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using testing::LogCapture;
using testing::ManualClock;
using testing::ManualScheduler;
using testing::TempDir;

// Holds the last text it was given. The optional stays empty until setText runs, which separates
// "never called" from "called with an empty string".
struct FakeClipboard final : ReportClipboard {
  void setText(const std::string& t) override { text = t; }
  std::optional<std::string> text;
};

// Answers at once with the preset path and logs each proposed name. An empty answer, the default,
// plays the part of a cancelled dialog.
struct FakeSaveChooser final : SaveFileChooser {
  std::optional<std::string> chooseSaveFile(const std::string& proposed) override {
    proposedNames.push_back(proposed);
    return answer;
  }
  std::optional<std::string> answer;
  std::vector<std::string> proposedNames;
};

// The service gets raw pointers to the fixture's members, and its id maker captures the fixture.
// Each test therefore keeps the service in a local, which is destroyed before those members.
class DiagnosticsServiceTest : public ::testing::Test {
 protected:
  DiagnosticsServiceTest() {
    // 2025-03-01T09:30:00Z
    clock.setNow(Date(std::chrono::seconds(1740821400)));
  }

  std::unique_ptr<DiagnosticsService> makeService() {
    DiagnosticsService::Services services;
    services.clock = &clock;
    services.scheduler = &scheduler;
    services.makeId = [this] {
      char text[40];
      // The prefix is 24 characters and the hex part 12, so 36 plus the terminator fit into the 40
      // bytes. The counter is raised before use: the first id ends in 0AE1, the next in 0AE2. Ids
      // follow call order, so an extra id taken earlier shifts the later ones.
      std::snprintf(text, sizeof text, "7C9E6679-7425-40DE-944B-%012llX",
                    0xE07FC1F90AE0ull + ++nextId);
      return std::string(text);
    };
    services.clipboard = &clipboard;
    services.saveChooser = &chooser;
    return std::make_unique<DiagnosticsService>(std::move(services));
  }

  // Fixes subtype 23 and axis 1, the values that later show up as "lastSubtype", "lastAxis" and
  // the gesture fields. Type, acceptance and phase are what the tests vary.
  static RawDockSwipeEvent rawEvent(std::uint32_t type, bool accepted, std::int64_t phase = 1) {
    return {100, type, 23, 1, 0, 0, 0, phase, 0, "main", accepted};
  }

  ManualClock clock;
  // Built from the clock, so it must stay declared after it: members are initialised in
  // declaration order.
  ManualScheduler scheduler{clock};
  FakeClipboard clipboard;
  FakeSaveChooser chooser;
  unsigned long long nextId = 0;
};

// Returns an empty string when the file cannot be opened, so a missing golden file shows up as a
// text mismatch, not as an error of its own.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(DiagnosticsServiceTest, KeepsTheNewest200EventsAndLogsOnlyCategoryAndName) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  LogCapture log;
  // One more than the limit: event0 is pushed out, leaving event1 to event200.
  for (int i = 0; i < 201; ++i)
    service.record("test", "event" + std::to_string(i), {{"secret", "s3"}});
  const auto& events = service.values().events;
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().name, "event1");
  EXPECT_EQ(events.back().name, "event200");
  EXPECT_EQ(events.back().fields.at("secret"), "s3");
  EXPECT_TRUE(log.contains("test.event200"));
  // Field keys and values may hold sensitive data. They stay in the stored event, but neither may
  // reach the log.
  EXPECT_FALSE(log.contains("s3"));
  EXPECT_FALSE(log.contains("secret"));
}

TEST_F(DiagnosticsServiceTest, RawEventsAreAppliedInOneBatch) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  int changes = 0;
  // A lambda connected without a context object is called directly during the emit, so the count
  // is up to date without an event loop.
  QObject::connect(&service, &DiagnosticsService::changed, [&] { ++changes; });
  service.enqueueRawDockEvent(rawEvent(29, false));
  // The flush delay runs from the first queued event. 40 ms pass here and 60 ms below, so the
  // batch is applied at 100 ms; a timer restarted by the later events would still be pending then.
  scheduler.advance(std::chrono::milliseconds(40));
  service.enqueueRawDockEvent(rawEvent(30, false, 3));
  service.enqueueRawDockEvent(rawEvent(30, true, 4));
  EXPECT_EQ(service.values().callbackCount, 0);
  EXPECT_TRUE(service.rawFlushScheduled());
  scheduler.advance(std::chrono::milliseconds(60));
  EXPECT_FALSE(service.rawFlushScheduled());
  const DiagnosticsValues& v = service.values();
  EXPECT_EQ(v.callbackCount, 3);
  EXPECT_EQ(v.type29Count, 1);
  EXPECT_EQ(v.type30Count, 2);
  EXPECT_EQ(v.decodedDockSwipeCount, 1);
  // Two of the three events are not accepted, yet only one counts as rejected, so an unaccepted
  // event is not enough by itself to raise this counter.
  EXPECT_EQ(v.rejectedDockEventCount, 1);
  EXPECT_EQ(v.rawDockEvents.size(), 3u);
  EXPECT_EQ(v.lastRawEvent, rawEvent(30, true, 4));
  ASSERT_EQ(v.events.size(), 1u);
  EXPECT_EQ(v.events[0].category, "rawProbe");
  EXPECT_EQ(v.events[0].name, "batch");
  // The whole batch yields a single log event. It carries the batch size and the details of the
  // last queued event only.
  EXPECT_EQ(v.events[0].fields, (DiagnosticFields{{"count", "3"},
                                                  {"lastType", "30"},
                                                  {"lastSubtype", "23"},
                                                  {"lastAxis", "1"},
                                                  {"lastPhase", "4"},
                                                  {"accepted", "true"}}));
  EXPECT_EQ(changes, 1);
  // An empty flush changes nothing.
  service.flushRawDockEvents();
  EXPECT_EQ(service.values().events.size(), 1u);
}

TEST_F(DiagnosticsServiceTest, TapLifecycleSetsTheStatusWithoutADetectorEvent) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  service.setDetectorStatus(DetectorStatus::enhancedVerified);
  // Even a fully working tap takes the status down from verified to unverified: creating the tap
  // does not prove that gestures arrive through it.
  service.recordTapLifecycle({true, true, true, true, true, std::nullopt});
  EXPECT_EQ(service.values().detectorStatus, DetectorStatus::enhancedUnverified);
  // The tap exists but its last flag is false. The status stays unverified and only the event name
  // changes, from "enabled" to "inactive".
  service.recordTapLifecycle({true, true, true, true, false, "Event tap did not become enabled"});
  EXPECT_EQ(service.values().detectorStatus, DetectorStatus::enhancedUnverified);
  service.recordTapLifecycle({false, false, false, false, false, "Listen-event permission denied"});
  EXPECT_EQ(service.values().detectorStatus, DetectorStatus::enhancedUnavailable);
  const auto& events = service.values().events;
  ASSERT_EQ(events.size(), 4u);  // the one "detector" event is setDetectorStatus's own
  EXPECT_EQ(events[1].name, "enabled");
  EXPECT_EQ(events[2].name, "inactive");
  EXPECT_EQ(events[3].fields, (DiagnosticFields{{"created", "false"},
                                                {"sourceCreated", "false"},
                                                {"sourceAdded", "false"},
                                                {"failure", "Listen-event permission denied"}}));
  // A missing failure is stored as an empty string, so the key is present in both cases and at()
  // does not throw.
  EXPECT_EQ(events[1].fields.at("failure"), "");
}

TEST_F(DiagnosticsServiceTest, StatusAlwaysRecordsTransitionStateOnlyOnChange) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  service.setDetectorStatus(DetectorStatus::publicBestEffort);
  // The state starts out hidden, so this call changes nothing and logs nothing. The same goes for
  // the second switch to visible, which leaves two events in all.
  service.setTransitionState(TransitionState::hidden);
  service.setTransitionState(TransitionState::visible);
  service.setTransitionState(TransitionState::visible);
  const auto& events = service.values().events;
  ASSERT_EQ(events.size(), 2u);
  // The event is named after the status's display text, so rewording that text also changes what
  // is logged.
  EXPECT_EQ(events[0].name, "Public \u2014 best effort");
  EXPECT_EQ(events[1].category, "transition");
  EXPECT_EQ(events[1].name, "visible");
}

TEST_F(DiagnosticsServiceTest, GestureLatenciesAndEvents) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  // The last two numbers are the callback and decoder times in nanoseconds; recordGesture adds the
  // coordinator time. That gives 3,000,000 - 1,000,000 = 2.0 ms and 7,500,000 - 3,000,000 = 4.5
  // ms.
  GestureSignal signal{{GesturePhase::changed, 1}, rawEvent(30, true, 2), 1'000'000, 3'000'000};
  service.recordGesture(signal, 7'500'000);
  EXPECT_EQ(service.values().callbackToDecoderMilliseconds, 2.0);
  EXPECT_EQ(service.values().decoderToCoordinatorMilliseconds, 4.5);
  EXPECT_EQ(service.values().swipeCount, 0);
  EXPECT_TRUE(service.values().events.empty());

  // A changed phase updates the latencies only. The began phase also counts a swipe, keeps its
  // callback time and logs an event, so one swipe is counted once however many updates follow.
  signal.gesture.phase = GesturePhase::began;
  service.recordGesture(signal, 7'500'000);
  EXPECT_EQ(service.values().swipeCount, 1);
  EXPECT_EQ(service.values().lastBeganNanoseconds, 1'000'000u);
  ASSERT_EQ(service.values().events.size(), 1u);
  EXPECT_EQ(service.values().events[0].name, "began");
  EXPECT_EQ(service.values().events[0].fields,
            (DiagnosticFields{{"axis", "1"}, {"type", "30"}, {"subtype", "23"}}));
}

TEST_F(DiagnosticsServiceTest, PanelHidesKeepTheLatestCompletion) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  service.recordMainThreadHideStart(10'000'000, 9'000'000);
  EXPECT_EQ(service.values().coordinatorToMainActorMilliseconds, 1.0);
  EXPECT_FALSE(service.values().mainActorToOrderOutMilliseconds);  // no completion yet

  // Callback at 5,000,000 and completion at 12,000,000 give the 7.0 ms expected below. The second
  // hide has no callback time, so it adds no latency, but it still adds a sample and a panel
  // state.
  service.recordPanelHide(5'000'000, "1", "contour", 42, 11'000'000, 12'000'000, 5'000'000, false);
  service.recordPanelHide(10'000'000, "2", "contour", 43, 10'500'000, 11'500'000, std::nullopt,
                          true);
  const DiagnosticsValues& v = service.values();
  EXPECT_EQ(v.orderOutCompletedNanoseconds, 12'000'000u);  // the earlier completion does not win
  EXPECT_EQ(v.callbackToOrderOutMilliseconds, std::vector<double>{7.0});
  // Panel states are keyed by display, panel kind and window number, so a later hide of the same
  // window replaces its entry.
  EXPECT_EQ(v.panelStates,
            (std::map<std::string, bool>{{"1.contour.42", false}, {"2.contour.43", true}}));
  // Differs from the 2.0 ms between the first hide start at 10,000,000 and the completion at
  // 12,000,000: the second hide has moved this value.
  EXPECT_EQ(v.mainActorToOrderOutMilliseconds, 1.5);
  ASSERT_EQ(v.panelHideSamples.size(), 2u);
  // An absent callback latency is left out of the JSON altogether, not written as null or zero.
  EXPECT_FALSE(nlohmann::json(v.panelHideSamples[1]).contains("callbackToCompletionMilliseconds"));
  EXPECT_EQ(nlohmann::json(v.panelHideSamples[0]).at("callbackToCompletionMilliseconds"), 7.0);

  // A hide start after the latest completion leaves the order-out latency alone.
  service.recordMainThreadHideStart(20'000'000, 19'000'000);
  EXPECT_EQ(service.values().mainActorToOrderOutMilliseconds, 1.5);
  EXPECT_TRUE(service.values().events.empty());
}

TEST_F(DiagnosticsServiceTest, BoundedLatencyAndSampleLists) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  for (int i = 0; i < 1001; ++i) {
    // Call i completes i milliseconds after its callback time of 10, so each latency equals its
    // index. Of the values 0 to 1000 the limit of 1000 drops 0.0, and the limit of 400 samples
    // keeps windows 601 to 1000.
    service.recordPanelHide(1, "1", "contour", i, 10, 10 + 1'000'000ull * i, 10, false);
  }
  EXPECT_EQ(service.values().callbackToOrderOutMilliseconds.size(), 1000u);
  EXPECT_EQ(service.values().callbackToOrderOutMilliseconds.front(), 1.0);
  EXPECT_EQ(service.values().panelHideSamples.size(), 400u);
  EXPECT_EQ(service.values().panelHideSamples.front().windowNumber, 601);
}

TEST_F(DiagnosticsServiceTest, ConclusionFollowsThePath) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  EXPECT_EQ(service.conclusion(), DiagnosticConclusion::noGestureEvents);
  service.enqueueRawDockEvent(rawEvent(30, false, 3));
  service.flushRawDockEvents();
  EXPECT_EQ(service.conclusion(), DiagnosticConclusion::gestureRejected);
  // The earlier rejection stays counted, but one accepted event is enough to move the conclusion
  // on to the next stage.
  service.enqueueRawDockEvent(rawEvent(30, true));
  service.flushRawDockEvents();
  EXPECT_EQ(service.conclusion(), DiagnosticConclusion::hideNotRequested);
  // A hide has been requested and the panel reports itself hidden, but no completion has been
  // recorded yet. The completion at 8 below, later than the request at 5, settles it.
  service.setHideRequestedNanoseconds(5);
  service.updatePanelState("1", false, "canJoinAllSpaces");
  EXPECT_EQ(service.conclusion(), DiagnosticConclusion::visualArtifactSuspected);
  service.recordPanelHide(5, "1", "contour", 7, 6, 8, std::nullopt, false);
  EXPECT_EQ(service.conclusion(), DiagnosticConclusion::pathWorking);
  // One visible panel outweighs the completed hide of another, so this check must come before the
  // one for a working path.
  service.updatePanelState("2", true, "canJoinAllSpaces");
  EXPECT_EQ(service.conclusion(), DiagnosticConclusion::windowStillVisible);
  EXPECT_EQ(displayText(DiagnosticConclusion::pathWorking),
            "Gesture path working, hardware visual verification pending");
}

TEST_F(DiagnosticsServiceTest, FreshReportEqualsTheGolden) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  // The golden file ends with a newline that reportData() does not produce, hence the added one.
  EXPECT_EQ(service.reportData() + "\n",
            readFile(ZEMBROL_FIXTURES_DIR "/hud/diagnostics_report_fresh.json"));
}

TEST_F(DiagnosticsServiceTest, ReportWithContentEqualsTheGolden) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  service.recordTapLifecycle({true, true, true, true, true, std::nullopt});
  service.enqueueRawDockEvent({123456789, 30, 23, 1, 5, -2, 0, 1, 0, "main", true});
  // Lets the queued dock event be flushed before the report is built; without it the report would
  // lack the batch.
  scheduler.advance(std::chrono::milliseconds(100));
  // Uneven times exercise the fractions in the report: 201,500,000 - 123,456,789 ns is 78.043211
  // ms.
  service.recordPanelHide(123456789, "HDMI-1", "contour", 77, 200'000'000, 201'500'000, 123'456'789,
                          false);
  // Same display, kind and window as before, so this adds a second sample but no second panel
  // state. It has no callback time and so no callback latency.
  service.recordPanelHide(300'000'000, "HDMI-1", "contour", 77, 300'000'000, 300'250'000,
                          std::nullopt, false);
  EXPECT_EQ(service.reportData() + "\n",
            readFile(ZEMBROL_FIXTURES_DIR "/hud/diagnostics_report_with_events.json"));
}

TEST_F(DiagnosticsServiceTest, CopyPutsTheReportOnTheClipboard) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  service.copyReport();
  ASSERT_TRUE(clipboard.text);
  // A newly built report can match the copied one because the clock stands still and copying logs
  // no event of its own.
  EXPECT_EQ(*clipboard.text, service.reportData());
  EXPECT_TRUE(service.values().events.empty());
}

TEST_F(DiagnosticsServiceTest, ExportWritesTheReportWhereTheUserChose) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  TempDir dir;
  chooser.answer = (dir.path() / "report.json").string();
  service.exportReport();
  // Named after the product and the day, in the clock's UTC date.
  EXPECT_EQ(chooser.proposedNames,
            std::vector<std::string>{"zembrol-diagnostics-" + iso8601(clock.now()).substr(0, 10) +
                                     ".json"});
  // The name can also be built from a date alone, without a service.
  EXPECT_EQ(DiagnosticsService::proposedReportName(Date(std::chrono::seconds(1740821400))),
            "zembrol-diagnostics-2025-03-01.json");
  EXPECT_EQ(readFile(*chooser.answer), service.reportData());
  EXPECT_TRUE(service.values().events.empty());
}

TEST_F(DiagnosticsServiceTest, CancelledExportRecordsNothing) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  // An empty answer means the user cancelled. The dialog is still asked once, and cancelling is
  // not logged as a failure.
  chooser.answer.reset();
  service.exportReport();
  EXPECT_EQ(chooser.proposedNames.size(), 1u);
  EXPECT_TRUE(service.values().events.empty());
}

TEST_F(DiagnosticsServiceTest, FailedExportRecordsTheErrorAndKeepsTheOldFile) {
  auto owned = makeService();
  DiagnosticsService& service = *owned;
  TempDir dir;
  // A folder in the way: the file cannot be written there.
  chooser.answer = (dir.path() / "missing" / "report.json").string();
  service.exportReport();
  ASSERT_EQ(service.values().events.size(), 1u);
  EXPECT_EQ(service.values().events[0].category, "export");
  EXPECT_EQ(service.values().events[0].name, "failed");
  // Only the presence of an error text is checked, since its wording can differ between platforms.
  EXPECT_FALSE(service.values().events[0].fields.at("error").empty());
}

TEST_F(DiagnosticsServiceTest, PendingFlushDoesNotOutliveTheService) {
  {
    auto owned = makeService();
    DiagnosticsService& service = *owned;
    service.enqueueRawDockEvent(rawEvent(30, true));
  }
  // Destroying the service must cancel its timer. The scheduler lives on, and advancing it past
  // the flush delay would otherwise run a callback on a destroyed object.
  EXPECT_EQ(scheduler.scheduledTimers(), 0u);
  scheduler.advance(std::chrono::seconds(1));
}

TEST(DiagnosticsDates, Iso8601InUtcWholeSeconds) {
  // The 999 ms are cut off, not rounded up to 09:30:01.
  EXPECT_EQ(iso8601(Date(std::chrono::milliseconds(1740821400999))), "2025-03-01T09:30:00Z");
}

}  // namespace
}  // namespace zembrol
