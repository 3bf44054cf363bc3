/*
 * Runs the whole application shell over a quiet desktop, with recorded sounds, steps and policies,
 * a manual clock and a HOME of its own. A test builds the shell through make(), usually launches
 * it, feeds the store, the activity tracker or the hook broker, and reads the effect in the tray,
 * the windows or the recordings. Time passes only when a test moves the clock or the scheduler,
 * and posted work waits for the scheduler too. Tests that launch therefore terminate and then run
 * the pending work before the shell is destroyed.
 */
#include "app/agent_services.h"
#include "app/app_lifecycle.h"
#include "app_lifecycle_test_api.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QMenu>

#include <algorithm>

#include "activity/completion_notifier.h"
#include "app/auxiliary_windows.h"
#include "app/required_part.h"
#include "app/status_item.h"
#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"
#include "connectors/codex_rollout_observer.h"
#include "model/agent_colors.h"
#include "confined_services.h"
#include "quiet_desktop.h"
#include "support/qt_application.h"
#include "support/fake_accessibility.h"
#include "support/fake_chat_app_watcher.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/recording_workspace.h"
#include "support/temp_dir.h"
#include "windows/inspector_view.h"
#include "windows/request_detail_view.h"
#include "support/wait_until.h"
#include "support/event_loop_wait.h"
#include "support/files_and_processes.h"
#include "model/user_defaults.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// Writes its changes into the same list as the shell's trace steps, so a test can see where in the
// launch the policy was set: "policy:accessory" falls between "accessory" and "wiring".
class RecordingPolicy final : public ActivationPolicyTarget {
 public:
  explicit RecordingPolicy(std::vector<std::string>& steps) : m_steps(steps) {}
  ActivationPolicy policy() const override { return current; }
  void setPolicy(ActivationPolicy policy) override {
    current = policy;
    m_steps.push_back(policy == ActivationPolicy::accessory ? "policy:accessory"
                                                            : "policy:regular");
  }
  void activate() override {}
  ActivationPolicy current = ActivationPolicy::regular;

 private:
  // Refers to the fixture's list, which therefore has to be declared before the policy.
  std::vector<std::string>& m_steps;
};

// Keeps every summary it is handed, without applying the minimum duration or the enabled switch
// itself. A test can so see what the shell passes on, apart from what the real notifier would
// show.
class RecordingNotifier final : public CompletionNotifier {
 public:
  void notify(const LiveActivityTracker::TurnSummary& summary) override {
    summaries.push_back(summary);
  }
  std::vector<LiveActivityTracker::TurnSummary> summaries;
};

// Records the file's name without folder or extension, so a sound appears as "Blow" or "Basso". It
// reports success, as if the sound had been played.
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

class AppLifecycleTest : public ::testing::Test {
 protected:
  AppLifecycleTest() { testing::qtApplication(); }

  // The quiet desktop's options over the fixture's clock, scheduler, defaults and policy, the
  // services confined to HOME.
  AppLifecycle::Options quietOptions() {
    // Makes a fresh set on each call, as the options are moved into the shell and cannot be used
    // twice. The construction test at the end starts from these directly, without the recording
    // parts of make().
    AppLifecycle::Options options = desktop.options();
    options.scheduler = &scheduler;
    options.defaults = &defaults;
    options.colors = &colors;
    options.activationPolicy = &policy;
    options.services.scheduler = &scheduler;
    options.services.defaults = &defaults;
    testing::confineToHome(options.services, home.path(), clock);
    return options;
  }

  // The adjustment runs last, so it can replace anything set here, also the fakes. The pointers to
  // the watcher and the notifier are filled in when the shell calls the factories, and the shell
  // owns both objects.
  std::unique_ptr<AppLifecycle> make(std::function<void(AppLifecycle::Options&)> adjust = {}) {
    AppLifecycle::Options options = quietOptions();
    options.chats.makeWatcher = [this] {
      auto fake = std::make_unique<testing::FakeChatAppWatcher>();
      watcher = fake.get();
      return fake;
    };
    // Reads realNotifier when the shell asks for its notifier, so a test must set the flag before
    // make(). With the real one the fixture's notifier pointer stays null.
    options.tray.makeCompletionNotifier = [this]() -> std::unique_ptr<CompletionNotifier> {
      // The real notifier, whose banners land beside the sounds, in the order they come.
      if (realNotifier) {
        return std::make_unique<CompletionNotifier>([this](const CompletionNotifier::Banner& b) {
          played.push_back("banner:" + b.title + " / " + b.body);
        });
      }
      auto fake = std::make_unique<RecordingNotifier>();
      notifier = fake.get();
      return fake;
    };
    options.tray.soundPlayer = std::make_unique<RecordingPlayer>(played);
    options.tray.soundFolder = ZEMBROL_SOUND_DIR;
    options.quitApplication = [this] { ++quits; };
    options.traceStep = [this](std::string_view step) { steps.emplace_back(step); };
    if (adjust) adjust(options);
    return std::make_unique<AppLifecycle>(std::move(options));
  }

