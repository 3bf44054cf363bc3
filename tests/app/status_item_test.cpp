/*
 * Checks the tray icon's menu and tooltip by reading the QMenu that a StatusItem builds, without
 * opening it on screen. The fixture's fields stand behind the Source callbacks, and the Actions
 * callbacks log what was chosen in one list. A test sets the fields, calls rebuildMenu, finds an
 * item by its title and triggers it, then reads the list or the changed field. After changing what
 * the menu should show, the tests rebuild it and look the action up again; the glow item alone is
 * checked for changing its title without a rebuild.
 */
#include "app/status_item.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QMenu>

#include "support/qt_application.h"
#include "support/manual_clock.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Snapshot = LiveActivityTracker::SessionSnapshot;

class StatusItemTest : public ::testing::Test {
 protected:
  // Qt wants its application object before a widget such as QMenu exists, so it is made here,
  // ahead of the test body that calls make().
  StatusItemTest() { testing::qtApplication(); }

  std::optional<LiveGlowStyle> style;
  std::vector<Snapshot> sessions;
  HudVisibilityPolicy visibility;
  testing::ManualClock clock;
  bool requestWaiting = false;
  std::vector<std::string> triggered;

  // The callbacks capture the fixture and read its fields when called, so a test may change a
  // field after the item is made. The item must not outlive the fixture; the tests keep it in a
  // local variable.
  std::unique_ptr<StatusItem> make() {
    StatusItem::Source source;
    source.liveStyle = [this] { return style; };
    source.sessions = [this](Date) { return sessions; };
    source.visibility = [this] { return visibility; };
    source.primaryColor = [](AgentProvider) { return QColor(Qt::blue); };
    source.requestWaiting = [this] { return requestWaiting; };
    source.clock = &clock;
    StatusItem::Actions actions;
    // Writes the toggled policy back to the field that the source reads, so the item sees the new
    // state right after the action, as it would in the shell.
    actions.toggleHUD = [this] {
      triggered.push_back("toggleHUD");
      visibility = visibility.toggled();
    };
    actions.showOnboarding = [this] { triggered.push_back("showOnboarding"); };
    actions.answerRequest = [this] { triggered.push_back("answerRequest"); };
    actions.showSetup = [this] { triggered.push_back("showSetup"); };
    actions.showSettings = [this] { triggered.push_back("showSettings"); };
    actions.quit = [this] { triggered.push_back("quit"); };
    actions.addDeveloperItems = [](QMenu& menu) { menu.addAction("Mock Scenarios"); };
    return std::make_unique<StatusItem>(std::move(source), std::move(actions));
  }

  // Separators become "---", so one comparison covers the order of the items and the sections
  // between them.
  static std::vector<std::string> titles(QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* action : menu.actions()) {
      out.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    }
    return out;
  }
  // Matches the whole text, the ellipsis included, and gives null when no item has it. The menu
  // keeps ownership of the action.
  static QAction* find(QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions()) {
      if (action->text() == title) return action;
    }
    return nullptr;
  }

  // The state began 90 seconds before the clock's present time, which the rows show in whole
  // minutes as "working 1m".
  Snapshot session(int i, Snapshot::State state) {
    Snapshot s;
    s.id = "codex:s" + std::to_string(i);
    s.provider = AgentProvider::codex;
    s.sessionID = "s" + std::to_string(i);
    s.project = "P" + std::to_string(i);
    s.state = state;
    s.since = clock.now() - 90s;
    return s;
  }
};

TEST_F(StatusItemTest, TheStatusLineNamesTheGlowingAgents) {
  EXPECT_EQ(statusText(std::nullopt), "No agents working");
  EXPECT_EQ(statusText(LiveGlowStyle{}), "No agents working");
  // Codex alone is bright, and that is enough for the whole line to speak of a waiting answer.
  // Clearing that one flag below turns it back to "working", though the entry's other flag stays
  // set.
  LiveGlowStyle two{{{AgentProvider::claudeCode, false, false}, {AgentProvider::codex, true, true}},
                    3};
  EXPECT_EQ(statusText(two), "Claude Code, Codex: waiting for your answer");
  two.entries[1].bright = false;
  EXPECT_EQ(statusText(two), "Claude Code, Codex working");

  auto item = make();
  EXPECT_EQ(item->toolTip(), "Zembrol: No agents working");
  item->rebuildMenu(false);
  EXPECT_EQ(item->menu().accessibleName(), "Zembrol: No agents working");
}

