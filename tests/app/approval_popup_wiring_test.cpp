// The approval popups inside the application: a request that arrives through the integrations
// opens its card, the card's answer goes to the agent through the manager, a refused answer
// leaves the card's buttons live, and a workspace switch hides the cards and brings them back.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>

#include "app/app_lifecycle.h"
#include "app_lifecycle_test_api.h"
#include "app/auxiliary_windows.h"
#include "approval/agent_approval_card.h"
#include "approval/approval_popup_coordinator.h"
#include "approval/display_preferences.h"
#include "hud/hud_window_manager.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "confined_services.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/recording_panel.h"
#include "support/temp_dir.h"

#include "shell_fixture.h"

// The fakes have an emit() of their own; Qt's keyword of that name is not used here.
#undef emit
#include "support/fake_connectors.h"

namespace zembrol {
namespace {

using testing::QuietPolicy;
using testing::SilentPlayer;

JSONValue openCodePermission(const std::string& id) {
  return JSONValue(JSONValue::Object{{"id", JSONValue(id)},
                                     {"sessionID", JSONValue("s1")},
                                     {"permission", JSONValue("bash")},
                                     {"patterns", JSONValue(JSONValue::Array{JSONValue("ls")})}});
}

class ApprovalPopupWiringTest : public ::testing::Test {
 protected:
  ApprovalPopupWiringTest() {
    testing::qtApplication();
    ScreenInfo external;
    external.name = "HDMI-1";
    external.frame = {0, 0, 1920, 1080};
    external.visibleFrame = {0, 0, 1920, 1050};
    screens.setScreens({external});
    // OpenCode's answers are held until the test ends them.
    fakes.prepareOpenCodeBridge = [](testing::FakeOpenCodeBridge& bridge) {
      bridge.replyResults.autoResult.reset();
    };
    AppLifecycle::Options options = desktop.options();
    options.scheduler = &scheduler;
    options.defaults = &defaults;
    options.colors = &colors;
    options.activationPolicy = &policy;
    options.services.scheduler = &scheduler;
    options.services.defaults = &defaults;
    testing::confineToHome(options.services, home.path(), clock);
    // Observation runs while the rollout observer exists.
    options.services.rolloutObserverFactory = fakes.rolloutObserverFactory();
    options.services.openCodeBridgeFactory = fakes.openCodeBridgeFactory();
    options.tray.soundPlayer = std::make_unique<SilentPlayer>();
    options.tray.showStatusItem = false;
    options.quitApplication = [] {};
    options.screens = &screens;
    options.cards.preferences = &preferences;
    defaults.setBool("setup.completed", true);
    app = std::make_unique<AppLifecycle>(std::move(options));
    app->launch();
  }
  ~ApprovalPopupWiringTest() override {
    app->terminate();
    scheduler.runPending();
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The card on the screen, if one shows.
  AgentApprovalCard* card() {
    for (const testing::RecordingPanel* panel : desktop.cardPanels.shown()) {
      if (auto* shown = testing::carried<AgentApprovalCard>(*panel)) return shown;
    }
    return nullptr;
  }
  bool cardVisible() { return desktop.cardPanels.anyShown(); }
  const NormalizedAgentRequest* stored(const std::string& id) {
    for (const auto& r : inside(*app).integrations().store().requests()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  void click(const QString& name) {
    ASSERT_NE(card(), nullptr);
    for (QAbstractButton* b : card()->findChildren<QAbstractButton*>()) {
      if ((b->text() == name || b->accessibleName() == name) && b->isVisibleTo(card())) {
        b->click();  // QTest's mouse device would outlive the shared application at exit
        scheduler.runPending();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return;
      }
    }
    FAIL() << "no button " << name.toStdString();
  }

  testing::TempDir home;
  testing::QuietDesktop desktop;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  QuietPolicy policy;
  StaticScreenSource screens;
  FixedDisplayPreferences preferences;
  testing::FakeConnectors fakes;
  std::unique_ptr<AppLifecycle> app;
};

TEST_F(ApprovalPopupWiringTest, ARefusedAnswerLeavesTheCardsButtonsLive) {
  ASSERT_EQ(fakes.openCodeBridges.size(), 1u) << "session observation runs";
  testing::FakeOpenCodeBridge& bridge = *fakes.openCodeBridges[0];
  bridge.emit({OpenCodeBridge::Event::Requests{"/home/u/project", {openCodePermission("p1")}}});
  scheduler.runPending();
  ASSERT_TRUE(cardVisible()) << "the new request opened its card";
  ASSERT_EQ(card()->inputs().request.id, "opencode:p1");

  click("Allow once");
  ASSERT_EQ(bridge.replies.size(), 1u) << "the click reached the agent";
  EXPECT_EQ(bridge.replies[0].decision, "once");
  EXPECT_EQ(stored("opencode:p1")->state, AgentRequestState::answering);

  // OpenCode refuses the reply: the request is pending again and the card takes answers.
  bridge.replyResults.finishNext(false);
  scheduler.runPending();
  EXPECT_EQ(stored("opencode:p1")->state, AgentRequestState::pending);
  ASSERT_TRUE(cardVisible());
  AgentApprovalCard* live = card();
  EXPECT_FALSE(live->isSubmitted());
  EXPECT_TRUE(live->findChild<QWidget*>("actionsArea")->isEnabled());

  click("Deny");
  ASSERT_EQ(bridge.replies.size(), 2u);
  EXPECT_EQ(bridge.replies[1].decision, "reject");
  bridge.replyResults.finishNext(true);
  scheduler.runPending();
  EXPECT_EQ(stored("opencode:p1")->state, AgentRequestState::answered);
  scheduler.advance(std::chrono::milliseconds(300));
  EXPECT_FALSE(cardVisible()) << "the answered request's card goes";
}

TEST_F(ApprovalPopupWiringTest, AWorkspaceSwitchHidesTheCardsAtOnceAndBringsThemBack) {
  fakes.openCodeBridges[0]->emit(
      {OpenCodeBridge::Event::Requests{"/home/u/project", {openCodePermission("p1")}}});
  scheduler.runPending();
  ASSERT_TRUE(cardVisible());
  // The HUD hides for a swipe: the cards and the other windows go with it.
  inside(*app).glow().windowManager().hideForSpaceTransition(std::nullopt);
  EXPECT_FALSE(cardVisible()) << "hidden without waiting for a motion";
  EXPECT_TRUE(inside(*app).cards().popup().isSpaceSuppressed());
  EXPECT_TRUE(inside(*app).windows().suppressed());
  inside(*app).glow().windowManager().restoreAfterSpaceTransition();
  EXPECT_TRUE(cardVisible());
  EXPECT_FALSE(inside(*app).windows().suppressed());

  app->terminate();
  ASSERT_FALSE(desktop.cardPanels.live().empty());
  for (const testing::RecordingPanel* panel : desktop.cardPanels.live()) {
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(panel->closed) << "the cards are gone, not just hidden";
  }
}

}  // namespace
}  // namespace zembrol
