// The approval cards and the mock preview on their own, over a request store and an activity
// tracker:
// both made once on first use, the preview standing in for the agents while it is active, the
// inspector opened on the preview's primary request, the cards hidden around a workspace
// switch, cards made before launch deaf to the shell until connected, and the teardown told
// only once there are cards.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "activity/live_activity_tracker.h"
#include "app/approval_cards.h"
#include "quiet_desktop.h"
#include "approval/approval_popup_coordinator.h"
#include "approval/display_preferences.h"
#include "model/agent_colors.h"
#include "model/agent_request_store.h"
#include "platform/screens.h"
#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/recording_panel.h"

namespace zembrol {
namespace {

// Builds a fresh ApprovalCards for each test over real request and activity stores, with a
// hand-driven clock and scheduler, recording panels and a single fake screen. What the cards emit
// or trace lands in the fixture's counters and lists, while the hooks answer from hudMayShow and
// countdown, so a test steers the cards by assigning those members and reads the effect back.
// Tests call the cards directly instead of running an event loop. The destructor tears the cards
// down and then drains leftover work while the members they use still exist.
class ApprovalCardsTest : public ::testing::Test {
 protected:
  ApprovalCardsTest() {
    testing::qtApplication();
    // The visible frame is 30 units shorter than the full 1080. The name is also the key under
    // which the pill check further down looks up this screen's corner.
    ScreenInfo external;
    external.name = "HDMI-1";
    external.frame = {0, 0, 1920, 1080};
    external.visibleFrame = {0, 0, 1920, 1050};
    screens.setScreens({external});

    // The quiet desktop supplies the defaults, and the assignments below replace individual
    // entries. Those set by address point at fixture members, so the cards must be gone before
    // these members are.
    ApprovalCards::Environment env = desktop.cards();
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.defaults = &defaults;
    env.screens = &screens;
    env.preferences = &preferences;
    env.makePanel = [] { return std::make_unique<testing::RecordingPanel>(); };
    env.traceStep = [this](std::string_view step) { steps.emplace_back(step); };
    ApprovalCards::Hooks hooks;
    // Both hooks read the member on each call instead of capturing its value, so a change made
    // mid-test takes effect at the next question.
    hooks.hudMayShow = [this] { return hudMayShow; };
    hooks.escalation = [this](const std::string&) { return countdown; };
    cards = std::make_unique<ApprovalCards>(
        ApprovalCards::Agents{
            store, activity,
            [this](const AgentDecision&, const std::string& id) { submitted.push_back(id); }},
        settings, std::move(env), std::move(hooks));
    QObject::connect(cards.get(), &ApprovalCards::glowChanged, [this] { ++glowNotices; });
    QObject::connect(cards.get(), &ApprovalCards::previewActiveChanged,
                     [this] { ++glowRefreshes; });
    QObject::connect(cards.get(), &ApprovalCards::previewChanged, [this] { ++previewChanges; });
    QObject::connect(cards.get(), &ApprovalCards::inspectorRequested,
                     [this](std::optional<std::string> id) { inspected.push_back(id); });
  }
  // The order matters: teardown needs live cards, and destroying them may leave scheduled tasks or
  // deferred deletions behind. With no event loop running, those deletions happen only if they are
  // sent by hand. The explicit reset is needed because members declared after cards, such as
  // steps, would otherwise be destroyed before it.
  ~ApprovalCardsTest() override {
    cards->teardown();
    cards.reset();
    scheduler.runPending();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  testing::QuietDesktop desktop;
  // Declaration order is construction order: the clock precedes the scheduler and the store, and
  // defaults precedes colors, which precedes settings.
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  StaticScreenSource screens;
  FixedDisplayPreferences preferences;
  AgentRequestStore store{clock};
  LiveActivityTracker activity;
  std::vector<std::string> submitted;
  std::unique_ptr<ApprovalCards> cards;
  std::vector<std::string> steps;
  // Counts previewActiveChanged, whereas glowNotices counts glowChanged; the two are asserted
  // separately.
  int glowRefreshes = 0;
  int glowNotices = 0;
  int previewChanges = 0;
  // An empty entry means the inspector was asked for without a particular request.
  std::vector<std::optional<std::string>> inspected;
  bool hudMayShow = true;
  std::optional<EscalationInfo> countdown;
};

TEST_F(ApprovalCardsTest, TheCardsAndThePreviewAreMadeOnceOnFirstUse) {
  EXPECT_EQ(&cards->popup(), &cards->popup());
  EXPECT_EQ(&cards->preview(), &cards->preview());
  EXPECT_EQ(cards->preview().activeScenario(), MockScenario::allIdle);
}

TEST_F(ApprovalCardsTest, WhileThePreviewIsActiveNoAgentWorksForTheCards) {
  activity.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, "s1", std::string("P"),
                           clock.now());
  EXPECT_EQ(cards->activeProviders(), std::vector<AgentActivity>{{AgentProvider::claudeCode}});

