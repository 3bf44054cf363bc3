#pragma once
// ChatAppWatcher: follows the desktop chat apps (is one answering? does it show a choice
// question?) and presses the option the user chose. The shell sets the three callbacks and
// starts it; the integration manager is handed its press.
//
// Main thread. `NoChatAppWatcher` stands in where no chat app can be watched: it finds none.

#include <functional>
#include <vector>

#include "activity/desktop_chat_question.h"
#include "model/agent_models.h"

namespace zembrol {

class ChatAppWatcher {
 public:
  // Exactly once, on the main thread, possibly before press() returns.
  using PressCompletion = std::function<void(bool pressed)>;

  // Set by the shell before start().
  std::function<void(AgentProvider provider, bool active)> onActivity;
  std::function<void(const std::vector<DesktopChatQuestion>& questions)> onQuestions;
  // The watcher does nothing while this answers false.
  std::function<bool()> isEnabled = [] { return false; };

  virtual ~ChatAppWatcher() = default;

  // Starts watching (a 1 s poll); a second call does nothing.
  virtual void start() = 0;
  // Reports every active app as inactive and, when it held questions, an empty list.
  virtual void clear() = 0;
  // Presses `option` of `question` in its chat app. False at once when the watcher is
  // disabled, the accessibility permission is missing, or the watcher no longer shows an equal
  // question; otherwise the result of the press.
  virtual void press(const DesktopChatQuestion& question, const DesktopChatQuestion::Option& option,
                     PressCompletion done) = 0;
};

// Finds no chat app: nothing is ever active, no question shows, no press lands.
class NoChatAppWatcher final : public ChatAppWatcher {
 public:
  void start() override {}
  void clear() override {}
  void press(const DesktopChatQuestion&, const DesktopChatQuestion::Option&,
             PressCompletion done) override {
    done(false);
  }
};

}  // namespace zembrol
