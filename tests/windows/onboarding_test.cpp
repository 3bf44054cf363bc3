// The welcome guide off screen, over the real manager in a temporary HOME: how it opens,
// steps and closes, and what its permissions, agents and finish steps show and do.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "windows/onboarding_view.h"
#include "windows/setup_fixture.h"
#include "windows/setup_widgets.h"
#include "windows/window_controllers.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Step = MacOnboardingView::Step;
using testing::dialogButton;
using testing::readFile;
using testing::writeFile;

// Runs each test against one window controller, built over the base fixture's manager, settings,
// devices and environment. A test first puts the fixture's fakes and settings into a state, then
// opens the guide at a page, presses buttons or keys, and reads the widgets back. Changes the
// guide is not told about show up only after the fixture's scheduler is advanced by the redraw
// interval.
class OnboardingTest : public testing::SetupFixture {
 protected:
  OnboardingWindowController& controller() {
    // Built on first use, so a test can still change what environment() returns until it first
    // opens the guide. Later calls return the same controller, and its code-stop count runs on
    // through every guide opened in the test.
    if (!m_controller) {
      m_controller = std::make_unique<OnboardingWindowController>(
          manager(), settings, devices, environment(), [this] { ++codeStops; });
    }
    return *m_controller;
  }
  MacOnboardingView& guide(int startPage = 0) {
    // The page counts only while no guide is open. summary() relies on this: after guide(4) its
    // own guide() call, with page 0, still returns the finish step. To reopen at another page, a
    // test calls controller().show().
    if (!controller().view()) controller().show(startPage);
    return *controller().view();
  }
  void press(Qt::Key key) {
    // Qt matches window shortcuts only in the active window. The key goes to the window and not to
    // a button, so these tests also cover which button the guide ties to Return or Escape.
    QApplication::setActiveWindow(controller().window());
    QTest::keyClick(controller().window(), key);
  }
  // Replaces the device list with a single phone. The test calls evaluate() on the guide
  // afterwards, before it reads the button.
  void pairAPhone() {
    RemoteDevice phone;
    phone.name = "Phone";
    devices.setDevices({phone});
  }
  std::vector<std::string> summary() {
    std::vector<std::string> lines;
    for (const auto& line : guide().summaryLines()) {
      // Folds the symbol into the text, so one string comparison checks both. Any symbol other
      // than the filled checkmark counts as "- ".
      lines.push_back(
          (line.symbol->symbol() == InspectorSymbol::checkmarkCircleFill ? "+ " : "- ") +
          line.text->text().toStdString());
    }
    return lines;
  }

  // How often the controller ran the callback that stops showing the pairing code.
  int codeStops = 0;

 private:
  // Declared after codeStops, and so destroyed before it and before the base fixture's members,
  // which the controller was given at construction.
  std::unique_ptr<OnboardingWindowController> m_controller;
};

// Pages count from 0: welcome, permissions, agents, phone, done. Back follows that order and not
// the pages visited, so it leads to welcome although this guide never showed it.
TEST_F(OnboardingTest, StartPageOneOpensThePermissionsWhoseBackLeadsToWelcome) {
  MacOnboardingView& view = guide(1);
  EXPECT_EQ(controller().window()->windowTitle(), "Welcome to Zembrol");
  EXPECT_EQ(controller().window()->size(), QSize(620, 720));
  EXPECT_EQ(view.step(), Step::permissions);
  EXPECT_TRUE(view.backButton()->isVisible());
  view.backButton()->click();
  EXPECT_EQ(view.step(), Step::welcome);
  EXPECT_FALSE(view.backButton()->isVisible());
  EXPECT_EQ(view.primaryButton()->text(), "Get started");
}

TEST_F(OnboardingTest, AStartPageOutsideTheStepsOpensWelcome) {
  // One page past the last (4) and one before the first. Neither is moved to the nearest step: 7
  // opens welcome, not done, unlike move(), which stops at the ends.
  for (const int page : {7, -1}) {
    controller().show(page);
    EXPECT_EQ(controller().view()->step(), Step::welcome) << page;
  }
}

