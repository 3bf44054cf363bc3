// The glow on a real screen of the shared X session: the contour panel stands where its
// geometry puts it, lets clicks through without taking the focus, draws the waiting agent's
// colour on the capsule's bottom edge, and is unmapped by the time a swipe's hide returns; in
// the session without a compositor, it shows the desktop round the capsule. Read with xwininfo
// and a screenshot, clicked with xdotool.

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "shell/zembrol_settings.h"
#include "hud/diagnostics_service.h"
#include "hud/hud_panel.h"
#include "hud/hud_window_manager.h"
#include "hud/notch_geometry.h"
#include "model/agent_colors.h"
#include "platform/compositor_watch.h"
#include "platform/qt_scheduler.h"
#include "platform/screens.h"
#include "support/child_process.h"
#include "support/in_memory_user_defaults.h"
#include "support/wait_until.h"
#include "support/x_pointer.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// The first element is the program, so the list must not be empty. Only the standard output comes
// back: a tool that fails shows up as text without the expected words.
std::string run(const std::vector<std::string>& command) {
  return testing::runProcess(command[0], {command.begin() + 1, command.end()}, "").out;
}

// The windows under test belong to this thread, so their clicks, exposures and paints arrive only
// while events are processed here. Polling the condition without that would run into the timeout.
bool settleUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  return testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return condition();
      },
      timeout);
}

// Asks the X server from another process, so the answer is what the server knows of the window and
// not what Qt believes about it. It takes a plain id, so no widget has to be touched between an
// action and the check.
std::string windowInfo(std::int64_t id) {
  return run({"/usr/bin/xwininfo", "-id", std::to_string(id)});
}

// Reads the number after the first occurrence of the label: "Width: 240" with the label "Width:"
// gives 240, since stoi skips the blanks and stops at the end of the digits. A missing label gives
// -1, which then fails the comparison in the test; a label followed by no number throws.
int infoNumber(const std::string& info, const std::string& label) {
  const auto at = info.find(label);
  return at == std::string::npos ? -1 : std::stoi(info.substr(at + label.size()));
}

// The picture goes through a file, which stays behind as an artifact for a person to look at. An
// unreadable file gives a null image, so callers check isNull() before reading pixels.
QImage screenshot(const std::string& name) {
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
  const std::string path = std::string(ZEMBROL_TEST_ARTIFACTS_DIR) + "/" + name;
  run({"/usr/bin/import", "-window", "root", path});
  return QImage(QString::fromStdString(path));
}

// Counts presses instead of noting that one came, so a click delivered twice does not pass for
// one.
class ClickTarget final : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// A real window manager on the session's real screens, with settings held in memory. The tests
// place panels with reconcile(), reach them through panel(), and call teardown() before the
// fixture goes.
struct Glow {
  Glow() : colors(defaults), settings(defaults, colors) {
    DiagnosticsService::Services services;
    services.scheduler = &scheduler;
    diagnostics = std::make_unique<DiagnosticsService>(std::move(services));
    HudWindowManager::Environment env;
    env.scheduler = &scheduler;
    env.defaults = &defaults;
    // The manager runs without its second collaborator and with a callback that does nothing; what
    // it shows comes from the settings and from the calls the tests make.
    manager = std::make_unique<HudWindowManager>(
        *diagnostics, nullptr, &settings, [] {}, std::move(env));
    QtScreenSource source;
    // Each screen is paired with the geometry computed from its own descriptor, in the source's
    // order. The tests take the first pair and convert its rectangles with the primary screen's
    // geometry.
    for (const ScreenInfo& info : source.screens()) {
      screens.push_back({info, NotchGeometry::forScreen(info.descriptor())});
    }
  }
  // Valid only after a reconcile() that included this screen: at() throws for an unknown id, and
  // the contour panel is dereferenced unchecked. The cast relies on the manager building real
  // HudPanel objects, as it does in this environment.
  HudPanel& panel(const std::string& id) {
    return static_cast<HudPanel&>(*manager->entries().at(id).contourPanel);
  }

  // The order of these members matters. The colours are built on the defaults and the settings on
  // both, so they come in that order; destruction runs backwards, so the manager goes before the
  // diagnostics, the scheduler and the settings it was given.
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors;
  ZembrolSettings settings;
  QtScheduler scheduler;
  std::unique_ptr<DiagnosticsService> diagnostics;
  std::unique_ptr<HudWindowManager> manager;
  ScreenGeometryList screens;
};

