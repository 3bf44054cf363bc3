/*
 * Checks how touchpad input becomes gesture signals, from raw gesture events to what a detector
 * hands to onSignal. TouchpadSwipeTranslator turns gesture events into tap events, and
 * decodeDockSwipe accepts or refuses those. EnhancedGestureDetector drives a GestureTap through
 * permission, create, createSource, addSource and enable, reports its lifecycle, and takes events
 * through the handler given to create. Signals arrive on the main thread, while raw events are
 * reported off it, so tests drain the diagnostics before reading them. PublicGestureDetector takes
 * swipes directly and needs no tap.
 */
#include "hud/gesture_detectors.h"

#include <mutex>
#include <thread>

#include <QThread>

#include <gtest/gtest.h>

#include "hud/libinput_gesture_tap.h"
#include "hud/touchpad_swipe_translator.h"
#include "support/files_and_processes.h"
#include "support/temp_dir.h"
#include "support/qt_application.h"

namespace zembrol {
namespace {

// A tap whose steps succeed or fail as the test says, and whose events the test sends.
class FakeTap final : public GestureTap {
 public:
  // Each step succeeds unless a test says otherwise, so a case names just the step that fails, as
  // in {.create = false}.
  struct Script {
    bool permission = true;
    bool create = true;
    bool source = true;
    bool enable = true;
  };
  // The call log is held by reference and belongs to the fixture, so it can still be read after
  // the detector has destroyed the tap.
  explicit FakeTap(Script script, std::vector<std::string>& calls)
      : m_script(script), m_calls(calls) {}
  // Not logged, so a start refused for lack of permission leaves the call list empty.
  bool permissionGranted() override { return m_script.permission; }
  bool create(EventHandler handler) override {
    m_calls.push_back("create");
    // A failed create does not keep the handler, so no events can be sent through this tap.
    if (!m_script.create) return false;
    handlerSlot = std::move(handler);
    return true;
  }
  bool createSource() override {
    m_calls.push_back("createSource");
    return m_script.source;
  }
  // Succeeds without being logged, which is why the expected lists go from "createSource" straight
  // to "enable".
  bool addSource() override { return true; }
  bool enable() override {
    m_calls.push_back("enable");
    return m_script.enable;
  }
  void disable() override { m_calls.push_back("disable"); }
  void removeSource() override { m_calls.push_back("removeSource"); }
  void destroy() override {
    m_calls.push_back("destroy");
    // Events can be sent only between create and destroy; calling the empty handler afterwards
    // would throw std::bad_function_call.
    handlerSlot = nullptr;
  }
  EventHandler handlerSlot;

 private:
  Script m_script;
  std::vector<std::string>& m_calls;
};

// The detector's callbacks write into these members through the captured this. Each test keeps its
// detector in a local variable, so it is destroyed while the members still exist.
class EnhancedDetectorTest : public ::testing::Test {
 protected:
  EnhancedDetectorTest() { testing::qtApplication(); }

  std::unique_ptr<EnhancedGestureDetector> make(FakeTap::Script script) {
    auto tap = std::make_unique<FakeTap>(script, calls);
    // The detector takes ownership on the next lines, so this plain pointer is good only as long
    // as the detector lives.
    this->tap = tap.get();
    auto detector = std::make_unique<EnhancedGestureDetector>(
        std::move(tap), [this](const EventTapLifecycle& l) { lifecycles.push_back(l); },
        [this](const RawDockSwipeEvent& e) {
          // Raw events arrive on another thread, so the list and the flag are guarded here, and
          // rawEvents() takes the same lock to copy the list.
          std::lock_guard lock(rawMutex);
          raw.push_back(e);
          // Once true the flag stays true, so a single report on the main thread among many is
          // enough to fail the check.
          rawOnMainThread = rawOnMainThread || isMainThreadNow();
        },
        [this](bool reenabled) { disabled.push_back(reenabled); }, [this] { return ++ticks; });
    detector->onSignal = [this](const GestureSignal& s) { signals_.push_back(s); };
    return detector;
  }
  static bool isMainThreadNow() { return QThread::currentThread() == qApp->thread(); }

  std::vector<RawDockSwipeEvent> rawEvents() {
    std::lock_guard lock(rawMutex);
    return raw;
  }

