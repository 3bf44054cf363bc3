#include "activity/chat_app_watcher.h"

#include <utility>

#include "model/log.h"

namespace zembrol {

AccessibilityChatAppWatcher::AccessibilityChatAppWatcher(
    Scheduler& scheduler, const Clock& clock, const Workspace& workspace,
    AccessibilityApi& accessibility, std::function<std::string()> makeQuestionID)
    : m_scheduler(scheduler),
      m_workspace(workspace),
      m_accessibility(accessibility),
      m_alive(std::make_shared<bool>(true)),
      m_scanner(
          std::make_unique<ChatActivityScanner>(accessibility, clock, std::move(makeQuestionID))) {}

AccessibilityChatAppWatcher::~AccessibilityChatAppWatcher() {
  *m_alive = false;
  m_cancel.cancel();
  // Drops the queued jobs and waits for the one in hand, which sees the cancellation; no
  // result comes back after this.
  if (m_work) m_work->stop();
  auto pending = std::move(m_pendingPresses);
  for (auto& [id, done] : pending) done(false);
}

void AccessibilityChatAppWatcher::start() {
  if (m_started) return;
  m_started = true;
  poll();
}

void AccessibilityChatAppWatcher::scheduleNextPass() {
  if (!m_started) return;
  m_scheduler.scheduleAfter(kPollInterval, [alive = m_alive, this] {
    if (*alive) poll();
  });
}

void AccessibilityChatAppWatcher::poll() {
  if (m_passInFlight) return;
  if (!isEnabled || !isEnabled()) {
    clear();
    return scheduleNextPass();
  }
  if (!m_didRequestAccessibility) {
    // Once per process: the system's own prompt, and one line to say why nothing glows.
    m_didRequestAccessibility = true;
    if (!m_accessibility.isProcessTrusted(true)) {
      logInfo("ChatAppWatcher",
              "Accessibility permission not yet granted; plain-chat glow stays off until it is");
    }
  }
  if (!m_accessibility.isProcessTrusted(false)) {
    clear();
    return scheduleNextPass();
  }
  std::vector<ChatActivityScanner::Application> applications;
  const std::vector<RunningApplication> running = m_workspace.runningApplications();
  for (const WatchedApp& watched : kWatchedApps) {
    for (const RunningApplication& app : running) {
      if (app.bundleID == watched.bundleID) {
        applications.push_back(
            {static_cast<std::int32_t>(app.processID), app.bundleID, watched.kind});
      }
    }
  }
  m_passInFlight = true;
  auto result = std::make_shared<ChatActivityScanner::ScanResult>();
  work().run([this, applications = std::move(applications), token = m_cancel.token(),
              result] { *result = m_scanner->scan(applications, token); },
             [this, result](bool) { finishPass(std::move(*result)); });
}

SerialWork& AccessibilityChatAppWatcher::work() {
  // The worker thread starts with the first scan or press: while watching is off there is none.
  if (!m_work) m_work = std::make_unique<SerialWork>(m_scheduler, nullptr, nullptr, "chat-scanner");
  return *m_work;
}

void AccessibilityChatAppWatcher::finishPass(ChatActivityScanner::ScanResult result) {
  m_passInFlight = false;
  // The setting may have gone off while the scan ran: its results are dropped, and the next
  // pass clears.
  if (!m_cancel.isCancelled() && isEnabled && isEnabled()) {
    if (result.questions != m_questions) {
      m_questions = std::move(result.questions);
      if (onQuestions) onQuestions(m_questions);
    }
    std::set<AgentProvider> ended;
    for (AgentProvider provider : m_active) {
      if (!result.generating.contains(provider)) ended.insert(provider);
    }
    m_active = std::move(result.generating);
    // Every pass: the receiver takes each call as a fresh sighting.
    const std::set<AgentProvider> active = m_active;
    for (AgentProvider provider : active) {
      if (onActivity) onActivity(provider, true);
    }
    for (AgentProvider provider : ended) {
      if (onActivity) onActivity(provider, false);
    }
  }
  scheduleNextPass();
}

void AccessibilityChatAppWatcher::clear() {
  const std::set<AgentProvider> ended = std::exchange(m_active, {});
  for (AgentProvider provider : ended) {
    if (onActivity) onActivity(provider, false);
  }
  if (!m_questions.empty()) {
    m_questions.clear();
    if (onQuestions) onQuestions(m_questions);
  }
}

void AccessibilityChatAppWatcher::press(const DesktopChatQuestion& question,
                                        const DesktopChatQuestion::Option& option,
                                        PressCompletion done) {
  if (!isEnabled || !isEnabled() || !m_accessibility.isProcessTrusted(false)) return done(false);
  // A question that changed or went since it was reported is never pressed.
  if (std::find(m_questions.begin(), m_questions.end(), question) == m_questions.end()) {
    return done(false);
  }
  const std::uint64_t id = ++m_lastPress;
  m_pendingPresses.emplace(id, std::move(done));
  auto pressed = std::make_shared<bool>(false);
  work().run([this, question, option, token = m_cancel.token(),
              pressed] { *pressed = m_scanner->press(question, option, token); },
             [this, id, pressed](bool) {
               auto it = m_pendingPresses.find(id);
               if (it == m_pendingPresses.end()) return;
               PressCompletion finished = std::move(it->second);
               m_pendingPresses.erase(it);
               finished(*pressed);
             });
}

}  // namespace zembrol