TEST_F(OnboardingTest, ASecondShowReplacesTheGuideAndHidingKeepsItsStep) {
  MacOnboardingView& first = guide(0);
  // Two presses take the guide from welcome through permissions to agents, a step that differs
  // from its start page, so a reset on showing again would be noticed.
  first.primaryButton()->click();
  first.primaryButton()->click();
  EXPECT_EQ(first.step(), Step::agents);
  QWidget* window = controller().window();
  window->hide();
  window->show();
  EXPECT_EQ(first.step(), Step::agents) << "a restarted guide task does not go back";

  // The QPointer turns null if the replaced window is deleted, so the last check accepts either a
  // deleted window or a hidden one. From here on the first view is used only for its address.
  const QPointer<QWidget> old(window);
  controller().show(0);
  EXPECT_NE(controller().view(), &first);
  EXPECT_EQ(controller().view()->step(), Step::welcome);
  EXPECT_FALSE(old && old->isVisible());
}

TEST_F(OnboardingTest, NavigationStaysWithinTheStepsAndBackOnlyInTheMiddle) {
  MacOnboardingView& view = guide(0);
  view.move(-3);
  EXPECT_EQ(view.step(), Step::welcome);
  const std::vector<std::pair<Step, bool>> backShown{{Step::welcome, false},
                                                     {Step::permissions, true},
                                                     {Step::agents, true},
                                                     {Step::phone, true},
                                                     {Step::done, false}};
  // Walks the whole guide with the primary button, checking each step before leaving it. The last
  // step is not pressed, because there the button finishes and closes the guide.
  for (const auto& [step, back] : backShown) {
    EXPECT_EQ(view.step(), step);
    EXPECT_EQ(view.backButton()->isVisible(), back) << static_cast<int>(step);
    if (step != Step::done) view.primaryButton()->click();
  }
  // From done, the last step, a move of nine more stays put, just as -3 did at welcome.
  view.move(+9);
  EXPECT_EQ(view.step(), Step::done);
}

TEST_F(OnboardingTest, OnThePhoneStepEscapeSkipsWithoutAPhoneAndReturnContinuesWithOne) {
  MacOnboardingView& view = guide(3);
  ASSERT_EQ(view.step(), Step::phone);
  EXPECT_EQ(view.primaryButton()->text(), "Skip for now");
  press(Qt::Key_Return);
  EXPECT_EQ(view.step(), Step::phone) << "Return is not the skip's key";
  view.backButton()->click();
  EXPECT_EQ(view.step(), Step::agents);
  EXPECT_EQ(codeStops, 0) << "Back leaves the code shown";
  // On the agents step Return does press the primary button, which shows that the key works and
  // that the phone step's skip leaves it out on purpose.
  press(Qt::Key_Return);
  EXPECT_EQ(view.step(), Step::phone);
  press(Qt::Key_Escape);
  EXPECT_EQ(view.step(), Step::done);
  EXPECT_EQ(codeStops, 1);

  // The same controller opens a new guide, so the view has to be fetched again and codeStops goes
  // on from 1.
  controller().show(3);
  MacOnboardingView& again = *controller().view();
  pairAPhone();
  again.evaluate();
  EXPECT_EQ(again.primaryButton()->text(), "Continue");
  // With a phone paired the primary button is no longer a skip, so the keys swap: Escape does
  // nothing and Return continues.
  press(Qt::Key_Escape);
  EXPECT_EQ(again.step(), Step::phone);
  press(Qt::Key_Return);
  EXPECT_EQ(again.step(), Step::done);
  // One stop from the skip and one from Continue. Reopening the guide in between added none.
  EXPECT_EQ(codeStops, 2);
}

