#pragma once
// ChatAppWatcher: follows the desktop chat apps (is one answering? does it show a choice
// question?) and presses the option the user chose. The shell sets the three callbacks and
// starts it; the integration manager is handed its press.
//
// Main thread. `AccessibilityChatAppWatcher` is the real one; tests of its users take a fake.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "activity/chat_activity_scanner.h"
#include "activity/desktop_chat_question.h"
#include "model/agent_models.h"
#include "model/cancellation.h"
#include "model/clock.h"
#include "model/scheduler.h"
#include "model/serial_work.h"
#include "model/workspace.h"
#include "platform/accessibility.h"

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

// Watches the Claude, ChatGPT and Codex desktop apps through their element trees: once a
// second (the pause starts when a pass ends) it asks the workspace which of them run, has the
// scanner read them on its own worker thread, and reports back on the main thread. It never
// stops polling; destroying it drops a scan in flight and answers pending presses false.
class AccessibilityChatAppWatcher final : public ChatAppWatcher {
 public:
  struct WatchedApp {
    const char* bundleID;
    ChatActivityScanner::Kind kind;
  };
  static constexpr std::array<WatchedApp, 3> kWatchedApps{{
      {"com.anthropic.claudefordesktop", ChatActivityScanner::Kind::claude},
      {"com.openai.chat", ChatActivityScanner::Kind::chatGPT},
      {"com.openai.codex", ChatActivityScanner::Kind::chatGPTWebView},
  }};
  static constexpr std::chrono::seconds kPollInterval{1};

  // Every reference must outlive the watcher; `accessibility` is also used on the worker.
  AccessibilityChatAppWatcher(Scheduler& scheduler, const Clock& clock, const Workspace& workspace,
                              AccessibilityApi& accessibility,
                              std::function<std::string()> makeQuestionID = {});
  ~AccessibilityChatAppWatcher() override;
  AccessibilityChatAppWatcher(const AccessibilityChatAppWatcher&) = delete;
  AccessibilityChatAppWatcher& operator=(const AccessibilityChatAppWatcher&) = delete;

  void start() override;
  void clear() override;
  void press(const DesktopChatQuestion& question, const DesktopChatQuestion::Option& option,
             PressCompletion done) override;

  // One pass now (start() runs them every second); nothing while a pass is in flight.
  void poll();
  bool passInFlight() const { return m_passInFlight; }
  const std::set<AgentProvider>& active() const { return m_active; }
  const std::vector<DesktopChatQuestion>& questions() const { return m_questions; }

 private:
  SerialWork& work();
  void finishPass(ChatActivityScanner::ScanResult result);
  void scheduleNextPass();

  Scheduler& m_scheduler;
  const Workspace& m_workspace;
  AccessibilityApi& m_accessibility;
  std::shared_ptr<bool> m_alive;  // main thread only: the poll timer checks it
  CancellationSource m_cancel;
  std::unique_ptr<ChatActivityScanner> m_scanner;  // worker thread only
  // Scans and presses in turn, so they never overlap; results come back on the main thread.
  std::unique_ptr<SerialWork> m_work;
  std::set<AgentProvider> m_active;
  std::vector<DesktopChatQuestion> m_questions;
  std::map<std::uint64_t, PressCompletion> m_pendingPresses;
  std::uint64_t m_lastPress = 0;
  bool m_started = false;
  bool m_passInFlight = false;
  bool m_didRequestAccessibility = false;
};

}  // namespace zembrol