  std::vector<std::string> calls;
  FakeTap* tap = nullptr;
  std::vector<EventTapLifecycle> lifecycles;
  std::mutex rawMutex;
  std::vector<RawDockSwipeEvent> raw;
  bool rawOnMainThread = false;
  std::vector<bool> disabled;
  // The underscore avoids Qt's signals macro.
  std::vector<GestureSignal> signals_;
  // Goes up by one at each reading, so a later reading is strictly greater and times can be
  // compared with GT.
  std::uint64_t ticks = 1000;
};

TEST_F(EnhancedDetectorTest, WithoutPermissionReportsTwiceAndMakesNoTap) {
  auto detector = make({.permission = false});
  detector->start();
  ASSERT_EQ(lifecycles.size(), 2u);
  // start() first reports a lifecycle with default values and then the outcome, hence two reports
  // even when nothing could be set up.
  EXPECT_EQ(lifecycles[0], EventTapLifecycle{});
  EXPECT_EQ(lifecycles[1].creationFailure, "Listen-event permission denied");
  EXPECT_FALSE(lifecycles[1].permissionGranted);
  EXPECT_TRUE(calls.empty());
  detector->stop();
  EXPECT_EQ(lifecycles.size(), 2u);  // no tap was made: nothing to report
}

TEST_F(EnhancedDetectorTest, EachFailingStepStopsSetUpWithItsReason) {
  struct Case {
    FakeTap::Script script;
    const char* failure;
    std::vector<std::string> calls;
  };
  // A tap whose source fails is destroyed at once. A tap that cannot be enabled is not: its list
  // ends at "enable", with no "destroy" after it.
  const Case cases[] = {
      {{.create = false}, kTapNotCreated, {"create"}},
      {{.source = false}, kSourceNotCreated, {"create", "createSource", "destroy"}},
      {{.enable = false}, kTapNotEnabled, {"create", "createSource", "enable"}},
  };
  for (const Case& c : cases) {
    // The detector of the case before was destroyed at the end of its round, and the steps it may
    // have logged then must not count for this case.
    calls.clear();
    lifecycles.clear();
    auto detector = make(c.script);
    detector->start();
    EXPECT_EQ(calls, c.calls) << c.failure;
    ASSERT_EQ(lifecycles.size(), 2u) << c.failure;
    EXPECT_EQ(lifecycles[1].creationFailure, c.failure);
    EXPECT_TRUE(lifecycles[1].permissionGranted);
  }
}

TEST_F(EnhancedDetectorTest, StopBeforeAnyTapReportsNothing) {
  auto detector = make({});
  detector->stop();
  EXPECT_TRUE(lifecycles.empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(EnhancedDetectorTest, InstalledTapDecodesAndReportsEveryEvent) {
  auto detector = make({});
  detector->start();
  ASSERT_EQ(lifecycles.size(), 2u);
  EXPECT_EQ(lifecycles[1], (EventTapLifecycle{true, true, true, true, true, std::nullopt}));

  // The values are type, subtype, axis, progress, two velocities, phase and one more. Only type 30
  // with subtype 23, axis 1 and a known phase decodes; each of the next four events breaks one of
  // these. Phase 3 is refused, while 1, 2, 4 and 8 are the phases used in this suite.
  tap->handlerSlot({30, 23, 1, 40, 3, 0, 4, 0});  // an ended dock swipe
  tap->handlerSlot({30, 23, 1, 40, 3, 0, 3, 0});  // an unknown phase
  tap->handlerSlot({30, 23, 2, 0, 0, 0, 4, 0});   // another axis
  tap->handlerSlot({30, 22, 1, 0, 0, 0, 4, 0});   // another subtype
  tap->handlerSlot({29, 23, 1, 0, 0, 0, 4, 0});   // a plain gesture event
  // On the main thread the signal is delivered within the handler's call, with no turn of the
  // event loop.
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_EQ(signals_[0].gesture, (DecodedGesture{GesturePhase::ended, 1}));
  EXPECT_EQ(signals_[0].callbackNanoseconds, signals_[0].rawEvent.callbackNanoseconds);
  EXPECT_GT(signals_[0].decodedNanoseconds, signals_[0].callbackNanoseconds);
  EXPECT_EQ(signals_[0].rawEvent.callbackThread, "main");

  // Raw events are reported on another thread, so without this wait the list could still be short
  // of five.
  detector->drainDiagnostics();
  const auto reported = rawEvents();
  ASSERT_EQ(reported.size(), 5u);
  EXPECT_TRUE(reported[0].decoderAccepted);
  // Refused events are reported as well, in the order they came, and differ by this flag.
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_FALSE(reported[i].decoderAccepted) << i;
  EXPECT_EQ(reported[4].eventType, 29u);
  EXPECT_EQ(reported[0].progress, 40);
  EXPECT_FALSE(rawOnMainThread) << "raw events are reported off the main thread";
}

TEST_F(EnhancedDetectorTest, DisabledTapIsEnabledAgainAtOnce) {
  auto detector = make({});
  detector->start();
  lifecycles.clear();
  // Only the type is given. The scripted enable succeeds again, so the two reports show the tap
  // off and then on, and the callback receives true.
  tap->handlerSlot({kTapDisabledByTimeout});
  ASSERT_EQ(lifecycles.size(), 2u);
  EXPECT_FALSE(lifecycles[0].enabled);
  EXPECT_TRUE(lifecycles[1].enabled);
  EXPECT_EQ(disabled, std::vector<bool>{true});
  EXPECT_TRUE(signals_.empty());
}

TEST_F(EnhancedDetectorTest, StopRemovesTheTapAndDestructionStopsIt) {
  auto detector = make({});
  detector->start();
  calls.clear();
  lifecycles.clear();
  detector->stop();
  // The source goes before the tap is disabled and destroyed.
  EXPECT_EQ(calls, (std::vector<std::string>{"removeSource", "disable", "destroy"}));
  ASSERT_EQ(lifecycles.size(), 1u);
  EXPECT_FALSE(lifecycles[0].enabled);
  EXPECT_TRUE(lifecycles[0].tapCreated);  // the other fields keep their values

  // A stopped detector can be started again with the same tap. Its destructor then takes the same
  // three steps as stop().
  detector->start();
  calls.clear();
  detector.reset();
  EXPECT_EQ(calls, (std::vector<std::string>{"removeSource", "disable", "destroy"}));
}

TEST_F(EnhancedDetectorTest, EventsFromAnotherThreadAreHandledOnTheMainThread) {
  auto detector = make({});
  detector->start();
  std::thread other([&] { tap->handlerSlot({30, 23, 1, 0, 0, 0, 1, 0}); });
  // The handler has returned by now and still no signal has come: from another thread it is queued
  // until the main event loop turns.
  other.join();
  EXPECT_TRUE(signals_.empty());
  QCoreApplication::processEvents();
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_EQ(signals_[0].gesture.phase, GesturePhase::began);
}

TEST(LibinputTap, NoReadableNodesOrNoTouchpadGiveNoTap) {
  testing::qtApplication();
  testing::TempDir input;
  std::vector<EventTapLifecycle> reports;
  {
    // An empty directory offers no readable node, and that is reported as missing permission. No
    // events are expected, so the raw-event and disabled callbacks are left empty.
    EnhancedGestureDetector detector(std::make_unique<LibinputGestureTap>(input.str()),
                                     [&](const EventTapLifecycle& l) { reports.push_back(l); }, {},
                                     {});
    detector.start();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].creationFailure, "Listen-event permission denied");
  }
  // Readable nodes, but this machine's udev lists no touchpad (CI has none).
  testing::writeFile(input.path() / "event0", "");
  reports.clear();
  LibinputGestureTap probe(input.str());
  EXPECT_TRUE(probe.permissionGranted());
  // A readable file is enough for permission, so create() alone tells whether udev lists a
  // touchpad. If it does, the failure expected below cannot happen and the test is skipped.
  if (probe.create([](const TapEvent&) {})) GTEST_SKIP() << "this machine has a touchpad";
  EnhancedGestureDetector detector(std::make_unique<LibinputGestureTap>(input.str()),
                                   [&](const EventTapLifecycle& l) { reports.push_back(l); }, {},
                                   {});
  detector.start();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].permissionGranted);
  EXPECT_EQ(reports[1].creationFailure, "No touchpad to listen to");
}