TEST(HudGlowX11Test, TheCapsulePanelStandsAtItsRectangleAndLetsClicksThrough) {
  Glow glow;
  ASSERT_FALSE(glow.screens.empty());
  const NotchGeometry& geometry = glow.screens[0].second;
  // The rest of the test is about a capsule. A screen whose geometry came out in another mode
  // would have other frames, so this is checked first.
  EXPECT_EQ(geometry.mode, DisplayMode::topCapsule);
  ClickTarget below;
  // Without a frame, which a window manager may put over the capsule's place to take the click.
  below.setWindowFlag(Qt::FramelessWindowHint);
  const QRectF expected = rectToQt(hudEntryFrames(geometry).contentRect, primaryScreenGeometry());
  // The target reaches 40 points past the capsule on the left and right and 60 below, so the
  // capsule's centre lies well inside it. It is shown and exposed before the panel exists; the
  // panel then comes up over it, and the click really has to pass through.
  below.setGeometry(expected.toRect().adjusted(-40, 0, 40, 60));
  below.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));

  glow.manager->reconcile({glow.screens[0]});
  HudPanel& panel = glow.panel(geometry.screenID);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.window()));
  EXPECT_TRUE(glow.manager->notchFrames().empty()) << "a capsule is no notch";
  const std::string info = windowInfo(panel.window()->winId());
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
  // X windows stand on whole pixels while the geometry is in doubles, hence the rounding before
  // the comparison.
  EXPECT_EQ(infoNumber(info, "Absolute upper-left X:"), qRound(expected.x())) << info;
  EXPECT_EQ(infoNumber(info, "Absolute upper-left Y:"), qRound(expected.y())) << info;
  EXPECT_EQ(infoNumber(info, "Width:"), qRound(expected.width())) << info;
  EXPECT_EQ(infoNumber(info, "Height:"), qRound(expected.height())) << info;

  // A click on the capsule reaches the window below; the panel never takes the focus.
  const QPoint centre = expected.toRect().center();
  // Asserted, because without a click sent the wait below could only run to its timeout.
  ASSERT_TRUE(testing::clickAt(centre.x(), centre.y()));
  ASSERT_TRUE(settleUntil([&] { return below.presses == 1; }))
      << "the click did not reach the window below:\n"
      << windowInfo(below.winId()) << run({"/usr/bin/xdotool", "getmouselocation"});
  // Checked after the click, the moment at which an ordinary window would have become active.
  EXPECT_FALSE(panel.window()->isActiveWindow());
  glow.manager->teardown();
}

TEST(HudGlowX11Test, AWaitingAgentsColourShowsOnTheCapsulesBottomEdge) {
  Glow glow;
  ASSERT_FALSE(glow.screens.empty());
  glow.manager->reconcile({glow.screens[0]});
  const NotchGeometry& geometry = glow.screens[0].second;
  HudPanel& panel = glow.panel(geometry.screenID);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.window()));
  // The two flags of an entry are its brightness and its pulse. Bright without a pulse is the
  // waiting look held steady, so the colour does not depend on when the screenshot is taken.
  glow.manager->setLiveGlow(
      LiveGlowStyle{{{AgentProvider::claudeCode, true, false}}, glow.colors.revision()});
  // Processes events while it waits, so the new style is painted before the external tool reads
  // the screen.
  QTest::qWait(200);
  const QImage shot = screenshot("hud-glow-capsule-claude.png");
  ASSERT_FALSE(shot.isNull());
  // The bottom edge of the capsule, at its centre, in Qt's coordinates.
  const QRectF capsule = rectToQt(geometry.hudRect, primaryScreenGeometry());
  // The bottom of a QRectF is its y plus its height, one past the last row: a capsule ending at 40
  // has its last pixel row at 39. The point serves directly as an index into the root image, so it
  // holds where Qt's points and the screen's pixels are the same size.
  const QColor seen = shot.pixelColor(qRound(capsule.center().x()), qFloor(capsule.bottom()) - 1);
  const RGBColor primary = glow.settings.primaryColor(AgentProvider::claudeCode);
  // The line is antialiased and blends with the halo and whatever lies behind it, so a channel may
  // be off by 40 of 255.
  EXPECT_NEAR(seen.red(), primary.red, 40) << seen.name().toStdString();
  EXPECT_NEAR(seen.green(), primary.green, 40) << seen.name().toStdString();
  EXPECT_NEAR(seen.blue(), primary.blue, 40) << seen.name().toStdString();
  glow.manager->teardown();
}

