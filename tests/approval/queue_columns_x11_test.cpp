// The queue columns in a real panel of the shared X session: the coordinator shows four
// agents' requests in the corner of the screen, and the screen is saved for a look by eye.

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>
#include <gtest/gtest.h>

#include <filesystem>

#include "approval/approval_popup_coordinator.h"
#include "approval/click_guard.h"
#include "approval/queue_columns.h"
#include "model/agent_colors.h"
#include "platform/qt_scheduler.h"
#include "platform/screens.h"
#include "support/child_process.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

NormalizedAgentRequest request(std::string id, AgentProvider provider, std::string summary,
                               RequestRisk risk, int age) {
  NormalizedAgentRequest r;
  r.id = std::move(id);
  r.provider = provider;
  r.sessionID = "session-" + r.id;
  r.projectName = "zembrol";
  r.requestType = AgentRequestType::bashCommand;
  r.title = "Command";
  r.summary = std::move(summary);
  r.risk = risk;
  r.origin = AgentRequestOrigin::claudeHook;
  r.createdAt = systemClock().now() - std::chrono::seconds(age);
  r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::allowForSession(),
                          AgentDecision::deny()};
  return r;
}

// One 1280 by 800 screen whose coordinator shows its requests in columns at once.
struct ColumnsOnOneScreen {
  explicit ColumnsOnOneScreen(const Clock* cardClock = nullptr) : clock(cardClock) {}
  static ScreenInfo hdmi() {
    ScreenInfo screen;
    screen.name = "HDMI-1";
    screen.frame = {0, 0, 1280, 800};
    screen.visibleFrame = {0, 0, 1280, 800};
    return screen;
  }
  ApprovalPopupCoordinator::Environment environment() {
    ApprovalPopupCoordinator::Environment env;
    env.clock = clock;
    env.defaults = &defaults;
    env.screens = &screens;
    env.scheduler = &scheduler;
    env.palette = [](AgentProvider p) { return iconPalette(p); };
    return env;
  }

  const Clock* clock = nullptr;  // null: the system clock
  std::function<void(const std::string&, const AgentDecision&)> onDecision;
  testing::InMemoryUserDefaults defaults;
  QtScheduler scheduler;
  AgentRequestStore store;
  ScreenInfo screen = hdmi();
  StaticScreenSource screens{{screen}};
  ApprovalPopupCoordinator coordinator{
      store,
      {[] { return ApprovalPopupMode::automaticallyShow; },
       [] { return QueueLayoutMode::columns; },
       {},
       {}},
      [this](const std::string& id, const AgentDecision& decision) {
        if (onDecision) onDecision(id, decision);
      },
      environment()};
};

TEST(QueueColumnsX11Test, TheCoordinatorsPanelShowsTheColumnsOnScreen) {
  ColumnsOnOneScreen on;
  auto& [clock, onDecision, defaults, scheduler, store, screen, screens, coordinator] = on;
  store.upsert(
      request("c1", AgentProvider::claudeCode, "rm -rf build/", RequestRisk::destructive, 50));
  store.upsert(request("c2", AgentProvider::claudeCode, "git status", RequestRisk::low, 40));
  store.upsert(request("x1", AgentProvider::codex, "cargo test --workspace", RequestRisk::low, 30));
  store.upsert(request("o1", AgentProvider::openCode, "npm install", RequestRisk::medium, 20));
  store.upsert(
      request("g1", AgentProvider::chatGPT, "python3 tools/report.py", RequestRisk::low, 10));
  coordinator.evaluate();

  QueueColumnsContainer* columns = coordinator.cornerColumns(screen.identifier());
  ASSERT_NE(columns, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(columns->window()));
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return columns->window()->windowOpacity() > 0.99 || columns->isVisible();
      },
      5s));
  QTest::qWait(800);  // the entrance and the spring settle
  EXPECT_EQ(columns->columnLayout().visible.size(), 4u);
  const std::filesystem::path dir = ZEMBROL_TEST_ARTIFACTS_DIR;
  std::filesystem::create_directories(dir);
  testing::runProcess("/usr/bin/import",
                      {"-window", "root", (dir / "queue-columns-x11.png").string()}, "");
  EXPECT_TRUE(std::filesystem::exists(dir / "queue-columns-x11.png"));
  coordinator.teardown();
  // The closed panels go on the scheduler's next turn, while it still exists.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Two frames of a column expanding, saved for a look by eye: early in the spring, the new cells