  testing::TempDir home;
  testing::QuietDesktop desktop;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  std::vector<std::string> steps;
  // Comes after the list it writes to, as members are built in the order of their declaration.
  RecordingPolicy policy{steps};
  testing::FakeChatAppWatcher* watcher = nullptr;
  RecordingNotifier* notifier = nullptr;
  bool realNotifier = false;
  std::vector<std::string> played;
  int quits = 0;
};

TEST_F(AppLifecycleTest, LaunchAndQuitRunTheirStepsInOrderAndOnce) {
  // The active desktop watched, as main() has it.
  auto lifecycle = make([](AppLifecycle::Options& o) { o.glow.observeActiveDesktop = true; });
  // Called twice: the expected list holds each step once, so the second call must do nothing. The
  // same goes for the two calls of terminate() below.
  lifecycle->launch();
  lifecycle->launch();
  EXPECT_EQ(steps,
            (std::vector<std::string>{
                "refreshInstalledHelper", "repairInstalledHooks", "inputMonitoring", "accessory",
                "policy:accessory", "wiring", "chatAppWatcher.start", "glowRefresh",
                "refreshGlow.updateStatusIcon", "startBroker", "setObservingSessions",
                "installStatusItem", "topology.startObserving", "activeDesktop",
                "spaceCoordinator.visible", "startDetector", "firstRunGuide",
                // The first run's write of "setup.completed" applies the settings.
                "applySettings.refreshPresentation", "applySettings.setObservingSessions",
                "applySettings.evaluate", "applySettings.updatePills",
                "applySettings.configureRemoteBridge", "applySettings.clearChats",
                "applySettings.refreshGlow", "applySettings.updateStatusIcon"}));
  // The fake counts its starts itself, so a second start that left no trace step would still be
  // noticed.
  EXPECT_EQ(watcher->starts, 1);
  EXPECT_TRUE(inside(*lifecycle).integrations().brokerRunning());

  ASSERT_NE(testing::trayMenu(), nullptr);
  steps.clear();
  lifecycle->terminate();
  lifecycle->terminate();
  EXPECT_EQ(steps, (std::vector<std::string>{"detector.stop", "topology.stopObserving",
                                             "activeDesktop.stop", "spaceCoordinator.stop",
                                             "approvalPopup.teardown", "integrations.stop",
                                             "windowManager.teardown", "statusItem"}));
  EXPECT_EQ(testing::trayMenu(), nullptr) << "the tray icon and its menu are gone";
  // terminate() only posts the quit. The count stays 0 until the scheduler runs, which gives
  // parked helpers their release before the process goes.
  EXPECT_EQ(quits, 0);  // only after the release of parked requests has run
  scheduler.runPending();
  EXPECT_EQ(quits, 1);
}

TEST_F(AppLifecycleTest, TheSettingsWindowHostsTheSettingsViewAndIsReused) {
  auto lifecycle = make();
  inside(*lifecycle).windows().showSettings();
  QWidget* window = inside(*lifecycle).windows().settings().window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Zembrol Settings");
  EXPECT_EQ(window->size(), QSize(680, 760));
  EXPECT_EQ(window->minimumSize(), QSize(600, 560));
  EXPECT_EQ(window->objectName(), "settingsView");
  // Closing must hide the window and not delete it: the pointer is compared and used again after
  // the next showSettings().
  window->close();
  inside(*lifecycle).windows().showSettings();
  EXPECT_EQ(inside(*lifecycle).windows().settings().window(), window);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(AppLifecycleTest, TheInspectorAnswersThePreviewAloneAndNeverAnAgent) {
  auto lifecycle = make();
  // Gives the preview a mock request of its own, kept apart from the integrations' store, which
  // has to be still empty at the end.
  inside(*lifecycle).cards().preview().loadScenario(MockScenario::claudePermission);
  const auto primary = inside(*lifecycle).cards().preview().presentation().primaryRequest;
  ASSERT_TRUE(primary);
  inside(*lifecycle).cards().openInspectorForPreview();
  InspectorView* view = inside(*lifecycle).windows().inspector().view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->selectedRequestID(), primary->id);
  // A developer's window only: the application does not become regular for it.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "policy:regular"), 0);
  ASSERT_NE(view->detailView(), nullptr);
  // Finds the button by its text. If none matches nothing is clicked, and the check of the last
  // mock action below fails instead.
  for (QPushButton* button : view->detailView()->findChildren<QPushButton*>()) {
    if (button->text() == "Deny") button->click();
  }
  EXPECT_EQ(inside(*lifecycle).cards().preview().lastMockAction(), "Mock denial recorded locally");
  // Both lists are checked: no request may have entered the live store, and no decision may have
  // been noted for an agent.
  EXPECT_TRUE(inside(*lifecycle).integrations().store().requests().empty());
  EXPECT_TRUE(inside(*lifecycle).integrations().store().chosenDecisions().empty());
}

