/*
 * Exercises LiveActivityTracker, which turns hook events, Codex app-server notifications and plain
 * sightings into per-session entries, turn reports, a session list and the set of glowing
 * providers. Hook events and notifications open and close entries, and a finished turn goes to the
 * callback given to the constructor. A sighting counts only for a session that has not reported
 * itself, so the order of calls matters in many tests. Times are passed in as offsets from a fixed
 * start, which lets the limits be tested to the millisecond without waiting.
 */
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
  // One fixed instant for the whole test. Offsets such as t0 + 10s are plain arithmetic; no clock
  // advances between calls.
  const Date t0 = testing::ManualClock().now();
  std::vector<TurnSummary> finished;
  // The callback writes into finished through this. Declaring tracker after finished means it is
  // destroyed first, so the vector outlives the callback that uses it.
  LiveActivityTracker tracker{[this](const TurnSummary& s) { finished.push_back(s); }};
};

enum class Before { absent, working, idle };
enum class After { absent, working, idle, unchanged };

TEST_F(LiveActivityTrackerTest, HookEventsMoveTheSessionBetweenWorkingIdleAndGone) {
  struct Case {
    const char* event;
    After after;
  };
  // Each event is tried from all three starting states, since the result must not depend on where
  // the session was. The lower-case "stop" shows that names match by exact case: it is treated
  // like an event that changes no entry.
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
      // The number in the trace is the position in Before: 0 for absent, 1 for working, 2 for
      // idle.
      SCOPED_TRACE(std::string(c.event) + " after " + std::to_string(static_cast<int>(before)));
      // No callback is given, so the "Stop" that follows a working state also shows that a turn
      // can finish with nobody listening.
      LiveActivityTracker fresh;
      if (before == Before::working)
        fresh.recordHookEvent("PreToolUse", AgentProvider::codex, "s", "p", t0);
      if (before == Before::idle)
        fresh.recordHookEvent("SessionStart", AgentProvider::codex, "s", "p", t0);
      // auto makes a copy here, so the unchanged case compares against the state before the event
      // and not against the live map.
      const auto entriesBefore = fresh.entries();

      fresh.recordHookEvent(c.event, AgentProvider::codex, "s", std::nullopt, t0 + 10s);

      // The iterator is compared with end() from a later call, which is valid only as long as
      // entries() returns a reference to one and the same map.
      const auto it = fresh.entries().find("codex:hook:s");
      switch (c.after) {
        case After::absent:
          EXPECT_EQ(it, fresh.entries().end());
          break;
        case After::unchanged:
          EXPECT_EQ(fresh.entries(), entriesBefore);
          break;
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
  // A tool event in the middle of a turn moves the update time but not the start. In Entry the
  // update time comes before the start time: here t0 + 30s, then t0. The project "api" survives an
  // event that brings none.
  tracker.recordHookEvent("PreToolUse", AgentProvider::claudeCode, "s", std::nullopt, t0 + 30s);
  EXPECT_EQ(tracker.entries().at("claudeCode:hook:s"),
            (Entry{AgentProvider::claudeCode, true, t0 + 30s, t0, "api", "s"}));

  // "Stop" ends the turn that began at t0, so 95 seconds are reported. The idle entry then takes
  // the time of the stop as its start, which is why both times read t0 + 95s.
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
  // A failed stop leaves an idle entry and a session end removes it, yet neither calls the
  // callback, although both turns had a known start.
  tracker.recordHookEvent("StopFailure", AgentProvider::claudeCode, "b", "p", t0 + 5s);
  tracker.recordHookEvent("PreToolUse", AgentProvider::claudeCode, "c", "p", t0);
  tracker.recordHookEvent("SessionEnd", AgentProvider::claudeCode, "c", "p", t0 + 5s);
  EXPECT_TRUE(finished.empty());

  // A start later than the end (the clock moved back) gives a zero length, not a negative one.
  tracker.recordHookEvent("PreToolUse", AgentProvider::claudeCode, "d", std::nullopt, t0 + 60s);
  // The start lies 60 seconds after the end, so the plain difference would be -60; the report
  // carries 0.0 instead.
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "d", std::nullopt, t0);
  EXPECT_EQ(finished,
            (std::vector<TurnSummary>{{AgentProvider::claudeCode, "d", std::nullopt, 0.0}}));
}

