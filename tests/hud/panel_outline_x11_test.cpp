// Rounded panels in an X session with no compositing manager (openbox alone): the card's window
// takes the shape of its outline, so its corners show the desktop rather than black, and it is
// translucent again while a compositor (a real xcompmgr, started here) owns the screen; the
// corner pill and the queue columns take their outlines' shapes too.

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "approval/agent_approval_card.h"
#include "approval/corner_pill.h"
#include "approval/popup_panels.h"
#include "approval/queue_columns.h"
#include "approval/queue_layout.h"
#include "hud/hud_panel.h"
#include "hud/hud_renderer_view.h"
#include "hud/panel_outline.h"
#include "model/agent_colors.h"
#include "platform/compositor_watch.h"
#include "platform/screens.h"
#include "support/child_process.h"
#include "support/in_memory_user_defaults.h"
#include "support/event_loop_wait.h"
#include "support/sample_requests.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// The desktop's colour, set on the root window: what a corner must show.
const QColor kDesktop(0x3a, 0x6e, 0xa5);

bool settleUntil(const std::function<bool()>& condition) {
  return testing::processEventsUntil(condition, 10s);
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

  static NormalizedAgentRequest command(std::string id, AgentProvider provider,
                                        std::string summary) {
    NormalizedAgentRequest request =
        testing::hookCommandRequest(std::move(id), systemClock().now());
    request.provider = provider;
    request.summary = std::move(summary);
    return request;
  }
  static ApprovalCardContext context() {
    ApprovalCardContext context;
    context.palette = [](AgentProvider p) { return iconPalette(p); };
    return context;
  }
  // `view` in a card panel as the popups show it.
  void showInPanel(QWidget* view, QPoint topLeft) {
    m_panel = makeHudPanel(m_defaults);
    m_panel->setContentView(view);
    m_panel->setContentSize(
        {static_cast<double>(view->width()), static_cast<double>(view->height())});
    m_panel->setFrame(onScreen({topLeft, view->size()}), false);
    m_panel->orderFrontRegardless();
  }
  // A card with a long command.
  AgentApprovalCard* showCard(QPoint topLeft) {
    ApprovalCardInputs inputs;
    inputs.request = command("shape-1", AgentProvider::claudeCode,
                             "cmake --build build -j3 --target approval_tests");
    inputs.style = ApprovalCardStyle::corner;
    auto* card = new AgentApprovalCard(inputs, context());
    showInPanel(card, topLeft);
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

  ASSERT_TRUE(settleUntil([&] {
    return pixelAt(corner) == kDesktop && pixelAt(farCorner) == kDesktop;
  })) << "corner "
      << quoted(pixelAt(corner)) << ", far corner " << quoted(pixelAt(farCorner));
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
  auto compositor =
      std::make_unique<testing::ChildProcess>("/usr/bin/xcompmgr", std::vector<std::string>{});
  EXPECT_TRUE(settleUntil([&] {
    return CompositorWatch::instance().compositing() && window->mask().isEmpty();
  })) << "the compositor was not noticed";
  // It goes: the shape comes back.
  compositor->kill(SIGTERM);
  compositor->wait();
  compositor.reset();
  EXPECT_TRUE(settleUntil([&] {
    return !CompositorWatch::instance().compositing() && !window->mask().isEmpty();
  })) << "the compositor's end was not noticed";
  EXPECT_TRUE(settleUntil([&] { return pixelAt(corner) == kDesktop; })) << quoted(pixelAt(corner));
}

TEST_F(PanelOutlineX11Test, ThePillTakesTheShapeOfItsCapsuleAndCloseButton) {
  PillModel model;
  model.setProviders({AgentProvider::claudeCode, AgentProvider::codex});
  model.setShowClose(true);
  auto* pill = new CornerPill(
      model, [] {}, [] {}, context());
  showInPanel(pill, {700, 120});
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

// Columns of different heights: the window follows their outline, so the room under the
// shorter column shows the desktop.
TEST_F(PanelOutlineX11Test, TheQueueColumnsTakeTheShapeOfTheirOutline) {
  QueueColumnsInputs inputs;
  inputs.groups = {{AgentProvider::claudeCode,
                    {command("c1", AgentProvider::claudeCode, "git status"),
                     command("c2", AgentProvider::claudeCode, "cargo build")}},
                   {AgentProvider::codex, {command("x1", AgentProvider::codex, "npm test")}}};
  inputs.maxColumnHeight = 600;
  inputs.availableWidth = 900;
  auto* columns = new QueueColumnsContainer(inputs, context());
  showInPanel(columns, {200, 300});
  QWidget* window = columns->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const auto shapedToOutline = [&] {
    const QRegion expected = outlineRegion(columns->outline().translated(columns->pos()), 1);
    return !expected.isEmpty() && window->mask() == expected;
  };
  ASSERT_TRUE(settleUntil(shapedToOutline));
  const std::vector<ColumnGeometry> frames = columns->columnFrames();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_NE(frames[0].height, frames[1].height);
  const ColumnGeometry& shorter = frames[0].height < frames[1].height ? frames[0] : frames[1];
  const QRegion mask = window->mask();
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));
  EXPECT_TRUE(
      mask.contains(QPoint(qRound(shorter.x + shorter.width / 2), qRound(shorter.height / 2))));
  EXPECT_FALSE(
      mask.contains(QPoint(qRound(shorter.x + shorter.width / 2), qRound(shorter.height) + 4)))
      << "under the shorter column the desktop shows";
}

