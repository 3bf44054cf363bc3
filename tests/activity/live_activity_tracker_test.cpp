#include "activity/live_activity_tracker.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Entry = LiveActivityTracker::Entry;
using TurnSummary = LiveActivityTracker::TurnSummary;

class LiveActivityTrackerTest : public ::testing::Test {
 protected:
  LiveActivityTrackerTest() {
    tracker.setOnTurnFinished([this](const TurnSummary& s) { finished.push_back(s); });
  }

  const Date t0 = testing::ManualClock().now();
  LiveActivityTracker tracker;
  std::vector<TurnSummary> finished;
};

enum class Before { absent, working, idle };
enum class After { absent, working, idle, unchanged };

TEST_F(LiveActivityTrackerTest, HookEventsMoveTheSessionBetweenWorkingIdleAndGone) {
  struct Case {
    const char* event;
    After after;
  };
  const Case cases[] = {
      {"UserPromptSubmit", After::working},
      {"PreToolUse", After::working},
      {"PostToolUse", After::working},
      {"PostToolUseFailure", After::working},
      {"SubagentStart", After::working},
      {"PermissionRequest", After::working},
      {"PermissionDenied", After::working},
      {"SessionStart", After::idle},
      {"Stop", After::idle},
      {"StopFailure", After::idle},
      {"Interrupt", After::idle},
      {"SessionEnd", After::absent},
      {"Notification", After::unchanged},
      {"stop", After::unchanged},
  };
  for (const Before before : {Before::absent, Before::working, Before::idle}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.event) + " after " + std::to_string(static_cast<int>(before)));
      LiveActivityTracker fresh;
      if (before == Before::working)
        fresh.recordHookEvent("PreToolUse", AgentProvider::codex, "s", "p", t0);
      if (before == Before::idle)
        fresh.recordHookEvent("SessionStart", AgentProvider::codex, "s", "p", t0);
      const auto entriesBefore = fresh.entries();

      fresh.recordHookEvent(c.event, AgentProvider::codex, "s", std::nullopt, t0 + 10s);

      const auto it = fresh.entries().find("codex:hook:s");
      switch (c.after) {
        case After::absent: EXPECT_EQ(it, fresh.entries().end()); break;
        case After::unchanged: EXPECT_EQ(fresh.entries(), entriesBefore); break;
        case After::working:
        case After::idle:
          ASSERT_NE(it, fresh.entries().end());
          EXPECT_EQ(it->second.working, c.after == After::working);
          EXPECT_EQ(it->second.updatedAt, t0 + 10s);
          EXPECT_EQ(it->second.provider, AgentProvider::codex);
          EXPECT_EQ(it->second.sessionID, "s");
          break;
      }
      // Every event, known or not, counts as the provider being seen.
      EXPECT_EQ(fresh.lastSeen(AgentProvider::codex), t0 + 10s);
    }
  }
}

TEST_F(LiveActivityTrackerTest, ATurnKeepsItsStartUntilItEnds) {
  tracker.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, "s", "api", t0);
  tracker.recordHookEvent("PreToolUse", AgentProvider::claudeCode, "s", std::nullopt, t0 + 30s);
  EXPECT_EQ(tracker.entries().at("claudeCode:hook:s"),
            (Entry{AgentProvider::claudeCode, true, t0 + 30s, t0, "api", "s"}));

  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "s", std::nullopt, t0 + 95s);
  EXPECT_EQ(tracker.entries().at("claudeCode:hook:s"),
            (Entry{AgentProvider::claudeCode, false, t0 + 95s, t0 + 95s, "api", "s"}));
  // The project is the entry's, even though "Stop" brought none.
  EXPECT_EQ(finished, (std::vector<TurnSummary>{{AgentProvider::claudeCode, "s", "api", 95.0}}));

  // The next turn starts afresh.
  tracker.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, "s", "web", t0 + 100s);
  EXPECT_EQ(tracker.entries().at("claudeCode:hook:s"),
            (Entry{AgentProvider::claudeCode, true, t0 + 100s, t0 + 100s, "web", "s"}));
}