TEST_F(LiveActivityTrackerTest, SessionsOfDifferentProvidersAreApart) {
  // The provider is part of the entry key, so equal session ids do not collide. The last-seen time
  // is kept per provider as well, and stays empty for a provider that was never heard from.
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
  // App-server threads are filed as "codex:" plus the thread id, without the "hook:" part used for
  // hook sessions. The same Codex session can therefore own two entries at once.
  tracker.recordCodexEvent("turn/started", std::string("th"), t0);
  EXPECT_EQ(tracker.entries().at("codex:th"),
            (Entry{AgentProvider::codex, true, t0, t0, std::nullopt, "th"}));

  // An item refreshes the update time of a working thread and leaves its start at t0, so the
  // completion at t0 + 20s reports the full 20 seconds.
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
  // A notification without a thread id is filed under "codex:unknown".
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
  // An item cannot create an entry, unlike "turn/started" or "turn/completed". Only the entries
  // are compared here: the thread still joins the reported sessions, as later tests rely on.
  tracker.recordCodexEvent("item/started", std::string("nobody"), t0 + 5s);
  EXPECT_EQ(tracker.entries(), before);
  EXPECT_TRUE(finished.empty());
}

TEST_F(LiveActivityTrackerTest, SightingsLastUntilTheSessionReportsItself) {
  tracker.observe(AgentProvider::codex, "ses", t0);
  // A repeated sighting replaces the earlier time and creates no entry. It does count for the
  // provider's last-seen time.
  tracker.observe(AgentProvider::codex, "ses", t0 + 2s);
  EXPECT_EQ(tracker.observed().at("codex:ses"),
            (LiveActivityTracker::Sighting{AgentProvider::codex, t0 + 2s}));
  EXPECT_EQ(tracker.lastSeen(AgentProvider::codex), t0 + 2s);
  EXPECT_TRUE(tracker.entries().empty());

  // Once the session speaks for itself, its sighting is dropped, so the same work is not held in
  // two places.
  tracker.recordHookEvent("UserPromptSubmit", AgentProvider::codex, "ses", std::nullopt, t0 + 3s);
  EXPECT_FALSE(tracker.observed().contains("codex:ses"));

  // A thread's end also ends its sightings; a thread-less one cannot name them.
  tracker.observe(AgentProvider::codex, "th", t0 + 4s);
  // This session is literally called "unknown". The completion without a thread is filed under
  // that same word, and must not be mistaken for news of this session.
  tracker.observe(AgentProvider::codex, "unknown", t0 + 4s);
  tracker.recordCodexEvent("turn/completed", std::nullopt, t0 + 5s);
  EXPECT_TRUE(tracker.observed().contains("codex:unknown"));
  tracker.recordCodexEvent("thread/closed", std::string("th"), t0 + 5s);
  EXPECT_FALSE(tracker.observed().contains("codex:th"));
}

// Fills the reported sessions past their bound with hook events of other Codex sessions;
// the last event starts the set afresh with its own key.
void overflowReportedSessions(LiveActivityTracker& tracker, Date at) {
  // The bound is checked before a key is added, so the set may hold one more than the bound. The
  // current size goes into each id, which makes every filler new and lets the loop end: from one
  // member it adds "filler-1" to "filler-1000" and stops at 1001. "Notification" is used because
  // it touches neither entries nor turn ends; the last-seen time of Codex does move.
  while (tracker.reportedSessions().size() <= LiveActivityTracker::kMaxReportedSessions) {
    tracker.recordHookEvent("Notification", AgentProvider::codex,
                            "filler-" + std::to_string(tracker.reportedSessions().size()),
                            std::nullopt, at);
  }
  tracker.recordHookEvent("Notification", AgentProvider::codex, "last", std::nullopt, at);
}