// The capsule of a request waiting, pulsing: its window keeps the line alone, and every pixel
// it shows is the line's colour at its full strength, never darkened towards black at the
// line's edge or on a fainter frame of the pulse.
TEST_F(PanelOutlineX11Test, TheCapsulesLineShowsNoDarkEdgeWithoutACompositor) {
  auto* container = new HudGlowContainer;
  auto* renderer = new HudRendererView;
  container->addRenderer(renderer);
  container->resize(164, 38);
  renderer->setViewFrame({26, 26, 112, 12});
  renderer->requestLayout();
  renderer->setLiveGlow(LiveGlowStyle{{{AgentProvider::claudeCode, true, true}}, 1});
  m_panel = makeHudPanel(m_defaults);
  m_panel->setIgnoresMouseEvents(true);
  m_panel->setContentView(container);
  m_panel->setContentSize({164, 38});
  const QPoint topLeft(400, 200);
  m_panel->setFrame(onScreen({topLeft, QSize(164, 38)}), false);
  m_panel->orderFrontRegardless();
  QWidget* window = container->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(settleUntil([&] { return !window->mask().isEmpty(); }));
  int shown = 0;
  int darkest = 255;
  int brightest = 0;
  for (int frame = 0; frame < 6; ++frame) {
    QTest::qWait(110);  // frames of the pulse apart
    const QImage screen = screenAt(QRect(topLeft, QSize(164, 38)));
    for (int y = 0; y < screen.height(); ++y) {
      for (int x = 0; x < screen.width(); ++x) {
        const QColor pixel = screen.pixelColor(x, y);
        if (pixel == kDesktop) continue;
        ++shown;
        darkest = std::min(darkest, pixel.value());
        brightest = std::max(brightest, pixel.value());
      }
    }
  }
  ASSERT_GT(shown, 0) << "the line shows";
  EXPECT_GE(darkest, brightest * 78 / 100)
      << "a pixel darker than the line: " << darkest << " against " << brightest;
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
  screenAt(QRect(topLeft, QSize(164, 38)))
      .save(QString::fromUtf8(ZEMBROL_TEST_ARTIFACTS_DIR) + "/capsule-without-compositor.png");
}

}  // namespace
}  // namespace zembrol