TEST_F(OnboardingTest, StartUsingZembrolMarksSetupEveryTimeStopsTheCodeAndCloses) {
  settings.setSetupCompleted(true);
  // Cleared after the setup above, so only changes made through the guide are counted.
  settingsChanges = 0;
  MacOnboardingView& view = guide(4);
  EXPECT_EQ(view.primaryButton()->text(), "Start using Zembrol");
  view.primaryButton()->click();
  EXPECT_TRUE(settings.setupCompleted());
  // The setting was already true, yet one change is reported: finishing writes it again without
  // comparing first.
  EXPECT_EQ(settingsChanges, 1);
  EXPECT_EQ(codeStops, 1);
  EXPECT_FALSE(controller().window()->isVisible());

  settings.setSetupCompleted(false);
  settingsChanges = 0;
  controller().show(4);
  // Closing the window is not finishing: setup stays incomplete and the code is not stopped, so
  // codeStops keeps the 1 from the first half.
  controller().window()->close();
  EXPECT_FALSE(settings.setupCompleted()) << "the close button does neither";
  EXPECT_EQ(settingsChanges, 0);
  EXPECT_EQ(codeStops, 1);
}

TEST_F(OnboardingTest, TheFinishStepSummarises) {
  inputMonitoring.grantedAtLaunch();  // not at launch...
  accessGranted = true;               // ...but during this run
  openCodeInstalled = true;
  // Together with openCodeInstalled this makes OpenCode count as connected, read-only, without any
  // rules written to its configuration.
  settings.setObserveCodexSessions(true);
  // A single Stop hook whose command runs the helper from a path under /opt is enough for Claude
  // Code to be listed as connected.
  writeFile(claudeSettings(), R"({"hooks": {"Stop": [{"hooks": [{"type": "command",
      "command": "/opt/ZembrolHookHelper --provider claude"}]}]}})");
  // Provisional permission counts as notifications being on; the ephemeral status set further down
  // counts as off.
  notifications.status = NotificationStatus::provisional;
  guide(4);
  EXPECT_EQ(summary(),
            (std::vector<std::string>{
                "- Touchpad access is off. Run “sudo usermod -aG input $USER”, then log out and in "
                "again.",
                "+ Notifications when an agent finishes",
                "+ Connected: Claude Code and OpenCode (read-only). Not connected: "
                "Codex.",
                "- No phone yet. Pair one any time in Settings › Phones."}));
  // One connected agent is enough for the green symbol, even while the line names another as not
  // connected. The title is what holds back until Codex is connected too.
  EXPECT_EQ(guide().summaryLines()[2].symbol->color(), setupcolors::green());
  EXPECT_EQ(guide().doneTitle()->text(), "Setup is finished") << "Codex is not connected";

  fs::remove(claudeSettings());
  notifications.status = NotificationStatus::ephemeral;
  // Nothing announces the deleted file or the new status, so the guide has to reach its next
  // redraw before the lines change.
  scheduler.advance(MacOnboardingView::kRedrawInterval);
  EXPECT_EQ(summary()[1],
            "- Notifications are off. You can allow them in your desktop’s settings.");
  EXPECT_EQ(summary()[2],
            "+ Connected: OpenCode (read-only). Not connected: Claude Code and Codex.");
  // Unlike the file, a changed setting needs no advance of the clock: the next read of the lines
  // already has it. OpenCode drops out, and no agent is left.
  settings.setObserveCodexSessions(false);
  EXPECT_EQ(summary()[2], "- No agent is connected yet. Use “Connect Agents…” in the menu.");
}

TEST_F(OnboardingTest, ThePermissionsStepAsksForNotificationsOnlyAfterItsFirstRead) {
  notifications.status = NotificationStatus::authorized;
  // Holds back the answer to the status read. Though permission is already granted, the row offers
  // "Allow…" until answerReads() delivers it, and then it has no button left.
  notifications.answering = false;
  MacOnboardingView& view = guide(1);
  EXPECT_EQ(view.notificationsRow()->title()->text(), "Allow notifications");
  ASSERT_EQ(view.notificationsRow()->buttons().size(), 1u);
  EXPECT_EQ(view.notificationsRow()->buttons()[0]->text(), "Allow…");
  notifications.answerReads();
  EXPECT_EQ(view.notificationsRow()->title()->text(), "Notifications are allowed");
  EXPECT_TRUE(view.notificationsRow()->buttons().empty());
}

