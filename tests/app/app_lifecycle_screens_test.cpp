// The shell's Input Monitoring reminder and relaunch: the welcome guide's page at launch, and a
// relaunch that leaves one working Zembrol (the new one when it starts, else this one, serving
// again). The topology the HUD follows is GlowController's.

// Before Qt, whose "emit" macro would eat the fakes' emit().
#include "confined_services.h"
#include "support/fake_connectors.h"

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/app_lifecycle.h"
#include "app_lifecycle_test_api.h"
#include "app/single_instance.h"
#include "quiet_desktop.h"
#include "app/auxiliary_windows.h"
#include "shell/zembrol_settings.h"
#include "hud/input_monitoring_access.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "support/child_process.h"
#include "support/fake_chat_app_watcher.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Remembers the policy it is given and reports it back, so the shell sees its own choice take
// effect without the desktop being touched.
class SilentPolicy final : public ActivationPolicyTarget {
 public:
  ActivationPolicy policy() const override { return current; }
  void setPolicy(ActivationPolicy policy) override { current = policy; }
  void activate() override {}
  ActivationPolicy current = ActivationPolicy::regular;
};

class AppLifecycleScreensTest : public ::testing::Test {
 protected:
  AppLifecycleScreensTest() { testing::qtApplication(); }

  // What is read through the fixture can change after this call: inputAccess and startNewInstance
  // are looked up when they are needed. singleInstance is copied here, so a test has to set it
  // before.
  std::unique_ptr<AppLifecycle> make() {
    AppLifecycle::Options options = desktop.options();
    options.scheduler = &scheduler;
    options.defaults = &defaults;
    options.colors = &colors;
    options.activationPolicy = &policy;
    options.services.scheduler = &scheduler;
    options.services.defaults = &defaults;
    testing::confineToHome(options.services, home.path(), clock);
    options.services.rolloutObserverFactory = connectors.rolloutObserverFactory();
    options.tray.soundFolder = ZEMBROL_SOUND_DIR;
    options.tray.showStatusItem = false;
    options.quitApplication = [this] { ++quits; };
    options.traceStep = [this](std::string_view step) { steps.emplace_back(step); };
    options.screens = &screens;
    options.glow.wake = &wake;
    options.setup.listenEventPreflight = [this] { return inputAccess; };
    options.startNewInstance = [this] { return startNewInstance(); };
    options.singleInstance = singleInstance;
    return std::make_unique<AppLifecycle>(std::move(options));
  }

  // The environment of the real child processes. HOME is the test's own directory, and the two XDG
  // variables carry no value, so that the user's settings do not lead a child out of it. The
  // offscreen platform keeps its windows off the display.
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", home.str()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"QT_QPA_PLATFORM", "offscreen"}};
  }
  // Must match the path the application derives from HOME when XDG_DATA_HOME is not set; the
  // children and this process meet at this socket.
  std::filesystem::path socketPath() const {
    return home.path() / ".local/share/dev.zembrol.Zembrol/run/zembrol.sock";
  }
  // The number makes the tool call's id, which comes back in the request's id: 1 gives "toolu_1"
  // and, in the broker's message, "claude:toolu_1".
  static std::string permissionRequest(int i) {
    return R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","tool_use_id":"toolu_)" +
           std::to_string(i) + R"(","tool_input":{"command":"ls"}})";
  }
  // Starts the real helper and hands it a permission request on its standard input. It then waits
  // for the application's answer or release, so a test that parks one also has to end the wait and
  // collect its exit.
  std::unique_ptr<ChildProcess> parkedHelper(int i) {
    auto helper = std::make_unique<ChildProcess>(
        ZEMBROL_HOOK_HELPER, std::vector<std::string>{"--provider", "claude"}, environment());
    helper->setInput(permissionRequest(i));
    helper->flushInput();
    return helper;
  }

  static ScreenInfo screen(const std::string& name) {
    ScreenInfo info;
    info.name = name;
    info.frame = {0, 0, 1280, 800};
    // 24 of the 800 pixels in height are left out of the visible frame, as a desktop's bar would
    // take them.
    info.visibleFrame = {0, 0, 1280, 776};
    return info;
  }

  testing::TempDir home;
  testing::QuietDesktop desktop;
  testing::FakeConnectors connectors;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  SilentPolicy policy;
  StaticScreenSource screens{{screen("HDMI-1")}};
  WakeNotifier wake;
  bool inputAccess = false;
  std::function<bool()> startNewInstance = [] { return false; };
  SingleInstance* singleInstance = nullptr;
  int quits = 0;
  std::vector<std::string> steps;
};

TEST_F(AppLifecycleScreensTest, MissingAccessOpensThePermissionsPageOnceAfterSetup) {
  defaults.setBool("setup.completed", true);
  {
    auto lifecycle = make();
    lifecycle->launch();
    // Input access is missing here, and with setup complete the guide is to open on page 1 instead
    // of its first page, 0. The page is known at launch; the window follows after 800 ms.
    EXPECT_EQ(inside(*lifecycle).setup().launchGuidePage(), 1);
    scheduler.advance(799ms);
    EXPECT_EQ(inside(*lifecycle).windows().onboarding().window(), nullptr);
    scheduler.advance(1ms);
    EXPECT_TRUE(inside(*lifecycle).windows().onboarding().isVisible());
    lifecycle->terminate();
    scheduler.runPending();
  }
  auto later = make();
  later->launch();
  // Well past the 800 ms. The defaults are shared with the first run, so the reminder is already
  // spent although the access is still missing.
  scheduler.advance(5s);
  EXPECT_FALSE(inside(*later).setup().launchGuidePage());
  EXPECT_EQ(inside(*later).windows().onboarding().window(), nullptr);
  later->terminate();
  scheduler.runPending();
}

