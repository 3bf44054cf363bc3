#pragma once
// CompletionNotifier: tells the user that an agent finished a turn long enough to be worth
// telling ("Codex finished", the project and the time taken). The shell points the three
// settings callbacks at its settings and passes every finished turn to notify(); the desktop's
// notification service does the showing, through the poster it is given.
//
// Main thread. Nothing is reported or logged: a turn too short, notifications switched off or
// a desktop without a notification service all end quietly.

#include <functional>
#include <string>

#include "activity/live_activity_tracker.h"

namespace zembrol {

class CompletionNotifier {
 public:
  // One notification as the desktop gets it.
  struct Banner {
    std::string title;
    std::string body;
    std::string threadIdentifier;  // the provider's raw value: one agent's banners group
    bool sound = true;
    friend bool operator==(const Banner&, const Banner&) = default;
  };
  // Hands the banner to the desktop and returns at once; it never waits on the desktop.
  using Poster = std::function<void(const Banner&)>;

  // Without a poster nothing is shown.
  explicit CompletionNotifier(Poster poster = {}) : m_poster(std::move(poster)) {}
  virtual ~CompletionNotifier() = default;

  // Read at every notify(), so a settings change counts from the next turn.
  std::function<bool()> isEnabled = [] { return true; };
  std::function<double()> minimumDuration = [] { return 30.0; };  // seconds
  std::function<bool()> soundEnabled = [] { return true; };
  // When set, receives the title and the body in place of a posted notification.
  std::function<void(const std::string& title, const std::string& body)> sink;

  virtual void notify(const LiveActivityTracker::TurnSummary& summary);

  // "42s", "4m 07s", "1h 05m": whole seconds, rounded half away from zero.
  static std::string durationText(double seconds);

 private:
  Poster m_poster;
};

}  // namespace zembrol
