// The tray presenter on its own, over a request store and an activity tracker: the sounds of
// requests and finished turns (a burst heard once, none with sounds off), the live style the icon
// keeps, and the finished-turn banners, which follow the settings and stop with the presenter.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>

#include "activity/completion_notifier.h"
#include "app/tray_presenter.h"
#include "quiet_desktop.h"
#include "model/agent_colors.h"
#include "model/agent_models.h"
#include "model/agent_request_store.h"
#include "shell/sound_player.h"
#include "shell/zembrol_settings.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// Writes to a list owned by the fixture, so what was played can still be read after the presenter
// and its player are gone.
class RecordingPlayer final : public SoundPlayer {
 public:
  explicit RecordingPlayer(std::vector<std::filesystem::path>* played) : m_played(played) {}
  bool play(const std::filesystem::path& file) override {
    m_played->push_back(file);
    return true;
  }

 private:
  std::vector<std::filesystem::path>* m_played;
};

// Takes the place of the base class's notify, so a summary is recorded without asking isEnabled or
// minimumDuration. Those callbacks stay as the presenter set them, for a test to call directly.
class RecordingNotifier final : public CompletionNotifier {
 public:
  explicit RecordingNotifier(std::vector<LiveActivityTracker::TurnSummary>* told)
      : CompletionNotifier([](const Banner&) {}), m_told(told) {}
  void notify(const LiveActivityTracker::TurnSummary& summary) override {
    m_told->push_back(summary);
  }

 private:
  std::vector<LiveActivityTracker::TurnSummary>* m_told;
};

class TrayPresenterTest : public ::testing::Test {
 protected:
  TrayPresenterTest() {
    testing::qtApplication();
    TrayPresenter::Environment env = desktop.tray();
    // The desktop has a clock of its own. The presenter gets the fixture's instead, since that is
    // the one the tests advance to cross the burst window.
    env.clock = &clock;
    env.soundPlayer = std::make_unique<RecordingPlayer>(&played);
    env.soundFolder = ZEMBROL_SOUND_DIR;
    // The presenter owns the notifier; the fixture keeps a plain pointer to look inside it, valid
    // only until the tray is reset.
    env.makeCompletionNotifier = [this] {
      auto fake = std::make_unique<RecordingNotifier>(&told);
      notifier = fake.get();
      return fake;
    };
    tray = std::make_unique<TrayPresenter>(TrayPresenter::Agents{store, activity}, settings,
                                           std::move(env), TrayPresenter::Hooks{});
  }
  ~TrayPresenterTest() override {
    // The presenter goes first, while the settings, store and tracker it was given still exist.
    tray.reset();
    scheduler.runPending();
    // No event loop runs here, so objects released with deleteLater would linger; this call
    // deletes them now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Both events carry the same provider and session, so the Stop closes the turn that the prompt
  // opened. The times are passed in, and the clock need not move.
  static void finishTurn(LiveActivityTracker& agents, Date start, Date end) {
    agents.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, "s1", std::string("P"),
                           start);
    agents.recordHookEvent("Stop", AgentProvider::claudeCode, "s1", std::string("P"), end);
  }

  testing::QuietDesktop desktop;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  std::vector<std::filesystem::path> played;
  std::vector<LiveActivityTracker::TurnSummary> told;
  RecordingNotifier* notifier = nullptr;
  AgentRequestStore store{clock};
  // Made without a listener, so a turn finished in it reaches nobody, even though the presenter
  // was given this tracker.
  LiveActivityTracker activity;
  // Declared last, and so destroyed first, because it refers to members above it.
  std::unique_ptr<TrayPresenter> tray;
};

