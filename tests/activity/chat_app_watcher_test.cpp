/*
 * Runs an AccessibilityChatAppWatcher on fakes for the clock, scheduler, workspace and
 * accessibility tree, and records what it reports through onActivity and onQuestions. A test calls
 * make(), usually enable(), then start() and settle() for the first pass; each nextPass() moves
 * the manual clock on and waits for the following one. Scans run on a worker and report back
 * through the scheduler, so results are there to check only once the scheduler has been pumped.
 * Between passes the tests change the fake tree, the workspace or the enabled flag and look at
 * what the next pass adds to the recorded lists.
 */
#include "activity/chat_app_watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_accessibility.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/recording_workspace.h"

namespace zembrol {
namespace {

using nlohmann::json;
using testing::FakeAccessibility;

// Must match the text the watcher logs, because the permission test counts this line in the
// captured log and expects exactly one.
constexpr const char* kPermissionLine =
    "Accessibility permission not yet granted; plain-chat glow stays off until it is";

class ChatAppWatcherTest : public ::testing::Test {
 protected:
  // The ChatGPT app (pid 202, radio card, generating) and, when asked, the Codex app (303).
  void make(bool withCodex = false) {
    json fixture = FakeAccessibility::fixture("chatgpt_radio_group.json");
    workspace.running = {{"org.example.editor", 7}, {"com.openai.chat", 202}};
    if (withCodex) {
      // The Codex app joins the same fixture, so a single fake tree serves both apps in one pass.
      fixture["apps"].push_back(FakeAccessibility::fixture("codex_app_surfaces.json")["apps"][0]);
      workspace.running.push_back({"com.openai.codex", 303});
    }
    tree = std::make_unique<FakeAccessibility>(fixture, clock);
    // isEnabled is left unset here; the off-by-default test relies on that, and the others call
    // enable() before they expect reports.
    watcher = std::make_unique<AccessibilityChatAppWatcher>(scheduler, clock, workspace, *tree);
    watcher->onActivity = [this](AgentProvider provider, bool active) {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      activity.emplace_back(provider, active);
    };
    watcher->onQuestions = [this](const std::vector<DesktopChatQuestion>& questions) {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      sent.push_back(questions);
    };
  }
  void enable() {
    // Reads the member at each call, so a test can flip enabled later without calling enable()
    // again.
    watcher->isEnabled = [this] { return enabled; };
  }
  void settle() {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with
    // whatever was recorded.
    ASSERT_TRUE(scheduler.runPendingUntil([&] { return !watcher->passInFlight(); }));
  }
  // The next pass, a second after the last one ended.
  void nextPass() {
    scheduler.advance(std::chrono::seconds(1));
    settle();
  }

  const std::thread::id mainThread = std::this_thread::get_id();
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::RecordingWorkspace workspace;
  std::unique_ptr<FakeAccessibility> tree;
  // Declared after the clock, scheduler, workspace and tree it is built on, so it is destroyed
  // before them.
  std::unique_ptr<AccessibilityChatAppWatcher> watcher;
  bool enabled = true;
  std::vector<std::pair<AgentProvider, bool>> activity;
  std::vector<std::vector<DesktopChatQuestion>> sent;
};

TEST_F(ChatAppWatcherTest, OffByDefaultItNeverPromptsNorReads) {
  make();
  watcher->start();
  // The second start() must not add another poll, which the timer count at the end confirms.
  watcher->start();
  for (int i = 0; i < 5; ++i) nextPass();
  EXPECT_EQ(tree->trustChecks(), 0);
  EXPECT_EQ(tree->reads(), 0);
  EXPECT_TRUE(activity.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(scheduler.scheduledTimers(), 1u) << "one poll, started once";
}

TEST_F(ChatAppWatcherTest, MissingPermissionPromptsAndLogsOncePerProcess) {
  testing::LogCapture log;
  make();
  tree->setTrusted(false);
  enable();
  watcher->start();
  settle();
  nextPass();
  // Switching the setting off and on again must not bring back the prompt or the log line: three
  // passes without permission still give one of each.
  enabled = false;
  nextPass();
  enabled = true;
  nextPass();
  EXPECT_EQ(tree->prompts(), 1);
  EXPECT_EQ(log.count(kPermissionLine), 1u);
  EXPECT_EQ(tree->reads(), 0) << "nothing is scanned without the permission";

  // Granted later: the next pass scans without a restart.
  tree->setTrusted(true);
  nextPass();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(tree->prompts(), 1);
}

TEST_F(ChatAppWatcherTest, GeneratingIsReportedEveryPassAndItsEndOnce) {
  make(/*withCodex=*/true);
  enable();
  watcher->start();
  settle();
  nextPass();
  using P = std::pair<AgentProvider, bool>;
  // Both apps are generating for two passes, yet there are two entries and not four: one report
  // per provider and pass.
  EXPECT_EQ(activity,
            (std::vector<P>{{AgentProvider::chatGPT, true}, {AgentProvider::chatGPT, true}}))
      << "the ChatGPT and the Codex app are one provider";
  activity.clear();
  tree->change("stop", "enabled", false);
  nextPass();
  EXPECT_EQ(activity, (std::vector<P>{{AgentProvider::chatGPT, true}}))
      << "the Codex app still answers";
  tree->change("chat-stop", "enabled", false);
  nextPass();
  nextPass();
  // The first entry is left from the pass before, as the list was not cleared. The two idle passes
  // together add a single false.
  EXPECT_EQ(activity,
            (std::vector<P>{{AgentProvider::chatGPT, true}, {AgentProvider::chatGPT, false}}));
}

TEST_F(ChatAppWatcherTest, QuestionListsAreSentWhenTheyChange) {
  make();
  enable();
  watcher->start();
  settle();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 1u);
  EXPECT_EQ(sent[0][0].prompt, "Which plan fits you?");
  EXPECT_EQ(sent[0][0].bundleID, "com.openai.chat");
  nextPass();
  EXPECT_EQ(sent.size(), 1u) << "unchanged";
  tree->change("r-yearly", "value", 1);
  nextPass();
  ASSERT_EQ(sent.size(), 2u) << "a selection changed";
  // The id survives a change of selection, so the same card can be recognised across lists.
  EXPECT_EQ(sent[1][0].id, sent[0][0].id);
  EXPECT_TRUE(sent[1][0].options[1].selected);
  // The app quits: the list empties once.
  workspace.running.clear();
  nextPass();
  nextPass();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].empty());
}