TEST_F(AppLifecycleTest, TheFirstLaunchOpensTheGuideOnceAfterADelay) {
  {
    auto lifecycle = make();
    lifecycle->launch();
    // The flag is written during the launch, before the guide has opened, so closing the
    // application within the delay does not bring the guide back next time.
    EXPECT_TRUE(std::get<bool>(defaults.value("setup.completed")));
    EXPECT_EQ(inside(*lifecycle).windows().onboarding().window(), nullptr);
    // The delay is 800 ms: at 799 there is no window yet, and the next millisecond shows it.
    scheduler.advance(799ms);
    EXPECT_EQ(inside(*lifecycle).windows().onboarding().window(), nullptr);
    scheduler.advance(1ms);
    ASSERT_TRUE(inside(*lifecycle).windows().onboarding().isVisible());
    EXPECT_EQ(inside(*lifecycle).windows().onboarding().window()->windowTitle(),
              "Welcome to Zembrol");
    EXPECT_EQ(policy.current, ActivationPolicy::accessory);  // the guide leaves the policy
    lifecycle->terminate();
    scheduler.runPending();
  }
  // Built over the same defaults, in which setup now counts as completed; five seconds are far
  // more than the guide's delay.
  auto second = make();
  second->launch();
  scheduler.advance(5s);
  EXPECT_EQ(inside(*second).windows().onboarding().window(), nullptr);
  second->terminate();
  scheduler.runPending();
}

// No notification service here: the guide's first page tells of the settings file that could
// not be read, and the next start, on the file set aside and replaced, tells nothing.
TEST_F(AppLifecycleTest, AnUnreadableSettingsFileIsToldOnTheGuidesFirstPageWithoutNotifications) {
  const std::filesystem::path file = home.path() / "config/Zembrol/defaults.json";
  // JSON that breaks off in the middle of a value, so the flag it was about to set cannot be read
  // and setup counts as not done.
  testing::writeFile(file, "{\"setup.completed\": tru");
  {
    // Declared before the shell that uses it, so that it is destroyed after it. Only the shell's
    // own defaults are exchanged; the services and the colors keep the in-memory ones.
    JsonFileUserDefaults settingsFile(file.string());
    auto lifecycle = make([&](AppLifecycle::Options& o) { o.defaults = &settingsFile; });
    lifecycle->launch();
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return inside(*lifecycle).windows().onboarding().isVisible(); }));
    auto* told =
        inside(*lifecycle).windows().onboarding().window()->findChild<QLabel*>("settingsNotice");
    ASSERT_NE(told, nullptr);
    EXPECT_EQ(told->text().toStdString(),
              "Zembrol could not read its settings file " + file.string() +
                  " and uses its default settings. The old file was kept as " + file.string() +
                  ".unreadable-1.");
    // The file set aside must hold the broken text byte for byte, so that the user can still
    // repair it by hand.
    EXPECT_EQ(testing::readFile(file.string() + ".unreadable-1"), "{\"setup.completed\": tru");
    lifecycle->terminate();
    scheduler.runPending();
  }
  // A new object on the same path, so what it knows comes from the file the first run left and not
  // from memory.
  JsonFileUserDefaults nextStart(file.string());
  auto second = make([&](AppLifecycle::Options& o) { o.defaults = &nextStart; });
  second->launch();
  scheduler.advance(5s);
  EXPECT_EQ(inside(*second).windows().onboarding().window(), nullptr)
      << "told once; setup completed";
  second->terminate();
  scheduler.runPending();
}

// After a restart the setup page still knows that the hooks were heard (Codex trusts its hook):
// the glow loop remembers each agent's last hook event in the defaults.
TEST_F(AppLifecycleTest, TheHooksLastEventsOutliveARestart) {
  const Date heard = clock.now();
  {
    auto lifecycle = make();
    lifecycle->launch();
    AgentEvent event;
    event.id = "e1";
    event.provider = AgentProvider::codex;
    event.sessionID = "s";
    event.eventName = "PreToolUse";
    event.occurredAt = heard;
    inside(*lifecycle).integrations().store().record(std::move(event));
    // One pass of the glow loop is what writes the event's date to the defaults; without it the
    // restart would have nothing to remember.
    scheduler.advance(GlowController::kGlowRefreshInterval);
    lifecycle->terminate();
    scheduler.runPending();
  }
  auto again = make();
  again->launch();
  // The store starts empty after the restart, so the date found next can only have come from the
  // defaults.
  EXPECT_FALSE(
      inside(*again).integrations().lastHookEventDate(AgentProvider::codex));  // a new store
  const auto remembered = inside(*again).setup().lastHookEvent(AgentProvider::codex);
  ASSERT_TRUE(remembered);
  // Compared with a tolerance, as the date went through a stored form and need not come back to
  // the last fraction of a second.
  EXPECT_LT(std::chrono::abs(*remembered - heard), 1s);
  // The dates are kept for each agent: Codex's event must not make Claude's hook look heard.
  EXPECT_FALSE(inside(*again).setup().lastHookEvent(AgentProvider::claudeCode));
  again->terminate();
  scheduler.runPending();
}

