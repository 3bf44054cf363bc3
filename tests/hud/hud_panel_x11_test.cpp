// HUD panels as real windows in the shared X session: a display-only panel lets a click reach
// the window below and never takes the focus; a card panel takes the focus when clicked, and
// typing reaches its answer field. Read with xprop, driven with xdotool.

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "approval/agent_approval_card.h"
#include "approval/popup_panels.h"
#include "hud/hud_panel.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "support/child_process.h"
#include "support/in_memory_user_defaults.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

std::string run(const std::vector<std::string>& command) {
  return testing::runProcess(command[0], {command.begin() + 1, command.end()}, "").out;
}

// One xdotool call does both steps, and --sync waits for the pointer to arrive before the click;
// otherwise the press could land at the old position. Qt's global coordinates are used as screen
// pixels.
void clickAt(QPoint global) {
  run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(global.x()),
       std::to_string(global.y()), "click", "1"});
}

bool settleUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  return testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return condition();
      },
      timeout);
}

// Reads the property back from the X server, where the window manager keeps it up to date. A
// request it has not yet handled does not show, so the first read after a change is polled.
std::string property(QWidget* window, const char* name) {
  return run({"/usr/bin/xprop", "-id", std::to_string(window->winId()), name});
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
  run({"/usr/bin/import", "-window", "root", std::string(ZEMBROL_TEST_ARTIFACTS_DIR) + "/" + name});
}

class ClickTarget final : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// Lets the tests write positions in Qt's coordinates, from the top left, while panels take the
// app's own. Frames are compared after the same conversion.
Rect onScreen(QRect qtRect) { return rectFromQt(QRectF(qtRect), primaryScreenGeometry()); }

TEST(HudPanelX11Test, ADisplayPanelLetsTheClickThroughAndStaysUnfocused) {
  ClickTarget below;
  below.setWindowTitle("below");
  below.setGeometry(100, 120, 420, 300);
  below.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));

  testing::InMemoryUserDefaults defaults;
  // The panel, 160 to 400 across and 180 to 300 down, lies wholly over the target window, so no
  // click on it can reach the target past its side.
  HudPanel panel(onScreen({160, 180, 240, 120}), /*canType=*/false, defaults);
  // Without a painted face a click could pass simply because nothing is there; here it falls on
  // visible pixels.
  auto* face = new QWidget;
  face->setAutoFillBackground(true);
  face->setPalette(QPalette(QColor(200, 40, 40, 200)));
  panel.setContentView(face);
  panel.orderFrontRegardless();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.window()));
  EXPECT_EQ(panel.frame(), onScreen({160, 180, 240, 120}));

  // The centre of the panel: 160 + 120 across and 180 + 60 down.
  clickAt({280, 240});
  ASSERT_TRUE(settleUntil([&] { return below.presses == 1; }))
      << "the click did not reach the window below";
  EXPECT_FALSE(panel.window()->isActiveWindow());
  EXPECT_FALSE(panel.isKeyWindow());
  screenshot("hud-panel-click-through.png");
}

