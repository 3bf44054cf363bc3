// The gesture diagnostics window's content, off-screen: texts read by object name from a real
// DiagnosticsService, the copy button through the real clipboard.

#include "hud/diagnostics_view.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QAccessible>
#include <QClipboard>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>

#include "hud/gesture_detectors.h"
#include "hud/qt_report_targets.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"

namespace zembrol {
namespace {

// A real service runs on a manual clock and scheduler, so event times are the same on each run.
// The service gets pointers to the clock, scheduler and clipboard members, so it is declared after
// them and destroyed before them.
class DiagnosticsViewTest : public ::testing::Test {
 protected:
  DiagnosticsViewTest() {
    testing::qtApplication();
    // The expected texts have US separators, such as "1,234.500 ms". Without a fixed default
    // locale they would depend on the machine that runs the tests.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    clock.setNow(Date(std::chrono::seconds(1740821400)));
    DiagnosticsService::Services services;
    services.clock = &clock;
    services.scheduler = &scheduler;
    services.clipboard = &clipboard;
    service = std::make_unique<DiagnosticsService>(std::move(services));
  }
  ~DiagnosticsViewTest() override { QLocale::setDefault(QLocale::system()); }

  // Finds a label at any depth under the view by its object name. A missing label fails the test
  // without ending it and gives an empty string, so the checks that follow still run and no null
  // pointer is read.
  QString textOf(const QWidget& view, const QString& name) {
    const auto* label = view.findChild<QLabel*>(name);
    EXPECT_NE(label, nullptr) << name.toStdString();
    return label ? label->text() : QString();
  }