TEST_F(LiveActivityTrackerTest, ToolResultsThatTrailAStopDoNotStartANewTurn) {
  using P = AgentProvider;
  struct Case {
    const char* event;
    std::chrono::milliseconds after;  // since the "Stop"
    bool working;
  };
  // A tool result can arrive shortly after the turn it belongs to has stopped. It is held back
  // when it comes less than five seconds after the "Stop": 4900ms is still the tail, 5s is already
  // new work. A negative distance counts as the tail too.
  const Case cases[] = {
      {"PostToolUse", 3s, false},       {"PostToolUseFailure", 4900ms, false},
      {"PermissionDenied", -2s, false},  // the clock moved back: still the tail
      {"PostToolUse", 5s, true},        {"PostToolUse", 6s, true},
      {"PreToolUse", 1s, true},  // only the three tail events are held back
      {"UserPromptSubmit", 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + std::to_string(c.after.count()) + "ms");
    std::vector<TurnSummary> reports;
    LiveActivityTracker fresh([&](const TurnSummary& s) { reports.push_back(s); });
    fresh.recordHookEvent("UserPromptSubmit", P::codex, "s", "api", t0);
    fresh.recordHookEvent("Stop", P::codex, "s", std::nullopt, t0 + 20s);
    // Sightings of the session count again once the set of reporting sessions starts afresh.
    overflowReportedSessions(fresh, t0 + 20s);
    fresh.observe(P::codex, "s", t0 + 20s);
    ASSERT_TRUE(fresh.observed().contains("codex:s"));

    const Date at = t0 + 20s + c.after;
    fresh.recordHookEvent(c.event, P::codex, "s", std::nullopt, at);

    // The last-seen time follows the latest event even backwards: in the -2s case it goes from t0
    // + 20s to t0 + 18s. A held-back event still counts as the provider being seen and still
    // clears the sighting.
    EXPECT_EQ(fresh.lastSeen(P::codex), at);
    EXPECT_FALSE(fresh.observed().contains("codex:s"));
    const Entry& entry = fresh.entries().at("codex:hook:s");
    EXPECT_EQ(entry.working, c.working);
    // A new turn starts at the event itself, while a held-back event leaves the start where the
    // "Stop" put it.
    EXPECT_EQ(entry.startedAt, c.working ? at : t0 + 20s);
    EXPECT_EQ(entry.project, "api");
    if (c.working) {
      EXPECT_FALSE(fresh.endedAt().contains("s"));
    } else {
      EXPECT_EQ(fresh.endedAt().at("s"), t0 + 20s);
    }
    // The one report comes from the "Stop". An event that opens a new turn adds none, because that
    // turn has not ended.
    EXPECT_EQ(reports.size(), 1u);
  }
}

TEST_F(LiveActivityTrackerTest, TurnEndsAreKeptByBareSessionId) {
  using P = AgentProvider;
  struct Case {
    const char* event;
    enum { set, removed, unchanged } endedAt;
  };
  // The events that clear a turn end are fewer than those that set an entry working:
  // "PostToolUseFailure", "PermissionRequest" and "PermissionDenied" wake the session but leave
  // the recorded end in place.
  const Case cases[] = {
      {"Stop", Case::set},
      {"StopFailure", Case::set},
      {"Interrupt", Case::set},
      {"SessionEnd", Case::set},
      {"UserPromptSubmit", Case::removed},
      {"PreToolUse", Case::removed},
      {"PostToolUse", Case::removed},
      {"SubagentStart", Case::removed},
      {"PostToolUseFailure", Case::unchanged},
      {"PermissionRequest", Case::unchanged},
      {"PermissionDenied", Case::unchanged},
      {"SessionStart", Case::unchanged},
      {"Notification", Case::unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    LiveActivityTracker fresh;
    // Another provider's turn end under the same id: the record is keyed without provider.
    fresh.recordHookEvent("Stop", P::openCode, "s", std::nullopt, t0);
    // Ten seconds is past the five-second tail, so "PostToolUse" counts as work and clears the
    // end. In the unchanged rows the time t0 from the other provider must survive.
    fresh.recordHookEvent(c.event, P::codex, "s", std::nullopt, t0 + 10s);
    switch (c.endedAt) {
      case Case::set:
        EXPECT_EQ(fresh.endedAt().at("s"), t0 + 10s);
        break;
      case Case::removed:
        EXPECT_FALSE(fresh.endedAt().contains("s"));
        break;
      case Case::unchanged:
        EXPECT_EQ(fresh.endedAt().at("s"), t0);
        break;
    }
  }
}

TEST_F(LiveActivityTrackerTest, AStopWithoutAWorkingEntryTakesTheTurnFromTheSightings) {
  tracker.observe(AgentProvider::claudeCode, "s", t0);
  // The two sightings are 40 seconds apart, which is under a minute, so they form one span that
  // starts at t0. The "Stop" at t0 + 45s measures from that start and gives 45 seconds.
  tracker.observe(AgentProvider::claudeCode, "s", t0 + 40s);
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "s", "api", t0 + 45s);
  // The project given with "Stop" is not the turn's: there was no entry to carry one.
  EXPECT_EQ(finished,
            (std::vector<TurnSummary>{{AgentProvider::claudeCode, "s", std::nullopt, 45.0}}));
  EXPECT_TRUE(tracker.observedSpan().empty());
  EXPECT_EQ(tracker.entries().at("claudeCode:hook:s").project, "api");

  // The span is spent: a second "Stop" has no start left.
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "s", std::nullopt, t0 + 46s);
  EXPECT_EQ(finished.size(), 1u);
}