TEST_F(AppLifecycleTest, WiredCallbacksReadTheSettingsAndAnswerTheirGoneValuesLater) {
  auto lifecycle = make();
  lifecycle->launch();
  // Set after the launch and different from the 30 that the callback falls back to at the end, so
  // 45 shows that the setting is read at the time of the call.
  inside(*lifecycle).settings().setCompletionMinimumSeconds(45);
  inside(*lifecycle).settings().setGlowForPlainChats(true);
  EXPECT_TRUE(notifier->isEnabled());
  EXPECT_EQ(notifier->minimumDuration(), 45);
  EXPECT_TRUE(notifier->soundEnabled());
  EXPECT_TRUE(watcher->isEnabled());

  // Turning the chat glow off drops the chat apps' activity at once.
  const int clears = watcher->clears;
  inside(*lifecycle).settings().setGlowForPlainChats(false);
  EXPECT_GT(watcher->clears, clears);

  // A finished turn is told and heard.
  inside(*lifecycle)
      .integrations()
      .liveActivity()
      .recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, "s1", std::string("P"),
                       clock.now());
  // The turn lasts 40 s, less than the 45 set above, and still reaches the recorder: the shell
  // passes on every finished turn and leaves the minimum to the notifier.
  inside(*lifecycle)
      .integrations()
      .liveActivity()
      .recordHookEvent("Stop", AgentProvider::claudeCode, "s1", std::string("P"),
                       clock.now() + 40s);
  ASSERT_EQ(notifier->summaries.size(), 1u);
  EXPECT_EQ(played, std::vector<std::string>{"Blow"});

  auto* watcherLeft = watcher;
  auto* notifierLeft = notifier;
  // The callbacks are copied out, because the notifier and the watcher that hold them are
  // destroyed with the shell.
  auto isEnabled = notifierLeft->isEnabled;
  auto minimum = notifierLeft->minimumDuration;
  auto sound = notifierLeft->soundEnabled;
  auto chats = watcherLeft->isEnabled;
  lifecycle->terminate();
  scheduler.runPending();
  lifecycle.reset();
  // Called after the shell is gone, the callbacks must not touch the settings it owned. They
  // answer fixed values instead: the notifier is now off, although it was on before, and the
  // minimum is 30, not the 45 set.
  EXPECT_FALSE(isEnabled());
  EXPECT_EQ(minimum(), 30);
  EXPECT_TRUE(sound());
  EXPECT_FALSE(chats());
}

// The real chat watcher over a ChatGPT app that shows a choice card while it answers.
TEST_F(AppLifecycleTest, AChatAppCardBecomesARequestAndItsAnswerAPress) {
  testing::FakeAccessibility tree(testing::FakeAccessibility::fixture("chatgpt_radio_group.json"),
                                  clock);
  testing::RecordingWorkspace workspace;
  workspace.running = {{"com.openai.chat", 202}};
  auto lifecycle = make([&](AppLifecycle::Options& options) {
    // Without a factory the shell builds the real watcher over the accessibility tree given here.
    // The workspace reports the app as running, so that the watcher has a process to look at.
    options.chats.makeWatcher = nullptr;
    options.chats.accessibility = &tree;
    options.services.workspace = &workspace;
  });
  lifecycle->launch();
  std::vector<std::pair<AgentProvider, bool>> activity;
  // The shell's own handler is kept and called from the new one. Without that call the glow would
  // never hear that the app is answering.
  auto shellActivity = inside(*lifecycle).chats().watcher().onActivity;
  inside(*lifecycle).chats().watcher().onActivity = [&](AgentProvider provider, bool active) {
    activity.emplace_back(provider, active);
    shellActivity(provider, active);
  };
  scheduler.advance(3s);
  // Three seconds pass without a single read: while the setting is off, the watcher must leave the
  // other app's windows alone.
  EXPECT_EQ(tree.reads(), 0) << "the setting is off by default";

  inside(*lifecycle).settings().setGlowForPlainChats(true);
  const auto chatRequest = [&]() -> std::optional<NormalizedAgentRequest> {
    for (const auto& request : inside(*lifecycle).integrations().store().actionableRequests()) {
      if (request.origin == AgentRequestOrigin::desktopChat) return request;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(scheduler.runPendingUntil([&] {
    // Each check moves the manual time on by a second, so that the watcher's next look comes due;
    // otherwise waiting alone would not bring the card.
    scheduler.advance(1s);
    return chatRequest().has_value();
  }));
  const NormalizedAgentRequest request = *chatRequest();
  EXPECT_TRUE(request.id.starts_with("desktop-chat:"));
  EXPECT_EQ(request.sessionID, "desktop-chat:chatGPT");
  EXPECT_EQ(request.projectName, "ChatGPT");
  ASSERT_TRUE(request.hostApp);
  EXPECT_EQ(request.hostApp->name, "ChatGPT");
  EXPECT_EQ(request.summary, "Which plan fits you?");
  ASSERT_EQ(request.availableDecisions.size(), 4u) << "Monthly, Yearly, Submit, open in the app";
  // The card's chat shows its stop button: the shell hears the ChatGPT app answering; the
  // app glows in Codex's slot.
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.back(), std::make_pair(AgentProvider::chatGPT, true));
  ASSERT_TRUE(inside(*lifecycle).tray().lastLiveStyle());
  const auto& entries = inside(*lifecycle).tray().lastLiveStyle()->entries;
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LiveGlowEntry& entry) {
    return entry.provider == AgentProvider::codex;
  }));

  // Decision 1 is the second of the four, "Yearly". The only press expected from it is on that
  // radio button; "Submit" is a decision of its own.
  inside(*lifecycle).integrations().submit(request.availableDecisions[1], request.id);
  ASSERT_TRUE(scheduler.runPendingUntil([&] { return !tree.presses().empty(); }));
  // Two more seconds after the press, in which a repeated or an additional press would show up in
  // the list.
  scheduler.advance(2s);
  EXPECT_EQ(tree.presses(), std::vector<std::string>{"r-yearly"});

  // Switching the setting off ends both effects at once, without the time being moved: the app is
  // reported as no longer active and its card is withdrawn from the store.
  inside(*lifecycle).settings().setGlowForPlainChats(false);
  EXPECT_EQ(activity.back(), std::make_pair(AgentProvider::chatGPT, false));
  EXPECT_FALSE(chatRequest());
  lifecycle->terminate();
  scheduler.runPending();
}

