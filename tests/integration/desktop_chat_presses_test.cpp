// The desktop chat apps' questions mirrored into the store and answered by pressing an option
// in the app, against a fake chat-app watcher that holds its presses until the test finishes
// them.

#include "integration/desktop_chat_presses.h"

#include <gtest/gtest.h>

#include "support/fake_chat_app_watcher.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/recording_workspace.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

class DesktopChatPressesTest : public ::testing::Test {
 protected:
  DesktopChatPressesTest() : m_scheduler(m_clock), m_store(m_clock) {
    m_presses = std::make_unique<DesktopChatPresses>(
        m_scheduler, m_clock, m_store, &m_workspace, m_press,
        DesktopChatPresses::Reports{
            [this] {
              if (m_requestsChanged) m_requestsChanged();
            },
            [this](std::string text) { m_lastActionMessage = std::move(text); },
            [this] { ++m_beeps; }});
  }
  // As the manager's one door does for a desktop chat question.
  void submit(const AgentDecision& decision, const std::string& id) {
    ASSERT_TRUE(m_presses->owns(id));
    m_presses->answer(id, decision);
    m_scheduler.runPending();
  }

  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  AgentRequestStore m_store;
  testing::RecordingWorkspace m_workspace;
  DesktopChatPresses::PressOption m_press;
  std::function<void()> m_requestsChanged;
  std::string m_lastActionMessage;
  int m_beeps = 0;
  std::unique_ptr<DesktopChatPresses> m_presses;
};

DesktopChatQuestion chatQuestion(std::string label = "Blue") {
  return {"desktop-chat:1",
          AgentProvider::claudeCode,
          "com.anthropic.claude",
          "Pick a colour",
          {{"0", "Red", false}, {"1", std::move(label), true}}};
}

TEST_F(DesktopChatPressesTest, ChatQuestionsMirrorIntoTheStore) {
  int changed = 0;
  m_requestsChanged = [&] { ++changed; };
  m_presses->sync({chatQuestion()});
  ASSERT_EQ(m_store.requests().size(), 1u);
  const Date created = m_store.requests()[0].createdAt;

  m_clock.advance(10s);
  m_presses->sync({chatQuestion()});
  EXPECT_EQ(changed, 2) << "the callback runs on every list";
  EXPECT_EQ(m_store.requests()[0].createdAt, created) << "an unchanged question is kept as it is";

  m_presses->sync({chatQuestion("Green")});
  ASSERT_EQ(m_store.requests().size(), 1u);
  EXPECT_EQ(m_store.requests()[0].summary, "Pick a colour");
  EXPECT_EQ(m_store.requests()[0].createdAt, created) << "keeps its place in the queue";

  m_presses->sync({});
  EXPECT_TRUE(m_store.requests().empty());
  EXPECT_TRUE(m_presses->questions().empty());
}

TEST_F(DesktopChatPressesTest, ChatAnswerPressesTheChosenOptionOnce) {
  testing::FakeChatAppWatcher watcher;
  watcher.results.autoResult.reset();
  m_press = [&](const auto& q, const auto& o, auto done) { watcher.press(q, o, done); };
  m_presses->sync({chatQuestion()});
  const auto offered = m_store.requests()[0].availableDecisions;

  submit(offered[1], "desktop-chat:1");  // "✓ Blue"
  submit(offered[1], "desktop-chat:1");  // a second click while the press is under way
  ASSERT_EQ(watcher.presses.size(), 1u);
  EXPECT_EQ(watcher.presses[0].option.id, "1");
  EXPECT_TRUE(m_presses->pressing().contains("desktop-chat:1"));

  watcher.results.finishNext(true);
  m_scheduler.runPending();
  m_scheduler.advance(499ms);
  EXPECT_TRUE(m_presses->pressing().contains("desktop-chat:1")) << "held a moment";
  m_scheduler.advance(1ms);
  EXPECT_TRUE(m_presses->pressing().empty());
  EXPECT_EQ(m_store.requests()[0].state, AgentRequestState::pending)
      << "never decided in the store";
  EXPECT_EQ(m_beeps, 0);

  // "Blue" without the check mark of the selected option matches nothing; deny does nothing.
  submit(AgentDecision::answer(
             {{"desktop-chat:1", JSONValue(JSONValue::Object{{"answers", JSONValue::Array{"Blue"}},
                                                             {"control", "1"}})}}),
         "desktop-chat:1");
  submit(AgentDecision::deny(), "desktop-chat:1");
  EXPECT_EQ(watcher.presses.size(), 1u);
}

TEST_F(DesktopChatPressesTest, ChatPressThatDoesNotLandInThreeSecondsBeepsOnce) {
  testing::FakeChatAppWatcher watcher;
  watcher.results.autoResult.reset();
  m_press = [&](const auto& q, const auto& o, auto done) { watcher.press(q, o, done); };
  m_presses->sync({chatQuestion()});
  submit(m_store.requests()[0].availableDecisions[0], "desktop-chat:1");
  m_scheduler.advance(3s);
  EXPECT_EQ(m_beeps, 0) << "reported only once the press has returned";
  watcher.results.finishNext(true);  // too late: it counts as failed
  m_scheduler.runPending();
  EXPECT_EQ(m_lastActionMessage,
            "This chat question changed. Check its current options and try again.");
  EXPECT_EQ(m_beeps, 1);
  EXPECT_TRUE(m_presses->pressing().empty());

  watcher.results.autoResult = false;
  submit(m_store.requests()[0].availableDecisions[0], "desktop-chat:1");
  EXPECT_EQ(m_beeps, 2) << "a press that fails at once";
}

TEST_F(DesktopChatPressesTest, OpenInAgentBringsTheChatAppForwardWithoutPressing) {
  testing::FakeChatAppWatcher watcher;
  m_press = [&](const auto& q, const auto& o, auto done) { watcher.press(q, o, done); };
  DesktopChatQuestion question = chatQuestion();
  m_presses->sync({question});
  NormalizedAgentRequest stored = m_store.requests()[0];
  stored.hostApp = HostApp{"Claude", "com.anthropic.claude"};
  m_store.upsert(stored);
  m_workspace.running = {{"com.anthropic.claude", 42}};
  submit(AgentDecision::openInAgent(), "desktop-chat:1");
  EXPECT_TRUE(watcher.presses.empty());
  EXPECT_EQ(m_workspace.activated, (std::vector<RunningApplication>{{"com.anthropic.claude", 42}}));
}

}  // namespace
}  // namespace zembrol
