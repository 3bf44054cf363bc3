#pragma once
// CompletionNotifier: tells the user that an agent finished a turn long enough to be worth
// telling ("Codex finished", the project and the time taken). The shell points the three
// settings callbacks at its settings and passes every finished turn to notify().
//
// Main thread. `SilentCompletionNotifier` stands in until desktop notifications are posted.

#include <functional>

#include "activity/live_activity_tracker.h"

namespace zembrol {

class CompletionNotifier {
 public:
  // Read at every notify(), so a settings change counts from the next turn.
  std::function<bool()> isEnabled = [] { return true; };
  std::function<double()> minimumDuration = [] { return 30.0; };  // seconds
  std::function<bool()> soundEnabled = [] { return true; };

  virtual ~CompletionNotifier() = default;
  virtual void notify(const LiveActivityTracker::TurnSummary& summary) = 0;
};

class SilentCompletionNotifier final : public CompletionNotifier {
 public:
  void notify(const LiveActivityTracker::TurnSummary&) override {}
};

}  // namespace zembrol