TEST_F(LiveActivityTrackerTest, CodexThreadsReportThemselvesAndRestartTheirTurn) {
  tracker.recordCodexEvent("turn/started", std::string("th"), t0);
  // A second "turn/started" moves the start forward even though the thread is already working. The
  // completion at t0 + 25s therefore reports 15 seconds, not 25.
  tracker.recordCodexEvent("turn/started", std::string("th"), t0 + 10s);
  EXPECT_EQ(tracker.entries().at("codex:th").startedAt, t0 + 10s);
  EXPECT_TRUE(tracker.reportedSessions().contains("codex:th"));
  tracker.recordCodexEvent("turn/completed", std::string("th"), t0 + 25s);
  EXPECT_EQ(finished, (std::vector<TurnSummary>{{AgentProvider::codex, "th", std::nullopt, 15.0}}));

  // Without a thread: filed under "unknown", and no session can be named.
  tracker.observe(AgentProvider::codex, "unknown", t0 + 26s);
  // Both are copies taken before the loop, so the comparisons below can show that notifications
  // without a thread left the sets alone.
  const auto reported = tracker.reportedSessions();
  const auto observed = tracker.observed();
  // The order walks one whole turn: it starts, has an item, completes and is closed. Completing it
  // adds the second report, and closing it removes the "unknown" entry.
  for (const char* method : {"turn/started", "item/started", "turn/completed", "thread/closed"}) {
    tracker.recordCodexEvent(method, std::nullopt, t0 + 27s);
  }
  EXPECT_EQ(tracker.reportedSessions(), reported);
  EXPECT_EQ(tracker.observed(), observed);
  EXPECT_FALSE(tracker.entries().contains("codex:unknown"));
  EXPECT_EQ(finished.size(), 2u);  // the "unknown" turn too

  // App-server threads join the set without its bound.
  overflowReportedSessions(tracker, t0 + 30s);
  for (int i = 0; i < 1005; ++i) {
    tracker.recordCodexEvent("item/started", "t" + std::to_string(i), t0 + 31s);
  }
  EXPECT_EQ(tracker.reportedSessions().size(), 1006u);
}

TEST_F(LiveActivityTrackerTest, ReportedSessionsStartAfreshPastTheirBound) {
  // Items of threads without an entry are a handy way to fill the set: they add a member each and
  // create nothing else in entries().
  for (int i = 0; i < 1001; ++i) {
    tracker.recordCodexEvent("item/started", "t" + std::to_string(i), t0);
  }
  ASSERT_EQ(tracker.reportedSessions().size(), 1001u);
  // The set holds 1001 members, more than the bound, so this event empties it and then adds its
  // own key.
  tracker.recordHookEvent("Notification", AgentProvider::claudeCode, "s", std::nullopt, t0);
  EXPECT_EQ(tracker.reportedSessions(), std::set<std::string>{"claudeCode:s"});
  // A thousand members are kept; the bound is passed only beyond that.
  for (int i = 0; i < 999; ++i) {
    tracker.recordCodexEvent("item/started", "u" + std::to_string(i), t0);
  }
  // One member plus 999 threads makes 1000, which is not beyond the bound, so this key is added as
  // number 1001. The next event finds 1001 and starts the set afresh.
  tracker.recordHookEvent("Notification", AgentProvider::claudeCode, "s2", std::nullopt, t0);
  EXPECT_EQ(tracker.reportedSessions().size(), 1001u);
  tracker.recordHookEvent("Notification", AgentProvider::claudeCode, "s3", std::nullopt, t0);
  EXPECT_EQ(tracker.reportedSessions(), std::set<std::string>{"claudeCode:s3"});
}

