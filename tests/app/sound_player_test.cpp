#include "app/sound_player.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A sound service that answers only when the test lets it, with the failure the test sets.
struct HeldService {
  std::mutex mutex;
  std::condition_variable released;
  bool holding = true;
  std::optional<SoundFailure> answer;
  std::vector<fs::path> started;

  SoundStart start() {
    return [this](const fs::path& file) {
      std::unique_lock lock(mutex);
      started.push_back(file);
      released.wait(lock, [this] { return !holding; });
      return answer;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    holding = false;
    released.notify_all();
  }
  std::size_t startedCount() {
    std::lock_guard lock(mutex);
    return started.size();
  }
};

// The main thread plays and goes on while the sound service has not answered; what it answers
// reaches the main thread as a change of failure.
TEST(ThreadedSoundPlayerTest, PlayingNeverWaitsForTheSoundService) {
  HeldService service;
  service.answer = SoundFailure::noDevice;
  const auto player = makeThreadedSoundPlayer(service.start());
  int changes = 0;
  QObject receiver;
  QObject::connect(player.get(), &SoundPlayer::failureChanged, &receiver, [&] { ++changes; });

  EXPECT_TRUE(player->play("/sounds/Morse.wav"));  // answered here, the service still silent
  ASSERT_TRUE(testing::waitUntil([&] { return service.startedCount() == 1; }, 10s));
  // More while it is held: a few wait, the rest are dropped.
  for (int i = 0; i < 10; ++i) player->play("/sounds/Basso.wav");
  EXPECT_EQ(player->failure(), std::nullopt);
  service.release();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return changes == 1 && service.startedCount() == 5;
      },
      10s));
  EXPECT_EQ(player->failure(), SoundFailure::noDevice);
  EXPECT_FALSE(player->play("/sounds/Morse.wav"));

  // Sounds play again: the failure goes, told once more.
  {
    std::lock_guard lock(service.mutex);
    service.answer.reset();
  }
  player->play("/sounds/Morse.wav");
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return changes == 2;
      },
      10s));
  EXPECT_EQ(player->failure(), std::nullopt);
}

// Ended with sounds waiting and one held: the held one finishes, the waiting ones are dropped.
TEST(ThreadedSoundPlayerTest, EndsWithoutPlayingWhatWaits) {
  HeldService service;
  {
    const auto player = makeThreadedSoundPlayer(service.start());
    player->play("/sounds/Morse.wav");
    ASSERT_TRUE(testing::waitUntil([&] { return service.startedCount() == 1; }, 10s));
    player->play("/sounds/Basso.wav");
    service.release();
  }
  EXPECT_LE(service.startedCount(), 2u);
}

}  // namespace
}  // namespace zembrol
