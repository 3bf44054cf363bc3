/*
 * Drives ScreenTopology with a fixed screen list and a hand-fired wake signal, and collects what
 * it delivers through onChange. Deliveries are counted straight after the call or signal that
 * causes them, so they must happen synchronously. The fixture declares source and wake ahead of
 * topology because topology is constructed from them.
 */
#include "hud/screen_topology.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

ScreenInfo screen(const std::string& name, double width) {
  ScreenInfo info;
  info.name = name;
  info.frame = {0, 0, width, 800};
  info.visibleFrame = {0, 0, width, 775};
  info.scale = 2;
  return info;
}

class ScreenTopologyTest : public ::testing::Test {
 protected:
  ScreenTopologyTest() {
    topology.onChange = [this](const ScreenGeometryList& list) { lists.push_back(list); };
  }
  StaticScreenSource source{{screen("eDP-1", 1234.5), screen("HDMI-1", 1920)}};
  WakeNotifier wake;
  ScreenTopology topology{source, wake};
  std::vector<ScreenGeometryList> lists;
};

TEST_F(ScreenTopologyTest, StartDeliversTheFirstListDuringTheCall) {
  topology.startObserving();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 2u);
  EXPECT_EQ(lists[0][0].first.name, "eDP-1");
  EXPECT_EQ(lists[0][0].second.screenID, "eDP-1");
  // Centred, x is (1234.5 - 96) / 2 = 569.25, which lands on 569.5 in the half-point grid of scale
  // 2; y is 800 - 12 = 788, against the top of the frame, not of the visible frame.
  EXPECT_EQ(lists[0][0].second.hudRect, (Rect{569.5, 788, 96, 12}));
  EXPECT_EQ(lists[0][1].second.screenID, "HDMI-1");
}

TEST_F(ScreenTopologyTest, WakeRecomputesUntilStopped) {
  topology.startObserving();
  // Changing the source delivers nothing by itself; the wake brings the second list.
  source.setScreens({screen("HDMI-1", 1920)});
  emit wake.didWake();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].size(), 1u);
  topology.stopObserving();
  emit wake.didWake();
  EXPECT_EQ(lists.size(), 2u);
}

TEST_F(ScreenTopologyTest, NoScreensStillDeliversAnEmptyList) {
  source.setScreens({});
  topology.recompute();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].empty());
  topology.onChange = nullptr;
  topology.recompute();  // nobody to tell: nothing happens
  EXPECT_EQ(lists.size(), 1u);
}

}  // namespace
}  // namespace zembrol
