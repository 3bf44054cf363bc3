// The inspector in the shared X session, where "active" and "visible" mean what they mean to a
// user: it opens centred and active over the preview, and around a workspace switch it steps
// aside and comes back without taking the keyboard from another application.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <set>

#include "shell/agent_sound.h"
#include "app/auxiliary_windows.h"
#include "shell/mock_agent_service.h"
#include "app/zembrol_icon.h"
#include "shell/zembrol_settings.h"
#include "platform/http_client.h"
#include "support/child_process.h"
#include "support/in_memory_user_defaults.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#include "support/wait_until.h"
#include "support/x_pointer.h"
#include "windows/agent_setup_view.h"
#include "windows/inspector_view.h"
#include "windows/onboarding_view.h"
#include "windows/phone_pairing_widgets.h"
#include "windows/setup_fixture.h"
#include "windows/setup_widgets.h"
#include "windows/window_controllers.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

std::string run(std::vector<std::string> command) {
  const std::string program = command.front();
  return testing::runProcess(program, {command.begin() + 1, command.end()}, "").out;
}

// The window the window manager has made active, as xdotool reads it.
unsigned long activeXWindow() {
  return std::stoul("0" + run({"/usr/bin/xdotool", "getactivewindow"}));
}

bool processEventsUntil(const std::function<bool()>& condition) {
  return QTest::qWaitFor(condition, 10000);
}

QImage screenshot(const std::string& name) {
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS);
  shot.save(QString::fromStdString(std::string(ZEMBROL_TEST_ARTIFACTS) + "/" + name));
  return shot;
}

class WindowsX11Test : public ::testing::Test {
 protected:
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  MockAgentService service{settings};
};

TEST_F(WindowsX11Test, TheInspectorOpensCentredAndActiveOverThePreview) {
  service.loadScenario(MockScenario::multipleRequests);
  const auto primary = service.presentation().primaryRequest;
  ASSERT_TRUE(primary);
  InspectorWindowController controller(service, settings, [] {});
  controller.show(primary->id);
  QWidget* window = controller.window();
  ASSERT_TRUE(processEventsUntil([&] { return QApplication::activeWindow() == window; }));
  QTest::qWait(300);  // let the compositor-less server draw it

  const QRect available = window->screen()->availableGeometry();
  EXPECT_LE(std::abs(window->geometry().center().x() - available.center().x()), 40);
  EXPECT_LE(std::abs(window->geometry().center().y() - available.center().y()), 60);

  const QImage shot = screenshot("inspector.png");
  // The banner's colour along its top: orange at 12 % over the window.
  InspectorView* view = controller.view();
  const QPoint bannerTop = view->banner()->mapToGlobal(QPoint(view->banner()->width() / 2, 2));
  const QColor base = view->palette().color(QPalette::Window);
  const QColor banner = shot.pixelColor(bannerTop);
  EXPECT_NEAR(banner.redF(), base.redF() * 0.88 + 0.12, 0.03);
  EXPECT_NEAR(banner.greenF(), base.greenF() * 0.88 + 0.64 * 0.12, 0.03);
  EXPECT_NEAR(banner.blueF(), base.blueF() * 0.88 + 0.22 * 0.12, 0.03);
  // A filled detail pane: the selected request's text and buttons, not a blank area.
  QWidget* pane = view->detailPane();
  const QRect paneRect(pane->mapToGlobal(QPoint(0, 0)), pane->size());
  std::set<QRgb> colours;
  for (int y = paneRect.top(); y < paneRect.bottom(); y += 3) {
    for (int x = paneRect.left(); x < paneRect.right(); x += 3) colours.insert(shot.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 20u);
  EXPECT_NE(view->detailView(), nullptr);
}

TEST_F(WindowsX11Test, AroundAWorkspaceSwitchTheInspectorStepsAsideWithoutTakingTheKeyboard) {
  QtActivationPolicy policy;
  AuxiliaryWindows windows(
      {[] { return std::make_unique<WindowController>("Welcome to Zembrol"); },
       [] { return std::make_unique<WindowController>("Connect your agents"); },
       [] { return std::make_unique<WindowController>("Zembrol Settings"); },
       [this] { return std::make_unique<InspectorWindowController>(service, settings, [] {}); },
       [] { return std::make_unique<QWidget>(); }},
      policy);
  windows.showInspector();
  QWidget* inspector = windows.inspector().window();
  ASSERT_TRUE(processEventsUntil([&] { return QApplication::activeWindow() == inspector; }));

  // Another application takes the keyboard.
  testing::TempDir dir;
  const auto idFile = dir.path() / "id";
  testing::ChildProcess other(ZEMBROL_TEST_WINDOW, {"--id-file", idFile.string(), "--at", "40,40"});
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(idFile); }, 20s));
  const std::string otherID = run({"/bin/cat", idFile.string()});
  run({"/usr/bin/xdotool", "windowactivate", "--sync", otherID});
  ASSERT_TRUE(processEventsUntil([&] { return QApplication::activeWindow() == nullptr; }));
  const unsigned long otherWindow = activeXWindow();
  ASSERT_NE(otherWindow, 0u);

  windows.suppressAuxiliaryWindows();
  EXPECT_FALSE(inspector->isVisible());
  QTest::qWait(200);
  windows.restoreAuxiliaryWindows();
  ASSERT_TRUE(processEventsUntil([&] { return inspector->isVisible(); }));
  QTest::qWait(500);  // time enough for a wrong activation to land
  EXPECT_EQ(QApplication::activeWindow(), nullptr);
  EXPECT_EQ(activeXWindow(), otherWindow);
  // Never shown before the switch: still hidden after it.
  EXPECT_EQ(windows.settings().window(), nullptr);
  screenshot("inspector-after-switch.png");
}

