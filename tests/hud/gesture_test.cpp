/*
 * Checks three separate pieces of gesture code through their public results alone. Raw event
 * integers either decode to a phase and a direction or to no gesture, lists of latency samples
 * become four statistics or nothing when the list is empty, and the record and enum types keep
 * their JSON field names and display strings. The tests share no state and can run in any order.
 */
#include "hud/gesture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zembrol {
namespace {

TEST(DecodeDockSwipe, HorizontalDockSwipeInEachPhase) {
  EXPECT_EQ(decodeDockSwipe(30, 23, 1, 4), (DecodedGesture{GesturePhase::ended, 1}));
  EXPECT_EQ(decodeDockSwipe(30, 23, 1, 1), (DecodedGesture{GesturePhase::began, 1}));
  EXPECT_EQ(decodeDockSwipe(30, 23, 1, 2), (DecodedGesture{GesturePhase::changed, 1}));
  EXPECT_EQ(decodeDockSwipe(30, 23, 1, 8), (DecodedGesture{GesturePhase::cancelled, 1}));
}

TEST(DecodeDockSwipe, AnythingElseIsNoGesture) {
  struct Case {
    std::uint32_t type;
    std::int64_t subtype, flag, phase;
  };
  // The first five rows keep the accepted 30, 23, 1 and vary the phase: 3 and 5 combine valid
  // values, so the phase is matched as a whole number and not as a set of bits. The last three
  // rows change one of the other numbers at a time.
  const Case cases[] = {{30, 23, 1, 3}, {30, 23, 1, 16}, {30, 23, 1, 0}, {30, 23, 1, -1},
                        {30, 23, 1, 5}, {30, 23, 2, 4},  {30, 22, 1, 4}, {29, 23, 1, 4}};
  for (const Case& c : cases) {
    EXPECT_FALSE(decodeDockSwipe(c.type, c.subtype, c.flag, c.phase))
        << c.type << " " << c.subtype << " " << c.flag << " " << c.phase;
  }
}

TEST(LatencyStatistics, NearestRankWithoutInterpolation) {
  // The input is unsorted on purpose. Sorted it is 1, 3, 5: the median index is ceil(0.5 * 2) = 1
  // and the p95 index ceil(0.95 * 2) = 2, which is also the maximum.
  EXPECT_EQ(LatencyStatistics::fromSamples({5, 1, 3}), (LatencyStatistics{1, 3, 5, 5}));
  EXPECT_EQ(LatencyStatistics::fromSamples({2.5}), (LatencyStatistics{2.5, 2.5, 2.5, 2.5}));
  EXPECT_FALSE(LatencyStatistics::fromSamples({}));
  // 20 samples: the median is index ceil(9.5) = 10, p95 index ceil(18.05) = 19.
  std::vector<double> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  const auto stats = LatencyStatistics::fromSamples(twenty);
  EXPECT_EQ(stats->median, 11);
  EXPECT_EQ(stats->p95, 20);
}

TEST(GestureRecords, RawEventRoundTripsWithItsFieldNames) {
  // The nine numbers all differ, so a field read back from the wrong key breaks the comparison at
  // the end.
  RawDockSwipeEvent event{12, 30, 23, 1, 7, -3, 4, 2, 9, "main", true};
  const nlohmann::json j = event;
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j.at("callbackThread"), "main");
  EXPECT_EQ(j.at("velocityX"), -3);
  EXPECT_EQ(j.get<RawDockSwipeEvent>(), event);
}

TEST(GestureRecords, RawValues) {
  EXPECT_EQ(rawValue(DetectorStatus::enhancedUnavailable), "Enhanced \xE2\x80\x94 unavailable");
  EXPECT_EQ(fromRawValue<DetectorStatus>("Public \xE2\x80\x94 best effort"),
            DetectorStatus::publicBestEffort);
  EXPECT_FALSE(fromRawValue<DetectorStatus>("Public - best effort"));
  EXPECT_EQ(rawValue(DetectionMode::publicCompatibility), "publicCompatibility");
  EXPECT_EQ(gesturePhaseFromRaw(8), GesturePhase::cancelled);
  EXPECT_FALSE(gesturePhaseFromRaw(3));
}

}  // namespace
}  // namespace zembrol