TEST_F(LiveActivityTrackerTest, ASessionThatReportsItselfIsNotObserved) {
  tracker.recordHookEvent("Stop", AgentProvider::codex, "s", std::nullopt, t0);
  tracker.recordCodexEvent("item/started", std::string("th"), t0);
  // Both doors put the session into the set of reported ones, so neither sighting is stored and no
  // span begins. Only the provider's last-seen time moves, and the recorded end of "s" stays.
  tracker.observe(AgentProvider::codex, "s", t0 + 5s);
  tracker.observe(AgentProvider::codex, "th", t0 + 6s);
  EXPECT_EQ(tracker.lastSeen(AgentProvider::codex), t0 + 6s);
  EXPECT_TRUE(tracker.observed().empty());
  EXPECT_TRUE(tracker.observedSpan().empty());
  EXPECT_EQ(tracker.endedAt().at("s"), t0);
}

TEST_F(LiveActivityTrackerTest, SightingsLessThanAMinuteApartMakeOneSpan) {
  struct Case {
    std::chrono::milliseconds gap;
    bool sameSpan;
  };
  // The limit is exclusive: 59999ms still extends the span, 60s begins a new one. With the clock
  // moved back by 5s the span is kept as well, so its end may lie before its start.
  for (const Case& c : {Case{59s, true}, Case{59999ms, true}, Case{60s, false}, Case{-5s, true}}) {
    SCOPED_TRACE(c.gap.count());
    LiveActivityTracker fresh;
    fresh.observe(AgentProvider::openCode, "s", t0);
    fresh.observe(AgentProvider::openCode, "s", t0 + c.gap);
    EXPECT_EQ(fresh.observedSpan().at("openCode:s"),
              (LiveActivityTracker::Span{c.sameSpan ? t0 : t0 + c.gap, t0 + c.gap}));
  }
}

TEST_F(LiveActivityTrackerTest, WorkingProvidersFollowEntriesAndFreshSightings) {
  tracker.recordHookEvent("PreToolUse", AgentProvider::openCode, "o", std::nullopt, t0);
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "stopped", std::nullopt, t0);
  // Only this provider depends on a sighting. Open Code glows through its working entry, and the
  // idle Claude Code entry does not glow at all.
  tracker.observe(AgentProvider::codex, "seen", t0);
  // Working entries glow for as long as their turn runs.
  EXPECT_EQ(tracker.workingProviders(t0 + 7900ms),
            (std::set<AgentProvider>{AgentProvider::openCode, AgentProvider::codex}));
  // A sighting counts for less than eight seconds. This call also removes it, which is why the
  // order of the calls here cannot be changed.
  EXPECT_EQ(tracker.workingProviders(t0 + 8s), std::set<AgentProvider>{AgentProvider::openCode});
  // Dropped for good: an earlier time does not bring it back.
  EXPECT_FALSE(tracker.observed().contains("codex:seen"));
  EXPECT_EQ(tracker.workingProviders(t0), std::set<AgentProvider>{AgentProvider::openCode});
  // A working entry has no such limit: without an ending event it still glows two days later.
  EXPECT_EQ(tracker.workingProviders(t0 + 48h), std::set<AgentProvider>{AgentProvider::openCode});
}

