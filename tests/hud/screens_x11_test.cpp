// The topology and the active-desktop filter against the shared X session's real server.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>

#include "hud/active_desktop_filter.h"
#include "hud/screen_topology.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

// Blocks until the tool ends. A tool that cannot start, runs past 10 seconds, crashes or exits
// with a nonzero code gives false.
bool run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

template <class Predicate>
bool processEventsUntil(Predicate predicate) {
  // Screen and desktop changes arrive as Qt events, so each poll handles pending events, for at
  // most 20 ms, before it asks the predicate; merely sleeping would leave them undelivered.
  return testing::waitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return predicate();
      },
      std::chrono::seconds(10));
}

// Adds a RandR monitor for the test's lifetime. Xvfb's own whole-screen monitor stays listed.
class AddedMonitor {
 public:
  explicit AddedMonitor(const QString& name) : m_name(name) {
    // xrandr reads this as width px/mm by height px/mm plus offset: 320 by 200 pixels at the
    // origin, tied to no output.
    m_added = run("xrandr", {"--setmonitor", name, "320/85x200/53+0+0", "none"});
  }
  ~AddedMonitor() {
    // Deletes only what was really added; the tests rely on this running at the end of a block.
    if (m_added) run("xrandr", {"--delmonitor", m_name});
  }
  bool added() const { return m_added; }

 private:
  QString m_name;
  bool m_added = false;
};

TEST(ScreensX11, TopologyFollowsAddedMonitorsAndWakeUntilStopped) {
  QtScreenSource source;
  WakeNotifier wake;
  ScreenTopology topology(source, wake);
  std::vector<ScreenGeometryList> lists;
  topology.onChange = [&](const ScreenGeometryList& list) { lists.push_back(list); };
  topology.startObserving();
  ASSERT_EQ(lists.size(), 1u);
  // The server's own monitor count is the baseline, so no fixed number is assumed.
  const std::size_t before = lists[0].size();
  ASSERT_GE(before, 1u);
  EXPECT_EQ(lists[0][0].second.mode, DisplayMode::topCapsule);

  {
    AddedMonitor monitor("zembrol-a");
    ASSERT_TRUE(monitor.added());
    ASSERT_TRUE(processEventsUntil([&] { return lists.back().size() == before + 1; }));
    bool seen = false;
    for (const auto& [info, geometry] : lists.back()) {
      if (info.name == "zembrol-a") {
        seen = true;
        EXPECT_EQ(geometry.screenID, "zembrol-a");
        EXPECT_EQ(geometry.hudRect.width, 48);  // 320 wide: the smallest capsule
      }
    }
    EXPECT_TRUE(seen);
  }
  // The end of the block has deleted the monitor, so the list must shrink back.
  ASSERT_TRUE(processEventsUntil([&] { return lists.back().size() == before; }));

  // One monitor change may deliver several lists, so the wake is measured from the count reached
  // here.
  const std::size_t delivered = lists.size();
  emit wake.didWake();
  EXPECT_EQ(lists.size(), delivered + 1);

  topology.stopObserving();
  // A witness of our own sees the next change; the stopped topology does not.
  int witnessed = 0;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  QObject::connect(app, &QGuiApplication::screenAdded, [&] { ++witnessed; });
  {
    AddedMonitor monitor("zembrol-b");
    ASSERT_TRUE(monitor.added());
    // Waiting for the witness proves that Qt has handled the change, so an unchanged count below
    // means the topology stayed silent.
    ASSERT_TRUE(processEventsUntil([&] { return witnessed > 0; }));
  }
  emit wake.didWake();
  EXPECT_EQ(lists.size(), delivered + 1);
}

TEST(ScreensX11, ActiveDesktopChangeIsReportedOnce) {
  ASSERT_TRUE(run("xdotool", {"set_desktop", "0"}));
  ActiveDesktopFilter filter;
  int changes = 0;
  filter.onChange = [&] { ++changes; };
  ASSERT_TRUE(filter.start());
  // Starting from a known desktop 0 makes the next switch a real change. The final count of 1 also
  // requires that learning the starting desktop is not reported.
  ASSERT_TRUE(processEventsUntil([&] { return filter.currentDesktop() == 0u; }));
  ASSERT_TRUE(run("xdotool", {"set_desktop", "1"}));
  ASSERT_TRUE(processEventsUntil([&] { return changes > 0; }));
  // Let any further property writes of the window manager arrive.
  ASSERT_TRUE(run("xdotool", {"get_desktop"}));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(filter.currentDesktop(), 1u);
  filter.stop();
  ASSERT_TRUE(run("xdotool", {"set_desktop", "0"}));
  // No report is expected, so there is no condition to wait for; a bounded number of event rounds
  // gives a late one its chance.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace zembrol