TEST(PublicDetector, OnlyHorizontalSwipesInTheFourPhases) {
  testing::qtApplication();
  PublicGestureDetector detector([] { return 5; });
  std::vector<GestureSignal> signals_;
  detector.onSignal = [&](const GestureSignal& s) { signals_.push_back(s); };
  // Refused because 0.7 up or down outweighs 0.5 across. The next is refused for its phase, and
  // the one after for having no movement at all.
  detector.handleSwipe({PublicSwipe::Phase::began, 0.5, -0.7, 31});
  detector.handleSwipe({PublicSwipe::Phase::other, 3, 0, 31});
  detector.handleSwipe({PublicSwipe::Phase::changed, 0, 0, 31});
  EXPECT_TRUE(signals_.empty());
  // Accepted because 2 across outweighs 1 up or down; the sign does not matter for this.
  detector.handleSwipe({PublicSwipe::Phase::began, -2, 1, 31});
  detector.handleSwipe({PublicSwipe::Phase::cancelled, 4, 0, 31});
  ASSERT_EQ(signals_.size(), 2u);
  EXPECT_EQ(signals_[0].gesture, (DecodedGesture{GesturePhase::began, 1}));
  // A cancelled swipe is given the raw phase 8, and the event type is the swipe's own 31.
  EXPECT_EQ(signals_[1].rawEvent.phase, 8);
  EXPECT_EQ(signals_[1].rawEvent.eventType, 31u);
  EXPECT_EQ(signals_[1].rawEvent.subtype, 0);
  EXPECT_EQ(signals_[1].rawEvent.axis, 1);
  EXPECT_TRUE(signals_[1].rawEvent.decoderAccepted);
}

