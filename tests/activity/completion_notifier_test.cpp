/*
 * Checks how a finished turn becomes a banner. notify() takes a turn summary, drops it if the
 * notifier is disabled or the turn was too short, and otherwise builds a translated title and a
 * body from project and duration. The result goes to the sink when one is set, and else to the
 * poster given to the constructor. The settings are callables, so the tests change plain local
 * variables between calls.
 */
#include "activity/completion_notifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/localization.h"

namespace zembrol {
namespace {

using Banner = CompletionNotifier::Banner;
using TurnSummary = LiveActivityTracker::TurnSummary;

TEST(CompletionNotifierTest, DurationsReadInSecondsMinutesOrHours) {
  // Seconds are rounded before they are split, so 59.5 becomes 60 and reads "1m 00s", and 3599.5
  // reads "1h 00m". From an hour on the seconds are dropped: 3725 is 1 h, 2 min and 5 s, shown as
  // "1h 02m". Hours don't roll over into days, and negative or NaN input reads as zero.
  const std::pair<double, const char*> cases[] = {
      {0, "0s"},
      {0.4, "0s"},
      {42, "42s"},
      {59.4, "59s"},
      {59.5, "1m 00s"},
      {247, "4m 07s"},
      {3599.4, "59m 59s"},
      {3599.5, "1h 00m"},
      {3725, "1h 02m"},
      {3905, "1h 05m"},
      {90061, "25h 01m"},
      {-3, "0s"},
      {std::numeric_limits<double>::quiet_NaN(), "0s"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(CompletionNotifier::durationText(seconds), text) << seconds;
  }
}

TEST(CompletionNotifierTest, LongEnoughTurnsAreToldWithAgentProjectAndDuration) {
  struct Case {
    TurnSummary summary;
    bool enabled;
    std::optional<std::pair<std::string, std::string>> told;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // minimumDuration is not set, so the default applies: 30.0 is told and 29.9 is not. NaN counts
  // as too short. With an empty or absent project the body is the duration alone, without the
  // separator.
  const Case cases[] = {
      {{AgentProvider::codex, "s", "api", 29.9}, true, std::nullopt},
      {{AgentProvider::codex, "s", "api", 30.0}, true, {{"Codex finished", "api \u00B7 30s"}}},
      {{AgentProvider::codex, "s", "api", nan}, true, std::nullopt},
      {{AgentProvider::codex, "s", "api", 300}, false, std::nullopt},
      {{AgentProvider::openCode, "s", "api", 247},
       true,
       {{"OpenCode finished", "api \u00B7 4m 07s"}}},
      {{AgentProvider::claudeCode, "s", "", 247}, true, {{"Claude Code finished", "4m 07s"}}},
      {{AgentProvider::chatGPT, "s", std::nullopt, 3725}, true, {{"ChatGPT finished", "1h 02m"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary.duration);
    int posted = 0;
    CompletionNotifier notifier([&](const Banner&) { ++posted; });
    notifier.isEnabled = [&] { return c.enabled; };
    std::vector<std::pair<std::string, std::string>> told;
    notifier.sink = [&](const std::string& title, const std::string& body) {
      told.emplace_back(title, body);
    };
    notifier.notify(c.summary);
    // A case without a banner is compared with an empty list, so an unwanted call to the sink
    // fails as well.
    EXPECT_EQ(told, c.told ? std::vector{*c.told} : decltype(told){});
    EXPECT_EQ(posted, 0);  // the sink takes the place of the desktop
  }
}

TEST(CompletionNotifierTest, TheDesktopGetsTheBannerWithTheSettingsOfTheMoment) {
  std::vector<Banner> posted;
  CompletionNotifier notifier([&](const Banner& banner) { posted.push_back(banner); });
  double minimum = 60;
  bool sound = true;
  notifier.minimumDuration = [&] { return minimum; };
  notifier.soundEnabled = [&] { return sound; };

  notifier.notify({AgentProvider::openCode, "s", "api", 59});
  EXPECT_TRUE(posted.empty());
  // The same 59 second turn was dropped under a minimum of 60 and now passes, because the minimum
  // is asked for at each notify().
  minimum = 10;
  notifier.notify({AgentProvider::openCode, "s", "api", 59});
  sound = false;
  notifier.notify({AgentProvider::codex, "t", std::nullopt, 247});
  EXPECT_EQ(posted, (std::vector<Banner>{{"OpenCode finished", "api \u00B7 59s", "openCode", true},
                                         {"Codex finished", "4m 07s", "codex", false}}));

  // Without a poster nothing is shown, and nothing fails.
  CompletionNotifier silent;
  silent.notify({AgentProvider::codex, "t", std::nullopt, 247});
}

TEST(CompletionNotifierTest, TitleAndDurationGoThroughTheTranslation) {
  setTranslator([](std::string_view english) -> std::string {
    if (english == "Codex finished") return "Codex a fini";
    // The pattern is translated before the numbers go in: 247 seconds give 4 and the padded 07,
    // hence "4 min 07 s".
    if (english == "%1m %2s") return "%1 min %2 s";
    return std::string(english);
  });
  std::vector<std::pair<std::string, std::string>> told;
  CompletionNotifier notifier;
  notifier.sink = [&](const std::string& title, const std::string& body) {
    told.emplace_back(title, body);
  };
  notifier.notify({AgentProvider::codex, "t", "api", 247});
  // The translator is shared and not owned by the notifier, so it is taken out again before later
  // tests expect English text.
  setTranslator({});
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{
                      {"Codex a fini", "api \u00B7 4 min 07 s"}}));
}

}  // namespace
}  // namespace zembrol