// still faint and the column's lower part not yet revealed; then at its end.
TEST(QueueColumnsX11Test, AColumnExpandingIsSavedInTwoFrames) {
  ColumnsOnOneScreen on;
  auto& [clock, onDecision, defaults, scheduler, store, screen, screens, coordinator] = on;
  // Four requests: the expanded column still fits the 800-point screen, so it grows.
  const char* commands[] = {"git status", "cargo build", "npm test", "make lint"};
  for (int i = 0; i < 4; ++i) {
    store.upsert(request("c" + std::to_string(i), AgentProvider::claudeCode, commands[i],
                         i == 3 ? RequestRisk::high : RequestRisk::low, 50 - i));
  }
  coordinator.evaluate();
  QueueColumnsContainer* columns = coordinator.cornerColumns(screen.identifier());
  ASSERT_NE(columns, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(columns->window()));
  QTest::qWait(800);  // the entrance settles
  QueueColumnView* column = columns->column(AgentProvider::claudeCode);
  ASSERT_NE(column, nullptr);
  ASSERT_NE(column->footer(), nullptr);
  const int collapsed = column->fullHeight();
  column->footer()->click();
  QPointer<QVariantAnimation> motion = column->motion();
  ASSERT_NE(motion, nullptr);
  motion->pause();
  const std::filesystem::path dir = ZEMBROL_TEST_ARTIFACTS_DIR;
  std::filesystem::create_directories(dir);
  const auto frame = [&](int ms, const std::string& name) {
    motion->setCurrentTime(ms);
    QTest::qWait(300);  // painted and shown by the X server
    const std::filesystem::path file = dir / name;
    testing::runProcess("/usr/bin/import", {"-window", "root", file.string()}, "");
    EXPECT_TRUE(std::filesystem::exists(file));
  };
  frame(90, "queue-column-expanding-1.png");
  const int revealed = column->mask().boundingRect().height();
  EXPECT_GT(revealed, collapsed);
  EXPECT_LT(revealed, column->fullHeight());
  frame(motion->duration(), "queue-column-expanding-2.png");  // the end stops it
  EXPECT_TRUE(motion.isNull() || motion->state() == QAbstractAnimation::Stopped);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(column->motion(), nullptr);
  EXPECT_TRUE(column->mask().isEmpty());
  coordinator.teardown();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void xdotool(const std::vector<std::string>& arguments) {
  const auto result = testing::runProcess("/usr/bin/xdotool", arguments, "");
  ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
}

// A double-click on the first "Deny" of a three-request column, with the real pointer: the
// first click denies the first request, whose cell goes; the second lands on the request that
// slid under the pointer, which the user never saw, and is ignored while the buttons look
// inactive. Once the moment has passed the buttons look live again, and a deliberate click
// answers the next request even though the pointer has hardly moved.
TEST(QueueColumnsX11Test, ADoubleClickOnDenyDeniesOnlyTheRequestUnderThePointer) {
  testing::ManualClock manualClock;
  ColumnsOnOneScreen on(&manualClock);
  auto& store = on.store;
  std::vector<std::string> denied;
  on.onDecision = [&](const std::string& id, const AgentDecision& decision) {
    EXPECT_EQ(decision, AgentDecision::deny());
    denied.push_back(id);
    // As the application does: the answered request leaves the store, the panel follows.
    QTimer::singleShot(0, [&, id] {
      on.store.withdraw(id);
      on.coordinator.evaluate();
    });
  };
  for (int i = 0; i < 3; ++i) {
    store.upsert(request("c" + std::to_string(i), AgentProvider::claudeCode, "rm -rf build/",
                         RequestRisk::high, 50 - i));
  }
  on.coordinator.evaluate();
  QueueColumnsContainer* columns = on.coordinator.cornerColumns(on.screen.identifier());
  ASSERT_NE(columns, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(columns->window()));
  QTest::qWait(800);  // the entrance settles
  const auto denyOfFirstCell = [&]() -> QAbstractButton* {
    QueueColumnView* column = columns->column(AgentProvider::claudeCode);
    if (!column || column->cells().empty()) return nullptr;
    for (auto* button : column->cells().front()->findChildren<QueueCellButton*>()) {
      if (button->text() == "Deny" && button->isVisible()) return button;
    }
    return nullptr;
  };
  QAbstractButton* deny = denyOfFirstCell();
  ASSERT_NE(deny, nullptr);
  const QPoint target = deny->mapToGlobal(deny->rect().center());
  xdotool({"mousemove", "--sync", std::to_string(target.x()), std::to_string(target.y())});
  // Run beside the event loop, so the first click is answered before the second comes.
  QProcess doubleClick;
  doubleClick.start("/usr/bin/xdotool", {"click", "--repeat", "2", "--delay", "150", "1"});
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return doubleClick.state() == QProcess::NotRunning;
      },
      5s));
  QTest::qWait(1000);  // both clicks delivered, the column settled
  EXPECT_EQ(denied, (std::vector<std::string>{"c0"}));
  ASSERT_EQ(columns->column(AgentProvider::claudeCode)->cells().size(), 2u);

  // The manual clock holds the moment open: the buttons are drawn as not yet active.
  ASSERT_TRUE(columns->clickGuard().isArmed());
  deny = denyOfFirstCell();
  ASSERT_NE(deny, nullptr);
  EXPECT_TRUE(looksInactive(deny));
  const QRect denyOnScreen(deny->mapToGlobal(QPoint(0, 0)), deny->size());
  const std::filesystem::path dir = ZEMBROL_TEST_ARTIFACTS_DIR;
  std::filesystem::create_directories(dir);
  const auto shot = [&](const char* name) {
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    image.save(QString::fromStdString((dir / name).string()));
    long sum = 0;
    for (int y = denyOnScreen.top(); y <= denyOnScreen.bottom(); ++y) {
      for (int x = denyOnScreen.left(); x <= denyOnScreen.right(); ++x) {
        sum += qGray(image.pixel(x, y));
      }
    }
    return sum;
  };
  const long faded = shot("queue-click-guard-armed.png");

  manualClock.advance(ClickGuard::kQuietPeriod);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return !columns->clickGuard().isArmed();
      },
      5s))
      << "the moment did not end by itself";
  QTest::qWait(100);  // repainted
  deny = denyOfFirstCell();
  ASSERT_NE(deny, nullptr);
  EXPECT_FALSE(looksInactive(deny));
  EXPECT_GT(shot("queue-click-guard-lifted.png"), faded * 11 / 10)
      << "Deny looks as it did while ignoring clicks";
  // A hand on a touchpad: the pointer drifts by two pixels, then clicks.
  const QPoint next = deny->mapToGlobal(deny->rect().center());
  xdotool({"mousemove", "--sync", std::to_string(next.x() + 2), std::to_string(next.y())});
  xdotool({"click", "1"});
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return denied.size() == 2;
      },
      5s));
  EXPECT_EQ(denied, (std::vector<std::string>{"c0", "c1"}));
  on.coordinator.teardown();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace zembrol