TEST(HudGlowX11Test, EveryPanelIsUnmappedWhenTheHideReturns) {
  Glow glow;
  ASSERT_FALSE(glow.screens.empty());
  glow.manager->reconcile(glow.screens);
  // The ids are taken before the hide and used again after the restore, so the test also shows
  // that the same windows come back and not new ones in their place.
  std::vector<std::int64_t> windows = glow.manager->windowNumbers();
  ASSERT_FALSE(windows.empty());
  for (const auto& [id, entry] : glow.manager->entries()) {
    // A window that was never mapped would pass the check for being unmapped, so all of them must
    // have been on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(static_cast<HudPanel&>(*entry.contourPanel).window()));
  }
  glow.manager->hideForSpaceTransition(std::nullopt);
  // No event loop turn in between: the unmap went out with the hide.
  for (std::int64_t id : windows) {
    // The tool has its own connection to the server. If the unmap were still waiting in Qt's
    // output buffer, this would read IsViewable.
    EXPECT_NE(windowInfo(id).find("IsUnMapped"), std::string::npos) << windowInfo(id);
  }
  glow.manager->restoreAfterSpaceTransition();
  for (std::int64_t id : windows) {
    // Coming back may take event loop turns, unlike the hide, so this side polls.
    EXPECT_TRUE(
        settleUntil([&] { return windowInfo(id).find("IsViewable") != std::string::npos; }));
  }
  glow.manager->teardown();
}

// Where no compositor draws the screen (the session without one), the panel's window is cut to
// the capsule and its glowing edge: round them the desktop shows, not black.
TEST(HudGlowX11Test, WithoutACompositorTheDesktopShowsRoundTheCapsule) {
  // With a compositor the transparent parts are blended and the window needs no cutting, so what
  // follows would prove nothing.
  if (CompositorWatch::instance().compositing()) GTEST_SKIP() << "this session has a compositor";
  // A known solid colour that is not black: an uncut window would leave black round the capsule,
  // and the exact comparison tells the two apart.
  const QColor desktop(0x3a, 0x6e, 0xa5);
  run({"/usr/bin/xsetroot", "-solid", desktop.name().toStdString()});
  Glow glow;
  ASSERT_FALSE(glow.screens.empty());
  glow.manager->reconcile({glow.screens[0]});
  const NotchGeometry& geometry = glow.screens[0].second;
  QWidget* window = glow.panel(geometry.screenID).window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  glow.manager->setLiveGlow(
      LiveGlowStyle{{{AgentProvider::claudeCode, true, false}}, glow.colors.revision()});
  // Taken from the window once it is exposed, so the probes follow where it really stands.
  const QRect frame(window->mapToGlobal(QPoint(0, 0)), window->size());
  // Window id 0 means the whole screen, so the pixel is what a user sees there, whichever window
  // drew it.
  const auto pixelAt = [](QPoint global) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, global.x(), global.y(), 1, 1)
        .toImage()
        .pixelColor(0, 0);
  };
  // A QRect's bottom and right are its last row and column, so these points lie one pixel inside
  // the window's two lower corners. The capsule and its glow are round there and leave the corners
  // free.
  const QPoint corners[] = {frame.bottomLeft() + QPoint(1, -1), frame.bottomRight() - QPoint(1, 1)};
  // The cut of the window and the repaint of the desktop behind it reach the screen some time
  // after the style is set, so the corners are read again until both match exactly.
  EXPECT_TRUE(settleUntil([&] {
    return std::all_of(std::begin(corners), std::end(corners),
                       [&](QPoint p) { return pixelAt(p) == desktop; });
  })) << pixelAt(corners[0]).name().toStdString()
      << " " << pixelAt(corners[1]).name().toStdString();
  const QRectF capsule = rectToQt(geometry.hudRect, primaryScreenGeometry());
  const QColor edge = pixelAt({qRound(capsule.center().x()), qFloor(capsule.bottom()) - 1});
  const RGBColor primary = glow.settings.primaryColor(AgentProvider::claudeCode);
  EXPECT_NEAR(edge.red(), primary.red, 40) << edge.name().toStdString();
  EXPECT_NEAR(edge.green(), primary.green, 40) << edge.name().toStdString();
  EXPECT_NEAR(edge.blue(), primary.blue, 40) << edge.name().toStdString();
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
  // Saved with 24 pixels of surroundings at the sides and below, to be looked at; nothing is
  // asserted on it.
  QGuiApplication::primaryScreen()
      ->grabWindow(0, frame.x() - 24, frame.y(), frame.width() + 48, frame.height() + 24)
      .save(QString::fromUtf8(ZEMBROL_TEST_ARTIFACTS_DIR) +
            "/hud-glow-capsule-without-compositor.png");
  glow.manager->teardown();
}

