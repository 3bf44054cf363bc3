// The frame clock shared by the pulses: its source runs exactly while someone has joined, each
// frame reaches every member once, and a member that goes (or leaves from its own frame) is
// not called again.
#include "hud/frame_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/manual_clock.h"

namespace zembrol {
namespace {

struct Source final : DisplayFrameSource {
  explicit Source(std::vector<bool>& log) : log(log) {}
  void start() override { log.push_back(true); }
  void stop() override { log.push_back(false); }
  std::vector<bool>& log;
};

struct FrameClockTest : ::testing::Test {
  testing::ManualClock time;
  std::vector<bool> log;  // start (true) and stop (false), in order
  int made = 0;
  FrameClock clock{time, [this](std::function<void()>) {
                     ++made;
                     return std::make_unique<Source>(log);
                   }};
};

TEST_F(FrameClockTest, RunsExactlyWhileAMemberIsIn) {
  QObject a;
  QObject b;
  EXPECT_FALSE(clock.isTicking());
  EXPECT_EQ(made, 0) << "no source before it is needed";
  int aFrames = 0;
  int bFrames = 0;
  clock.join(&a, [&] { ++aFrames; });
  clock.join(&b, [&] { ++bFrames; });
  clock.join(&a, [&] { aFrames += 10; });  // a second join replaces the first
  EXPECT_TRUE(clock.isTicking());
  clock.tick();
  EXPECT_EQ(aFrames, 10);
  EXPECT_EQ(bFrames, 1);
  clock.leave(&a);
  EXPECT_TRUE(clock.isTicking());
  clock.leave(&b);
  clock.leave(&b);
  EXPECT_FALSE(clock.isTicking());
  clock.join(&a, [] {});
  EXPECT_EQ(log, (std::vector<bool>{true, false, true})) << "one source, started and stopped";
  EXPECT_EQ(made, 1);
}

TEST_F(FrameClockTest, AMemberThatGoesOrLeavesMidFrameIsNotCalledAgain) {
  auto gone = std::make_unique<QObject>();
  QObject leaver;
  QObject other;
  int otherFrames = 0;
  clock.join(gone.get(), [] {});
  clock.join(&leaver, [&] { clock.leave(&other); });
  clock.join(&other, [&] { ++otherFrames; });
  gone.reset();
  clock.tick();
  EXPECT_EQ(otherFrames, 0) << "left during this frame, before its turn";
  clock.leave(&leaver);
  EXPECT_FALSE(clock.isTicking()) << "the destroyed member left by itself";
}

// The source runs at the fastest member's rate, and a slower member is called at its own:
// over a second of 60 Hz frames, a pulse gets its 15 and a full-rate member its 30.
TEST_F(FrameClockTest, EachMemberGetsItsOwnRateFromOneSource) {
  double asked = 0;
  FrameClock rated{time, [&](std::function<void()>) {
                     struct RateSource final : DisplayFrameSource {
                       explicit RateSource(double& rate) : rate(rate) {}
                       void start() override {}
                       void stop() override {}
                       void setRate(double framesPerSecond) override { rate = framesPerSecond; }
                       double& rate;
                     };
                     return std::make_unique<RateSource>(asked);
                   }};
  QObject pulse;
  QObject flash;
  int pulseFrames = 0;
  int flashFrames = 0;
  rated.join(
      &pulse, [&] { ++pulseFrames; }, FrameClock::kPulseFramesPerSecond);
  EXPECT_DOUBLE_EQ(asked, FrameClock::kPulseFramesPerSecond);
  const auto second = [&] {
    pulseFrames = flashFrames = 0;
    for (int i = 0; i < 60; ++i) {
      time.advance(std::chrono::microseconds(16667));
      rated.tick();
    }
  };
  second();
  EXPECT_EQ(pulseFrames, 15);
  rated.join(&flash, [&] { ++flashFrames; });
  EXPECT_DOUBLE_EQ(asked, FrameClock::kMaxFramesPerSecond) << "the fastest member's rate";
  second();
  EXPECT_EQ(pulseFrames, 15);
  EXPECT_EQ(flashFrames, 30);
  rated.leave(&flash);
  EXPECT_DOUBLE_EQ(asked, FrameClock::kPulseFramesPerSecond) << "back down when it leaves";
  EXPECT_DOUBLE_EQ(rated.rate(), FrameClock::kPulseFramesPerSecond);
}

}  // namespace
}  // namespace zembrol
