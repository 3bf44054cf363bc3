/*
 * Drives MockAgentService from outside: a test loads a scenario or performs an action, then reads
 * back the sessions, requests, last action message and presentation. The service runs on in-memory
 * settings and a manual clock, so results don't depend on stored preferences or real time. Loading
 * a scenario puts its sessions and requests in place, while answering a request changes its status
 * and the pending counts of the sessions. Two Qt signals and the presentationDidChange callback
 * report changes under different conditions, so the tests count them separately.
 */
#include "shell/mock_agent_service.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "shell/zembrol_settings.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

class MockAgentServiceTest : public ::testing::Test {
 protected:
  // Declaration order matters here: members are built top to bottom, and the colours, settings and
  // service each take references to members above them. Destruction runs in reverse, so the
  // service goes first.
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  testing::ManualClock clock;
  MockAgentService service{settings, clock};

  // Throws on an unknown id, which GoogleTest reports as a failure of the running test, so callers
  // need no null check. The result refers into the service's list; look the request up again after
  // a load or an action.
  const AgentRequest& requestWithID(const std::string& id) {
    for (const AgentRequest& request : service.requests()) {
      if (request.id == id) return request;
    }
    throw std::runtime_error("no request " + id);
  }
  const AgentSession& sessionWithID(const std::string& id) {
    for (const AgentSession& session : service.sessions()) {
      if (session.id == id) return session;
    }
    throw std::runtime_error("no session " + id);
  }
};