TEST(TouchpadSwipeTranslator, HorizontalThreeFingerSwipeBecomesADockSwipe) {
  using Kind = TouchpadGestureEvent::Kind;
  // Keeps state between events, so a gesture must be fed in order from its begin to its end.
  TouchpadSwipeTranslator translator;
  // Recorded: a four-finger swipe that starts a little vertical, then goes left.
  const TouchpadGestureEvent recorded[] = {
      {Kind::swipeBegin, 4, 0, 0, false, 800},     {Kind::swipeUpdate, 4, 0.5, 2, false, 801},
      {Kind::swipeUpdate, 4, -6, 0.5, false, 801}, {Kind::swipeUpdate, 4, -9, 0.2, false, 801},
      {Kind::swipeEnd, 4, 0, 0, false, 802},
  };
  std::vector<std::pair<std::uint32_t, std::int64_t>> seen;
  for (const auto& event : recorded) {
    const TapEvent tap = translator.translate(event);
    seen.emplace_back(tap.type, tap.phase);
    if (tap.type == 30) {
      EXPECT_TRUE(decodeDockSwipe(tap.type, tap.subtype, tap.axis, tap.phase));
    }
  }
  // The begin and the mostly vertical update (0.5, 2) stay plain events of type 29. The update
  // (-6, 0.5) settles the direction, and the dock swipe starts there with phase 1, not 2, so a
  // decoder still sees a beginning. The next update has phase 2 and the end phase 4.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::int64_t>>{
                      {29, 1}, {29, 2}, {30, 1}, {30, 2}, {30, 4}}));
}

TEST(TouchpadSwipeTranslator, VerticalPinchAndTwoFingerGesturesStayPlainEvents) {
  using Kind = TouchpadGestureEvent::Kind;
  TouchpadSwipeTranslator translator;
  // One translator takes three gestures in a row: a vertical one with three fingers, one of
  // another kind with two, and one with five. The last stays plain although it moves 9 straight
  // across, so the number of fingers counts as well as the direction.
  const TouchpadGestureEvent recorded[] = {
      {Kind::swipeBegin, 3, 0, 0, false, 800},  {Kind::swipeUpdate, 3, 1, -8, false, 801},
      {Kind::swipeEnd, 3, 0, 0, true, 802},     {Kind::otherBegin, 2, 0, 0, false, 803},
      {Kind::otherUpdate, 2, 5, 0, false, 804}, {Kind::otherEnd, 2, 0, 0, false, 805},
      {Kind::swipeBegin, 5, 0, 0, false, 800},  {Kind::swipeUpdate, 5, 9, 0, false, 801},
      {Kind::swipeEnd, 5, 0, 0, false, 802},
  };
  for (const auto& event : recorded) {
    const TapEvent tap = translator.translate(event);
    EXPECT_EQ(tap.type, 29u);
    // Plain events carry the source's own event type as their subtype.
    EXPECT_EQ(tap.subtype, event.sourceType);
    EXPECT_FALSE(decodeDockSwipe(tap.type, tap.subtype, tap.axis, tap.phase));
  }
}

TEST(TouchpadSwipeTranslator, CancelledHorizontalSwipeEndsCancelled) {
  using Kind = TouchpadGestureEvent::Kind;
  TouchpadSwipeTranslator translator;
  translator.translate({Kind::swipeBegin, 3, 0, 0, false, 800});
  EXPECT_EQ(translator.translate({Kind::swipeUpdate, 3, 7, 1, false, 801}).phase, 1);
  // The flag on the end event makes the difference: with false the swipe would end with phase 4,
  // as in the recorded swipe above.
  const TapEvent end = translator.translate({Kind::swipeEnd, 3, 0, 0, true, 802});
  EXPECT_EQ(decodeDockSwipe(end.type, end.subtype, end.axis, end.phase),
            (DecodedGesture{GesturePhase::cancelled, 1}));
}

}  // namespace
}  // namespace zembrol