TEST_F(TrayPresenterTest, AFinishedTurnIsToldAndHeardOnceListening) {
  settings.setSoundsEnabled(true);
  finishTurn(activity, clock.now(), clock.now() + 40s);
  EXPECT_TRUE(told.empty()) << "not listening yet";
  EXPECT_TRUE(played.empty());

  // Agents made listening, as the shell makes them: the agents outlive the presenter.
  LiveActivityTracker listening(
      [presenter = QPointer<TrayPresenter>(tray.get())](const LiveActivityTracker::TurnSummary& s) {
        // The QPointer turns null when the presenter is deleted, so a later turn is dropped here
        // instead of reaching a dead object.
        if (presenter) presenter->turnFinished(s);
      });
  finishTurn(listening, clock.now() + 50s, clock.now() + 90s);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].sessionID, "s1");
  ASSERT_EQ(played.size(), 1u);
  // The expected file comes from the same lookup and setting that the presenter uses, so another
  // default sound would not break the test.
  EXPECT_EQ(played[0], tray->sounds().fileToPlay(settings.sound(AgentSoundEvent::finished)));

  // Gone, the presenter neither tells nor plays.
  tray.reset();
  finishTurn(listening, clock.now() + 100s, clock.now() + 140s);
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(played.size(), 1u);
}

TEST_F(TrayPresenterTest, TheBannersFollowTheSettingsAndAnswerDefaultsOnceGone) {
  ASSERT_NE(notifier, nullptr);
  // The settings change after the presenter was built, so its callbacks must read them when called
  // and not keep early copies.
  settings.setCompletionNotifications(true);
  settings.setCompletionMinimumSeconds(45);
  settings.setCompletionSound(false);
  EXPECT_TRUE(notifier->isEnabled());
  EXPECT_EQ(notifier->minimumDuration(), 45);
  EXPECT_FALSE(notifier->soundEnabled());

  // Copied out because the notifier dies with the presenter, while the callbacks are to be called
  // afterwards.
  auto isEnabled = notifier->isEnabled;
  auto minimum = notifier->minimumDuration;
  auto sound = notifier->soundEnabled;
  tray.reset();
  // Each default is the opposite of, or differs from, what was set above: true becomes false, 45
  // becomes 30 and false becomes true. An answer still read from the settings would fail.
  EXPECT_FALSE(isEnabled());
  EXPECT_EQ(minimum(), 30);
  EXPECT_TRUE(sound());
}

TEST_F(TrayPresenterTest, ABurstOfRequestsIsHeardOnceAndNothingWithSoundsOff) {
  settings.setSoundsEnabled(true);
  NormalizedAgentRequest request;
  request.id = "r1";
  tray->playRequestSound(request);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0], tray->sounds().fileToPlay(settings.sound(AgentSoundEvent::request)));
  clock.advance(RequestSoundGate::kBurstWindow - 1ms);
  tray->playRequestSound(request);
  EXPECT_EQ(played.size(), 1u) << "within the burst window";
  // The window has now passed exactly since the first sound, and that is enough to play again. The
  // muted request 1 ms earlier must not have restarted it, or this one would be muted too.
  clock.advance(1ms);
  tray->playRequestSound(request);
  EXPECT_EQ(played.size(), 2u);
  // Heard at the same instant as the request before it: the request's burst window does not hold
  // back a finished turn.
  tray->playFinishedSound();
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(played[2], tray->sounds().fileToPlay(settings.sound(AgentSoundEvent::finished)));

  // Switched off on the same presenter, so the setting has to be looked up at the time of each
  // sound.
  settings.setSoundsEnabled(false);
  clock.advance(10s);
  tray->playRequestSound(request);
  tray->playFinishedSound();
  EXPECT_EQ(played.size(), 3u);
}

TEST_F(TrayPresenterTest, TheIconKeepsALiveStyleAndSaysWhenItChanged) {
  EXPECT_FALSE(tray->lastLiveStyle().has_value());
  EXPECT_EQ(tray->statusItem(), nullptr) << "until installed";
  LiveGlowStyle style;
  // An empty style still counts as a change from no style at all, so the first call answers true.
  EXPECT_TRUE(tray->setLiveStyle(style));
  EXPECT_FALSE(tray->setLiveStyle(style)) << "the same style needs no redraw";
  // One entry with default values is enough to make the style unequal to the one kept.
  style.entries.push_back(LiveGlowEntry{});
  EXPECT_TRUE(tray->setLiveStyle(style));
  EXPECT_EQ(tray->lastLiveStyle(), style);
  tray->updateStatusIcon();  // no item: nothing to redraw, and no crash
}

}  // namespace
}  // namespace zembrol