// The setup window and each step of the guide, drawn by the real X server, for a person to look
// at under build/test-artifacts/; the probes only check that each is on screen and filled.
class SetupWindowsX11Test : public testing::SetupFixture {
 protected:
  // The window is on screen with content of several colours, not a blank frame.
  void expectDrawn(QWidget* window, const std::string& name) {
    ASSERT_TRUE(processEventsUntil([&] { return window->isVisible(); }));
    QTest::qWait(300);
    const QImage shot = screenshot(name);
    const QRect frame(window->mapToGlobal(QPoint(0, 0)), window->size());
    std::set<QRgb> colours;
    for (int y = frame.top(); y < frame.bottom(); y += 4) {
      for (int x = frame.left(); x < frame.right(); x += 4) colours.insert(shot.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 12u) << name;
  }
};

TEST_F(SetupWindowsX11Test, TheSetupWindowAndEachGuideStepAreDrawn) {
  claudeInstalled = true;
  openCodeInstalled = true;
  settings.setObserveCodexSessions(true);
  manager().installClaudeHooks();
  SetupWindowController setup(manager(), settings, environment(), [] {});
  setup.show();
  expectDrawn(setup.window(), "setup-window.png");
  setup.window()->close();

  OnboardingWindowController guide(manager(), settings, devices, environment(), [] {});
  // The phone step with a code on screen is the settings test's guide-phone.png.
  const char* names[] = {"welcome", "permissions", "agents", "phone-empty", "done"};
  for (int page = 0; page < kGuideStepCount; ++page) {
    guide.show(page);
    ASSERT_EQ(static_cast<int>(guide.view()->step()), page);
    expectDrawn(guide.window(), std::string("guide-") + names[page] + ".png");
  }
  // The last page names which agents are connected and which are not, and claims "all set"
  // only when none is left out.
  EXPECT_EQ(guide.view()->doneTitle()->text(), "Setup is finished");
  EXPECT_EQ(guide.view()->summaryLines()[2].text->text(),
            "Connected: Claude Code and OpenCode (read-only). Not connected: Codex.");
  // The setup page's footer button says what it opens.
  SetupWindowController again(manager(), settings, environment(), [] {});
  again.show();
  const auto* page = again.window()->findChild<AgentSetupView*>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->diagnosticsButton()->text(), "Gesture Diagnostics");
  again.window()->close();
  guide.window()->close();
}

