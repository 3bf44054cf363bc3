#pragma once
// A chat-app watcher that records each press and answers it as the test says.

#include <vector>

#include "activity/chat_app_watcher.h"
#include "support/deferred_results.h"

namespace zembrol::testing {

class FakeChatAppWatcher final : public ChatAppWatcher {
 public:
  struct Press {
    DesktopChatQuestion question;
    DesktopChatQuestion::Option option;
  };

  std::vector<Press> presses;
  DeferredResults results;  // true at once unless told otherwise
  int starts = 0;
  int clears = 0;

  void start() override { ++starts; }
  void clear() override { ++clears; }

  void press(const DesktopChatQuestion& question, const DesktopChatQuestion::Option& option,
             PressCompletion done) override {
    presses.push_back({question, option});
    results.add(std::move(done));
  }
};

}  // namespace zembrol::testing