// Only a Wayland desktop without XWayland gets the note that panels cannot be placed.
TEST_F(OnboardingTest, ThePermissionsStepSaysSoWhenPanelsCannotBePlaced) {
  for (const bool placeable : {true, false}) {
    SetupEnvironment e = environment();
    e.panelsCanBePlaced = placeable;
    // Built directly and not through the controller, since each pass needs its own altered copy of
    // the environment. The two callbacks are not under test.
    MacOnboardingView view(
        manager(), settings, devices, e, 1, [] {}, [] {});
    // Counted, not just searched for, so a note shown twice fails as well.
    int notes = 0;
    for (const QLabel* shown : view.findChildren<QLabel*>()) {
      if (shown->text().toStdString() == MacOnboardingView::kPanelsNotPlacedNote) ++notes;
    }
    EXPECT_EQ(notes, placeable ? 0 : 1) << "panels can be placed: " << placeable;
  }
}

TEST_F(OnboardingTest, AllowTurnsCompletionNotificationsOnBeforeAsking) {
  settings.setCompletionNotifications(false);
  std::vector<bool> onWhenAsked;
  // Records the setting at the moment of the request, which shows the order. Comparing with a
  // vector of one true also proves that permission was asked for exactly once.
  notifications.onRequest = [&] { onWhenAsked.push_back(settings.completionNotifications()); };
  MacOnboardingView& view = guide(1);
  view.notificationsRow()->buttons()[0]->click();
  EXPECT_EQ(onWhenAsked, std::vector<bool>{true});
  EXPECT_EQ(notificationSettingsOpened, 0);
}

// With no notification service on the bus, "Allow…" says so and what to do, and logs it once;
// once a service runs, the next press finds it.
TEST_F(OnboardingTest, AllowWithoutANotificationServiceSaysNoneIsRunning) {
  testing::LogCapture log;
  MacOnboardingView& view = guide(1);
  ASSERT_EQ(view.notificationsRow()->buttons()[0]->text(), "Allow…");
  view.notificationsRow()->buttons()[0]->click();
  EXPECT_EQ(notifications.requests, 1);
  EXPECT_EQ(view.notificationsRow()->title()->text(), "No notification service is running");
  EXPECT_NE(view.notificationsRow()->detail()->text().indexOf("dunst"), -1);
  ASSERT_EQ(view.notificationsRow()->buttons().size(), 1u);
  EXPECT_EQ(view.notificationsRow()->buttons()[0]->text(), "Try Again");
  EXPECT_EQ(log.count("No notification service is running"), 1u);

  // Stands for a service that has since started. "Try Again" makes a second real request and does
  // not merely read the status again.
  notifications.status = NotificationStatus::authorized;
  view.notificationsRow()->buttons()[0]->click();
  EXPECT_EQ(notifications.requests, 2);
  EXPECT_EQ(view.notificationsRow()->title()->text(), "Notifications are allowed");
  EXPECT_EQ(log.count("No notification service is running"), 1u);
}

TEST_F(OnboardingTest, DeniedNotificationsOpenTheSettingsAndLeaveTheSettingAlone) {
  settings.setCompletionNotifications(false);
  notifications.status = NotificationStatus::denied;
  MacOnboardingView& view = guide(1);
  ASSERT_EQ(view.notificationsRow()->buttons()[0]->text(), "Open Settings");
  // A denied permission can only be changed in the desktop's settings, so this button sends no
  // request and, unlike "Allow…", leaves completion notifications off.
  view.notificationsRow()->buttons()[0]->click();
  EXPECT_EQ(notificationSettingsOpened, 1);
  EXPECT_EQ(notifications.requests, 0);
  EXPECT_FALSE(settings.completionNotifications());
}

