// The shell with its real completion notifier, on a private session bus (dbus-run-session)
// whose notification service is the test's fake.
#include <gtest/gtest.h>

#include "app/app_lifecycle.h"
#include "app_lifecycle_test_api.h"

#include <QLabel>

#include "app/auxiliary_windows.h"
#include "model/user_defaults.h"
#include "support/files_and_processes.h"
#include "shell/zembrol_settings.h"
#include "model/agent_colors.h"
#include "confined_services.h"
#include "quiet_desktop.h"
#include "support/fake_notification_server.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// Runs the whole shell against a fake notification service on the session bus and checks what
// reaches that service and what the sound player is asked to play. The fixture launches the shell
// in its constructor, and turns are then fed straight to the live activity tracker with a
// hand-moved clock, so their lengths are exact. The settings test builds its own shell, because
// its notification is posted at launch and the fake service has to be registered before that. Bus
// calls arrive asynchronously, so tests pump Qt events before reading them, while sounds are
// recorded directly.
class RecordingPlayer final : public SoundPlayer {
 public:
  explicit RecordingPlayer(std::vector<std::string>& played) : m_played(played) {}
  bool play(const std::filesystem::path& file) override {
    // Only the stem is kept, so a file such as Blow.wav is recorded as "Blow" and the tests need
    // not know the sound folder or the extension.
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
    AppLifecycle::Options options = desktop.options();
    options.scheduler = &scheduler;
    options.defaults = &defaults;
    options.colors = &colors;
    options.tray.showStatusItem = false;
    // The banners go to the session bus's notification service, as on the desktop.
    options.tray.makeCompletionNotifier = &makeDesktopCompletionNotifier;
    // The shell and its services share one scheduler and one set of defaults, so running the
    // scheduler drives both and a changed setting is seen by both.
    options.services.scheduler = &scheduler;
    options.services.defaults = &defaults;
    testing::confineToHome(options.services, home.path(), clock);
    options.tray.soundPlayer = std::make_unique<RecordingPlayer>(played);
    options.tray.soundFolder = ZEMBROL_SOUND_DIR;
    // A quit asked for by the shell must not end the test process.
    options.quitApplication = [] {};
    lifecycle = std::make_unique<AppLifecycle>(std::move(options));
    lifecycle->launch();
  }
  ~AppLifecycleBusTest() override {
    lifecycle->terminate();
    // Jobs that terminate() leaves pending run here, while the shell and all the fakes they may
    // use still exist.
    scheduler.runPending();
  }

  // Plays one whole agent turn: a prompt at the current time, then a stop after the clock has
  // moved by length.
  void turn(const std::string& session, std::chrono::seconds length) {
    LiveActivityTracker& tracker = inside(*lifecycle).integrations().liveActivity();
    tracker.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, session, "api",
                            clock.now());
    clock.advance(length);
    // The stop carries no project name. The "api" in the notification body therefore has to come
    // from what the tracker kept of the prompt.
    tracker.recordHookEvent("Stop", AgentProvider::claudeCode, session, std::nullopt, clock.now());
  }

  testing::TempDir home;
  testing::QuietDesktop desktop;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  std::vector<std::string> played;
  // Declared last so that it is destroyed first: the shell holds pointers to the scheduler,
  // defaults and colors, and its player writes to played.
  std::unique_ptr<AppLifecycle> lifecycle;
};

