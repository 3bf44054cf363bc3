// The developer rows that hide the HUD, with the shell's real panels on the shared X session's
// screen: the pre-hidden swipe test unmaps every panel and the settings window and brings them
// back ten seconds later (on the test's scheduler); a simulated swipe keeps the panels unmapped
// until "Restore HUD". Map states read with xwininfo.

// Before Qt, whose "emit" macro would eat the fakes' emit().
#include "support/fake_connectors.h"
#include "shell_fixture.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "activity/completion_notifier.h"
#include "app/app_lifecycle.h"
#include "app_lifecycle_test_api.h"
#include "app/auxiliary_windows.h"
#include "approval/display_preferences.h"
#include "hud/diagnostics_service.h"
#include "hud/gesture_detectors.h"
#include "hud/hud_panel.h"
#include "hud/hud_window_manager.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "support/child_process.h"
#include "support/fake_chat_app_watcher.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// The first element is the program and the rest are its arguments, so the list must hold at least
// one element. Only the standard output comes back; a program that fails is seen by its callers as
// text without the word they look for.
std::string run(const std::vector<std::string>& command) {
  return testing::runProcess(command[0], {command.begin() + 1, command.end()}, "").out;
}

// Qt's events are handled before each check, because exposes and deferred work reach the widgets
// through the event loop. The timeout is real time: the test's manual scheduler does not move
// while this waits.
bool settleUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  return testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return condition();
      },
      timeout);
}

// Asks the X server rather than Qt, whose own idea of visibility can run ahead of the server.
// IsViewable needs the window and its ancestors mapped.
bool mapped(std::int64_t id) {
  return run({"/usr/bin/xwininfo", "-id", std::to_string(id)}).find("IsViewable") !=
         std::string::npos;
}
// Not the negation of mapped(): output with neither word, as for a window the server does not
// know, makes both false, so a vanished window does not pass as an unmapped one.
bool unmapped(std::int64_t id) {
  return run({"/usr/bin/xwininfo", "-id", std::to_string(id)}).find("IsUnMapped") !=
         std::string::npos;
}

// The text must match exactly. A missing row is recorded as a failure with its title before null
// is returned, so the log names the row that was renamed or dropped.
QAction* row(const QMenu& menu, const QString& title) {
  for (QAction* action : menu.actions()) {
    if (action->text() == title) return action;
  }
  ADD_FAILURE() << "no row " << title.toStdString();
  return nullptr;
}

class DeveloperHudX11Test : public testing::ShellFixture {
 protected:
  // "setup.completed" is set before the launch so that the first-run guide does not open. The
  // developer rows go straight into the fixture's own menu, which is why they can be triggered
  // with the status item switched off.
  DeveloperHudX11Test() {
    defaults.setBool("setup.completed", true);
    AppLifecycle::Options options = confinedOptions();
    silence(options);
    still(options);
    options.tray.showStatusItem = false;
    // The HUD's real panels on the X session's screens.
    options.screens = &screens;
    // The window is noted before the panel is handed over, since the shell owns the panel from
    // then on. The callback uses the fixture's defaults and list, so both must outlive the
    // lifecycle.
    options.glow.makePanel = [this](const Rect& contentRect) {
      auto panel = std::make_unique<HudPanel>(contentRect, false, defaults);
      hudWindows.emplace_back(panel->window());
      return panel;
    };
    options.glow.wake = &wake;
    options.cards.preferences = &preferences;
    options.glow.observeActiveDesktop = false;
    lifecycle = std::make_unique<AppLifecycle>(std::move(options));
    lifecycle->launch();
    inside(*lifecycle).developer().addDeveloperItems(menu);
  }
  // Terminating posts work to the manual scheduler, which runs only when asked, so it is run
  // before the lifecycle is destroyed. The deferred deletes are flushed last; without an event
  // loop they would stay queued and leave windows to the next test.
  ~DeveloperHudX11Test() override {
    lifecycle->terminate();
    scheduler.runPending();
    lifecycle.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  std::vector<std::string> experiment() {
    std::vector<std::string> names;
    for (const DiagnosticEvent& e : inside(*lifecycle).diagnostics().values().events) {
      if (e.category == "experiment") names.push_back(e.name);
    }
    return names;
  }
  // Panels already destroyed are skipped. An empty list answers false on purpose: all_of is true
  // for an empty range, so a HUD that was never made would otherwise count as mapped and as
  // unmapped.
  bool allPanels(bool (*state)(std::int64_t)) {
    std::vector<std::int64_t> windows;
    for (const QPointer<QWidget>& window : hudWindows) {
      if (window) windows.push_back(static_cast<std::int64_t>(window->winId()));
    }
    return !windows.empty() && std::all_of(windows.begin(), windows.end(), state);
  }

  QtScreenSource screens;
  FixedDisplayPreferences preferences;
  WakeNotifier wake;
  std::vector<QPointer<QWidget>> hudWindows;  // the glow panels' windows, as the shell made them
  // Reset in the destructor's body, while the screens, the preferences, the wake source and the
  // menu it was given still exist.
  std::unique_ptr<AppLifecycle> lifecycle;
  QMenu menu;
};

TEST_F(DeveloperHudX11Test, ThePreHiddenSwipeTestUnmapsEveryPanelAndTheWindowsForTenSeconds) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  ASSERT_TRUE(settleUntil([&] { return allPanels(mapped); })) << "the HUD never showed";
  inside(*lifecycle).windows().showSettings();
  QWidget* settings = inside(*lifecycle).windows().settings().window();
  ASSERT_NE(settings, nullptr);
  // The settings window must really be on the screen first; otherwise the later check that it is
  // unmapped would hold without the row having done anything.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));