TEST_F(AppLifecycleTest, NewRequestsPlayTheirSoundUnlessSoundsAreOff) {
  auto lifecycle = make();
  lifecycle->launch();
  // Builds a pending request as a live Codex hook would bring it. Only the id and the risk differ
  // between calls, so a difference in sound comes from the risk.
  auto request = [](std::string id, RequestRisk risk) {
    NormalizedAgentRequest r;
    r.id = std::move(id);
    r.provider = AgentProvider::codex;
    r.origin = AgentRequestOrigin::codexHook;
    r.risk = risk;
    r.state = AgentRequestState::pending;
    return r;
  };
  inside(*lifecycle).integrations().store().upsert(request("r1", RequestRisk::medium));
  inside(*lifecycle).integrations().store().upsert(request("r2", RequestRisk::destructive));
  // The medium request has the ordinary sound, the destructive one the critical sound, which is
  // heard although it follows directly on the first.
  EXPECT_EQ(played, (std::vector<std::string>{"Morse", "Basso"}));
  // A pending live request makes its agent glow for attention in the tray by the next refresh.
  scheduler.advance(GlowController::kGlowRefreshInterval);
  ASSERT_TRUE(inside(*lifecycle).tray().lastLiveStyle());
  // Two waiting requests of the same agent give one entry, lit brightly.
  EXPECT_EQ(inside(*lifecycle).tray().lastLiveStyle()->entries,
            (std::vector<LiveGlowEntry>{{AgentProvider::codex, true, false}}));

  inside(*lifecycle).settings().setSoundsEnabled(false);
  inside(*lifecycle).integrations().store().upsert(request("r3", RequestRisk::high));
  EXPECT_EQ(played.size(), 2u);
  lifecycle->terminate();
  scheduler.runPending();
}

TEST_F(AppLifecycleTest, ABurstOfNewRequestsIsHeardOnce) {
  auto lifecycle = make();
  lifecycle->launch();
  auto request = [](int n, RequestRisk risk) {
    NormalizedAgentRequest r;
    r.id = "opencode:per_" + std::to_string(n);
    r.provider = AgentProvider::openCode;
    r.origin = AgentRequestOrigin::openCodeServer;
    r.risk = risk;
    r.state = AgentRequestState::pending;
    return r;
  };
  auto& store = inside(*lifecycle).integrations().store();
  // One list of a thousand: one sound; a critical one within the burst is heard once more.
  for (int n = 0; n < 1000; ++n)
    store.upsert(request(n, n == 500 ? RequestRisk::high : RequestRisk::low));
  EXPECT_EQ(played, (std::vector<std::string>{"Morse", "Basso"}));
  // The next list a poll later still belongs to the burst; once it has passed, one sound again.
  clock.advance(1s);
  // A hundred destructive requests, and still no sound: the burst has already had its critical
  // one, so further critical requests do not break through.
  for (int n = 1000; n < 1100; ++n) store.upsert(request(n, RequestRisk::destructive));
  EXPECT_EQ(played.size(), 2u);
  // With a full window passed since the last list, the next hundred count as a new burst, and only
  // the first of them is heard.
  clock.advance(RequestSoundGate::kBurstWindow);
  for (int n = 1100; n < 1200; ++n) store.upsert(request(n, RequestRisk::low));
  EXPECT_EQ(played, (std::vector<std::string>{"Morse", "Basso", "Morse"}));
  lifecycle->terminate();
  scheduler.runPending();
}