TEST_F(AppLifecycleScreensTest, FirstRunShowsTheFirstPageAndSpendsTheReminder) {
  {
    auto lifecycle = make();
    lifecycle->launch();
    // Page 0 is a value and not the absence of one: the later EXPECT_FALSE on the same call asks
    // whether there is a page at all, which page 0 would fail.
    EXPECT_EQ(inside(*lifecycle).setup().launchGuidePage(), 0);
    // The first page uses up the reminder as well, so the next start does not open the guide again
    // for the missing access.
    EXPECT_TRUE(defaults.boolForKey("inputMonitoring.reminded"));
    lifecycle->terminate();
    scheduler.runPending();
  }
  auto later = make();
  later->launch();
  EXPECT_FALSE(inside(*later).setup().launchGuidePage());
  later->terminate();
  scheduler.runPending();
}

TEST_F(AppLifecycleScreensTest, RelaunchHandsTheSocketToTheNewInstance) {
  // This process holds the claim of the user's one Zembrol, as the program does.
  SingleInstance claim(socketPath().parent_path());
  // The claim lies in the socket's directory, where the new instance looks for it too. It has to
  // be first, or the hand-over below would prove nothing.
  ASSERT_EQ(claim.claim(), SingleInstance::Claim::first);
  singleInstance = &claim;
  auto lifecycle = make();
  lifecycle->launch();
  ASSERT_TRUE(inside(*lifecycle).integrations().brokerRunning());
  ASSERT_TRUE(std::filesystem::exists(socketPath()));

  std::unique_ptr<ChildProcess> successor;
  // Assigned after make(), which works because the option calls through the fixture. It runs
  // inside relaunchApplication(), so its checks see the state at the moment of the hand-over.
  startNewInstance = [&] {
    // The socket and the claim are already free when the new instance starts.
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
    EXPECT_FALSE(claim.holds());
    successor =
        std::make_unique<ChildProcess>(ZEMBROL_APP, std::vector<std::string>{}, environment());
    return true;
  };
  EXPECT_TRUE(lifecycle->relaunchApplication());
  // Run twice, so that work posted by the first round is also done before the quit is counted.
  scheduler.runPending();
  scheduler.runPending();
  EXPECT_EQ(quits, 1);
  ASSERT_TRUE(successor);
  // The helper is started only once the socket exists, since it would find nobody to ask before
  // that.
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(socketPath()); }, 15s))
      << "the new instance never opened its socket";

  auto helper = parkedHelper(1);
  EXPECT_TRUE(successor->waitForError("zembrol.broker request pending id=claude:toolu_1", 15s))
      << "the new instance owns the socket and answers the helper";
  // Stops the new instance while the helper is still parked: both must end with status 0, so the
  // termination has to release the helper rather than cut it off.
  successor->kill(SIGTERM);
  const auto released = helper->wait(15s);
  EXPECT_TRUE(released.exited && released.exitStatus == 0);
  const auto result = successor->wait(15s);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  // The new instance would print one of these two texts if it had found the claim still held.
  EXPECT_EQ(result.err.find("Another Zembrol is already running"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("asking it to show itself"), std::string::npos) << result.err;
}

TEST_F(AppLifecycleScreensTest, FailedRelaunchServesAgain) {
  SingleInstance claim(socketPath().parent_path());
  ASSERT_EQ(claim.claim(), SingleInstance::Claim::first);
  singleInstance = &claim;
  auto lifecycle = make();
  // Switched on before the launch, so that there is an observation for the relaunch to stop. The
  // failed relaunch must start a second observer, not reuse the first.
  inside(*lifecycle).settings().setObserveCodexSessions(true);
  lifecycle->launch();
  startNewInstance = [] { return false; };
  EXPECT_FALSE(lifecycle->relaunchApplication());
  scheduler.runPending();
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(inside(*lifecycle).integrations().brokerRunning());
  EXPECT_TRUE(inside(*lifecycle).integrations().observingSessions());
  ASSERT_EQ(connectors.rolloutObservers.size(), 2u) << "observation stopped, then started again";
  EXPECT_EQ(connectors.rolloutObservers[0]->stops, 1);
  EXPECT_EQ(connectors.rolloutObservers[1]->starts, 1);
  ASSERT_TRUE(std::filesystem::exists(socketPath()));
  EXPECT_TRUE(claim.holds()) << "the claim is taken back with the socket";

  auto helper = parkedHelper(2);
  // The helper is a real process while the scheduler is manual, so the posted work is run again
  // and again until its request arrives.
  EXPECT_TRUE(scheduler.runPendingUntil(
      [&] { return !inside(*lifecycle).integrations().store().actionableRequests().empty(); }, 15s))
      << "the old instance answers helpers again";

  lifecycle->terminate();  // a later stop is harmless, and releases the helper
  scheduler.runPending();
  const auto released = helper->wait(15s);
  EXPECT_TRUE(released.exited && released.exitStatus == 0);
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace zembrol
