// The shell with its real completion notifier, on a private session bus (dbus-run-session)
// whose notification service is the test's fake.
#include <gtest/gtest.h>

#include "app/app_lifecycle.h"
#include "shell/zembrol_settings.h"
#include "model/agent_colors.h"
#include "confined_services.h"
#include "support/fake_notification_server.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

class RecordingPlayer final : public SoundPlayer {
 public:
  explicit RecordingPlayer(std::vector<std::string>& played) : m_played(played) {}
  bool play(const std::filesystem::path& file) override {
    m_played.push_back(file.stem().string());
    return true;
  }

 private:
  std::vector<std::string>& m_played;
};

class AppLifecycleBusTest : public ::testing::Test {
 protected:
  AppLifecycleBusTest() {
    testing::qtApplication();
    AppLifecycle::Options options;
    options.scheduler = &scheduler;
    options.defaults = &defaults;
    options.colors = &colors;
    options.showStatusItem = false;
    options.adjustServices = [this](AgentIntegrationManager::Services& s) {
      testing::confineToHome(s, home.path(), clock);
    };
    options.soundPlayer = std::make_unique<RecordingPlayer>(played);
    options.soundFolder = ZEMBROL_SOUND_DIR;
    options.quitApplication = [] {};
    lifecycle = std::make_unique<AppLifecycle>(std::move(options));
    lifecycle->launch();
  }
  ~AppLifecycleBusTest() override {
    lifecycle->terminate();
    scheduler.runPending();
  }

  void turn(const std::string& session, std::chrono::seconds length) {
    LiveActivityTracker& tracker = lifecycle->integrations().liveActivity();
    tracker.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, session, "api",
                            clock.now());
    clock.advance(length);
    tracker.recordHookEvent("Stop", AgentProvider::claudeCode, session, std::nullopt, clock.now());
  }

  testing::TempDir home;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  std::vector<std::string> played;
  std::unique_ptr<AppLifecycle> lifecycle;
};

TEST_F(AppLifecycleBusTest, ALongTurnPostsOneNotificationAndPlaysTheFinishedSound) {
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.registered()) << "run under dbus-run-session";
  turn("short", 10s);
  EXPECT_EQ(played, std::vector<std::string>{"Blow"});
  turn("long", 40s);
  EXPECT_EQ(played, (std::vector<std::string>{"Blow", "Blow"}));
  // One connection's calls arrive in order: the short turn would have come first.
  ASSERT_TRUE(testing::processEventsUntil([&] { return !server.notifyCalls().empty(); }));
  const auto calls = server.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Claude Code finished");
  EXPECT_EQ(calls[0].body, QString::fromUtf8("api \u00B7 40s"));
  EXPECT_EQ(calls[0].hints.value("x-zembrol-thread"), "claudeCode");
  EXPECT_EQ(calls[0].hints.value("sound-name"), "complete");

  // The settings count from the next turn.
  lifecycle->settings().setCompletionSound(false);
  lifecycle->settings().setCompletionMinimumSeconds(5);
  turn("third", 10s);
  ASSERT_TRUE(testing::processEventsUntil([&] { return server.notifyCalls().size() == 2; }));
  EXPECT_EQ(server.notifyCalls()[1].hints.value("suppress-sound"), true);
  EXPECT_FALSE(server.notifyCalls()[1].hints.contains("sound-name"));
}

}  // namespace
}  // namespace zembrol