TEST_F(OnboardingTest, AFailedLoginChangeIsTheRowsDetailInTheSecondaryStyle) {
  MacOnboardingView& view = guide(1);
  loginItem.failure = "Permission denied";
  view.loginSwitch()->click();
  // The switch falls back to off when the change fails, so it shows the real state and not the
  // click.
  EXPECT_FALSE(view.loginSwitch()->isChecked());
  EXPECT_EQ(view.loginRow()->detail()->text(), "Could not change this setting: Permission denied");
  EXPECT_EQ(view.loginRow()->detail()->palette().color(QPalette::WindowText),
            setupcolors::secondary(*view.loginRow()));
  // The next successful change has to replace the error with the row's usual detail.
  loginItem.failure.reset();
  view.loginSwitch()->click();
  EXPECT_TRUE(view.loginSwitch()->isChecked());
  EXPECT_EQ(view.loginRow()->detail()->text(),
            "So the glow and approvals work right after you log in.");
}

TEST_F(OnboardingTest, InputMonitoringGrantedDuringTheRunOffersARestart) {
  // Notes the missing access as the state at launch. Access that appears later therefore leads to
  // a restart offer and not to a finished row.
  inputMonitoring.grantedAtLaunch();
  MacOnboardingView& view = guide(1);
  EXPECT_EQ(view.inputMonitoringRow()->title()->text(), "Allow touchpad access");
  accessGranted = true;
  scheduler.advance(MacOnboardingView::kRedrawInterval);
  EXPECT_EQ(view.inputMonitoringRow()->title()->text(), "Restart Zembrol to finish");
  ASSERT_EQ(view.inputMonitoringRow()->buttons().size(), 1u);
  view.inputMonitoringRow()->buttons()[0]->click();
  EXPECT_EQ(relaunches, 1);
}

TEST_F(OnboardingTest, TheAgentsStepConnectsAndDisconnects) {
  claudeInstalled = true;
  MacOnboardingView& view = guide(2);
  // The card is held for the whole test and updates in place, while its rows and buttons are
  // looked up again after each change.
  GuideCardWidget& claude = *view.agentCard(AgentProvider::claudeCode);
  EXPECT_EQ(claude.badge()->text(), "Not connected");
  EXPECT_EQ(claude.badge()->badge().color, BadgeColor::orange);
  EXPECT_EQ(claude.row(0)->title()->text(), "Connect Zembrol");

  claude.row(0)->buttons()[0]->click();  // "Connect…"
  ASSERT_TRUE(view.connectDialog());
  EXPECT_EQ(view.connectDialog()->windowTitle(), "Connect Claude Code?");
  dialogButton(view.connectDialog(), "Cancel")->click();
  EXPECT_FALSE(fs::exists(claudeSettings()));
  EXPECT_FALSE(view.confirming());

  claude.row(0)->buttons()[0]->click();
  dialogButton(view.connectDialog(), "Connect")->click();
  EXPECT_TRUE(manager().hooksInstalled(AgentProvider::claudeCode));
  EXPECT_EQ(claude.badge()->text(), "Connected");
  ASSERT_EQ(claude.row(0)->buttons().size(), 1u);
  EXPECT_EQ(claude.row(0)->buttons()[0]->text(), "Disconnect");
  // Disconnecting asks first, as connecting does.
  claude.row(0)->buttons()[0]->click();
  ASSERT_TRUE(view.disconnectDialog());
  EXPECT_EQ(view.disconnectDialog()->windowTitle(), "Disconnect Claude Code?");
  // Opening the dialog removes nothing; only its "Disconnect" button does.
  EXPECT_TRUE(manager().hooksInstalled(AgentProvider::claudeCode));
  dialogButton(view.disconnectDialog(), "Cancel")->click();
  EXPECT_TRUE(manager().hooksInstalled(AgentProvider::claudeCode));
  claude.row(0)->buttons()[0]->click();
  dialogButton(view.disconnectDialog(), "Disconnect")->click();
  EXPECT_FALSE(manager().hooksInstalled(AgentProvider::claudeCode));
  EXPECT_EQ(claude.badge()->text(), "Not connected");
  // The guide shows no outcome line.
  ASSERT_EQ(manager().lastActionMessage(), "Zembrol hooks removed; other hooks untouched.");
  // The manager does keep a message for the removal, as just asserted, so finding no label with
  // that text means the guide leaves it out.
  for (QLabel* label : view.findChildren<QLabel*>()) {
    EXPECT_NE(label->text().toStdString(), manager().lastActionMessage());
  }
}