TEST_F(ChatAppWatcherTest, ClearSwitchesEverythingOffOnce) {
  make();
  enable();
  // Nothing has been reported yet, so there is nothing to switch off and neither callback runs.
  watcher->clear();
  EXPECT_TRUE(activity.empty());
  EXPECT_TRUE(sent.empty());
  watcher->start();
  settle();
  activity.clear();
  watcher->clear();
  watcher->clear();
  EXPECT_EQ(activity,
            (std::vector<std::pair<AgentProvider, bool>>{{AgentProvider::chatGPT, false}}));
  // Only activity was cleared above, so sent[0] is the list from the first pass and sent[1] the
  // empty one from the first clear().
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].empty());
}

TEST_F(ChatAppWatcherTest, TurningTheSettingOffDuringAScanDropsItsResults) {
  make();
  enable();
  watcher->start();  // the scan runs on the worker; its results come back through the scheduler
  enabled = false;
  settle();
  EXPECT_TRUE(activity.empty());
  EXPECT_TRUE(sent.empty());
  // The scan did read the tree, so the empty lists come from dropped results and not from a
  // skipped pass.
  EXPECT_GT(tree->reads(), 0);
}

TEST_F(ChatAppWatcherTest, PressesOnlyWhatItShows) {
  make();
  enable();
  watcher->start();
  settle();
  const DesktopChatQuestion question = sent.at(0).at(0);
  std::vector<bool> results;
  const auto press = [&](const DesktopChatQuestion& q, const DesktopChatQuestion::Option& o) {
    watcher->press(q, o, [&](bool pressed) {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      results.push_back(pressed);
    });
    // The answer comes back through the scheduler. Callers must empty results before each further
    // press, or this wait would end at once on the old answer.
    ASSERT_TRUE(scheduler.runPendingUntil([&] { return !results.empty(); }));
  };
  DesktopChatQuestion changed = question;
  // The option is untouched; a prompt that differs from the one shown is enough to refuse the
  // press.
  changed.prompt = "Which plan suits you?";
  press(changed, changed.options[1]);
  EXPECT_EQ(results, std::vector<bool>{false});
  // The card changed in the app since the last pass.
  tree->change("q", "title", "Which plan suits you?");
  results.clear();
  press(question, question.options[1]);
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_TRUE(tree->presses().empty());

  // With the old title back, the card matches the question again and the press goes through to the
  // second radio.
  tree->change("q", "title", "Which plan fits you?");
  results.clear();
  press(question, question.options[1]);
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(tree->presses(), std::vector<std::string>{"r-yearly"});

  // The card still matches here, so the refusal comes from the setting alone.
  enabled = false;
  results.clear();
  press(question, question.options[1]);
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(tree->presses().size(), 1u);
}

TEST_F(ChatAppWatcherTest, DestroyingItAnswersAPendingPress) {
  make();
  enable();
  watcher->start();
  settle();
  std::vector<bool> results;
  tree->setCostPerCall(0.0001);
  watcher->press(sent.at(0).at(0), sent.at(0).at(0).options[0],
                 [&](bool pressed) { results.push_back(pressed); });
  watcher.reset();
  // Runs whatever answer is still queued after destruction. The test asks for exactly one answer
  // and leaves its value open.
  scheduler.runPending();
  ASSERT_EQ(results.size(), 1u);
}

}  // namespace
}  // namespace zembrol
