/*
 * Feeds rate limit JSON to ClaudeLimitsSnapshot::fromStatusLine, with the moment it was seen fixed
 * at kSeen, and compares the windows that come out. The tests cover the order and length of the
 * windows, the reading of one window when the other is bad, input that leaves no snapshot, and
 * reset times the clock cannot hold.
 */
#include "model/claude_limits_snapshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Window = UsageLimitWindow;

// 2026-01-01T00:00:00Z, a whole second since 1970.
const Date kSeen = Date(1767225600s);

// Text that does not parse fails the expectation and is then passed on as an empty optional, which
// gives no snapshot.
std::optional<ClaudeLimitsSnapshot> fromText(std::string_view rateLimits) {
  const auto value = JSONValue::parse(rateLimits);
  EXPECT_TRUE(value.has_value()) << rateLimits;
  return ClaudeLimitsSnapshot::fromStatusLine(value, kSeen);
}

TEST(ClaudeLimitsSnapshotTest, ReadsBothWindowsFiveHourFirst) {
  const auto snapshot = fromText(R"({
      "seven_day": {"used_percentage": 12, "resets_at": 1767484800},
      "five_hour": {"used_percentage": 41.5, "resets_at": 1767236400.5}})");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->seenAt, kSeen);
  // Lengths are in minutes: 5 × 60 = 300 and 7 × 24 × 60 = 10080. The input names seven_day first,
  // so this order does not come from the JSON. The half second of the reset time is kept as 500
  // ms.
  EXPECT_EQ(snapshot->windows, (std::vector<Window>{{300, 41.5, Date(1767236400s) + 500ms},
                                                    {10080, 12.0, Date(1767484800s)}}));
}

TEST(ClaudeLimitsSnapshotTest, ReadsEachWindowOnItsOwn) {
  struct Case {
    const char* json;
    std::vector<Window> windows;
  };
  const Case cases[] = {
      {R"({"five_hour": {"used_percentage": 5}})", {{300, 5.0, std::nullopt}}},
      {R"({"seven_day": {"used_percentage": 99.9}})", {{10080, 99.9, std::nullopt}}},
      // A reset time that is not a number is no reset time.
      {R"({"five_hour": {"used_percentage": 5, "resets_at": "soon"}})", {{300, 5.0, std::nullopt}}},
      {R"({"five_hour": {"used_percentage": 5, "resets_at": null}})", {{300, 5.0, std::nullopt}}},
      // A window that does not read is skipped, the other one stays.
      {R"({"five_hour": {"used_percentage": "5"}, "seven_day": {"used_percentage": 1}})",
       {{10080, 1.0, std::nullopt}}},
      {R"({"five_hour": 5, "seven_day": {"used_percentage": 1}})", {{10080, 1.0, std::nullopt}}},
      // A window that has reset by the time it was seen is dropped.
      {R"({"five_hour": {"used_percentage": 80, "resets_at": 1767225600},
           "seven_day": {"used_percentage": 1, "resets_at": 1767225601}})",
       {{10080, 1.0, Date(1767225601s)}}},
  };
  for (const Case& c : cases) {
    const auto snapshot = fromText(c.json);
    ASSERT_TRUE(snapshot.has_value()) << c.json;
    EXPECT_EQ(snapshot->windows, c.windows) << c.json;
  }
}

TEST(ClaudeLimitsSnapshotTest, NothingWithoutAWindowLeft) {
  EXPECT_FALSE(ClaudeLimitsSnapshot::fromStatusLine(std::nullopt, kSeen).has_value());
  // Each of these parses as JSON but leaves no usable window. The last one has a good percentage
  // but reset half a second before kSeen.
  const char* values[] = {
      "null",
      "[]",
      R"("five_hour")",
      "{}",
      R"({"five_hour": {}, "seven_day": {"resets_at": 1767484800}})",
      R"({"one_hour": {"used_percentage": 5}})",
      R"({"five_hour": {"used_percentage": true}})",
      R"({"five_hour": {"used_percentage": 5, "resets_at": 1767225599.5}})",
  };
  for (const char* value : values) EXPECT_FALSE(fromText(value).has_value()) << value;
}

TEST(ClaudeLimitsSnapshotTest, ResetTimesBeyondTheClocksRangeAreKeptAsRead) {
  // Past the latest time a Date holds: still to come, so the window stays, its time as read.
  for (const double seconds : {1e300, 9.3e9}) {
    // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds, so 9.3e9 lies just past it
    // and the 9.2e9 used further down just inside. dump writes a double so that it parses back to
    // the same value, which allows an exact comparison.
    const auto snapshot = fromText(R"({"five_hour": {"used_percentage": 1, "resets_at": )" +
                                   nlohmann::json(seconds).dump() + "}}");
    ASSERT_TRUE(snapshot.has_value()) << seconds;
    EXPECT_EQ(snapshot->windows.at(0).resetsAt, remoteDate(seconds)) << seconds;
  }
  const auto inside = fromText(R"({"five_hour": {"used_percentage": 1, "resets_at": 9.2e9}})");
  ASSERT_TRUE(inside.has_value());
  // A time within range compares equal to one built from an ordinary Date.
  EXPECT_EQ(inside->windows.at(0).resetsAt, RemoteDate(Date(9200000000s)));
  // Far past: long reset.
  EXPECT_FALSE(fromText(R"({"five_hour": {"used_percentage": 1, "resets_at": -1e300}})"));
}

}  // namespace
}  // namespace zembrol