TEST_F(StatusItemTest, TheMenuListsItsItemsInOrderWithTheirShortcuts) {
  auto item = make();
  item->rebuildMenu(false);
  EXPECT_EQ(titles(item->menu()),
            (std::vector<std::string>{"No agents working", "---", "Answer Waiting Request",
                                      "Hide Glow", "Welcome Guide\u2026", "Connect Agents\u2026",
                                      "Settings\u2026", "---", "Quit Zembrol"}));
  // The status line only informs, so it can't be chosen.
  EXPECT_FALSE(item->menu().actions()[0]->isEnabled());
  EXPECT_EQ(find(item->menu(), "Settings\u2026")->shortcut(),
            QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(find(item->menu(), "Quit Zembrol")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  for (const auto& [title, action] :
       std::vector<std::pair<QString, std::string>>{{"Welcome Guide\u2026", "showOnboarding"},
                                                    {"Connect Agents\u2026", "showSetup"},
                                                    {"Settings\u2026", "showSettings"},
                                                    {"Quit Zembrol", "quit"}}) {
    // Emptied before each trigger, so the comparison also fails if an item runs a second action
    // besides its own.
    triggered.clear();
    find(item->menu(), title)->trigger();
    EXPECT_EQ(triggered, std::vector<std::string>{action});
  }

  item->rebuildMenu(true);
  const auto developer = titles(item->menu());
  const std::vector<std::string> tail{"Settings\u2026", "---", "Developer",
                                      "Mock Scenarios", "---", "Quit Zembrol"};
  // Compared from the end, so only the last six entries count: the developer section has to sit
  // between Settings and Quit.
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), developer.rbegin()));
}

// The card can be given the keyboard from the menu, by its shortcut too: offered while a request
// waits, and at every opening as things stand then.
TEST_F(StatusItemTest, AnsweringAWaitingRequestIsOfferedOnlyWhileOneWaits) {
  auto item = make();
  item->rebuildMenu(false);
  QAction* answer = find(item->menu(), "Answer Waiting Request");
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(answer->isEnabled());
  EXPECT_EQ(answer->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
  requestWaiting = true;
  item->rebuildMenu(false);
  answer = find(item->menu(), "Answer Waiting Request");
  // Asserted before the trigger because a disabled action ignores trigger(), and the list would
  // then stay empty for a less obvious reason.
  ASSERT_TRUE(answer->isEnabled());
  answer->trigger();
  EXPECT_EQ(triggered, std::vector<std::string>{"answerRequest"});
}

TEST_F(StatusItemTest, TheGlowItemFollowsWhatTheUserWantsEvenDuringATransition) {
  auto item = make();
  // The flag holds what the user wants once the transition ends. With true the item offers "Hide
  // Glow" although the glow is suppressed now; choosing it turns the flag to false and keeps the
  // suppression.
  visibility = HudVisibilityPolicy::suppressedBySpaceTransition(true);
  item->rebuildMenu(false);
  QAction* glow = find(item->menu(), "Hide Glow");
  ASSERT_NE(glow, nullptr);
  glow->trigger();
  EXPECT_EQ(visibility, HudVisibilityPolicy::suppressedBySpaceTransition(false));
  EXPECT_EQ(glow->text(), "Show Glow");  // the title flips at once

  visibility = HudVisibilityPolicy::hiddenByUser();
  item->rebuildMenu(false);
  find(item->menu(), "Show Glow")->trigger();
  EXPECT_EQ(visibility, HudVisibilityPolicy::allowed());
}

TEST_F(StatusItemTest, AtMostEightSessionRowsAndACountOfTheRest) {
  auto item = make();
  // Eight fills the limit and nine is the first count beyond it. The same item is rebuilt for
  // both, so rows left over from the first pass would shift the indexes below.
  for (const std::size_t count : {8u, 9u}) {
    sessions.clear();
    for (std::size_t i = 0; i < count; ++i)
      sessions.push_back(session(static_cast<int>(i), Snapshot::State::working));
    item->rebuildMenu(false);
    const auto items = titles(item->menu());
    EXPECT_EQ(items[1], "---");
    EXPECT_EQ(items[2], "Sessions");
    // Index 0 is the status line, 1 a separator and 2 the heading, so P0 to P7 take 3 to 10. Index
    // 11 is then the next separator for eight sessions, or "+1 more" for nine.
    EXPECT_EQ(items[3], "Codex \u00B7 P0   working 1m");
    EXPECT_EQ(items[10], "Codex \u00B7 P7   working 1m");
    EXPECT_EQ(items[11], count == 9 ? "+1 more" : "---");
  }
  sessions.clear();  // preview mode passes none: no section at all
  item->rebuildMenu(false);
  EXPECT_EQ(titles(item->menu())[1], "---");
  // Index 1 is a separator with or without sessions, so the missing heading is what shows that the
  // section is gone.
  EXPECT_EQ(find(item->menu(), "Sessions"), nullptr);
}

}  // namespace
}  // namespace zembrol
