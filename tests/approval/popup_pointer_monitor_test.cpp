// The pointer monitor on its own, over cards that only record what they are asked: a fake
// pointer, a manual clock and a manual scheduler that runs its 0.12 s ticks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "approval/popup_pointer_monitor.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/recording_panel.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPanel;

const Rect kNotch{681, 950, 150, 32};

// Cards that show and hide at once as asked, tell the monitor of each hide as the coordinator
// does, and write down every request.
class FakeCards final : public PopupCards {
 public:
  FakeCards() {
    corner.panel = std::make_unique<RecordingPanel>();
    corner.pill = std::make_unique<RecordingPanel>();
    corner.panel->setFrame({3700, 1253, 360, 150}, false);
    corner.pill->setFrame({3900, 1380, 130, 28}, false);
  }
  bool mayShow() const override { return allowed; }
  std::optional<NormalizedAgentRequest> currentRequest() const override { return current; }
  std::optional<EscalationInfo> escalation(const std::string&) const override {
    return std::nullopt;
  }
  std::vector<Rect> notchFrames() const override { return {kNotch}; }
  double collapseInterval() const override { return 20; }
  const PanelWindow* notchPanel() const override { return &notch; }
  std::vector<CornerSlot*> cornerSlots() const override { return {&corner}; }
  bool notchAutoOpened() const override { return notchAuto; }
  bool cornersAutoOpened() const override { return cornersAuto; }
  void openNotchCard(const NormalizedAgentRequest& request, const Rect&) override {
    asked.push_back("open notch " + request.id);
    notch.orderFrontRegardless();
  }
  void openCornerCards(const NormalizedAgentRequest& request) override {
    asked.push_back("open corners " + request.id);
    corner.panel->orderFrontRegardless();
  }
  void hideNotchCard(bool animated) override {
    asked.push_back(animated ? "hide notch" : "hide notch at once");
    monitor->notchCardHides();
    notch.orderOut();
  }
  void hideCornerCards(bool animated) override {
    asked.push_back(animated ? "hide corners" : "hide corners at once");
    monitor->cornerCardsHide();
    corner.panel->orderOut();
  }
  void collapse(const std::string& id) override { asked.push_back("collapse " + id); }
  void updatePills() override {}

  PopupPointerMonitor* monitor = nullptr;
  bool allowed = true;
  std::optional<NormalizedAgentRequest> current;
  RecordingPanel notch;
  mutable CornerSlot corner;
  bool notchAuto = false;
  bool cornersAuto = false;
  std::vector<std::string> asked;
};

class PointerMonitorTest : public ::testing::Test {
 protected:
  PointerMonitorTest() {
    NormalizedAgentRequest r;
    r.id = "r1";
    r.origin = AgentRequestOrigin::claudeHook;
    cards.current = r;
    notchCardFrame = {556, 782, 400, 200};
    cards.notch.setFrame(notchCardFrame, false);
    cards.monitor = &monitor;
  }
  void ticks(int n = 1) { scheduler.advance(PopupPointerMonitor::kInterval * n); }
  std::vector<std::string> asked() { return std::exchange(cards.asked, {}); }

  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  FakeCards cards;
  Rect notchCardFrame;
  Point pointer{-10000, -10000};
  int reads = 0;
  PopupPointerMonitor monitor{cards, scheduler, &clock, [this] {
                                ++reads;
                                return pointer;
                              }};
};

TEST_F(PointerMonitorTest, TheLoopLooksEveryTwelfthOfASecondUntilStopped) {
  ticks(3);
  EXPECT_EQ(reads, 0) << "not started";
  monitor.start();
  monitor.start();
  ticks(3);
  EXPECT_EQ(reads, 3) << "one loop however often it is started";
  monitor.stop(/*atOnce=*/false);
  ticks(5);
  EXPECT_EQ(reads, 4) << "a stopped loop takes one more tick";
  monitor.start();
  ticks();
  monitor.stop(/*atOnce=*/true);
  ticks(5);
  EXPECT_EQ(reads, 5);
  cards.allowed = false;
  monitor.start();
  ticks(3);
  EXPECT_EQ(reads, 5) << "while the cards may not show, it does not even look";
  EXPECT_TRUE(asked().empty());
}

