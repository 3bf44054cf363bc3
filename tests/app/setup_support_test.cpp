// What the setup window and the guide are given, on its own over a request store: the guide's page
// at launch and its delay, the hook events remembered across a restart to the minute, and an
// environment whose "Restart" runs from a task of its own.

#include <gtest/gtest.h>

#include "app/setup_support.h"
#include "quiet_desktop.h"
#include "hud/input_monitoring_access.h"
#include "model/agent_colors.h"
#include "model/agent_request_store.h"
#include "shell/zembrol_settings.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// Imitates restarts of the program: start() throws away the store and the SetupSupport but keeps
// the defaults and settings, so whatever a later instance knows must have been saved. The support
// reports through two signals, which the fixture collects in guidePages and relaunches. Both
// arrive from scheduled tasks, so a test calls the support, moves the manual scheduler and then
// compares what was collected.
class SetupSupportTest : public ::testing::Test {
 protected:
  SetupSupportTest() { testing::qtApplication(); }
  ~SetupSupportTest() override {
    setup.reset();
    scheduler.runPending();
  }

  // A new start: a new store and a new SetupSupport over the same defaults.
  SetupSupport& start() {
    // The support goes before the store, because its event callback reads `store`. References
    // returned by an earlier start() are dead from here on.
    setup.reset();
    store = std::make_unique<AgentRequestStore>(clock);
    SetupSupport::Environment env = desktop.setup();
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.defaults = &defaults;
    // Asked anew on each call, so the test decides through touchpadReadable what the permission
    // check finds.
    env.listenEventPreflight = [this] { return touchpadReadable; };
    setup = std::make_unique<SetupSupport>(
        [this](AgentProvider agent) { return store->lastEventDate(agent); }, settings,
        std::move(env));
    // The connection ends with its sender, so each start connects again. The collected pages are
    // not cleared between starts: after a restart that opens nothing, the list still holds the
    // first start's page.
    QObject::connect(setup.get(), &SetupSupport::guideRequested,
                     [this](int page) { guidePages.push_back(page); });
    QObject::connect(setup.get(), &SetupSupport::relaunchRequested, [this] { ++relaunches; });
    return *setup;
  }

  // The time is passed in, so an event can be dated without moving the clock and setting off
  // scheduled tasks. The counter gives each event an id of its own, so two are not taken for one.
  void recordHookEvent(AgentProvider agent, Date at) {
    AgentEvent event;
    event.id = "e" + std::to_string(++events);
    event.provider = agent;
    event.sessionID = "s";
    event.eventName = "PreToolUse";
    event.occurredAt = at;
    store->record(std::move(event));
  }

  testing::QuietDesktop desktop;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  std::unique_ptr<AgentRequestStore> store;
  std::unique_ptr<SetupSupport> setup;
  bool touchpadReadable = true;
  std::vector<int> guidePages;
  int relaunches = 0;
  int events = 0;
};

TEST_F(SetupSupportTest, TheFirstLaunchOpensTheGuidesFirstPageAfterTheDelayOnce) {
  SetupSupport& s = start();
  s.showFirstRunGuide();
  EXPECT_EQ(s.launchGuidePage(), 0);
  // Set before the delay has run out: quitting before the page appears does not bring the guide
  // back at the next launch.
  EXPECT_TRUE(settings.setupCompleted());
  // Checks the exact edge: one millisecond short opens nothing, and the last millisecond opens the
  // page.
  scheduler.advance(SetupSupport::kFirstRunGuideDelay - 1ms);
  EXPECT_TRUE(guidePages.empty());
  scheduler.advance(1ms);
  EXPECT_EQ(guidePages, std::vector<int>{0});

  SetupSupport& later = start();
  later.showFirstRunGuide();
  scheduler.advance(5s);
  EXPECT_FALSE(later.launchGuidePage());
  EXPECT_EQ(guidePages, std::vector<int>{0});
}

