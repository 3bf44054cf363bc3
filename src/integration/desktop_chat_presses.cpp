/*
 * Keeps the store in step with the desktop chat apps' current questions and turns an answer into
 * one press of the matching option. sync() replaces the table that answering by id looks in.
 * answer() maps the decision to an option, and press() starts the press beside a deadline timer.
 * The result comes back through the lifeline to finishPress(), which reports a failure or starts
 * the hold. Both paths share m_pressing: an id enters it in press() and leaves it in the release
 * step of finishPress().
 */
#include "integration/desktop_chat_presses.h"

#include <cassert>
#include <unordered_set>

#include "model/host_app_resolver.h"
#include "model/localization.h"

namespace zembrol {

DesktopChatPresses::DesktopChatPresses(Scheduler& scheduler, const Clock& clock,
                                       AgentRequestStore& store, Workspace* workspace,
                                       const PressOption& press, Reports reports)
    : m_scheduler(scheduler),
      m_clock(clock),
      m_store(store),
      m_workspace(workspace),
      m_press(press),
      m_reports(std::move(reports)),
      m_life(Lifeline<DesktopChatPresses>::make(scheduler, *this)) {}

DesktopChatPresses::~DesktopChatPresses() { m_life->end(); }

void DesktopChatPresses::sync(const std::vector<DesktopChatQuestion>& questions) {
  assert(m_life->onOwnerThread());
  std::map<std::string, Date> createdAt;
  // Gathered before the loop below writes to the store, so a changed question can reuse its own
  // creation time.
  for (const NormalizedAgentRequest* request : m_store.actionableInOrder()) {
    if (request->origin == AgentRequestOrigin::desktopChat)
      createdAt.emplace(request->id, request->createdAt);
  }
  std::map<std::string, DesktopChatQuestion> table;
  for (const auto& question : questions) {
    table[question.id] = question;
    const auto previous = m_questions.find(question.id);
    // An unchanged question is not written again; it is already in the new table, so the removal
    // below keeps its request.
    if (previous != m_questions.end() && previous->second == question) continue;
    // A changed question keeps its place in the queue while its request is still open.
    const auto created = createdAt.find(question.id);
    m_store.upsert(
        question.normalizedRequest(created != createdAt.end() ? created->second : m_clock.now()));
  }
  std::unordered_set<std::string> shown;
  for (const auto& [id, question] : table) shown.insert(id);
  m_store.removeDesktopChatRequests(shown);
  // Swapped in last because the loop above compares against the previous table.
  m_questions = std::move(table);
  if (m_reports.requestsChanged) m_reports.requestsChanged();
}

void DesktopChatPresses::answer(const std::string& id, const AgentDecision& decision) {
  const auto question = m_questions.find(id);
  // The copy stays valid even if something called while answering runs sync() and replaces
  // m_questions.
  if (question != m_questions.end()) answer(DesktopChatQuestion(question->second), decision);
}

void DesktopChatPresses::answer(const DesktopChatQuestion& question,
                                const AgentDecision& decision) {
  assert(m_life->onOwnerThread());
  if (decision.kind() == AgentDecision::Kind::openInAgent) {
    // The host app comes from the stored request, so a question no longer actionable there opens
    // nothing.
    for (const auto& request : m_store.actionableRequests()) {
      if (request.id != question.id) continue;
      if (request.hostApp && m_workspace) activateHostApp(*m_workspace, request.hostApp->bundleID);
      break;
    }
    return;
  }
  if (decision.kind() != AgentDecision::Kind::answer) return;
  // The request offers one answer per option, in option order: the chosen one equals D.
  const auto offered = question.normalizedRequest(m_clock.now()).availableDecisions;
  // With three options, a decision equal to offered[1] presses options[1]; one that equals none of
  // them presses nothing.
  for (std::size_t i = 0; i < question.options.size() && i < offered.size(); ++i) {
    if (offered[i] == decision) return press(question, question.options[i]);
  }
}

void DesktopChatPresses::press(const DesktopChatQuestion& question,
                               const DesktopChatQuestion::Option& option) {
  if (!m_press) return;
  if (!m_pressing.insert(question.id).second) return;  // a press is under way

  // The press races the deadline; a lost race is reported once the press has returned.
  struct Race {
    bool timerFired = false;
    bool reported = false;  // the press reports once, however often it calls back
    Scheduler::TimerId timer = 0;
  };
  auto race = std::make_shared<Race>();
  race->timer = m_scheduler.scheduleAfter(kPressDeadline, [race] { race->timerFired = true; });
  // The callback may run on another thread or after this object is gone, so it only posts; the
  // posted task checks the lifeline before using the object.
  m_press(question, option, [life = m_life, race, id = question.id](bool pressed) {
    life->post([life, race, id, pressed] {
      if (race->reported) return;
      race->reported = true;
      DesktopChatPresses* presses = life->get();
      if (!presses) return;
      presses->m_scheduler.cancel(race->timer);
      // A press that returns true after the 3000 ms timer has fired still counts as failed.
      presses->finishPress(id, pressed && !race->timerFired);
    });
  });
}

void DesktopChatPresses::finishPress(const std::string& id, bool pressed) {
  // Holds the lifeline instead of this, because the hold timer can fire after destruction.
  const auto release = [life = m_life, id] {
    if (DesktopChatPresses* presses = life->get()) presses->m_pressing.erase(id);
  };
  if (pressed) {
    // Hold a moment so a second click does not press again while the app updates.
    m_scheduler.scheduleAfter(kPressHold, release);
    return;
  }
  if (m_reports.setLastActionMessage) {
    m_reports.setLastActionMessage(
        localized("This chat question changed. Check its current options and try again."));
  }
  if (m_reports.playAlertSound) m_reports.playAlertSound();
  release();
}

}  // namespace zembrol