TEST_F(LiveActivityTrackerTest, SightingsOfASessionThatStoppedThroughHooksWaitAnHour) {
  tracker.recordHookEvent("Stop", AgentProvider::codex, "T", std::nullopt, t0);
  // The sighted id "rollout-x-T" is not the hook id "T" but contains it, and has to be matched to
  // it. Each sighting is judged at the moment it is made, so an empty result comes from the
  // recorded end and not from the sighting's age.
  const auto seenAt = [&](Date at) {
    tracker.observe(AgentProvider::codex, "rollout-x-T", at);
    return tracker.workingProviders(at);
  };
  EXPECT_TRUE(seenAt(t0 + 10s).empty());
  EXPECT_TRUE(seenAt(t0 + 3599s).empty());
  // At exactly 3600 seconds the end no longer holds back the sighting, and it is forgotten as
  // well; at 3599 it still did.
  EXPECT_EQ(seenAt(t0 + 3600s), std::set<AgentProvider>{AgentProvider::codex});
  EXPECT_TRUE(tracker.endedAt().empty());

  // A Claude Code sighting is news of the session itself: its end no longer holds.
  tracker.recordHookEvent("Stop", AgentProvider::codex, "c", std::nullopt, t0 + 4000s);
  overflowReportedSessions(tracker, t0 + 4000s);
  // The end was recorded by a Codex hook, but ends are kept by bare id, so a sighting of a Claude
  // Code session with the same id clears it.
  tracker.observe(AgentProvider::claudeCode, "c", t0 + 4001s);
  EXPECT_FALSE(tracker.endedAt().contains("c"));
  EXPECT_TRUE(tracker.workingProviders(t0 + 4001s).contains(AgentProvider::claudeCode));

  // A session that ended with an empty id does not silence every sighting.
  tracker.recordHookEvent("Stop", AgentProvider::openCode, "", std::nullopt, t0 + 4002s);
  tracker.observe(AgentProvider::openCode, "o", t0 + 4002s);
  EXPECT_TRUE(tracker.workingProviders(t0 + 4002s).contains(AgentProvider::openCode));
}

TEST_F(LiveActivityTrackerTest, ADesktopChatGlowsWhileItAnswers) {
  tracker.setDesktopChatActive(true, AgentProvider::chatGPT, t0);
  // The session id is "desktop-chat:" plus the provider, and the key puts the provider in front
  // once more.
  EXPECT_EQ(tracker.observed().at("chatGPT:desktop-chat:chatGPT").seen, t0);
  EXPECT_EQ(tracker.workingProviders(t0 + 1s), std::set<AgentProvider>{AgentProvider::chatGPT});

  // Turning the chat off removes its sighting at once, without waiting for the eight seconds, and
  // its span with it. The last-seen time stays at t0, and no turn is reported.
  tracker.setDesktopChatActive(false, AgentProvider::chatGPT, t0 + 2s);
  EXPECT_TRUE(tracker.workingProviders(t0 + 2s).empty());
  EXPECT_TRUE(tracker.observedSpan().empty());
  EXPECT_EQ(tracker.lastSeen(AgentProvider::chatGPT), t0);
  EXPECT_TRUE(finished.empty());
}

TEST_F(LiveActivityTrackerTest, SessionsListWhatWaitsWorksOrRecentlyIdled) {
  using P = AgentProvider;
  using State = LiveActivityTracker::SessionSnapshot::State;
  using Snapshot = LiveActivityTracker::SessionSnapshot;
  const Date now = t0 + 1h;
  // An idle session is listed for less than fifteen minutes: 899 seconds is in, 900 is out.
  tracker.recordHookEvent("Stop", P::claudeCode, "idle-899", "a", now - 899s);
  tracker.recordHookEvent("Stop", P::claudeCode, "idle-900", "b", now - 900s);
  tracker.recordHookEvent("UserPromptSubmit", P::claudeCode, "asks", "c", now - 10min);
  tracker.recordHookEvent("PreToolUse", P::claudeCode, "asks", std::nullopt, now - 2s);
  tracker.recordHookEvent("UserPromptSubmit", P::openCode, "works", std::nullopt, now - 1min);
  tracker.recordHookEvent("Stop", P::openCode, "idle-pending", std::nullopt, now);
  // Sightings: one whose own entry is left out, one fresh with a span, one too old, a chat app.
  overflowReportedSessions(tracker, now - 1h);
  tracker.observe(P::claudeCode, "idle-900", now - 1s);
  tracker.observe(P::codex, "seen", now - 40s);
  tracker.observe(P::codex, "seen", now - 5s);
  tracker.observe(P::codex, "stale", now - 8s);
  tracker.setDesktopChatActive(true, P::chatGPT, now - 3s);

  // Waiting sessions come first, then working, then idle, and within a state the one with the
  // latest time leads. "idle-pending" is named as pending too but has no running turn, so it stays
  // idle. "seen" is dated from the start of its span, 40 seconds ago, not from its last sighting.
  // The listed ids drop the "hook:" part of the entry keys.
  const auto list = tracker.sessions(now, {"asks", "idle-pending"});
  EXPECT_EQ(
      list,
      (std::vector<Snapshot>{
          {"claudeCode:asks", P::claudeCode, "asks", "c", State::waiting, now - 10min},
          {"chatGPT:desktop-chat:chatGPT", P::chatGPT, "desktop-chat:chatGPT", std::nullopt,
           State::working, now - 3s},
          {"codex:seen", P::codex, "seen", std::nullopt, State::working, now - 40s},
          {"openCode:works", P::openCode, "works", std::nullopt, State::working, now - 1min},
          {"openCode:idle-pending", P::openCode, "idle-pending", std::nullopt, State::idle, now},
          {"claudeCode:idle-899", P::claudeCode, "idle-899", "a", State::idle, now - 899s},
      }));
  // Listing changes nothing: the stale sighting is still there for the next prune.
  EXPECT_TRUE(tracker.observed().contains("codex:stale"));
}