  // Marking alone leaves the glow to the preview's own change report.
  cards->markPreviewActive(true);
  EXPECT_TRUE(cards->previewActive());
  EXPECT_TRUE(cards->activeProviders().empty());
  EXPECT_EQ(glowRefreshes, 0);

  // Unlike marking, this call emits the change, taking the count from 0 to 1. The recorded prompt
  // stayed in the tracker throughout, so the same agent is listed again.
  cards->setPreviewActive(false);
  EXPECT_FALSE(cards->previewActive());
  EXPECT_EQ(glowRefreshes, 1);
  EXPECT_EQ(cards->activeProviders(), std::vector<AgentActivity>{{AgentProvider::claudeCode}});
}

TEST_F(ApprovalCardsTest, ThePreviewReportsItsChangesAndTheInspectorOpensOnItsPrimaryRequest) {
  cards->openInspectorForPreview();
  ASSERT_EQ(inspected.size(), 1u);
  EXPECT_FALSE(inspected[0]) << "the idle preview has no request";

  // Only growth over this baseline is required, since one scenario load may report more than one
  // change.
  const int before = previewChanges;
  cards->preview().loadScenario(MockScenario::claudePermission);
  EXPECT_GT(previewChanges, before);
  const auto primary = cards->preview().presentation().primaryRequest;
  ASSERT_TRUE(primary);
  cards->openInspectorForPreview();
  ASSERT_EQ(inspected.size(), 2u);
  EXPECT_EQ(inspected[1], primary->id);
}

TEST_F(ApprovalCardsTest, AWorkspaceSwitchHidesTheCardsAndBringsThemBack) {
  NormalizedAgentRequest request;
  request.id = "r1";
  request.provider = AgentProvider::claudeCode;
  request.origin = AgentRequestOrigin::claudeHook;
  request.sessionID = "s1";
  request.state = AgentRequestState::pending;
  store.upsert(request);
  cards->popup().evaluate();
  // Without this the later hidden check could pass on cards that had never been shown.
  ASSERT_TRUE(cards->popup().areCornerCardsVisible());

  cards->hideForWorkspaceSwitch();
  EXPECT_TRUE(cards->popup().isSpaceSuppressed());
  EXPECT_FALSE(cards->popup().areCornerCardsVisible());

  cards->showAfterWorkspaceSwitch();
  EXPECT_FALSE(cards->popup().isSpaceSuppressed());
  EXPECT_TRUE(cards->popup().areCornerCardsVisible());
}

TEST_F(ApprovalCardsTest, CardsMadeBeforeLaunchHearTheShellOnlyOnceConnected) {
  // The hand-driven clock does not advance here, so the value can be compared exactly later.
  // Countdown and activity are both in place before the cards are made, which leaves the missing
  // connection as the reason for the negative results.
  countdown = EscalationInfo{clock.now() + std::chrono::seconds(30), std::chrono::seconds(30)};
  activity.recordHookEvent("UserPromptSubmit", AgentProvider::codex, "s1", std::string("P"),
                           clock.now());
  ApprovalPopupCoordinator& popup = cards->popup();
  // Each hook, checked on its own: the HUD's say, the working agents' pill, the countdown and
  // the glow.
  const auto hudHeard = [&] {
    // A denial that reaches the cards turns mayShow false. The answer is put back to true so that
    // the pill and glow probes are not held back by it.
    hudMayShow = false;
    const bool heard = !popup.mayShow();
    hudMayShow = true;
    return heard;
  };
  // Refreshes the pills first, then checks that the corner and its pill exist before asking for
  // visibility, so a missing one counts as not shown.
  const auto pillShows = [&] {
    popup.updatePills();
    const auto& corners = popup.corners();
    return corners.contains("HDMI-1") && corners.at("HDMI-1")->pill &&
           corners.at("HDMI-1")->pill->isVisible();
  };
  const auto glowHeard = [&] {
    const int before = glowNotices;
    popup.evaluate();
    return glowNotices > before;
  };

  // Before: as if the shell told nothing.
  EXPECT_FALSE(hudHeard());
  EXPECT_FALSE(pillShows()) << "no agent works for the cards yet";
  // The fixture's hook ignores the id, so no request called r1 has to be in the store.
  EXPECT_FALSE(popup.escalation("r1").has_value());
  EXPECT_FALSE(glowHeard());

  cards->connect();
  EXPECT_EQ(&cards->popup(), &popup) << "the same cards, connected";
  EXPECT_TRUE(hudHeard());
  EXPECT_TRUE(pillShows());
  EXPECT_EQ(popup.escalation("r1"), countdown);
  EXPECT_TRUE(glowHeard());
}

TEST_F(ApprovalCardsTest, TheTeardownIsToldOnlyOnceThereAreCards) {
  cards->teardown();
  EXPECT_TRUE(steps.empty());
  // Called only for its side effect of making the cards. The fixture's destructor runs teardown
  // once more after the test, so a repeated call has to be tolerated.
  cards->popup();
  cards->teardown();
  EXPECT_EQ(steps, std::vector<std::string>{"approvalPopup.teardown"});
}

}  // namespace
}  // namespace zembrol