// The icon the program sets on the application: in the setup window's and the welcome step's
// headers as drawn on screen, and on each window for the window manager.
TEST_F(SetupWindowsX11Test, TheSetupWindowAndTheWelcomeStepShowTheApplicationIcon) {
  struct Case {
    const char* name;
    std::function<QWidget*()> open;
    int points;
  };
  SetupWindowController setup(manager(), settings, environment(), [] {});
  OnboardingWindowController guide(manager(), settings, devices, environment(), [] {});
  const Case cases[] = {{"setup-window-icon.png",
                         [&] {
                           setup.show();
                           return setup.window();
                         },
                         52},
                        {"guide-welcome-icon.png",
                         [&] {
                           guide.show(0);
                           return guide.window();
                         },
                         76}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* window = c.open();
    ASSERT_TRUE(processEventsUntil([&] { return window->isVisible(); }));
    QTest::qWait(300);
    auto* header = window->findChild<QLabel*>("applicationIcon");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->size(), QSize(c.points, c.points));
    ASSERT_FALSE(header->pixmap().isNull());
    const QImage shot = screenshot(c.name);
    // Drawn where the header shows it: the notch's glowing edge and the dark tile, as the icon
    // itself has them (this screen has one pixel per point).
    const QImage icon = applicationIconImage(c.points);
    const QPoint origin = header->mapToGlobal(QPoint(0, 0));
    int alike = 0, probes = 0;
    for (int y = 2; y < c.points - 2; y += 3) {
      for (int x = 2; x < c.points - 2; x += 3) {
        const QColor want = icon.pixelColor(x, y);
        if (want.alpha() < 255) continue;
        const QColor got = shot.pixelColor(origin + QPoint(x, y));
        ++probes;
        if (std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                std::abs(got.blue() - want.blue()) <
            24) {
          ++alike;
        }
      }
    }
    EXPECT_GT(probes, 40);
    EXPECT_GT(alike, probes * 9 / 10) << alike << " of " << probes;
    // The window manager gets it too (its task list and switcher show it).
    const std::string wmIcon =
        run({"/usr/bin/xprop", "-id", std::to_string(window->winId()), "_NET_WM_ICON"});
    EXPECT_NE(wmIcon.find("Icon (16 x 16)"), std::string::npos) << wmIcon.substr(0, 80);
    window->close();
  }
}

// The darkest pixels of `area` in `shot`: the ink of its text, whatever the background.
int darkestLightness(const QImage& shot, const QRect& area) {
  int darkest = 255;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x)
      darkest = std::min(darkest, shot.pixelColor(x, y).lightness());
  }
  return darkest;
}

// The OpenCode card's line about a list of requests too long to read, as the X server draws it:
// a server on 127.0.0.1 sends the list, the real bridge drops it, and the line stands in the
// card under its steps, quieter than the step titles.
TEST_F(SetupWindowsX11Test, ADroppedOpenCodeRequestListIsShownInTheOpenCodeCard) {
  testing::OpenCodeListServer server(home.str(), clock.now());
  openCodeBridgeFactory = server.bridgeFactory(clock, home.str());
  openCodeInstalled = true;
  settings.setObserveCodexSessions(true);
  manager().setObservingSessions(true);
  SetupWindowController setup(manager(), settings, environment(), [] {});
  setup.show();
  QWidget* window = setup.window();
  ASSERT_TRUE(processEventsUntil([&] { return window->isVisible(); }));
  SetupCardWidget* card = setup.view()->agentCard(AgentProvider::openCode);
  QLabel* note = card->note();
  ASSERT_TRUE(serveUntil([&] {
    setup.view()->evaluate();
    return note->isVisible();
  }));
  // Scrolled to, as a user scrolls down to the card, once the page has made room for the line.
  auto* scroll = setup.view()->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QTest::qWait(200);
  scroll->ensureWidgetVisible(note, 0, 40);
  QTest::qWait(300);
  const QImage shot = screenshot("setup-opencode-list-too-long.png");

  const QRect line(note->mapToGlobal(QPoint(0, 0)), note->size());
  const QRect viewport(scroll->viewport()->mapToGlobal(QPoint(0, 0)), scroll->viewport()->size());
  const QRect cardArea(card->mapToGlobal(QPoint(0, 0)), card->size());
  EXPECT_TRUE(viewport.contains(line)) << "on screen";
  EXPECT_TRUE(cardArea.contains(line)) << "in the OpenCode card";
  EXPECT_GT(line.top(), card->step(3)->mapToGlobal(QPoint(0, 0)).y()) << "under its steps";
  // Text drawn there, lighter than a step's title: quiet, not an alert.
  int ink = 0;
  const QColor ground = shot.pixelColor(line.topLeft());
  for (int y = line.top(); y <= line.bottom(); ++y) {
    for (int x = line.left(); x <= line.right(); ++x) {
      const QColor pixel = shot.pixelColor(x, y);
      if (std::abs(pixel.lightness() - ground.lightness()) > 60) ++ink;
    }
  }
  EXPECT_GT(ink, 150);
  QLabel* title = card->step(3)->title();
  const QRect titleArea(title->mapToGlobal(QPoint(0, 0)), title->size());
  EXPECT_GT(darkestLightness(shot, line), darkestLightness(shot, titleArea) + 40);
  window->close();
}