// Six `claude -p` runs, each ending with "SessionEnd" and then its transcript closing (the
// observer's "Stop", without a project): none stays in the list; a resumed one comes back under
// its project folder.
TEST_F(LiveActivityTrackerTest, ASessionThatEndedLeavesTheListForGood) {
  using P = AgentProvider;
  for (int run = 0; run < 6; ++run) {
    const std::string id = "run-" + std::to_string(run);
    const Date start = t0 + std::chrono::seconds(10 * run);
    tracker.recordHookEvent("SessionStart", P::claudeCode, id, "web", start);
    tracker.recordHookEvent("UserPromptSubmit", P::claudeCode, id, "web", start + 1s);
    tracker.recordHookEvent("Stop", P::claudeCode, id, "web", start + 3s);
    tracker.recordHookEvent("SessionEnd", P::claudeCode, id, "web", start + 4s);
    // A "Stop" for a session with no entry normally leaves an idle one behind. After "SessionEnd"
    // it must not, or each finished run would come back as an idle row; the "Interrupt" that
    // follows is held to the same rule.
    tracker.recordHookEvent("Stop", P::claudeCode, id, std::nullopt, start + 6s);
    tracker.recordHookEvent("Interrupt", P::claudeCode, id, std::nullopt, start + 7s);
  }
  // The last run is over at t0 + 57s, so an idle row would still be well within its fifteen
  // minutes. The list is empty because the sessions ended, not because they grew old.
  EXPECT_TRUE(tracker.sessions(t0 + 2min, {}).empty());
  EXPECT_TRUE(tracker.entries().empty());
  EXPECT_EQ(finished.size(), 6u) << "each run's one turn is still told once";

  // "SessionStart" brings a session back as idle and "UserPromptSubmit" as working, so "run-3" is
  // listed ahead of "run-2".
  tracker.recordHookEvent("SessionStart", P::claudeCode, "run-2", std::nullopt, t0 + 3min);
  tracker.recordHookEvent("UserPromptSubmit", P::claudeCode, "run-3", "api", t0 + 3min);
  const auto list = tracker.sessions(t0 + 3min, {});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].sessionID, "run-3");
  EXPECT_EQ(list[0].project, "api");
  EXPECT_EQ(list[1].sessionID, "run-2");
}

// One Codex turn heard through its hooks and through the app-server: one row, one report,
// whichever door tells its end first; the next turn is reported again.
TEST_F(LiveActivityTrackerTest, ACodexSessionKnownTwiceIsListedAndFinishedOnce) {
  for (const bool hooksFirst : {true, false}) {
    SCOPED_TRACE(hooksFirst);
    std::vector<TurnSummary> told;
    LiveActivityTracker fresh([&](const TurnSummary& s) { told.push_back(s); });
    // The same thread now has two entries, "codex:th" and "codex:hook:th", with starts one second
    // apart. The list has to fold them into one row.
    fresh.recordCodexEvent("turn/started", std::string("th"), t0);
    fresh.recordHookEvent("UserPromptSubmit", AgentProvider::codex, "th", std::nullopt, t0 + 1s);
    const auto list = fresh.sessions(t0 + 10s, {});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "codex:th");
    EXPECT_EQ(list[0].state, LiveActivityTracker::SessionSnapshot::State::working);

    const auto hookStop = [&](Date at) {
      fresh.recordHookEvent("Stop", AgentProvider::codex, "th", std::nullopt, at);
    };
    const auto completed = [&](Date at) {
      fresh.recordCodexEvent("turn/completed", std::string("th"), at);
    };
    // The first ending reports the turn. The second arrives a second later while its own entry is
    // still working, and has to be recognised as the same turn.
    if (hooksFirst) {
      hookStop(t0 + 20s);
      completed(t0 + 21s);
    } else {
      completed(t0 + 20s);
      hookStop(t0 + 21s);
    }
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(fresh.sessions(t0 + 30s, {}).size(), 1u);

    // This turn starts well after both endings above, so its completion is reported even though
    // the hook entry takes no part in it.
    fresh.recordCodexEvent("turn/started", std::string("th"), t0 + 60s);
    completed(t0 + 70s);
    EXPECT_EQ(told.size(), 2u) << "a later turn is its own";
  }
}

