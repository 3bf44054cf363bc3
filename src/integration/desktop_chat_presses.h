#pragma once
// DesktopChatPresses: the desktop chat apps' current questions mirrored into the store, and an
// answer given by pressing the chosen option in the app. A press that does not land within
// 3 s says so and plays the alert sound; a second press of the same question waits for the
// first.
//
// Threading: a main-thread object; the press may report from any thread.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "activity/desktop_chat_question.h"
#include "integration/lifeline.h"
#include "model/agent_request_store.h"
#include "model/clock.h"
#include "model/scheduler.h"
#include "model/workspace.h"

namespace zembrol {

class DesktopChatPresses {
 public:
  // Presses one option in a desktop chat app; `done` may run on any thread.
  using PressOption =
      std::function<void(const DesktopChatQuestion&, const DesktopChatQuestion::Option&,
                         std::function<void(bool pressed)> done)>;
  struct Reports {
    std::function<void()> requestsChanged;
    std::function<void(std::string)> setLastActionMessage;
    std::function<void()> playAlertSound;  // none: silent
  };
  static constexpr std::chrono::milliseconds kPressDeadline{3000};
  // After a press lands, the same question cannot be pressed again for this long.
  static constexpr std::chrono::milliseconds kPressHold{500};

  // `press` is read at each use and must outlive this object; `workspace` may be null.
  DesktopChatPresses(Scheduler& scheduler, const Clock& clock, AgentRequestStore& store,
                     Workspace* workspace, const PressOption& press, Reports reports);
  ~DesktopChatPresses();
  DesktopChatPresses(const DesktopChatPresses&) = delete;
  DesktopChatPresses& operator=(const DesktopChatPresses&) = delete;

  // The apps' current questions, mirrored into the store.
  void sync(const std::vector<DesktopChatQuestion>& questions);
  // Whether `id` is one of the current questions, and answering it by pressing an option.
  bool owns(const std::string& id) const { return m_questions.contains(id); }
  void answer(const std::string& id, const AgentDecision& decision);
  void answer(const DesktopChatQuestion& question, const AgentDecision& decision);

  const std::map<std::string, DesktopChatQuestion>& questions() const { return m_questions; }
  const std::set<std::string>& pressing() const { return m_pressing; }

 private:
  void press(const DesktopChatQuestion& question, const DesktopChatQuestion::Option& option);
  void finishPress(const std::string& id, bool pressed);

  Scheduler& m_scheduler;
  const Clock& m_clock;
  AgentRequestStore& m_store;
  Workspace* m_workspace;
  const PressOption& m_press;
  Reports m_reports;
  std::shared_ptr<Lifeline<DesktopChatPresses>> m_life;
  std::map<std::string, DesktopChatQuestion> m_questions;
  std::set<std::string> m_pressing;
};

}  // namespace zembrol