TEST_F(MockAgentServiceTest, ANewServiceShowsTwoIdleAgents) {
  EXPECT_EQ(service.activeScenario(), MockScenario::allIdle);
  EXPECT_EQ(service.lastMockAction(), "Loaded All Agents Idle");
  ASSERT_EQ(service.sessions().size(), 2u);
  EXPECT_EQ(service.sessions()[0].id, "claude-main");
  EXPECT_EQ(service.sessions()[1].id, "codex-main");
  for (const AgentSession& session : service.sessions()) {
    EXPECT_EQ(session.state, AgentSessionState::idle);
    EXPECT_EQ(session.lastUpdate, MockAgentService::baseDate());
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(service.presentation().dominantState, AgentSessionState::idle);
  // 2026-05-09 06:13:20 UTC.
  EXPECT_EQ(MockAgentService::baseDate().time_since_epoch(), 1'778'307'200s);
}

TEST_F(MockAgentServiceTest, RequestsAreDatedByTheirIdsCharacterSum) {
  // The second number is the offset in seconds from baseDate(), equal to the sum of the id's
  // character codes modulo 256. For "req-risk" the codes add up to 814, and 814 - 3 * 256 = 46.
  const std::pair<MockScenario, std::vector<std::pair<std::string, int>>> cases[] = {
      {MockScenario::structuredQuestion, {{"req-question", 237}}},
      {MockScenario::highRisk, {{"req-risk", 46}}},
      {MockScenario::claudePermission, {{"req-npm", 192}}},
      {MockScenario::codexFileApproval, {{"req-package", 65}}},
      {MockScenario::multipleRequests, {{"req-network", 127}, {"req-plan", 32}, {"req-tool", 51}}},
      {MockScenario::longContent, {{"req-long", 37}}},
      {MockScenario::requestTimeout, {{"req-expired", 102}}},
  };
  for (const auto& [scenario, requests] : cases) {
    service.loadScenario(scenario);
    for (const auto& [id, offset] : requests) {
      EXPECT_EQ(requestWithID(id).createdAt,
                MockAgentService::baseDate() + std::chrono::seconds(offset))
          << id;
    }
  }
  service.loadScenario(MockScenario::tenRequests);
  // Seven other scenarios were loaded before this one, so a size of exactly 10 also shows that a
  // load replaces the earlier requests instead of adding to them.
  ASSERT_EQ(service.requests().size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const AgentRequest& request = service.requests()[static_cast<std::size_t>(i)];
    EXPECT_EQ(request.createdAt, MockAgentService::baseDate() + std::chrono::seconds(165 + i));
    EXPECT_EQ(request.risk, i == 0 ? RequestRisk::high : RequestRisk::medium);
    EXPECT_EQ(request.type,
              i % 2 == 0 ? AgentRequestType::fileWrite : AgentRequestType::bashCommand);
    EXPECT_EQ(request.projectName, "Monorepo");
  }
  // Indices start at 0 but the text counts from 1, so index 3 is item 4.
  EXPECT_EQ(service.requests()[3].details, "Deterministic queue item 4.");
}

TEST_F(MockAgentServiceTest, AnExpiredRequestCannotBeAnswered) {
  service.loadScenario(MockScenario::requestTimeout);
  EXPECT_EQ(requestWithID("req-expired").status, RequestDeliveryStatus::expired);
  service.perform(MockAction::allowOnce(), "req-expired");
  EXPECT_EQ(service.lastMockAction(), "Request is no longer actionable");
  // An unknown id is refused with the same message as an expired request, and doesn't throw.
  service.perform(MockAction::deny(), "no-such-request");
  EXPECT_EQ(service.lastMockAction(), "Request is no longer actionable");
}

TEST_F(MockAgentServiceTest, AnswersAreRecordedLocallyAndRecountThePendingRequests) {
  service.loadScenario(MockScenario::multipleRequests);
  int rebuilds = 0;
  // Set after the load, so the count covers just the actions that follow.
  service.presentationDidChange = [&] { ++rebuilds; };

  service.perform(MockAction::deny(), "req-plan");
  EXPECT_EQ(service.lastMockAction(), "Mock denial recorded locally");
  EXPECT_EQ(requestWithID("req-plan").status, RequestDeliveryStatus::decided);
  // Three requests were loaded. With req-plan decided two are left, one for each agent, and both
  // counts must show that.
  EXPECT_EQ(sessionWithID("codex-main").pendingRequestCount, 1);
  EXPECT_EQ(sessionWithID("claude-main").pendingRequestCount, 1);
  EXPECT_EQ(rebuilds, 1);

  service.perform(MockAction::deny(), "req-plan");
  EXPECT_EQ(service.lastMockAction(), "Request is no longer actionable");

  // Open in agent contacts nobody and leaves everything as it was.
  service.perform(MockAction::openInAgent(), "req-tool");
  EXPECT_EQ(service.lastMockAction(), "Mock open in agent: no external app was contacted");
  EXPECT_EQ(requestWithID("req-tool").status, RequestDeliveryStatus::pending);
  EXPECT_EQ(rebuilds, 2);  // only the refused second deny rebuilt

  const std::pair<MockAction, std::string> actions[] = {
      {MockAction::answer("typed"), "Mock answer recorded locally"},
      {MockAction::choices({"balanced"}), "Mock choices recorded locally"},
      {MockAction::allowOnce(), "Mock allow once recorded locally"},
  };
  for (const auto& [action, message] : actions) {
    // An answered request can't be answered again, so each action needs a fresh load that puts
    // req-question back to pending.
    service.loadScenario(MockScenario::structuredQuestion);
    service.perform(action, "req-question");
    EXPECT_EQ(service.lastMockAction(), message);
    EXPECT_EQ(requestWithID("req-question").status, RequestDeliveryStatus::decided);
  }
}

TEST_F(MockAgentServiceTest, ReloadingAnEqualScenarioNotifiesOnlyThePresentationCallback) {
  int rebuilds = 0;
  service.presentationDidChange = [&] { ++rebuilds; };
  QSignalSpy sessions(&service, &MockAgentService::sessionsChanged);
  QSignalSpy requests(&service, &MockAgentService::requestsChanged);
  service.loadScenario(MockScenario::claudePermission);
  service.loadScenario(MockScenario::claudePermission);
  // The first load replaces the idle scenario and emits each signal once. The second brings equal
  // data, so the signals stay at 1 while the callback reaches 2.
  EXPECT_EQ(sessions.count(), 1);
  EXPECT_EQ(requests.count(), 1);
  EXPECT_EQ(rebuilds, 2);

  // An expiring request is new on every load.
  service.loadScenario(MockScenario::requestTimeout);
  // This load already changed the requests from those of claudePermission, so the baseline is
  // taken after it. Moving the clock by 5 s then makes the second load of the same scenario differ
  // from the first.
  const auto afterFirst = requests.count();
  clock.advance(5s);
  service.loadScenario(MockScenario::requestTimeout);
  EXPECT_GT(requests.count(), afterFirst);
}

TEST_F(MockAgentServiceTest, CompactModeReachesThePresentation) {
  settings.setCompactMode(true);
  // The presentation is rebuilt explicitly here; the test doesn't claim that changing the setting
  // alone updates it.
  service.refreshPresentation();
  EXPECT_TRUE(service.presentation().isCompact);
}

TEST_F(MockAgentServiceTest, GeneratedSessionsAlternateProvidersAndEveryThirdWorks) {
  service.loadScenario(MockScenario::twentySessions);
  ASSERT_EQ(service.sessions().size(), 20u);
  // The two patterns are independent: session-3 is a working Codex session and session-6 a working
  // Claude Code one. Sessions are found by id, so their order in the list isn't tested. Project
  // names count from 1, making session-6 "Project 7".
  for (int i = 0; i < 20; ++i) {
    const AgentSession& session = sessionWithID("session-" + std::to_string(i));
    EXPECT_EQ(session.provider, i % 2 ? AgentProvider::codex : AgentProvider::claudeCode) << i;
    EXPECT_EQ(session.state, i % 3 == 0 ? AgentSessionState::working : AgentSessionState::idle)
        << i;
    EXPECT_EQ(session.projectName, "Project " + std::to_string(i + 1));
  }
}

}  // namespace
}  // namespace zembrol
