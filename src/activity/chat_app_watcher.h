#pragma once
// ChatAppWatcher: reads the desktop chat apps' questions through the accessibility tree and
// presses the option the user chose. Only the press is declared here, as the application shell
// hands it to the integration manager; the watcher itself comes with the chat-app work, and
// tests use a fake.

#include <functional>

#include "activity/desktop_chat_question.h"

namespace zembrol {

class ChatAppWatcher {
 public:
  // Exactly once, on the main thread, possibly before press() returns.
  using PressCompletion = std::function<void(bool pressed)>;

  virtual ~ChatAppWatcher() = default;

  // Main thread. Presses `option` of `question` in its chat app. False at once when the
  // watcher is disabled, the accessibility permission is missing, or the watcher no longer
  // shows an equal question; otherwise the result of the press.
  virtual void press(const DesktopChatQuestion& question, const DesktopChatQuestion::Option& option,
                     PressCompletion done) = 0;
};

}  // namespace zembrol