// After the wall clock moved back, the next turns of a session are their own: each is
// reported, through either door, and a Codex turn heard twice is still told once.
TEST_F(LiveActivityTrackerTest, TurnsAfterTheClockMovedBackAreStillReported) {
  // A Claude Code session: hooks only.
  tracker.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, "c", "p", t0);
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "c", "p", t0 + 60s);
  // The new turn runs from t0 - 3600s to t0 - 3590s, wholly before the end already reported at t0
  // + 60s. Comparing times with that last end alone would take it for a turn already told.
  tracker.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, "c", "p", t0 - 3600s);
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "c", "p", t0 - 3590s);
  tracker.recordHookEvent("UserPromptSubmit", AgentProvider::claudeCode, "c", "p", t0 - 3580s);
  tracker.recordHookEvent("Stop", AgentProvider::claudeCode, "c", "p", t0 - 3570s);
  EXPECT_EQ(finished, (std::vector<TurnSummary>{{AgentProvider::claudeCode, "c", "p", 60.0},
                                                {AgentProvider::claudeCode, "c", "p", 10.0},
                                                {AgentProvider::claudeCode, "c", "p", 10.0}}));

  // A Codex thread heard through the app-server only, then through both doors.
  finished.clear();
  tracker.recordCodexEvent("turn/started", std::string("th"), t0);
  tracker.recordCodexEvent("turn/completed", std::string("th"), t0 + 30s);
  tracker.recordCodexEvent("turn/started", std::string("th"), t0 - 600s);
  tracker.recordCodexEvent("turn/completed", std::string("th"), t0 - 590s);
  EXPECT_EQ(finished.size(), 2u);
  // The hook turn, from t0 - 499s to t0 - 480s, lies inside the app-server one, from t0 - 500s to
  // t0 - 479s. The "Stop" reports it, and the completion a second later adds nothing.
  tracker.recordCodexEvent("turn/started", std::string("th"), t0 - 500s);
  tracker.recordHookEvent("UserPromptSubmit", AgentProvider::codex, "th", std::nullopt, t0 - 499s);
  tracker.recordHookEvent("Stop", AgentProvider::codex, "th", std::nullopt, t0 - 480s);
  tracker.recordCodexEvent("turn/completed", std::string("th"), t0 - 479s);
  EXPECT_EQ(finished.size(), 3u) << "one turn, two doors";
  tracker.recordHookEvent("UserPromptSubmit", AgentProvider::codex, "th", std::nullopt, t0 - 7200s);
  tracker.recordHookEvent("Stop", AgentProvider::codex, "th", std::nullopt, t0 - 7190s);
  // Checked with ASSERT because the next line reads the fourth report.
  ASSERT_EQ(finished.size(), 4u);
  EXPECT_EQ(finished[3].duration, 10.0);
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
  // chatGPT glows as codex, so one active and one waiting provider can merge into a single entry,
  // as in the last row. The second field of an entry marks a provider that waits for attention;
  // the third is set only for such a provider, and only when pulsing is asked for. The first row
  // asks for a pulse but has nobody to show it.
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
    // With no entries the revision is 0 and not the 7 passed in, so a change of colours does not
    // make an empty style look new.
    EXPECT_EQ(style.colorRevision, c.entries.empty() ? 0 : 7);
  }
  // The same agents in new colours are a new style.
  EXPECT_NE(LiveActivityTracker::glowStyle({P::codex}, {}, false, 1),
            LiveActivityTracker::glowStyle({P::codex}, {}, false, 2));
}

}  // namespace
}  // namespace zembrol
