// Rounded panels in an X session with no compositing manager (openbox alone): the card's window
// takes the shape of its outline, so its corners show the desktop rather than black, and it is
// translucent again while a compositor (a real xcompmgr, started here) owns the screen.

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "approval/agent_approval_card.h"
#include "approval/corner_pill.h"
#include "approval/popup_panels.h"
#include "hud/hud_panel.h"
#include "model/agent_colors.h"
#include "platform/compositor_watch.h"
#include "platform/screens.h"
#include "support/child_process.h"
#include "support/in_memory_user_defaults.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// The desktop's colour, set on the root window: what a corner must show.
const QColor kDesktop(0x3a, 0x6e, 0xa5);

bool settleUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  return testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return condition();
      },
      timeout);
}

// What the screen shows in `area` (global coordinates): the root window's contents, which hold
// every window when nothing composites.
QImage screenAt(QRect area) {
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .toImage();
}

QColor pixelAt(QPoint global) { return screenAt(QRect(global, QSize(1, 1))).pixelColor(0, 0); }

Rect onScreen(QRect qtRect) { return rectFromQt(QRectF(qtRect), primaryScreenGeometry()); }

std::string quoted(const QColor& color) { return color.name().toStdString(); }

class PanelOutlineX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const testing::ProcessResult set =
        testing::runProcess("/usr/bin/xsetroot", {"-solid", kDesktop.name().toStdString()}, "");
    ASSERT_TRUE(set.exited && set.exitStatus == 0) << set.err;
  }

  // A card with a long command, shown in a card panel as the popups show it.
  AgentApprovalCard* showCard(QPoint topLeft) {
    NormalizedAgentRequest request;
    request.id = "shape-1";
    request.provider = AgentProvider::claudeCode;
    request.projectName = "zembrol";
    request.requestType = AgentRequestType::bashCommand;
    request.title = "Run a command";
    request.summary = "cmake --build build -j3 --target approval_tests";
    request.risk = RequestRisk::low;
    request.origin = AgentRequestOrigin::claudeHook;
    request.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
    ApprovalCardInputs inputs;
    inputs.request = request;
    inputs.style = ApprovalCardStyle::corner;
    ApprovalCardContext context;
    context.palette = [](AgentProvider p) { return iconPalette(p); };
    auto* card = new AgentApprovalCard(inputs, context);
    m_panel = makeHudPanel(m_defaults);
    m_panel->setContentView(card);
    m_panel->setContentSize({static_cast<double>(card->width()), static_cast<double>(card->height())});
    m_panel->setFrame(onScreen({topLeft, card->size()}), false);
    m_panel->orderFrontRegardless();
    return card;
  }

  testing::InMemoryUserDefaults m_defaults;
  std::unique_ptr<PanelWindow> m_panel;
};

TEST_F(PanelOutlineX11Test, ACardShowsTheDesktopAtItsCornersUntilACompositorDrawsTheScreen) {
  ASSERT_FALSE(CompositorWatch::instance().compositing()) << "this session has no compositor";
  AgentApprovalCard* card = showCard({300, 200});
  QWidget* window = card->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const QRect frame(window->mapToGlobal(QPoint(0, 0)), window->size());
  const QPoint corner = frame.topLeft() + QPoint(2, 2);
  const QPoint farCorner = frame.bottomRight() - QPoint(2, 2);
  const QPoint middle = frame.center();

  ASSERT_TRUE(settleUntil([&] { return pixelAt(corner) == kDesktop && pixelAt(farCorner) == kDesktop; }))
      << "corner " << quoted(pixelAt(corner)) << ", far corner " << quoted(pixelAt(farCorner));
  EXPECT_NE(pixelAt(middle), kDesktop) << "the card itself is drawn";
  EXPECT_NE(pixelAt(middle), QColor(Qt::black));
  // Just inside the rounded edge the card is drawn; just outside it the desktop shows.
  EXPECT_NE(pixelAt({frame.left() + 2, middle.y()}), kDesktop);
  EXPECT_TRUE(window->mask().contains(QPoint(window->width() / 2, 1)));
  EXPECT_FALSE(window->mask().contains(QPoint(1, 1)));
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
  screenAt(frame.adjusted(-24, -24, 24, 24))
      .save(QString::fromUtf8(ZEMBROL_TEST_ARTIFACTS_DIR) + "/card-without-compositor.png");

  // A compositor takes the screen: the window is translucent, unshaped, again.
  auto compositor = std::make_unique<testing::ChildProcess>("/usr/bin/xcompmgr", std::vector<std::string>{});
  EXPECT_TRUE(settleUntil([&] { return CompositorWatch::instance().compositing() && window->mask().isEmpty(); }))
      << "the compositor was not noticed";
  // It goes: the shape comes back.
  compositor->kill(SIGTERM);
  compositor->wait();
  compositor.reset();
  EXPECT_TRUE(settleUntil([&] { return !CompositorWatch::instance().compositing() && !window->mask().isEmpty(); }))
      << "the compositor's end was not noticed";
  EXPECT_TRUE(settleUntil([&] { return pixelAt(corner) == kDesktop; })) << quoted(pixelAt(corner));
}

TEST_F(PanelOutlineX11Test, ThePillTakesTheShapeOfItsCapsuleAndCloseButton) {
  PillModel model;
  model.setProviders({AgentProvider::claudeCode, AgentProvider::codex});
  model.setShowClose(true);
  ApprovalCardContext context;
  context.palette = [](AgentProvider p) { return iconPalette(p); };
  auto* pill = new CornerPill(model, [] {}, [] {}, context);
  std::unique_ptr<PanelWindow> panel = makeHudPanel(m_defaults);
  panel->setContentView(pill);
  panel->setContentSize({static_cast<double>(pill->width()), static_cast<double>(pill->height())});
  panel->setFrame(onScreen({QPoint(700, 120), pill->size()}), false);
  panel->orderFrontRegardless();
  QWidget* window = pill->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const CornerPill::Layout l = pill->layout();
  ASSERT_TRUE(settleUntil([&] { return !window->mask().isEmpty(); }));
  const QRegion mask = window->mask();
  EXPECT_TRUE(mask.contains(l.capsule.center().toPoint()));
  EXPECT_FALSE(mask.contains(QPoint(0, 0))) << "the margin round the capsule shows the desktop";
  EXPECT_FALSE(mask.contains(QPoint(window->width() - 1, window->height() - 1)));
  if (!l.closeButton.isEmpty()) {
    EXPECT_TRUE(mask.contains(l.closeButton.center().toPoint()));
  }
}

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