namespace {

// The event and the session are put into the JSON text as they are, so they must need no escaping;
// the parsed result is used without a check. The folder "/home/user/api" is where the banner's
// "api" comes from.
BrokerEnvelope hookEvent(const std::string& event, const std::string& session) {
  return {1, BrokerEnvelope::Kind::event, "n-" + event,
          *JSONValue::parse(R"({"hook_event_name":")" + event + R"(","session_id":")" + session +
                            R"(","cwd":"/home/user/api"})")};
}

// Separators have no title, so they are written as "---", which lets a test check where a section
// of the menu ends.
std::vector<std::string> menuTitles(QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* action : menu.actions()) {
    out.push_back(action->isSeparator() ? "---" : action->text().toStdString());
  }
  return out;
}

}  // namespace

TEST_F(AppLifecycleTest, AHookEventMakesItsAgentGlowAndAChatAppStopsAtOnce) {
  auto lifecycle = make();
  lifecycle->launch();
  testing::hookArrives(inside(*lifecycle).integrations(), scheduler,
                       hookEvent("UserPromptSubmit", "s1"));
  ASSERT_TRUE(inside(*lifecycle).tray().lastLiveStyle());
  // An agent that is working with nothing waiting for the user: present in the style, but with
  // neither of its two flags set.
  EXPECT_EQ(inside(*lifecycle).tray().lastLiveStyle()->entries,
            (std::vector<LiveGlowEntry>{{AgentProvider::claudeCode, false, false}}));
  EXPECT_EQ(inside(*lifecycle).tray().lastLiveStyle()->colorRevision, colors.revision());

  // The ChatGPT app glows in Codex's slot while it answers, and not a refresh longer.
  watcher->onActivity(AgentProvider::chatGPT, true);
  EXPECT_EQ(inside(*lifecycle).tray().lastLiveStyle()->entries,
            (std::vector<LiveGlowEntry>{{AgentProvider::claudeCode, false, false},
                                        {AgentProvider::codex, false, false}}));
  // One second is less than the loop's three, so the entry's disappearance has to come from the
  // report itself and not from the next refresh.
  clock.advance(1s);
  watcher->onActivity(AgentProvider::chatGPT, false);
  EXPECT_EQ(inside(*lifecycle).tray().lastLiveStyle()->entries,
            (std::vector<LiveGlowEntry>{{AgentProvider::claudeCode, false, false}}));

  // "Stop" ends the glow at once.
  testing::hookArrives(inside(*lifecycle).integrations(), scheduler, hookEvent("Stop", "s1"));
  EXPECT_TRUE(inside(*lifecycle).tray().lastLiveStyle()->entries.empty());
  lifecycle->terminate();
  scheduler.runPending();
}

TEST_F(AppLifecycleTest, TheMenuListsTheFirstEightLiveSessions) {
  auto lifecycle = make();
  lifecycle->launch();
  LiveActivityTracker& tracker = inside(*lifecycle).integrations().liveActivity();
  // Nine sessions, one more than the menu lists. Session i started i + 1 minutes ago: P0 shows 1m,
  // P7 shows 8m, and P8 is left for "+1 more".
  for (int i = 0; i < 9; ++i) {
    const std::string id = std::to_string(i);
    tracker.recordHookEvent("UserPromptSubmit", AgentProvider::codex, "s" + id, "P" + id,
                            clock.now() - std::chrono::minutes(i + 1));
  }
  // A preview request does not make its session wait; a live one does.
  const auto request = [](std::string id, std::string session, AgentRequestOrigin origin) {
    NormalizedAgentRequest r;
    r.id = std::move(id);
    r.provider = AgentProvider::codex;
    r.origin = origin;
    r.sessionID = std::move(session);
    r.state = AgentRequestState::pending;
    return r;
  };
  // The preview request belongs to the most recent session; P0 must nevertheless be listed as
  // working and not as waiting.
  inside(*lifecycle)
      .integrations()
      .store()
      .upsert(request("r0", "s0", AgentRequestOrigin::preview));
  inside(*lifecycle)
      .integrations()
      .store()
      .upsert(request("r5", "s5", AgentRequestOrigin::codexHook));

  QMenu* menu = testing::trayMenu();
  ASSERT_NE(menu, nullptr);
  testing::openAndClose(*menu);
  const auto items = menuTitles(*menu);
  const auto heading = std::find(items.begin(), items.end(), "Sessions");
  ASSERT_NE(heading, items.end());
  // The ten rows after the heading: eight sessions, the line for the rest and the separator. P5
  // comes first because it waits for the user, and the others follow from the newest to the
  // oldest.
  EXPECT_EQ(std::vector<std::string>(heading + 1, heading + 11),
            (std::vector<std::string>{
                "Codex \u00B7 P5   waiting for you", "Codex \u00B7 P0   working 1m",
                "Codex \u00B7 P1   working 2m", "Codex \u00B7 P2   working 3m",
                "Codex \u00B7 P3   working 4m", "Codex \u00B7 P4   working 5m",
                "Codex \u00B7 P6   working 7m", "Codex \u00B7 P7   working 8m", "+1 more", "---"}));
  lifecycle->terminate();
  scheduler.runPending();
}

