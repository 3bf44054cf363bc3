#pragma once
// DesktopChatApps: the desktop chat apps (the ChatGPT and Claude apps) beside the coding agents.
// It owns the watcher that reads their windows, and connects it: their activity glows as the
// agents' does (activityChanged), their choice cards become requests, and a card's answer is
// pressed in the app.
// It reads the apps only while the "glow for plain chats" setting is on.
//
// Main thread. Every callback it installs holds it through a QPointer.

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

#include "activity/desktop_chat_question.h"

namespace zembrol {

class AccessibilityApi;
class ChatAppWatcher;
class Clock;
class LiveActivityTracker;
class Scheduler;
class Workspace;
class ZembrolSettings;

class DesktopChatApps : public QObject {
  Q_OBJECT
 public:
  // The scheduler and the clock are required, and either a watcher or the element trees (with
  // the desktop) to make one over; a missing one throws MissingMachinePart.
  struct Environment {
    Scheduler* scheduler = nullptr;
    const Clock* clock = nullptr;
    const Workspace* workspace = nullptr;  // the manager's desktop
    // The watcher; none: one over `accessibility`.
    std::function<std::unique_ptr<ChatAppWatcher>()> makeWatcher;
    // The apps' element trees; outlive the watcher.
    AccessibilityApi* accessibility = nullptr;
  };

  // Where the apps' activity and questions go; the tracker outlives it.
  struct Agents {
    LiveActivityTracker& activity;
    // The apps' current choice cards, which become requests.
    std::function<void(const std::vector<DesktopChatQuestion>& questions)> syncQuestions;
  };

  // `settings` outlives it.
  DesktopChatApps(Agents agents, const ZembrolSettings& settings, Environment environment,
                  QObject* parent = nullptr);
  ~DesktopChatApps() override;

  ChatAppWatcher& watcher() { return *m_watcher; }
  // Connects the watcher to the settings and the agents, and starts it.
  void start();
  // Presses `option` of `question` in its app; `done` hears whether it landed.
  void press(const DesktopChatQuestion& question, const DesktopChatQuestion::Option& option,
             std::function<void(bool)> done);
  // Forgets what the apps showed ("glow for plain chats" was switched off).
  void clearChats();

 signals:
  // The chat apps' activity changed.
  void activityChanged();

 private:
  Agents m_agents;
  const ZembrolSettings& m_settings;
  Environment m_env;
  std::unique_ptr<ChatAppWatcher> m_watcher;
};

}  // namespace zembrol