TEST_F(LiveActivityTrackerTest, OnlyATurnWithAKnownStartIsReported) {
  // No entry at all: an idle entry appears, nothing is reported.
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "a", "p", t0);
  EXPECT_FALSE(tracker.entries().at("claudeCode:hook:a").working);
  // A second "Stop" finds the entry idle.
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "a", "p", t0 + 1s);
  // Other turn endings report nothing.
  tracker.recordHookEvent("PreToolUse", AgentProvider::claudeCode, "b", "p", t0);
  tracker.recordHookEvent("StopFailure", AgentProvider::claudeCode, "b", "p", t0 + 5s);
  tracker.recordHookEvent("PreToolUse", AgentProvider::claudeCode, "c", "p", t0);
  tracker.recordHookEvent("SessionEnd", AgentProvider::claudeCode, "c", "p", t0 + 5s);
  EXPECT_TRUE(finished.empty());

  // A start later than the end (the clock moved back) gives a zero length, not a negative one.
  tracker.recordHookEvent("PreToolUse", AgentProvider::claudeCode, "d", std::nullopt, t0 + 60s);
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "d", std::nullopt, t0);
  EXPECT_EQ(finished,
            (std::vector<TurnSummary>{{AgentProvider::claudeCode, "d", std::nullopt, 0.0}}));
}

TEST_F(LiveActivityTrackerTest, SessionsOfDifferentProvidersAreApart) {
  tracker.recordHookEvent("PreToolUse", AgentProvider::openCode, "same", std::nullopt, t0);
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "same", std::nullopt, t0 + 1s);
  EXPECT_TRUE(tracker.entries().at("openCode:hook:same").working);
  EXPECT_FALSE(tracker.entries().at("claudeCode:hook:same").working);
  EXPECT_EQ(tracker.lastSeen(AgentProvider::openCode), t0);
  EXPECT_EQ(tracker.lastSeen(AgentProvider::claudeCode), t0 + 1s);
  EXPECT_FALSE(tracker.lastSeen(AgentProvider::codex).has_value());
  EXPECT_FALSE(tracker.lastSeen(AgentProvider::chatGPT).has_value());
}

TEST_F(LiveActivityTrackerTest, CodexNotificationsRunAThreadsTurns) {
  tracker.recordCodexEvent("turn/started", std::string("th"), t0);
  EXPECT_EQ(tracker.entries().at("codex:th"),
            (Entry{AgentProvider::codex, true, t0, t0, std::nullopt, "th"}));

  tracker.recordCodexEvent("item/started", std::string("th"), t0 + 5s);
  EXPECT_EQ(tracker.entries().at("codex:th"),
            (Entry{AgentProvider::codex, true, t0 + 5s, t0, std::nullopt, "th"}));

  tracker.recordCodexEvent("turn/completed", std::string("th"), t0 + 20s);
  EXPECT_EQ(tracker.entries().at("codex:th"),
            (Entry{AgentProvider::codex, false, t0 + 20s, t0 + 20s, std::nullopt, "th"}));
  EXPECT_EQ(finished, (std::vector<TurnSummary>{{AgentProvider::codex, "th", std::nullopt, 20.0}}));

  // Items do not wake an idle thread; a second completion reports nothing.
  tracker.recordCodexEvent("item/completed", std::string("th"), t0 + 30s);
  tracker.recordCodexEvent("turn/completed", std::string("th"), t0 + 31s);
  EXPECT_FALSE(tracker.entries().at("codex:th").working);
  EXPECT_EQ(finished.size(), 1u);

  tracker.recordCodexEvent("thread/closed", std::string("th"), t0 + 40s);
  EXPECT_FALSE(tracker.entries().contains("codex:th"));
  // Codex notifications are not hook events or sightings.
  EXPECT_FALSE(tracker.lastSeen(AgentProvider::codex).has_value());
}