  testing::ManualClock clock;
  // Built from the clock, so the clock must stay declared above it.
  testing::ManualScheduler scheduler{clock};
  QtReportClipboard clipboard;
  std::unique_ptr<DiagnosticsService> service;
};

TEST_F(DiagnosticsViewTest, AFreshServiceShowsItsInitialStateAndDashesForEverythingAbsent) {
  DiagnosticsView view(*service);
  EXPECT_EQ(textOf(view, "header.detectorStatus"), "Qt gestures \u2014 best effort");
  EXPECT_EQ(textOf(view, "header.transitionState"), "hidden");
  EXPECT_EQ(textOf(view, "header.conclusion"), "No gesture events received");

  // Counters start at "0" and states at a word. The velocity is listed here and not with the lone
  // dashes below because its row joins two values, and each of the two is a dash of its own.
  const std::map<QString, QString> expected{
      {"eventTap.permission", "Denied"},
      {"eventTap.created", "Failed"},
      {"eventTap.source", "Missing"},
      {"eventTap.state", "Disabled"},
      {"eventTap.callbackCount", "0"},
      {"eventTap.type29", "0"},
      {"eventTap.type30", "0"},
      {"eventTap.decoded", "0"},
      {"lastGesture.velocity", "\u2014 / \u2014"},
      {"transition.state", "hidden"},
      {"window.panels", "0"},
      {"window.visible", "0"},
      {"window.hidden", "0"},
      {"window.collectionBehavior", "\u2014"},
      {"window.lastForcedHide", "Not run"},
  };
  for (const auto& [name, value] : expected)
    EXPECT_EQ(textOf(view, name), value) << name.toStdString();
  for (const char* name : {"lastGesture.eventType",
                           "lastGesture.subtype",
                           "lastGesture.axis",
                           "lastGesture.phase",
                           "lastGesture.progress",
                           "lastGesture.callbackThread",
                           "lastGesture.decoder",
                           "lastGesture.timestamp",
                           "transition.began",
                           "transition.hideRequested",
                           "transition.mainActorStarted",
                           "transition.orderOutCompleted",
                           "transition.restoration",
                           "latency.callbackToDecoder",
                           "latency.decoderToCoordinator",
                           "latency.coordinatorToMain",
                           "latency.mainToOrderOut",
                           "latency.median",
                           "latency.p95",
                           "latency.maximum"}) {
    EXPECT_EQ(textOf(view, name), "\u2014") << name;
  }
  EXPECT_EQ(textOf(view, "panelSamples.empty"), "No samples");
  // isHidden() reads the label's own flag. isVisible() would prove nothing here, as the view is
  // not shown and its children count as invisible anyway.
  EXPECT_TRUE(view.findChild<QLabel*>("eventTap.failure")->isHidden());

  // Eight sections, in order, and the window's least size.
  QStringList sections;
  // findChildren returns the boxes in the order of the widget tree, so comparing whole lists
  // checks the order of the sections as well as their titles.
  for (const QGroupBox* box : view.findChildren<QGroupBox*>()) sections << box->title();
  EXPECT_EQ(sections,
            (QStringList{"Touchpad Reader", "Last Gesture", "Transition", "Window", "Latency",
                         "Per-Panel Hide", "Displays", "Relevant Event History"}));
  EXPECT_EQ(view.minimumSize(), QSize(720, 560));

  view.resize(760, 620);
  // save() does not make missing directories and would return false. Making a directory that is
  // already there is not an error.
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
  EXPECT_TRUE(
      view.grab().save(QString(ZEMBROL_TEST_ARTIFACTS_DIR) + "/diagnostics-view-fresh.png"));
}

TEST_F(DiagnosticsViewTest, TheRowsFollowTheServiceOnTheNextTurnOfTheEventLoop) {
  DiagnosticsView view(*service);
  EventTapLifecycle lifecycle;
  lifecycle.permissionGranted = true;
  lifecycle.creationFailure = "No touchpad to listen to";
  service->recordTapLifecycle(lifecycle);
  // The first value comes back as the timestamp "4242", then 30 as the event type, 17 as the
  // progress, and -3 and 5 as the two velocities. The final true is what makes the decoder row
  // read "Accepted". Nothing here advances the manual scheduler, so the flush brings the queued
  // event in.
  service->enqueueRawDockEvent({4242, 30, 23, 1, 17, -3, 5, 1, 0, "background", true});
  service->flushRawDockEvents();
  // Three panels with one of them visible give the counts 3, 1 and 2 below. All three carry the
  // same behavior text, which the window shows once.
  service->updatePanelState("HDMI-1", true, "canJoinAllSpaces");
  service->updatePanelState("DP-1", false, "canJoinAllSpaces");
  service->updatePanelState("eDP-1", false, "canJoinAllSpaces");
  EXPECT_EQ(textOf(view, "window.panels"), "0");  // not redrawn yet
  // The view redraws from the event loop and not inside the service's calls, so the new values can
  // be read only after this turn.
  QCoreApplication::processEvents();

  EXPECT_EQ(textOf(view, "eventTap.permission"), "Granted");
  EXPECT_EQ(textOf(view, "eventTap.failure"), "No touchpad to listen to");
  EXPECT_FALSE(view.findChild<QLabel*>("eventTap.failure")->isHidden());
  // The failure's red is set in the label's palette, so it can be read without drawing the widget.
  EXPECT_EQ(view.findChild<QLabel*>("eventTap.failure")->palette().color(QPalette::WindowText),
            QColor(255, 59, 48));
  EXPECT_EQ(textOf(view, "lastGesture.eventType"), "30");
  EXPECT_EQ(textOf(view, "lastGesture.progress"), "17");
  EXPECT_EQ(textOf(view, "lastGesture.velocity"), "-3 / 5");
  EXPECT_EQ(textOf(view, "lastGesture.callbackThread"), "background");
  EXPECT_EQ(textOf(view, "lastGesture.decoder"), "Accepted");
  EXPECT_EQ(textOf(view, "lastGesture.timestamp"), "4242");
  EXPECT_EQ(textOf(view, "window.panels"), "3");
  EXPECT_EQ(textOf(view, "window.visible"), "1");
  EXPECT_EQ(textOf(view, "window.hidden"), "2");
  EXPECT_EQ(textOf(view, "window.collectionBehavior"), "canJoinAllSpaces");
}

// Row i shows gesture 25 − i: row 0 is gesture 25, row 13 is gesture 12, row 15 is gesture 10, and
// row 19, the last, is gesture 6.
TEST_F(DiagnosticsViewTest, TwentyFiveSamplesShowTheNewestTwentyNewestFirst) {
  for (int i = 1; i <= 25; ++i) {
    // The tenth has no callback time.
    const std::optional<std::uint64_t> callback =
        i == 10 ? std::nullopt : std::optional<std::uint64_t>(1'000'000);
    // The duration shown is counted from the callback at 1'000'000, not from the 2'000'000 given
    // before the end time. Sample 25 ends at 2'308'625 ns, so it lasts 1'308'625 ns, which rounds
    // to 1.309 ms.
    service->recordPanelHide(static_cast<std::uint64_t>(i), "HDMI-1", "contour", 100 + i, 2'000'000,
                             2'000'000 + 12'345ull * static_cast<std::uint64_t>(i), callback,
                             i == 25);
  }
  // The list is already cut and turned round in the sections, before a view exists: gestures 1 to
  // 5 are left out and 25 comes first.
  const DiagnosticsSections sections = DiagnosticsSections::from(*service);
  ASSERT_EQ(sections.panelLatency.samples.size(), 20u);
  EXPECT_EQ(sections.panelLatency.samples.front().gestureID, 25u);
  EXPECT_EQ(sections.panelLatency.samples.back().gestureID, 6u);

  DiagnosticsView view(*service);
  // Rows are numbered from 0, so this name would belong to a twenty-first row.
  EXPECT_EQ(view.findChild<QWidget*>("panelSample.20"), nullptr);
  const auto* newest = view.findChild<QWidget*>("panelSample.0");
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->accessibleName(), "contour window 125, gesture 25, still visible");
  // The names "state" and "duration" are used again in other rows, so the search starts from the
  // row. From the view it could find another sample's label.
  EXPECT_EQ(newest->findChild<QLabel*>("state")->text(), "VISIBLE");
  // (2'000'000 + 12'345 × 25 − 1'000'000) ns
  EXPECT_EQ(newest->findChild<QLabel*>("duration")->text(), "1.309 ms");
  const auto* twelfth = view.findChild<QWidget*>("panelSample.13");
  ASSERT_NE(twelfth, nullptr);
  EXPECT_EQ(twelfth->accessibleName(), "contour window 112, gesture 12, hidden");
  EXPECT_EQ(twelfth->findChild<QLabel*>("state")->text(), "hidden");
  // The placeholder is absent once there are samples, not merely hidden.
  EXPECT_EQ(view.findChild<QLabel*>("panelSamples.empty"), nullptr);