TEST_F(OnboardingTest, CodexHookedWaitsForTrustAndASelfTestChangesNothing) {
  codexInstalled = true;
  manager().installCodexHooks();
  manager().startBroker();
  MacOnboardingView& view = guide(2);
  GuideCardWidget& codex = *view.agentCard(AgentProvider::codex);
  ASSERT_EQ(codex.rowCount(), 2u);
  EXPECT_EQ(codex.row(0)->title()->text(), "Connected to Zembrol");
  EXPECT_EQ(codex.row(1)->title()->text(), "Trust the hook in Codex");
  EXPECT_EQ(codex.row(1)->buttons()[0]->text(), "Open Codex");

  bool checked = false;
  manager().runConnectionCheck([&](bool passed, std::string) { checked = passed; });
  // The check needs the broker started above. It passes, but the trust row must stay after a
  // redraw: the self-test does not prove that Codex itself runs the hook.
  ASSERT_TRUE(serveUntil([&] { return checked; }));
  scheduler.advance(MacOnboardingView::kRedrawInterval);
  EXPECT_EQ(codex.row(1)->title()->text(), "Trust the hook in Codex");
}

TEST_F(OnboardingTest, CodexHookedButNotFoundOffersNoDisconnect) {
  // codexInstalled is left unset, so the hooks exist without the program. The badge text follows
  // the missing program and its green colour the installed hooks.
  manager().installCodexHooks();  // as after "Connect anyway…"
  MacOnboardingView& view = guide(2);
  GuideCardWidget& codex = *view.agentCard(AgentProvider::codex);
  EXPECT_EQ(codex.badge()->text(), "Not installed");
  EXPECT_EQ(codex.badge()->badge().color, BadgeColor::green);
  ASSERT_EQ(codex.rowCount(), 1u);
  std::vector<QString> labels;
  for (QPushButton* button : codex.row(0)->buttons()) labels.push_back(button->text());
  EXPECT_EQ(labels, (std::vector<QString>{"How to install", "Connect anyway…"}));
  codex.row(0)->buttons()[0]->click();
  EXPECT_EQ(workspace.opened, std::vector<std::string>{installPage(AgentProvider::codex)});
}

TEST_F(OnboardingTest, OpenCodeOffersWatchingAndRules) {
  openCodeInstalled = true;
  settings.setObserveCodexSessions(false);
  // A rule the user already has. Connecting must leave it as it is, so "bash" is still "deny"
  // after the dialog is confirmed.
  writeFile(openCodeConfig(), R"({"permission": {"bash": "deny"}})");
  MacOnboardingView& view = guide(2);
  GuideCardWidget& openCode = *view.agentCard(AgentProvider::openCode);
  ASSERT_EQ(openCode.rowCount(), 2u);
  EXPECT_EQ(openCode.row(0)->title()->text(), "Turn on session watching");
  EXPECT_EQ(openCode.row(1)->title()->text(),
            "Answer commands and edits from the top of your screen");

  openCode.row(1)->buttons()[0]->click();  // "Turn on…"
  ASSERT_TRUE(view.connectDialog());
  EXPECT_EQ(view.confirming(), AgentProvider::openCode);
  dialogButton(view.connectDialog(), "Connect")->click();
  EXPECT_EQ(openCode.row(1)->title()->text(), "Commands and edits ask for approval");
  EXPECT_EQ(json::parse(readFile(openCodeConfig()))["permission"]["bash"], "deny");

  // Watching is only a setting of Zembrol's own, so it turns on at once, without the dialog that
  // the rules needed.
  openCode.row(0)->buttons()[0]->click();  // "Turn on"
  EXPECT_TRUE(settings.observeCodexSessions());
  EXPECT_EQ(openCode.badge()->text(), "Connected");
  EXPECT_EQ(openCode.badge()->badge().color, BadgeColor::green);
}

}  // namespace
}  // namespace zembrol