TEST(HudPanelX11Test, AStickyProfileShowsThePanelOnEveryDesktopAndNoTaskbar) {
  testing::InMemoryUserDefaults defaults;
  // Stored before the panel is built on the same defaults, so the profile is in place whenever the
  // panel looks it up. The second profile below gets a panel of its own for the same reason.
  storeWindowProfile(defaults, HudWindowProfile::baseline);
  HudPanel panel(onScreen({600, 40, 100, 30}), /*canType=*/true, defaults);
  panel.orderFrontRegardless();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.window()));
  ASSERT_TRUE(settleUntil([&] {
    // 4294967295 is 0xFFFFFFFF, the value by which the window manager standard marks a window as
    // being on all desktops.
    return property(panel.window(), "_NET_WM_DESKTOP").find("4294967295") != std::string::npos;
  })) << property(panel.window(), "_NET_WM_DESKTOP");
  EXPECT_TRUE(panel.isOnActiveSpace());
  ASSERT_TRUE(settleUntil([&] {
    return property(panel.window(), "_NET_WM_STATE").find("SKIP_TASKBAR") != std::string::npos;
  })) << property(panel.window(), "_NET_WM_STATE");
  EXPECT_NE(property(panel.window(), "_NET_WM_STATE").find("SKIP_PAGER"), std::string::npos);
  EXPECT_NE(property(panel.window(), "_NET_WM_STATE").find("ABOVE"), std::string::npos);

  // The default profile puts it on the current desktop instead.
  storeWindowProfile(defaults, HudWindowProfile::activeSpace);
  HudPanel current(onScreen({720, 40, 100, 30}), true, defaults);
  current.orderFrontRegardless();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(current.window()));
  EXPECT_TRUE(settleUntil([&] {
    // xprop prints the value after an equals sign, so this matches desktop 0 and not the
    // all-desktops number. It expects the session to be on its first desktop.
    return property(current.window(), "_NET_WM_DESKTOP").find("= 0") != std::string::npos;
  })) << property(current.window(), "_NET_WM_DESKTOP");
  EXPECT_TRUE(current.isOnActiveSpace());
}

TEST(HudPanelX11Test, AClickedCardPanelTakesTheFocusAndTyping) {
  NormalizedAgentRequest question;
  question.id = "typed-1";
  question.provider = AgentProvider::claudeCode;
  question.projectName = "P";
  question.requestType = AgentRequestType::freeText;
  question.title = "Question";
  question.summary = "What should the file be called?";
  question.risk = RequestRisk::low;
  question.origin = AgentRequestOrigin::claudeHook;
  // The only decision offered is a template, so the card has to produce the answer from what is
  // typed into its field.
  question.availableDecisions = {
      AgentDecision::typedAnswerTemplate("What should the file be called?")};
  // Declared before the panel, so it outlives the card whose callback appends to it by reference.
  std::vector<AgentDecision> decided;
  ApprovalCardInputs inputs;
  inputs.request = question;
  inputs.decide = [&](const AgentDecision& d) { decided.push_back(d); };
  ApprovalCardContext context;
  context.palette = [](AgentProvider p) { return iconPalette(p); };
  auto* card = new AgentApprovalCard(inputs, context);

  testing::InMemoryUserDefaults defaults;
  std::unique_ptr<PanelWindow> panel = makeHudPanel(defaults);
  panel->setContentView(card);
  // The content size comes from the card itself, and the frame that follows has the same width and
  // height, so the two calls agree and the second merely places the panel.
  panel->setContentSize({static_cast<double>(card->width()), static_cast<double>(card->height())});
  panel->setFrame(onScreen({300, 200, card->width(), card->height()}), false);
  panel->orderFrontRegardless();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(card->window()));
  // Must be false here, or the focus found after the click would prove nothing about the click.
  EXPECT_FALSE(panel->isKeyWindow()) << "shown without taking the focus";

  auto* field = card->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  // The field is found through the widget tree and mapped to the screen, so the test does not
  // depend on the card's layout.
  clickAt(field->mapToGlobal(field->rect().center()));
  ASSERT_TRUE(settleUntil([&] { return panel->isKeyWindow(); }))
      << "the clicked card did not take the focus";
  // xdotool sends the keys to the window that has the focus, which is why the wait above comes
  // first. The 20 ms between keys let the field take them in order.
  run({"/usr/bin/xdotool", "type", "--delay", "20", "notes.txt"});
  ASSERT_TRUE(settleUntil([&] { return field->text() == "notes.txt"; }))
      << field->text().toStdString();
  screenshot("hud-card-panel-typed.png");
  run({"/usr/bin/xdotool", "key", "Return"});
  ASSERT_TRUE(settleUntil([&] { return !decided.empty(); }));
  // The expected value is filled in from the same template, so the whole decision is compared and
  // not just its text.
  EXPECT_EQ(decided[0], *question.availableDecisions[0].typedAnswer("notes.txt"));
}

}  // namespace
}  // namespace zembrol