// A request folded into its pill may wait for hours: while the pointer rests and no card shows,
// the monitor looks a third as often, and at the old pace again as soon as the pointer moves or
// a card opens.
TEST_F(PointerMonitorTest, ARestingPointerIsLookedAtLessOftenWhileNoCardShows) {
  cards.corner.pill->orderFrontRegardless();
  pointer = {100, 100};
  monitor.start();
  ticks(8);
  EXPECT_EQ(reads, 8) << "the first second at the full pace";
  reads = 0;
  scheduler.advance(PopupPointerMonitor::kRestingInterval * 10);
  EXPECT_EQ(reads, 10) << "resting";

  pointer = {101, 100};
  scheduler.advance(PopupPointerMonitor::kRestingInterval);
  reads = 0;
  ticks(5);
  EXPECT_EQ(reads, 5) << "the pointer moved: full pace";

  // Resting again, then the pointer reaches the pill: its cards open and the pace is full.
  scheduler.advance(5s);
  const Rect pill = cards.corner.pill->frame();
  pointer = {pill.midX(), pill.midY()};
  scheduler.advance(PopupPointerMonitor::kRestingInterval);
  EXPECT_EQ(asked(), std::vector<std::string>{"open corners r1"});
  scheduler.advance(2s);
  reads = 0;
  ticks(10);
  EXPECT_EQ(reads, 10) << "a card on screen is watched at the full pace, however still";
}

TEST_F(PointerMonitorTest, TheNotchZoneOpensTheCardWhichGoesSoonAfterThePointer) {
  monitor.start();
  pointer = {kNotch.maxX() + 15.5, kNotch.midY()};
  ticks();
  EXPECT_EQ(asked(), std::vector<std::string>{"open notch r1"});
  pointer = {100, 100};
  ticks(3);  // 0.24 s after the first tick outside
  EXPECT_TRUE(asked().empty());
  ticks();
  EXPECT_EQ(asked(), std::vector<std::string>{"hide notch"});

  // Once a hide begins, the time the pointer left no longer counts.
  pointer = {kNotch.midX(), kNotch.midY()};
  ticks();
  ASSERT_EQ(asked(), std::vector<std::string>{"open notch r1"});
  pointer = {100, 100};
  ticks(2);
  monitor.notchCardHides();
  ticks(3);
  EXPECT_TRUE(asked().empty()) << "0.48 s outside, but only 0.24 s since the hide began";
  ticks();
  EXPECT_EQ(asked(), std::vector<std::string>{"hide notch"});
}

TEST_F(PointerMonitorTest, ACardThatOpenedByItselfCollapsesWhenIdleUnlessTouched) {
  cards.notch.orderFrontRegardless();
  cards.notchAuto = true;
  monitor.start();
  scheduler.advance(15s);
  monitor.restartIdleTime();  // a new request in the card
  scheduler.advance(19s);
  EXPECT_TRUE(asked().empty());
  cards.notch.key = true;  // focus keeps it
  scheduler.advance(10s);
  EXPECT_TRUE(asked().empty());
  cards.notch.key = false;
  scheduler.advance(19900ms);
  EXPECT_TRUE(asked().empty());
  ticks();
  EXPECT_EQ(asked(), std::vector<std::string>{"collapse r1"});
}

TEST_F(PointerMonitorTest, APillOpensTheCornerCardsOnlyOnceThePointerLeftItAfterACollapse) {
  cards.corner.pill->orderFrontRegardless();
  const Rect pill = cards.corner.pill->frame();
  monitor.start();
  monitor.cardsCollapsed();
  pointer = {pill.midX(), pill.midY()};
  ticks(3);
  EXPECT_TRUE(asked().empty());
  pointer = {pill.x - 50, pill.midY()};
  ticks();
  pointer = {pill.midX(), pill.midY()};
  ticks();
  EXPECT_EQ(asked(), std::vector<std::string>{"open corners r1"});
}

TEST_F(PointerMonitorTest, AWorkingPillShowsItsCloseButtonUnderThePointer) {
  cards.current.reset();
  cards.corner.pill->orderFrontRegardless();
  const Rect pill = cards.corner.pill->frame();
  monitor.start();
  pointer = {pill.x + 4, pill.midY()};
  ticks();
  EXPECT_TRUE(cards.corner.pillModel.showClose());
  pointer = {pill.x + 3.5, pill.midY()};
  ticks();
  EXPECT_FALSE(cards.corner.pillModel.showClose());
  // Nothing waits: whatever shows goes.
  EXPECT_EQ(asked(),
            (std::vector<std::string>{"hide notch", "hide corners", "hide notch", "hide corners"}));
}

}  // namespace
}  // namespace zembrol