TEST_F(AppLifecycleBusTest, ALongTurnPostsOneNotificationAndPlaysTheFinishedSound) {
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.registered()) << "run under dbus-run-session";
  turn("short", 10s);
  // Ten seconds is enough for the sound but stays under the default minimum for a notification.
  EXPECT_EQ(played, std::vector<std::string>{"Blow"});
  turn("long", 40s);
  EXPECT_EQ(played, (std::vector<std::string>{"Blow", "Blow"}));
  // One connection's calls arrive in order: the short turn would have come first.
  ASSERT_TRUE(testing::processEventsUntil([&] { return !server.notifyCalls().empty(); }));
  const auto calls = server.notifyCalls();
  // Exactly one call, although two turns ended: the 10 s turn posted nothing and the 40 s turn
  // did.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Claude Code finished");
  EXPECT_EQ(calls[0].body, QString::fromUtf8("api \u00B7 40s"));
  EXPECT_EQ(calls[0].hints.value("x-zembrol-thread"), "claudeCode");
  EXPECT_EQ(calls[0].hints.value("sound-name"), "complete");

  // The settings count from the next turn.
  inside(*lifecycle).settings().setCompletionSound(false);
  // With the minimum lowered to 5, a turn of 10 s, silent on the bus before, now posts the second
  // notification.
  inside(*lifecycle).settings().setCompletionMinimumSeconds(5);
  turn("third", 10s);
  ASSERT_TRUE(testing::processEventsUntil([&] { return server.notifyCalls().size() == 2; }));
  EXPECT_EQ(server.notifyCalls()[1].hints.value("suppress-sound"), true);
  EXPECT_FALSE(server.notifyCalls()[1].hints.contains("sound-name"));
}

// A settings file that could not be read is told once, in the desktop's notification; the
// guide of this first run says nothing more of it.
TEST(AppLifecycleBusSettingsTest, AnUnreadableSettingsFileIsToldOnceInANotification) {
  testing::qtApplication();
  // Registered before launch(), since the notification under test comes from launching.
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.registered()) << "run under dbus-run-session";
  testing::TempDir home;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  const std::filesystem::path file = home.path() / "config/Zembrol/defaults.json";
  // This is valid JSON, but its root is an array and not an object of settings, which is enough
  // for the file to count as unreadable.
  testing::writeFile(file, "[1, 2]");
  JsonFileUserDefaults settingsFile(file.string());
  // The colors get a store of their own, so the settings file is used for the settings alone.
  testing::InMemoryUserDefaults colorDefaults;
  AgentColorStore colors{colorDefaults};
  std::vector<std::string> played;
  testing::QuietDesktop desktop;
  AppLifecycle::Options options = desktop.options();
  options.scheduler = &scheduler;
  options.defaults = &settingsFile;
  options.colors = &colors;
  options.tray.showStatusItem = false;
  options.services.scheduler = &scheduler;
  options.services.defaults = &settingsFile;
  testing::confineToHome(options.services, home.path(), clock);
  options.tray.soundPlayer = std::make_unique<RecordingPlayer>(played);
  options.tray.soundFolder = ZEMBROL_SOUND_DIR;
  options.quitApplication = [] {};
  AppLifecycle lifecycle(std::move(options));
  lifecycle.launch();
  ASSERT_TRUE(testing::processEventsUntil([&] { return !server.notifyCalls().empty(); }));
  const auto calls = server.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, QString::fromUtf8("Zembrol\u2019s settings could not be read"));
  EXPECT_EQ(calls[0].body.toStdString(),
            "Zembrol could not read its settings file " + file.string() +
                " and uses its default settings. The old file was kept as " + file.string() +
                ".unreadable-1.");
  EXPECT_EQ(testing::readFile(file.string() + ".unreadable-1"), "[1, 2]");
  // The first run's guide opens as ever, without the notice.
  scheduler.advance(SetupSupport::kFirstRunGuideDelay);
  ASSERT_TRUE(inside(lifecycle).windows().onboarding().isVisible());
  EXPECT_EQ(inside(lifecycle).windows().onboarding().window()->findChild<QLabel*>("settingsNotice"),
            nullptr);
  // The condition is never true, so this waits out the full 200 ms and gives a second notification
  // time to arrive before the count is checked.
  testing::processEventsUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(server.notifyCalls().size(), 1u);
  // No fixture does this here, so the test shuts the shell down itself before its locals are
  // destroyed.
  lifecycle.terminate();
  scheduler.runPending();
}

}  // namespace
}  // namespace zembrol
