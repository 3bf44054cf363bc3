// The real Claude Code runs one turn against the whole shell: its UserPromptSubmit and Stop
// hooks reach the live activity through the helper and the broker, and the finished turn
// becomes a desktop notification. Runs under dbus-run-session, whose notification service is
// the test's fake.

#include <future>

#include <gtest/gtest.h>

#include "app/agent_services.h"
#include "app/app_lifecycle.h"
#include "app/app_lifecycle_test_api.h"
#include "app/quiet_desktop.h"
#include "claude_code_harness.h"
#include "model/agent_colors.h"
#include "support/fake_notification_server.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

class SilentPlayer final : public SoundPlayer {
 public:
  bool play(const std::filesystem::path&) override { return true; }
};

TEST(ClaudeCodeNotificationTest, AFinishedTurnIsPostedToTheDesktop) {
  if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
  const auto& install = testing::installClaudeCode();
  ASSERT_TRUE(install.claude) << install.failure;
  testing::qtApplication();
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.registered()) << "run under dbus-run-session";

  testing::ClaudeCodeSandbox sandbox;
  testing::TempDir appHome;  // the shell's own agents' files stay apart from the sandbox's
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  defaults.setDouble("notifications.completionMinimumSeconds", 0);
  AgentColorStore colors{defaults};
  testing::QuietDesktop desktop;
  AppLifecycle::Options options = desktop.options();
  options.scheduler = &scheduler;
  options.defaults = &defaults;
  options.colors = &colors;
  options.tray.showStatusItem = false;
  options.tray.soundPlayer = std::make_unique<SilentPlayer>();
  // The banners go to the session bus's notification service, as on the desktop.
  options.tray.makeCompletionNotifier = &makeDesktopCompletionNotifier;
  options.quitApplication = [] {};
  // The real machine's services, inside the sandbox.
  options.services = desktopAgentServices(scheduler, desktop.workspace, defaults, "");
  AgentIntegrationManager::Services& s = options.services;
  s.clock = &clock;
  s.broker.applicationSupportDirectory = sandbox.applicationSupportDirectory();
  s.agentSearch.home = appHome.path().string();
  s.agentSearch.systemDirectories = {};
  s.loginShell.shell = "/bin/true";
  s.homeDirectory = appHome.path().string();
  // OpenCode servers other tests run on this machine stay out of this one.
  s.openCodeBridgeFactory = nullptr;
  AppLifecycle lifecycle(std::move(options));
  lifecycle.launch();
  ASSERT_TRUE(inside(lifecycle).integrations().brokerRunning());

  const std::string command = "touch " + (sandbox.project() / "zembrol-marker").string();
  testing::FakeAnthropicServer model{
      {"Bash", {{"command", command}, {"description", "Create the marker file"}}, "Done."}};
  auto run = std::async(std::launch::async, [&] {
    return sandbox.runPrint(*install.claude, "Create the marker file.", model);
  });
  // Serve the broker and the bus here; allow the one request when it comes.
  bool allowed = false;
  testing::processEventsUntil(
      [&] {
        scheduler.runPending();
        const auto requests = inside(lifecycle).integrations().store().requests();
        if (!allowed && !requests.empty()) {
          allowed = true;
          inside(lifecycle).integrations().submit(AgentDecision::allowOnce(), requests.front().id);
        }
        return run.wait_for(0s) == std::future_status::ready;
      },
      150s);
  scheduler.runPending();
  const auto result = run.get();
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;

  ASSERT_TRUE(testing::processEventsUntil([&] { return !server.notifyCalls().empty(); }));
  const auto calls = server.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Claude Code finished");
  EXPECT_EQ(calls[0].body,
            QString::fromStdString(sandbox.project().filename().string() + " \u00B7 0s"));
  EXPECT_EQ(calls[0].hints.value("x-zembrol-thread"), "claudeCode");

  lifecycle.terminate();
  scheduler.runPending();
}

}  // namespace
}  // namespace zembrol
