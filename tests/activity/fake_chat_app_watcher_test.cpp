/*
 * Checks that the fake watcher records each press with its question and reports the outcome
 * through the callback, at once or on demand.
 */
#include "support/fake_chat_app_watcher.h"

#include <gtest/gtest.h>

namespace zembrol::testing {
namespace {

TEST(FakeChatAppWatcherTest, RecordsPressesAndHoldsThemWhenAsked) {
  FakeChatAppWatcher watcher;
  const DesktopChatQuestion question{
      "desktop-chat:1", AgentProvider::chatGPT, "com.openai.chat", "Pick", {{"1", "A", false}}};
  std::vector<bool> results;
  watcher.press(question, question.options[0], [&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(results, std::vector<bool>{true});

  // With no automatic result the press is still recorded, but its callback waits until
  // finishNext() supplies the outcome, here false.
  watcher.results.autoResult.reset();
  watcher.press(question, question.options[0], [&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(results.size(), 1u);
  EXPECT_TRUE(watcher.results.finishNext(false));
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  ASSERT_EQ(watcher.presses.size(), 2u);
  EXPECT_EQ(watcher.presses[1].question, question);
}

}  // namespace
}  // namespace zembrol::testing
