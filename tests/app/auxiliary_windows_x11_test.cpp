// The shell's own windows in the shared X session, read back with xprop and xwininfo: opening
// and closing an ordinary window leaves a shown approval card a stay-on-top utility panel out of
// the taskbar and pager, and leaves the tray icon in the tray; the phone's "Is this your phone?"
// alert is on every desktop.

#include <QApplication>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <sstream>

#include "app/auxiliary_windows.h"
#include "shell/mock_agent_service.h"
#include "app/phone_enrollment.h"
#include "app/status_icon.h"
#include "shell/zembrol_settings.h"
#include "approval/agent_approval_card.h"
#include "approval/popup_panels.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "support/child_process.h"
#include "support/in_memory_user_defaults.h"
#include "support/event_loop_wait.h"
#include "support/sample_requests.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

std::string run(const std::vector<std::string>& command) {
  return testing::runProcess(command[0], {command.begin() + 1, command.end()}, "").out;
}

std::string property(WId window, const char* name) {
  return run({"/usr/bin/xprop", "-id", std::to_string(window), name});
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The type a window manager goes by: the first of the list (Qt adds NORMAL after the others for
// managers that know none of them).
std::string windowType(WId window) {
  const std::string types = property(window, "_NET_WM_WINDOW_TYPE");
  const auto at = types.find("= ");
  if (at == std::string::npos) return {};
  return types.substr(at + 2, types.find_first_of(",\n", at + 2) - at - 2);
}

// What the window manager is told about a panel: its type and the states that keep it out of
// the taskbar and the window switcher and above other windows.
struct PanelTraits {
  std::string type, state;
  bool kept() const {
    return type == "_NET_WM_WINDOW_TYPE_UTILITY" && has(state, "_NET_WM_STATE_SKIP_TASKBAR") &&
           has(state, "_NET_WM_STATE_SKIP_PAGER") && has(state, "_NET_WM_STATE_ABOVE");
  }
};

PanelTraits traitsOf(WId window) { return {windowType(window), property(window, "_NET_WM_STATE")}; }

// The X window a window is a child of, as xwininfo names it; 0 for none.
unsigned long parentOf(unsigned long window) {
  std::istringstream lines(run({"/usr/bin/xwininfo", "-tree", "-id", std::to_string(window)}));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("Parent window id: ");
    if (at != std::string::npos) return std::stoul(line.substr(at + 18), nullptr, 16);
  }
  return 0;
}

// Whether the window sits inside the tray (a window of trayer's), not on its own.
bool inTray(WId window) {
  unsigned long at = window;
  for (int depth = 0; depth < 8 && at != 0; ++depth) {
    at = parentOf(at);
    if (at != 0 &&
        has(run({"/usr/bin/xprop", "-id", std::to_string(at), "WM_CLASS"}), "\"trayer\"")) {
      return true;
    }
  }
  return false;
}

// The tray icon's own window, which Qt makes as a plain top-level widget.
QWidget* trayIconWindow() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (QByteArray(window->metaObject()->className()) == "QSystemTrayIconSys") return window;
  }
  return nullptr;
}

AgentApprovalCard* makeCard() {
  ApprovalCardInputs inputs;
  inputs.request = testing::hookCommandRequest("card-1", Date{});
  inputs.decide = [](const AgentDecision&) {};
  ApprovalCardContext context;
  context.palette = [](AgentProvider p) { return iconPalette(p); };
  return new AgentApprovalCard(inputs, context);
}

class AuxiliaryWindowsX11Test : public ::testing::Test {
 protected:
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  MockAgentService service{settings};
  QtActivationPolicy policy;
  AuxiliaryWindows windows{
      {[] { return std::make_unique<WindowController>("Welcome to Zembrol"); },
       [] { return std::make_unique<WindowController>("Connect your agents"); },
       [] { return std::make_unique<WindowController>("Zembrol Settings"); },
       [this] { return std::make_unique<InspectorWindowController>(service, settings, [] {}); },
       [] { return std::make_unique<QWidget>(); }},
      policy};
};

TEST_F(AuxiliaryWindowsX11Test, ASettingsWindowLeavesTheCardAPanelAndTheTrayIconInTheTray) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs in the shared X session";
  policy.setPolicy(ActivationPolicy::accessory);  // as at launch

  QSystemTrayIcon tray(QIcon(QPixmap::fromImage(statusIcon(false, false, {}, 1).image)));
  tray.show();
  QWidget* trayWindow = nullptr;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    trayWindow = trayIconWindow();
    return trayWindow && trayWindow->isVisible() && inTray(trayWindow->winId());
  })) << "the icon never docked in the tray";
  const Qt::WindowFlags trayFlags = trayWindow->windowFlags();

  AgentApprovalCard* card = makeCard();
  std::unique_ptr<PanelWindow> panel = makeHudPanel(defaults);
  panel->setContentView(card);
  panel->setContentSize({static_cast<double>(card->width()), static_cast<double>(card->height())});
  panel->setFrame(
      rectFromQt(QRectF(300, 200, card->width(), card->height()), primaryScreenGeometry()), false);
  panel->orderFrontRegardless();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(card->window()));
  const auto cardTraits = [&] { return traitsOf(card->window()->winId()); };
  ASSERT_TRUE(testing::processEventsUntil([&] { return cardTraits().kept(); }))
      << "before: " << cardTraits().type << " " << cardTraits().state;
  // Once the window manager has had time enough for a wrong change to reach it.
  const auto expectUntouched = [&](const char* when) {
    QTest::qWait(300);
    const PanelTraits traits = cardTraits();
    EXPECT_TRUE(traits.kept()) << when << ": " << traits.type << " " << traits.state;
    EXPECT_TRUE(card->window()->isVisible()) << when;
    EXPECT_TRUE(trayWindow == trayIconWindow() && trayWindow->isVisible() &&
                inTray(trayWindow->winId()))
        << when << ": the tray icon left the tray";
    EXPECT_EQ(trayWindow->windowFlags(), trayFlags) << when;
  };

  windows.showSettings();
  QWidget* settingsWindow = windows.settings().window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(settingsWindow));
  EXPECT_EQ(policy.policy(), ActivationPolicy::regular);
  // The settings window itself is an ordinary window now, in the taskbar.
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return windowType(settingsWindow->winId()) == "_NET_WM_WINDOW_TYPE_NORMAL"; }));
  expectUntouched("during");

  settingsWindow->close();
  windows.updateActivationPolicy();
  EXPECT_EQ(policy.policy(), ActivationPolicy::accessory);
  expectUntouched("after");
  panel->close();
}

TEST(EnrollmentAlertX11Test, TheAlertIsOnEveryDesktop) {
  std::string desktop;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    testing::processEventsUntil([&] {
      desktop = property(dialog->winId(), "_NET_WM_DESKTOP");
      return has(desktop, "4294967295");
    });
    dialog->findChild<QPushButton*>("dontAllow")->click();
  });
  const auto result = showEnrollmentAlert({"Is this your phone?", "Type the 4 digits", 120s});
  EXPECT_EQ(result.ending, EnrollmentPrompt::Ending::dontAllow);
  EXPECT_TRUE(has(desktop, "4294967295")) << desktop;
}

}  // namespace
}  // namespace zembrol