TEST_F(SetupSupportTest, AnUnreadableTouchpadOpensThePermissionsPageOnceAfterSetup) {
  // With setup already done the first-run page 0 is out of the question, so page 1 can only come
  // from the unreadable touchpad.
  settings.setSetupCompleted(true);
  touchpadReadable = false;
  SetupSupport& s = start();
  EXPECT_FALSE(s.inputMonitoring().granted());
  s.showFirstRunGuide();
  EXPECT_EQ(s.launchGuidePage(), 1);
  scheduler.advance(SetupSupport::kFirstRunGuideDelay);
  EXPECT_EQ(guidePages, std::vector<int>{1});

  // The touchpad is still unreadable at this second start; what keeps the page closed is the saved
  // note that it was already shown.
  SetupSupport& later = start();
  later.showFirstRunGuide();
  scheduler.advance(5s);
  EXPECT_FALSE(later.launchGuidePage());
  EXPECT_EQ(guidePages, std::vector<int>{1});
}

TEST_F(SetupSupportTest, TheHooksLastEventsAreRememberedToTheMinuteAndOutliveARestart) {
  SetupSupport& s = start();
  const Date heard = clock.now();
  recordHookEvent(AgentProvider::codex, heard);
  s.rememberHookEvents();
  // A missing key reads as 0, so a value above 0 proves the write and 0 proves there was none.
  const double stored = defaults.doubleForKey("setup.lastHookEvent.codex");
  EXPECT_GT(stored, 0);
  EXPECT_EQ(defaults.doubleForKey("setup.lastHookEvent.claudeCode"), 0) << "never heard";
  // Within the minute the file is not written again.
  recordHookEvent(AgentProvider::codex, heard + 30s);
  // The store now knows an event 30 s newer, but the saved value stays. After a restart the
  // remembered time may therefore lag a little behind the last event.
  s.rememberHookEvents();
  EXPECT_EQ(defaults.doubleForKey("setup.lastHookEvent.codex"), stored);

  SetupSupport& again = start();
  EXPECT_FALSE(store->lastEventDate(AgentProvider::codex)) << "a new store";
  const auto remembered = again.lastHookEvent(AgentProvider::codex);
  ASSERT_TRUE(remembered);
  // The time went through a double, so a fraction may be lost. One second is still tight enough to
  // tell `heard` from the event 30 s later, which was not saved.
  EXPECT_LT(std::chrono::abs(*remembered - heard), 1s);
  EXPECT_FALSE(again.lastHookEvent(AgentProvider::claudeCode));
  // The environment the windows are given answers the same.
  const SetupEnvironment environment = again.environment();
  ASSERT_TRUE(environment.lastHookEvent);
  EXPECT_EQ(environment.lastHookEvent(AgentProvider::codex), remembered);
}

TEST_F(SetupSupportTest, TheEnvironmentKeepsItsServicesAndRestartsFromATaskOfItsOwn) {
  SetupSupport& s = start();
  // Two environments from one support, as two windows would get them: the login item and the
  // notifications must be the same objects in both.
  const SetupEnvironment first = s.environment();
  const SetupEnvironment second = s.environment();
  EXPECT_EQ(first.scheduler, &scheduler);
  EXPECT_EQ(first.clock, &clock);
  EXPECT_EQ(first.inputMonitoring, &s.inputMonitoring());
  ASSERT_NE(first.loginItem, nullptr);
  EXPECT_EQ(first.loginItem, second.loginItem);
  ASSERT_NE(first.notifications, nullptr);
  EXPECT_EQ(first.notifications, second.notifications);
  EXPECT_EQ(first.settingsNotice(), "");

  // Only queues the restart; the signal is sent when the scheduler runs.
  first.relaunch();
  EXPECT_EQ(relaunches, 0) << "not from inside the button's click";
  scheduler.runPending();
  EXPECT_EQ(relaunches, 1);

  // Once the support is gone its environment's callbacks do nothing.
  first.relaunch();
  // The restart was queued while the support still lived, so the queued task itself has to find it
  // gone. The count stays at 1.
  setup.reset();
  scheduler.runPending();
  EXPECT_EQ(relaunches, 1);
  // `first` is a copy that outlives the support; its callbacks give empty answers instead of
  // reaching into a destroyed object.
  EXPECT_FALSE(first.lastHookEvent(AgentProvider::codex));
  EXPECT_EQ(first.settingsNotice(), "");
}

}  // namespace
}  // namespace zembrol