// Without a compositor the capsule's inside cannot be drawn see-through: idle, nothing stands at
// the top centre; while an agent works or waits, only the coloured line round the capsule does,
// and the desktop shows inside it.
TEST(HudGlowX11Test, WithoutACompositorOnlyTheGlowingEdgeIsShownNeverTheCapsulesInside) {
  if (CompositorWatch::instance().compositing()) GTEST_SKIP() << "this session has a compositor";
  const QColor desktop(0x3a, 0x6e, 0xa5);
  run({"/usr/bin/xsetroot", "-solid", desktop.name().toStdString()});
  Glow glow;
  ASSERT_FALSE(glow.screens.empty());
  glow.manager->reconcile({glow.screens[0]});
  const NotchGeometry& geometry = glow.screens[0].second;
  QWidget* window = glow.panel(geometry.screenID).window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const QRect frame(window->mapToGlobal(QPoint(0, 0)), window->size());
  const QRectF capsule = rectToQt(geometry.hudRect, primaryScreenGeometry());
  // Takes the window's whole area in one grab, so the inside and the edge are judged at the same
  // moment. Positions in the image count from the window's top left corner.
  const auto grab = [&] {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .toImage();
  };
  // Every pixel of the capsule's inside, a few pixels in from its edge, shows the desktop.
  const QRect inside = capsule.toAlignedRect().adjusted(6, 5, -6, -5).translated(-frame.topLeft());
  // The inside keeps 6 pixels from the sides and 5 from the top and bottom, clear of the line's
  // thickness. Were it empty on a very small capsule, the loops below would look at no pixel and
  // report success.
  ASSERT_FALSE(inside.isEmpty());
  // Stops at the first pixel that differs and leaves its colour and place in seen for the failure
  // message. The loops include bottom() and right(), which are the last row and column of a QRect.
  const auto insideShowsDesktop = [&](const QImage& shot, std::string* seen) {
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
      for (int x = inside.left(); x <= inside.right(); ++x) {
        if (shot.pixelColor(x, y) != desktop) {
          *seen = shot.pixelColor(x, y).name().toStdString() + " at " + std::to_string(x) + "," +
                  std::to_string(y);
          return false;
        }
      }
    }
    return true;
  };
  const RGBColor primary = glow.settings.primaryColor(AgentProvider::claudeCode);
  struct Case {
    const char* name;
    LiveGlowStyle style;
    bool edgeShown;
  };
  // The cases run in this order on one window, so the edge has to appear when going from idle to
  // working, and stay when the entry turns bright.
  const Case cases[] = {
      {"idle", LiveGlowStyle{{}, glow.colors.revision()}, false},
      {"working",
       LiveGlowStyle{{{AgentProvider::claudeCode, false, false}}, glow.colors.revision()}, true},
      {"waiting", LiveGlowStyle{{{AgentProvider::claudeCode, true, false}}, glow.colors.revision()},
       true},
  };
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glow.manager->setLiveGlow(c.style);
    const QPoint edge(qRound(capsule.center().x()) - frame.x(),
                      qFloor(capsule.bottom()) - 1 - frame.y());
    std::string seen;
    const auto edgeMatches = [&](const QImage& shot) {
      const QColor colour = shot.pixelColor(edge);
      // Idle allows no tolerance: where the line would be, the desktop must show unchanged. The
      // other cases accept the agent's colour within 40 per channel.
      if (!c.edgeShown) return colour == desktop;
      return std::abs(colour.red() - primary.red) <= 40 &&
             std::abs(colour.green() - primary.green) <= 40 &&
             std::abs(colour.blue() - primary.blue) <= 40;
    };
    QImage shot;
    // Both conditions are asked of the same shot, so an inside that is right at one time and an
    // edge that is right at another do not add up to a pass. The shot outlives the wait for the
    // message and the saved picture.
    EXPECT_TRUE(settleUntil([&] {
      shot = grab();
      return insideShowsDesktop(shot, &seen) && edgeMatches(shot);
    })) << "inside: "
        << seen << ", edge " << shot.pixelColor(edge).name().toStdString();
    // A window without a mask returns an empty region, which contains no point either; it is the
    // pixel checks above that show the edge is drawn and the inside is not.
    EXPECT_FALSE(window->mask().contains(capsule.center().toPoint() - frame.topLeft()));
    shot.save(QString::fromUtf8(ZEMBROL_TEST_ARTIFACTS_DIR) + "/hud-glow-capsule-" + c.name +
              "-without-compositor.png");
  }
  glow.manager->teardown();
}

}  // namespace
}  // namespace zembrol