TEST_F(AppLifecycleTest, ALongTurnIsToldThenHeardAShortOneOnlyHeard) {
  // Set before make(), whose notifier factory reads it. Banners and sounds then land in one list,
  // which shows their order.
  realNotifier = true;
  auto lifecycle = make();
  lifecycle->launch();
  // The clock is moved between the two hook events, so the length of the turn is measured by the
  // shell from their arrival and not handed to it.
  const auto turn = [&](const std::string& session, std::chrono::seconds length) {
    testing::hookArrives(inside(*lifecycle).integrations(), scheduler,
                         hookEvent("UserPromptSubmit", session));
    clock.advance(length);
    testing::hookArrives(inside(*lifecycle).integrations(), scheduler, hookEvent("Stop", session));
  };
  turn("long", 40s);
  turn("short", 10s);
  // The 40 s turn gives a banner and then its sound; the 10 s turn is too short for a banner and
  // leaves only the second "Blow".
  EXPECT_EQ(played, (std::vector<std::string>{"banner:Claude Code finished / api \u00B7 40s",
                                              "Blow", "Blow"}));
  lifecycle->terminate();
  scheduler.runPending();
}

TEST_F(AppLifecycleTest, ANewRequestIsHeardOnce) {
  auto lifecycle = make();
  lifecycle->launch();
  // Taken from the settings, so the test does not depend on which sound is chosen for requests by
  // default.
  const std::string expected =
      soundName(inside(*lifecycle).settings().sound(AgentSoundEvent::request));
  testing::claudeAsksToRunLs(inside(*lifecycle).integrations(), scheduler);
  ASSERT_EQ(inside(*lifecycle).integrations().store().requests().size(), 1u);
  EXPECT_EQ(played, std::vector<std::string>{expected});
  lifecycle->terminate();
  scheduler.runPending();
}

}  // namespace
}  // namespace zembrol

namespace zembrol {
namespace {

// The real rollout observer runs in the application: its read positions land in their own file
// beside the settings, never in the defaults, and do not count as a settings change. Positions
// an earlier version kept in the defaults move to that file once.
TEST_F(AppLifecycleTest, TheCodexReadPositionsAreKeptInTheirOwnFileBesideTheSettings) {
  const std::filesystem::path rollout = home.path() / ".codex/sessions/2026/12/16/rollout-a.jsonl";
  std::filesystem::create_directories(rollout.parent_path());
  // The line break belongs to the line: the read position expected below is line.size(), the
  // position after it.
  const std::string line =
      R"({"timestamp":"2026-12-16T10:00:00.000Z","type":"session_meta","payload":{"id":"s","cwd":"/w"}})"
      "\n";
  // The temporary stream is closed at the end of this statement, so the whole line is on disk
  // before the observer can read it.
  std::ofstream(rollout) << line;
  const std::string legacy = R"({"/gone/rollout-old.jsonl":12})";
  defaults.setData(CodexRolloutObserver::kLegacyOffsetsKey,
                   DefaultsData(legacy.begin(), legacy.end()));
  defaults.setBool("integrations.observeCodex", true);
  defaults.setInteger("hud.displayMode", 2);  // a setting written just before
  const std::string file =
      (home.path() / ".config/Zembrol" / CodexRolloutObserver::kOffsetsFileName).string();
  // The real machine's services, confined to HOME; the user's own OpenCode stays out.
  auto lifecycle = make([&](AppLifecycle::Options& options) {
    // Replaces the services that make() had already prepared, and with them their confinement, so
    // they are confined to HOME a second time. Without that the real observer would walk the
    // user's own sessions.
    options.services = desktopAgentServices(scheduler, desktop.workspace, defaults, file);
    testing::confineToHome(options.services, home.path(), clock);
    options.services.openCodeMonitorFactory = nullptr;
    options.services.openCodeBridgeFactory = nullptr;
  });
  // The move happens during construction, before launch(): the old key is already gone, and its
  // one position is in the file, with the path and the 12 unchanged.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      defaults.value(CodexRolloutObserver::kLegacyOffsetsKey)));
  EXPECT_EQ(CodexRolloutObserver::readOffsetsFile(file),
            (CodexRolloutObserver::Offsets{{"/gone/rollout-old.jsonl", 12}}));
  // Marks how many writes there were before the launch, so the loop below looks only at those made
  // while the observer ran.
  const std::size_t writes = defaults.writes().size();
  lifecycle->launch();
  // Taken after the launch, because the first run's write of "setup.completed" applies the
  // settings and clears the watcher itself.
  const int clearsAfterLaunch = watcher->clears;

  // The gone file's position is dropped once the sessions were walked.
  const CodexRolloutObserver::Offsets expected{{rollout.string(), line.size()}};
  // The observer reads real files, so the wait is in real time, while the scheduler is run by hand
  // on each check. Only an exact match ends it: the new file read to its end and the old entry
  // dropped.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        scheduler.runPending();
        return CodexRolloutObserver::readOffsetsFile(file) == expected;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      defaults.value(CodexRolloutObserver::kLegacyOffsetsKey)));
  const auto written = defaults.writes();
  // A write that was removed again would not show in the final value, so every write since the
  // launch is looked at.
  for (std::size_t i = writes; i < written.size(); ++i) {
    EXPECT_NE(written[i].first, CodexRolloutObserver::kLegacyOffsetsKey);
  }
  EXPECT_TRUE(defaults.boolForKey("integrations.observeCodex"));
  EXPECT_EQ(defaults.integerForKey("hud.displayMode"), 2);
  // Clearing the watcher is a step of each settings pass, so an unchanged count shows that storing
  // positions did not start one.
  EXPECT_EQ(watcher->clears, clearsAfterLaunch);  // applySettings() did not run
  lifecycle->terminate();
  scheduler.runPending();
}

}  // namespace
}  // namespace zembrol