// Disconnecting removes the agent's hooks: a confirmation the user answers with Enter, out of
// habit, keeps them. Clicked and typed for real, so the window manager's focus is in play.
TEST_F(SetupWindowsX11Test, EnterInTheDisconnectConfirmationKeepsTheHooks) {
  claudeInstalled = true;
  manager().installClaudeHooks();
  SetupWindowController setup(manager(), settings, environment(), [] {});
  setup.show();
  QWidget* window = setup.window();
  ASSERT_TRUE(processEventsUntil([&] { return window->isVisible(); }));
  QTest::qWait(300);
  QAbstractButton* disconnect =
      setup.view()->agentCard(AgentProvider::claudeCode)->step(1)->button();
  ASSERT_EQ(disconnect->text(), "Disconnect");
  const QPoint at = disconnect->mapToGlobal(disconnect->rect().center());
  ASSERT_TRUE(testing::clickAt(at.x(), at.y()));
  ASSERT_TRUE(processEventsUntil([&] {
    QMessageBox* dialog = setup.view()->disconnectDialog();
    return dialog && dialog->isActiveWindow();
  }));
  QTest::qWait(300);
  screenshot("setup-disconnect-confirmation.png");
  QMessageBox* dialog = setup.view()->disconnectDialog();
  ASSERT_NE(dialog->defaultButton(), nullptr);
  EXPECT_EQ(dialog->defaultButton()->text(), "Cancel");

  run({"/usr/bin/xdotool", "key", "--clearmodifiers", "Return"});
  ASSERT_TRUE(processEventsUntil([&] { return !setup.view()->disconnectDialog(); }));
  EXPECT_TRUE(manager().hooksInstalled(AgentProvider::claudeCode));
  window->close();
}

// Every tab of the real settings window, and the guide's phone step with a code from an HTTPS
// relay of our own on 127.0.0.1; whatever the other tabs hold, each is drawn and saved.
TEST_F(SetupWindowsX11Test, EverySettingsTabAndTheGuidesPhoneStepWithACodeAreDrawn) {
  testing::TestRelay relay(testing::TestRelay::Options{true, ""});
  QFile pem(QString::fromStdString(relay.certificateFile()));
  ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(QSslCertificate::fromData(pem.readAll()));
  HttpClient http(tls);
  InMemorySecretStore phoneSecrets;
  RemoteApprovalModel remote(RemoteDeviceStorage::over(phoneSecrets), scheduler, clock, &http);
  settings.setRelayURLString(relay.url());
  remote.relayURL = [this]() -> std::optional<std::string> {
    const auto url = settings.relayURL();
    if (!url) return std::nullopt;
    return url->toString(QUrl::FullyEncoded).toStdString();
  };
  const auto showCode = [&](QPushButton* pair) {
    pair->click();
    return processEventsUntil([&] {
      scheduler.runPending();
      return !remote.isPreparingCode() && !remote.qrImage().isNull();
    });
  };

  const SoundLibrary sounds(ZEMBROL_SOUND_DIR);  // the shipped sounds, so the pickers list them
  SettingsWindowController controller(
      settings, manager(), remote, [] {}, [] {}, {environment(), nullptr, &sounds, nullptr});
  controller.show();
  QWidget* window = controller.window();
  auto* tabs = qobject_cast<QTabWidget*>(window);
  if (!tabs) tabs = window->findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  const std::vector<QString> titles{"Appearance", "Notifications", "Behavior", "Integrations",
                                    "Phones"};
  ASSERT_EQ(tabs->count(), static_cast<int>(titles.size()));
  for (int i = 0; i < tabs->count(); ++i) {
    ASSERT_EQ(tabs->tabText(i), titles[i]);
    tabs->setCurrentIndex(i);
    if (titles[i] == "Phones") {
      QPushButton* pair = nullptr;
      for (QPushButton* button : tabs->widget(i)->findChildren<QPushButton*>()) {
        if (button->text() == "Pair iPhone…") pair = button;
      }
      ASSERT_TRUE(pair && showCode(pair));
    }
    expectDrawn(window, "settings-" + titles[i].toLower().toStdString() + ".png");
  }
  window->close();
  remote.stopShowingCode();

  OnboardingWindowController guide(manager(), settings, remote, environment(), [] {});
  guide.show(static_cast<int>(GuideStep::phone));
  ASSERT_EQ(guide.view()->step(), GuideStep::phone);
  ASSERT_TRUE(showCode(guide.view()->pairAndroidButton()));
  expectDrawn(guide.window(), "guide-phone.png");
  EXPECT_EQ(guide.view()->pairedCountText()->text(), "2 phones paired");
  guide.window()->close();
  remote.stopShowingCode();
  QTest::qWait(200);  // lets the withdrawals reach the relay
}

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  QApplication::setWindowIcon(zembrol::applicationIcon());  // as the program sets it
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