  row(menu, "Pre-Hidden Swipe Test (hide 10s)")->trigger();
  // Checked without waiting: the panels have to be unmapped by the time the row returns. The
  // settings window on the next line is given time to follow.
  EXPECT_TRUE(allPanels(unmapped)) << "the panels were still mapped when the row returned";
  EXPECT_TRUE(settleUntil([&] { return unmapped(static_cast<std::int64_t>(settings->winId())); }));
  EXPECT_EQ(experiment(), std::vector<std::string>{"preHidden.begin"});
  EXPECT_EQ(inside(*lifecycle).diagnostics().values().events.back().category, "experiment");
  EXPECT_EQ(inside(*lifecycle).diagnostics().values().events.back().fields,
            (DiagnosticFields{{"profile", "activeSpace"}}));

  // One millisecond short of the delay nothing may return; the last millisecond below brings back
  // both the panels and the window.
  scheduler.advance(ShellDeveloperActions::kPreHiddenSwipeDelay - 1ms);
  QCoreApplication::processEvents();
  EXPECT_TRUE(allPanels(unmapped));
  scheduler.advance(1ms);
  EXPECT_TRUE(settleUntil([&] { return allPanels(mapped); })) << "the panels did not come back";
  EXPECT_TRUE(settleUntil([&] { return mapped(static_cast<std::int64_t>(settings->winId())); }))
      << "the settings window did not come back";
  EXPECT_EQ(experiment(), (std::vector<std::string>{"preHidden.begin", "preHidden.end"}));
}

TEST_F(DeveloperHudX11Test, ASimulatedSwipeKeepsThePanelsUnmappedUntilRestoreHud) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  ASSERT_TRUE(settleUntil([&] { return allPanels(mapped); })) << "the HUD never showed";
  row(menu, "Simulate Gesture Began")->trigger();
  EXPECT_TRUE(allPanels(unmapped));
  // Three times the ten seconds of the pre-hidden test, so a return on that timer would be noticed
  // here.
  scheduler.advance(30s);
  QCoreApplication::processEvents();
  EXPECT_TRUE(allPanels(unmapped)) << "the HUD came back without an end to the swipe";
  row(menu, "Restore HUD")->trigger();
  EXPECT_TRUE(settleUntil([&] { return allPanels(mapped); }));
  // The coordinator's state is checked beside the map states, since windows that are back under a
  // coordinator that still believes in a swipe would be out of step.
  EXPECT_EQ(inside(*lifecycle).glow().spaceCoordinator().state(), TransitionState::visible);
}

}  // namespace
}  // namespace zembrol