  const auto* tenth = view.findChild<QWidget*>("panelSample.15");
  ASSERT_NE(tenth, nullptr);
  // With no callback time there is nothing to count from, so the row shows a dash and does not
  // fall back on the later start time.
  EXPECT_EQ(tenth->findChild<QLabel*>("duration")->text(), "\u2014");
}

TEST_F(DiagnosticsViewTest, LatenciesHaveThreeFractionDigitsAndStatisticsLeaveOutTheMinimum) {
  // Rounded, not cut: 12.34567 becomes 12.346. Whole values keep their three zeros, and thousands
  // are grouped.
  EXPECT_EQ(diagnosticstext::milliseconds(12.34567), "12.346 ms");
  EXPECT_EQ(diagnosticstext::milliseconds(0.0), "0.000 ms");
  EXPECT_EQ(diagnosticstext::milliseconds(1234.5), "1,234.500 ms");
  EXPECT_EQ(diagnosticstext::scale(2), "2.0\u00d7");
  // The default locale is read at each call, so the change takes effect at once: the comma is now
  // the decimal sign. The fixture's destructor puts the system locale back.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(diagnosticstext::milliseconds(12.34567), "12,346 ms");
  EXPECT_EQ(diagnosticstext::scale(1.5), "1,5\u00d7");
}

TEST_F(DiagnosticsViewTest, ACapsuleGeometryReadsWithoutANotch) {
  NotchGeometry capsule;
  capsule.screenID = "HDMI-1";
  capsule.mode = DisplayMode::topCapsule;
  // Measured from the bottom edge: 788 + 12 = 800 is the capsule's top, which is why the expected
  // text takes 800 from the primary screen's height. On a screen 800 high that gives 0.
  capsule.hudRect = {569.5, 788, 96, 12};
  capsule.scale = 1;
  NotchGeometry notch;
  notch.screenID = "eDP-1";
  notch.mode = DisplayMode::hardwareNotch;
  // The top of this cut-out is at 1085 + 32 = 1117, the number taken from the height below. The
  // capsule above leaves this optional rectangle unset, and its row reads "none".
  notch.physicalNotchRect = Rect{656, 1085, 200, 32};
  notch.hudRect = {656, 1085, 200, 32};
  notch.scale = 2;
  service->setGeometries({capsule, notch});

  DiagnosticsView view(*service);
  EXPECT_EQ(textOf(view, "display.0.title"), "Screen HDMI-1 \u2014 capsule at the top");
  EXPECT_EQ(textOf(view, "display.0.scale"), "Scale: 1.0\u00d7");
  EXPECT_EQ(textOf(view, "display.0.notch"), "Cut-out: none");
  // From the top-left corner, as X11 and xwininfo give them.
  const QRect primary = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(textOf(view, "display.0.hud"),
            QStringLiteral("HUD: (569.5, %1.0, 96.0, 12.0)").arg(primary.height() - 800));
  EXPECT_EQ(textOf(view, "display.1.title"), "Screen eDP-1 \u2014 around the cut-out");
  // The primary screen's height serves for the second display too, although its geometry names
  // another screen.
  EXPECT_EQ(textOf(view, "display.1.notch"),
            QStringLiteral("Cut-out: (656.0, %1.0, 200.0, 32.0)").arg(primary.height() - 1117));
  // Frames use no fixed number of digits: each value keeps the decimals it needs and at least one.
  // 1e-3 is written out as 0.001, and 1512.0 has no grouping comma.
  EXPECT_EQ(diagnosticstext::rect({0.1, -0.25, 1e-3, 1512}), "(0.1, -0.25, 0.001, 1512.0)");
}

TEST_F(DiagnosticsViewTest, TheHistoryListsTheNewestEventFirstWithItsFields) {
  service->record("mock", "scenario", {{"name", "allIdle"}});
  service->record("contour", "debugMode", {});
  DiagnosticsView view(*service);
  const auto* newest = view.findChild<QWidget*>("event.0");
  ASSERT_NE(newest, nullptr);
  // An event without fields shows an empty pair of brackets with a colon, so the label is not
  // blank.
  EXPECT_EQ(newest->findChild<QLabel*>("fields")->text(), "[:]");
  EXPECT_TRUE(newest->accessibleName().contains("contour, debugMode"));
  EXPECT_EQ(view.findChild<QWidget*>("event.1")->findChild<QLabel*>("fields")->text(),
            "[\"name\": \"allIdle\"]");
  // Fields come out in key order, whatever order they were given in, with keys and values both
  // quoted.
  EXPECT_EQ(diagnosticstext::fields({{"b", "2"}, {"a", "1"}}), "[\"a\": \"1\", \"b\": \"2\"]");
}

// The window speaks of a Linux desktop: no other platform's words in its labels, and frames
// (given by the HUD from the bottom edge) from the top-left corner; the report keeps its terms.
TEST_F(DiagnosticsViewTest, TheWindowSpeaksOfLinuxAndGivesFramesFromTheTopLeft) {
  const QRect primary = QGuiApplication::primaryScreen()->geometry();
  // From the bottom edge, height − 38 plus the frame's own 38 reaches the full height, so the
  // top-left y is 0. It is cast to int further down because std::to_string would write a double
  // with six decimals.
  const double bottomUpY = primary.height() - 38.0;  // a 38-point window at the very top
  // The contour's bounds are given from the bottom of its drawing: the panel's 38 points but
  // the 26 of glow room below the capsule.
  service->record(
      "contour", "created",
      {{"frame", "{{638.0, " + std::to_string(static_cast<int>(bottomUpY)) + ".0}, {164.0, 38.0}}"},
       {"pathBounds", "{{8.0, 0.0}, {96.0, 12.0}}"},
       {"screen", "HDMI-1"}});
  // The behavior is given here as a number and the window puts it into words. The text
  // "canJoinAllSpaces" in an earlier test is shown as it was given.
  service->updatePanelState("HDMI-1", true, "330");
  EventTapLifecycle lifecycle;
  lifecycle.creationFailure = kPermissionDenied;
  service->recordTapLifecycle(lifecycle);
  // Setting the status and recording the lifecycle each add an event to the history, while
  // updatePanelState adds none. The "created" event is therefore third, at event.2.
  service->setDetectorStatus(DetectorStatus::enhancedUnavailable);
  DiagnosticsView view(*service);
  // Newest first: the detector's status, the reader's state, then the panel.
  EXPECT_TRUE(view.findChild<QWidget*>("event.0")->accessibleName().contains(
      "detector, Touchpad reader \u2014 unavailable"));
  EXPECT_TRUE(view.findChild<QWidget*>("event.1")->accessibleName().contains(
      "\"failure\": \"No read access to the touchpad"));
  // The path bounds are flipped inside the 38 − 26 = 12 points of the capsule, not inside the
  // screen: 12 − (0 + 12) = 0. Flipped against the screen's height they would land far down.
  EXPECT_EQ(view.findChild<QWidget*>("event.2")->findChild<QLabel*>("fields")->text(),
            "[\"frame\": \"(638.0, 0.0, 164.0, 38.0)\", \"pathBounds\": \"(8.0, 0.0, 96.0, "
            "12.0)\", \"screen\": \"HDMI-1\"]");
  EXPECT_EQ(textOf(view, "header.detectorStatus"), "Touchpad reader \u2014 unavailable");
  EXPECT_EQ(textOf(view, "eventTap.failure"),
            "No read access to the touchpad under /dev/input (the group input)");
  // The failure is put into other words only for display; the report still holds the constant's
  // own text.
  EXPECT_NE(service->reportData().find(kPermissionDenied), std::string::npos);
  EXPECT_EQ(textOf(view, "window.collectionBehavior"),
            "follows the current workspace, transient, left out of Alt+Tab, shown over "
            "full-screen windows");
  EXPECT_NE(service->reportData().find("{{638.0, "), std::string::npos) << "the report's terms";

  // The literals join into one pattern, so "Collection " and "behavior" form a single alternative.
  // Matching is case-sensitive and finds a word anywhere in a text. When adding a word, keep
  // single bars between the alternatives: an empty one would match every text.
  const QRegularExpression otherPlatform(
      QStringLiteral(R"(Event Tap|Run loop|Type 29|Type 30|HID|orderOut|MainActor|Collection )"
                     R"(behavior|Dock|\bSPACE SWIPE|Notch|Listen-event|Enhanced|Public|)"
                     R"(topCapsule|hardwareNotch)"));
  // Hidden labels are collected too, since findChildren does not look at visibility.
  QStringList shown;
  for (const QLabel* label : view.findChildren<QLabel*>()) shown << label->text();
  for (const QGroupBox* box : view.findChildren<QGroupBox*>()) shown << box->title();
  for (const QString& text : shown) {
    EXPECT_FALSE(otherPlatform.match(text).hasMatch()) << text.toStdString();
  }
  view.resize(760, 620);
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
  EXPECT_TRUE(
      view.grab().save(QString(ZEMBROL_TEST_ARTIFACTS_DIR) + "/diagnostics-view-linux-words.png"));
}

// The glow's refresh records an event every 3 s: while the window is open, the rows of events
// still listed are kept and only the new event's row is made, and lists that did not change
// are not built again.
TEST_F(DiagnosticsViewTest, AnEventEveryFewSecondsAddsOneRowAndKeepsTheOthers) {
  NotchGeometry capsule;
  capsule.screenID = "HDMI-1";
  capsule.hudRect = {569.5, 788, 96, 12};
  service->setGeometries({capsule});
  // Fills the list to its 200 rows, so each further event must push the oldest one out.
  for (int i = 0; i < 200; ++i) service->record("contour", "visibilitySnapshot");
  DiagnosticsView view(*service);
  view.resize(760, 620);
  view.show();
  QCoreApplication::processEvents();
  // A QPointer turns null when its widget is destroyed. Plain pointers would dangle for the
  // dropped rows, and a new row at a reused address could pass for an old one.
  std::vector<QPointer<QWidget>> rows;
  for (int i = 0; i < 200; ++i)
    rows.emplace_back(view.findChild<QWidget*>(QString("event.%1").arg(i)));
  ASSERT_TRUE(rows.back());
  const QPointer<QWidget> display = view.findChild<QWidget*>("display.0.block");
  const QPointer<QWidget> noSamples = view.findChild<QWidget*>("panelSamples.empty");
  ASSERT_TRUE(display);

  constexpr int kRefreshes = 20;
  for (int n = 0; n < kRefreshes; ++n) {
    clock.advance(std::chrono::seconds(3));
    service->record("contour", "visibilitySnapshot", {{"visible", "true"}});
    // The same state is reported on each round, which must not lead to the display block being
    // built again.
    service->updatePanelState("HDMI-1", true, "330");
    QCoreApplication::processEvents();
  }
  // After 20 new events the widget that was event.0 must be found as event.20, so a kept row is
  // given a new name as it moves down. Rows 0 to 179 are still listed.
  for (int i = 0; i < 200 - kRefreshes; ++i) {
    EXPECT_EQ(view.findChild<QWidget*>(QString("event.%1").arg(i + kRefreshes)), rows[i].data())
        << "row " << i << " made again";
  }
  // The 20 oldest rows, 180 to 199, must be destroyed and not just hidden or taken out of the
  // list.
  for (int i = 200 - kRefreshes; i < 200; ++i) EXPECT_TRUE(rows[i].isNull()) << "oldest go";
  EXPECT_EQ(view.findChild<QWidget*>("event.200"), nullptr);
  EXPECT_EQ(view.findChild<QWidget*>("event.0")->findChild<QLabel*>("fields")->text(),
            "[\"visible\": \"true\"]");
  EXPECT_EQ(view.findChild<QWidget*>("display.0.block"), display.data());
  EXPECT_EQ(view.findChild<QWidget*>("panelSamples.empty"), noSamples.data());
}

TEST_F(DiagnosticsViewTest, CopyDiagnosticsPutsTheReportOnTheClipboardAsJson) {
  service->record("mock", "scenario", {{"name", "highRisk"}});
  DiagnosticsView view(*service);
  // Emptied first, so that text left by an earlier copy cannot pass for this one.
  QGuiApplication::clipboard()->clear();
  auto* copy = view.findChild<QPushButton*>("copyDiagnostics");
  ASSERT_NE(copy, nullptr);
  copy->click();
  const std::string text = QGuiApplication::clipboard()->text().toStdString();
  // parse() throws on invalid text, so accept() is asked first and the failure prints the text.
  // Comparing parsed values leaves spacing and key order out of it.
  ASSERT_TRUE(nlohmann::json::accept(text)) << text;
  EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(service->reportData()));
  EXPECT_EQ(view.findChild<QPushButton*>("exportDiagnostics")->text(), "Export Diagnostics\u2026");
}

}  // namespace
}  // namespace zembrol