namespace zembrol {
namespace {

// Nothing of the machine is taken by default: a part left out stops the construction, named.
TEST_F(AppLifecycleTest, APartOfTheMachineLeftOutStopsTheConstructionAndIsNamed) {
  using LeaveOut = std::function<void(AppLifecycle::Options&)>;
  // Each case pairs the name expected in the message with a change that takes out that part alone.
  // In the accessibility case the watcher's factory is removed: the real watcher is then needed,
  // and the quiet desktop has no accessibility to give it.
  const std::vector<std::pair<std::string, LeaveOut>> cases = {
      {"AppLifecycle::Options::scheduler", [](auto& o) { o.scheduler = nullptr; }},
      {"AppLifecycle::Options::defaults", [](auto& o) { o.defaults = nullptr; }},
      {"AppLifecycle::Options::colors", [](auto& o) { o.colors = nullptr; }},
      {"AppLifecycle::Options::activationPolicy", [](auto& o) { o.activationPolicy = nullptr; }},
      {"AppLifecycle::Options::screens", [](auto& o) { o.screens = nullptr; }},
      {"AppLifecycle::Options::workspace", [](auto& o) { o.workspace = nullptr; }},
      {"AppLifecycle::Options::clipboard", [](auto& o) { o.clipboard = nullptr; }},
      {"AppLifecycle::Options::saveChooser", [](auto& o) { o.saveChooser = nullptr; }},
      {"AppLifecycle::Options::quitApplication", [](auto& o) { o.quitApplication = nullptr; }},
      {"AppLifecycle::Options::startNewInstance", [](auto& o) { o.startNewInstance = nullptr; }},
      {"AppLifecycle::Options::services", [](auto& o) { o.services = {}; }},
      {"GlowController::Environment::wake", [](auto& o) { o.glow.wake = nullptr; }},
      {"GlowController::Environment::makePanel", [](auto& o) { o.glow.makePanel = nullptr; }},
      {"GlowController::Environment::makeGestureTap",
       [](auto& o) { o.glow.makeGestureTap = nullptr; }},
      {"GlowController::Environment::displayFrames",
       [](auto& o) { o.glow.displayFrames = nullptr; }},
      {"ApprovalCards::Environment::makePanel", [](auto& o) { o.cards.makePanel = nullptr; }},
      {"ApprovalCards::Environment::makePillPanel",
       [](auto& o) { o.cards.makePillPanel = nullptr; }},
      {"ApprovalCards::Environment::preferences", [](auto& o) { o.cards.preferences = nullptr; }},
      {"TrayPresenter::Environment::soundPlayer", [](auto& o) { o.tray.soundPlayer = nullptr; }},
      {"TrayPresenter::Environment::makeCompletionNotifier",
       [](auto& o) { o.tray.makeCompletionNotifier = nullptr; }},
      {"DesktopChatApps::Environment::accessibility",
       [](auto& o) { o.chats.makeWatcher = nullptr; }},
      {"SetupSupport::Environment::listenEventPreflight",
       [](auto& o) { o.setup.listenEventPreflight = nullptr; }},
      {"RemoteApprovalWiring::Environment::confirmPhone",
       [](auto& o) { o.remote.confirmPhone = nullptr; }},
      {"RemoteApprovalWiring::Environment::findCodexExecutable",
       [](auto& o) { o.remote.findCodexExecutable = nullptr; }},
  };
  for (const auto& [part, leaveOut] : cases) {
    // Every case starts from a complete set again, so a part taken out in one case cannot be the
    // reason for the next one's error.
    AppLifecycle::Options options = quietOptions();
    leaveOut(options);
    try {
      AppLifecycle lifecycle(std::move(options));
      // Reached only when the constructor returned without throwing, that is, when the missing
      // part went unnoticed.
      ADD_FAILURE() << part << " was not asked for";
    } catch (const MissingMachinePart& missing) {
      // The whole message is compared, so an error about some other part does not pass for the
      // expected one.
      EXPECT_EQ(std::string(missing.what()), part + " is required");
    }
  }
  // The quiet desktop itself lacks nothing.
  EXPECT_NO_THROW(AppLifecycle lifecycle(quietOptions()));
}

}  // namespace
}  // namespace zembrol