TEST_F(LiveActivityTrackerTest, CodexErrorsEndATurnWithoutReportingIt) {
  tracker.recordCodexEvent("turn/started", std::nullopt, t0);
  EXPECT_TRUE(tracker.entries().at("codex:unknown").working);
  tracker.recordCodexEvent("error", std::nullopt, t0 + 3s);
  EXPECT_FALSE(tracker.entries().at("codex:unknown").working);
  // A completion for a thread never seen starting leaves an idle entry behind.
  tracker.recordCodexEvent("turn/completed", std::string("other"), t0 + 4s);
  EXPECT_FALSE(tracker.entries().at("codex:other").working);
  // Unknown methods change nothing.
  const auto before = tracker.entries();
  tracker.recordCodexEvent("account/updated", std::string("other"), t0 + 5s);
  tracker.recordCodexEvent("item/started", std::string("nobody"), t0 + 5s);
  EXPECT_EQ(tracker.entries(), before);
  EXPECT_TRUE(finished.empty());
}

TEST_F(LiveActivityTrackerTest, SightingsLastUntilTheSessionReportsItself) {
  tracker.observe(AgentProvider::codex, "ses", t0);
  tracker.observe(AgentProvider::codex, "ses", t0 + 2s);
  EXPECT_EQ(tracker.observed().at("codex:ses"),
            (LiveActivityTracker::Sighting{AgentProvider::codex, t0 + 2s}));
  EXPECT_EQ(tracker.lastSeen(AgentProvider::codex), t0 + 2s);
  EXPECT_TRUE(tracker.entries().empty());

  tracker.recordHookEvent("UserPromptSubmit", AgentProvider::codex, "ses", std::nullopt, t0 + 3s);
  EXPECT_FALSE(tracker.observed().contains("codex:ses"));

  // A thread's end also ends its sightings; a thread-less one cannot name them.
  tracker.observe(AgentProvider::codex, "th", t0 + 4s);
  tracker.observe(AgentProvider::codex, "unknown", t0 + 4s);
  tracker.recordCodexEvent("turn/completed", std::nullopt, t0 + 5s);
  EXPECT_TRUE(tracker.observed().contains("codex:unknown"));
  tracker.recordCodexEvent("thread/closed", std::string("th"), t0 + 5s);
  EXPECT_FALSE(tracker.observed().contains("codex:th"));
}

}  // namespace
}  // namespace zembrol

namespace zembrol {
namespace {

TEST(LiveGlowStyleTest, WorkingAndWaitingProvidersGlowInProviderOrder) {
  using P = AgentProvider;
  struct Case {
    std::set<P> active, attention;
    bool pulse;
    std::vector<LiveGlowEntry> entries;
  };
  const Case cases[] = {
      {{}, {}, true, {}},
      {{P::chatGPT}, {}, false, {{P::codex, false, false}}},
      {{P::codex, P::claudeCode},
       {P::openCode},
       true,
       {{P::claudeCode, false, false}, {P::codex, false, false}, {P::openCode, true, true}}},
      {{P::codex, P::claudeCode},
       {P::openCode},
       false,
       {{P::claudeCode, false, false}, {P::codex, false, false}, {P::openCode, true, false}}},
      {{P::codex}, {P::chatGPT}, false, {{P::codex, true, false}}},
  };
  for (const Case& c : cases) {
    const LiveGlowStyle style = LiveActivityTracker::glowStyle(c.active, c.attention, c.pulse, 7);
    EXPECT_EQ(style.entries, c.entries);
    EXPECT_EQ(style.colorRevision, c.entries.empty() ? 0 : 7);
  }
  // The same agents in new colours are a new style.
  EXPECT_NE(LiveActivityTracker::glowStyle({P::codex}, {}, false, 1),
            LiveActivityTracker::glowStyle({P::codex}, {}, false, 2));
}

}  // namespace
}  // namespace zembrol
