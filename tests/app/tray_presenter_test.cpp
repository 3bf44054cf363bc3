// The tray presenter on its own: the sounds of requests and finished turns (a burst heard once,
// none with sounds off) and the live style the icon keeps.

#include <gtest/gtest.h>

#include "app/tray_presenter.h"
#include "model/agent_colors.h"
#include "model/agent_models.h"
#include "shell/sound_player.h"
#include "shell/zembrol_settings.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/qt_application.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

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

class TrayPresenterTest : public ::testing::Test {
 protected:
  TrayPresenterTest() {
    testing::qtApplication();
    tray = std::make_unique<TrayPresenter>(
        settings, TrayPresenter::Environment{&clock, std::make_unique<RecordingPlayer>(&played),
                                             ZEMBROL_SOUND_DIR});
  }

  testing::ManualClock clock;
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  std::vector<std::filesystem::path> played;
  std::unique_ptr<TrayPresenter> tray;
};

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
  clock.advance(1ms);
  tray->playRequestSound(request);
  EXPECT_EQ(played.size(), 2u);
  tray->playFinishedSound();
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(played[2], tray->sounds().fileToPlay(settings.sound(AgentSoundEvent::finished)));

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
  EXPECT_TRUE(tray->setLiveStyle(style));
  EXPECT_FALSE(tray->setLiveStyle(style)) << "the same style needs no redraw";
  style.entries.push_back(LiveGlowEntry{});
  EXPECT_TRUE(tray->setLiveStyle(style));
  EXPECT_EQ(tray->lastLiveStyle(), style);
  tray->updateStatusIcon();  // no item: nothing to redraw, and no crash
}

}  // namespace
}  // namespace zembrol
