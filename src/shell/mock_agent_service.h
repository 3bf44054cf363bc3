#pragma once
// MockAgentService: preview mode. Sixteen fixed scenarios of made-up sessions and requests
// drive the HUD, the status icon and the inspector with no agent running; answers are
// recorded here only, nothing is sent anywhere. Despite its name it is no test double: the
// shipped program builds it for preview mode and the inspector, and the HUD reads its state.
//
// Main-thread object. Observers hear of each field that really changed (signals below);
// presentationDidChange is called after every presentation rebuild, changed or not.

#include <QObject>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model/agent_session.h"
#include "model/clock.h"
#include "model/mock_scenario.h"
#include "model/presentation_state.h"

namespace zembrol {

class ZembrolSettings;

// What the user does to a mock request in the inspector.
struct MockAction {
  enum class Kind { answer, choices, allowOnce, deny, openInAgent };
  Kind kind = Kind::allowOnce;
  std::string text;                 // answer
  std::set<std::string> choiceIDs;  // choices

  static MockAction answer(std::string text) { return {Kind::answer, std::move(text), {}}; }
  static MockAction choices(std::set<std::string> ids) {
    return {Kind::choices, {}, std::move(ids)};
  }
  static MockAction allowOnce() { return {Kind::allowOnce, {}, {}}; }
  static MockAction deny() { return {Kind::deny, {}, {}}; }
  static MockAction openInAgent() { return {Kind::openInAgent, {}, {}}; }
};

class MockAgentService : public QObject {
  Q_OBJECT

 public:
  // Loads allIdle.
  explicit MockAgentService(const ZembrolSettings& settings, const Clock& clock = systemClock(),
                            QObject* parent = nullptr);

  // Every mock session and request is dated from here: 2026-05-09 06:13:20 UTC.
  static Date baseDate();

  const std::vector<AgentSession>& sessions() const { return m_sessions; }
  const std::vector<AgentRequest>& requests() const { return m_requests; }
  const HudPresentationState& presentation() const { return m_presentation; }
  MockScenario activeScenario() const { return m_activeScenario; }
  const std::string& lastMockAction() const { return m_lastMockAction; }

  // Called after every presentation rebuild.
  std::function<void()> presentationDidChange;

  void loadScenario(MockScenario scenario);
  // Expires overdue requests, rebuilds the presentation and reports it.
  void refreshPresentation();
  // Records the user's answer to request `id` locally.
  virtual void perform(const MockAction& action, const std::string& id);

 protected:
  // Shows these sessions and requests in place of a scenario's (tests of the views over them).
  void loadPreview(std::vector<AgentSession> sessions, std::vector<AgentRequest> requests);

 signals:
  void sessionsChanged();
  void requestsChanged();
  void presentationChanged();
  void activeScenarioChanged();
  void lastMockActionChanged();

 private:
  void setLastMockAction(std::string text);
  void setRequests(std::vector<AgentRequest> requests);
  void recountPendingRequests();

  const ZembrolSettings& m_settings;
  const Clock& m_clock;
  std::vector<AgentSession> m_sessions;
  std::vector<AgentRequest> m_requests;
  HudPresentationState m_presentation;
  MockScenario m_activeScenario = MockScenario::allIdle;
  std::string m_lastMockAction = "Preview mode ready";
};

}  // namespace zembrol
