/*
 * Turns a chosen scenario into canned sessions and requests, then lets the user's mock decisions
 * and the clock change them. Both load methods, and a perform that records a decision, end in
 * refreshPresentation, which expires overdue requests and rebuilds the HUD state from the stored
 * lists. A stored value is replaced, and its signal sent, only when the new one differs. Signals
 * fire between the single steps, so sessions, requests and presentation are sure to agree only
 * once refreshPresentation has run.
 */
#include "shell/mock_agent_service.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "shell/zembrol_settings.h"

namespace zembrol {

namespace {

using namespace std::chrono_literals;

// Seconds after baseDate: the sum of the id's characters, modulo 256, so every request has a
// fixed age of its own. The ids are ASCII, where bytes and Unicode scalars are the same.
std::chrono::seconds idOffset(std::string_view id) {
  std::uint64_t sum = 0;
  // Plain char may be signed, so the loop reads unsigned bytes and the sum cannot drop. For
  // "req-npm" it is 704, and 704 % 256 dates that request 192 s after baseDate.
  for (unsigned char c : id) sum += c;
  return std::chrono::seconds(sum % 256);
}

// Common start of the mock sessions. The date is exactly baseDate, not a clock reading, so a
// scenario shows the same dates on each load; callers overwrite the fields in which they differ.
AgentSession baseSession(std::string id, AgentProvider provider) {
  AgentSession session;
  session.id = std::move(id);
  session.provider = provider;
  session.projectName = "Zembrol";
  session.state = AgentSessionState::idle;
  session.currentActivity = "Ready";
  session.lastUpdate = MockAgentService::baseDate();
  return session;
}

AgentSession claudeSession(AgentSessionState state, std::string activity) {
  AgentSession session = baseSession("claude-main", AgentProvider::claudeCode);
  session.state = state;
  session.currentActivity = std::move(activity);
  return session;
}

AgentSession codexSession(AgentSessionState state, std::string activity,
                          std::string project = "Zembrol") {
  AgentSession session = baseSession("codex-main", AgentProvider::codex);
  session.state = state;
  session.currentActivity = std::move(activity);
  session.projectName = std::move(project);
  return session;
}

// Copies the session's id, provider and project name, so the session must be complete before the
// call. recountPendingRequests later matches requests to sessions by that id. Status, expiry and
// choices keep their defaults here.
AgentRequest request(const AgentSession& session, std::string id, AgentRequestType type,
                     std::string summary, std::string details, RequestRisk risk,
                     std::string scope) {
  AgentRequest request;
  // Must come before id is moved below: afterwards the string's content is unspecified and the
  // offset would no longer belong to the id.
  request.createdAt = MockAgentService::baseDate() + idOffset(id);
  request.id = std::move(id);
  request.sessionID = session.id;
  request.provider = session.provider;
  request.projectName = session.projectName;
  request.type = type;
  request.summary = std::move(summary);
  request.details = std::move(details);
  request.risk = risk;
  request.scope = std::move(scope);
  return request;
}

struct Scenario {
  std::vector<AgentSession> sessions;
  std::vector<AgentRequest> requests;
};

// The result depends on `now` in requestTimeout alone; the other cases ignore it and return the
// same data each time.
Scenario build(MockScenario scenario, Date now) {
  using S = AgentSessionState;
  using T = AgentRequestType;
  const AgentSession idleClaude = baseSession("claude-main", AgentProvider::claudeCode);
  const AgentSession idleCodex = baseSession("codex-main", AgentProvider::codex);
  switch (scenario) {
    case MockScenario::allIdle:
      return {{idleClaude, idleCodex}, {}};
    case MockScenario::claudeThinking:
      return {{claudeSession(S::thinking, "Reading project structure"), idleCodex}, {}};
    case MockScenario::codexWorking:
      return {{idleClaude, codexSession(S::working, "Implementing HUD views")}, {}};
    case MockScenario::twoWorking:
      return {{claudeSession(S::working, "Reviewing accessibility"),
               codexSession(S::working, "Running tests")},
              {}};
    case MockScenario::claudePermission: {
      const AgentSession claude = claudeSession(S::waiting, "Permission required");
      return {{claude, idleCodex},
              {request(claude, "req-npm", T::bashCommand, "Run npm install",
                       "Install dependencies declared by the current package.", RequestRisk::medium,
                       "Zembrol workspace")}};
    }
    case MockScenario::codexFileApproval: {
      const AgentSession codex = codexSession(S::waiting, "File approval required", "Web Client");
      return {{idleClaude, codex},
              {request(codex, "req-package", T::fileWrite, "Modify package.json",
                       "Update development scripts and dependencies.", RequestRisk::medium,
                       "package.json")}};
    }
    case MockScenario::multipleRequests: {
      const AgentSession claude = claudeSession(S::waiting, "Network permission");
      const AgentSession codex = codexSession(S::waiting, "Plan approval");
      const std::string host = "api.github.com";
      return {{claude, codex},
              {request(claude, "req-network", T::networkAccess, "Access " + host,
                       "Fetch repository metadata.", RequestRisk::high, host),
               request(codex, "req-plan", T::planApproval, "Approve implementation plan",
                       "Proceed with the proposed Stage 1 implementation.", RequestRisk::low,
                       "Zembrol project"),
               request(codex, "req-tool", T::mcpTool, "Use build tool",
                       "Run a local build verification tool.", RequestRisk::medium,
                       "Local Xcode project")}};
    }
    case MockScenario::completed:
      return {{idleClaude, codexSession(S::completed, "Build succeeded")}, {}};
    case MockScenario::error:
      return {{claudeSession(S::error, "Test target failed"), idleCodex}, {}};
    case MockScenario::disconnected:
      return {{idleClaude, codexSession(S::disconnected, "Provider unavailable")}, {}};
    case MockScenario::longContent: {
      AgentSession claude = claudeSession(S::waiting, "Long operation");
      // Set before request() runs, which copies the name, so the long text reaches the request as
      // well as the session.
      claude.projectName = "A Very Long Project Name That Must Truncate";
      return {{claude, idleCodex},
              {request(claude, "req-long", T::bashCommand,
                       "cmake --build build/release --config Release --target Zembrol -j 8",
                       "A deliberately long command used to verify truncation and Inspector "
                       "fallback.",
                       RequestRisk::medium,
                       "/Users/example/Projects/a/very/long/path/to/the/current/workspace")}};
    }
    case MockScenario::highRisk: {
      const AgentSession codex = codexSession(S::waiting, "Destructive action", "Infrastructure");
      return {{idleClaude, codex},
              {request(codex, "req-risk", T::bashCommand, "Delete generated artifacts",
                       "Remove a broad generated artifact tree.", RequestRisk::destructive,
                       "Build artifacts")}};
    }
    case MockScenario::twentySessions: {
      Scenario built;
      // Odd i gives Codex, even i Claude Code. Multiples of 3 are working: 7 of the 20 (0, 3, up
      // to 18), while 13 stay idle. Ids count from 0 and project names from 1.
      for (int i = 0; i < 20; ++i) {
        AgentSession session =
            baseSession("session-" + std::to_string(i),
                        i % 2 == 1 ? AgentProvider::codex : AgentProvider::claudeCode);
        session.projectName = "Project " + std::to_string(i + 1);
        if (i % 3 == 0) {
          session.state = S::working;
          session.currentActivity = "Working";
        }
        built.sessions.push_back(std::move(session));
      }
      return built;
    }
    case MockScenario::tenRequests: {
      const AgentSession codex = codexSession(S::waiting, "10 decisions pending", "Monorepo");
      Scenario built{{idleClaude, codex}, {}};
      // Ids count from 0, visible texts from 1: req-0 is Request 1, a file write and the only high
      // risk; req-1 is Request 2, a command of medium risk. The id sums rise by one, so createdAt
      // runs from 165 s to 174 s after baseDate, in list order.
      for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i + 1);
        built.requests.push_back(
            request(codex, "req-" + std::to_string(i), i % 2 == 0 ? T::fileWrite : T::bashCommand,
                    "Request " + n, "Deterministic queue item " + n + ".",
                    i == 0 ? RequestRisk::high : RequestRisk::medium, "Module " + n));
      }
      return built;
    }
    case MockScenario::structuredQuestion: {
      const AgentSession claude = claudeSession(S::waiting, "Question");
      AgentRequest question = request(
          claude, "req-question", T::singleChoice, "Choose an implementation",
          "Which presentation density should be used?", RequestRisk::low, "Mock preference");
      question.choices = {
          {"compact", "Compact"}, {"balanced", "Balanced"}, {"detailed", "Detailed"}};
      return {{claude, idleCodex}, {question}};
    }
    case MockScenario::requestTimeout: {
      const AgentSession codex = codexSession(S::waiting, "Expired request");
      const std::string host = "expired.zembrol.test";
      AgentRequest expired =
          request(codex, "req-expired", T::networkAccess, "Access expired endpoint",
                  "This request is already expired.", RequestRisk::medium, host);
      // Counted from the clock rather than baseDate, so the deadline has passed whatever the time
      // is: at 12:00:00 it reads 11:59:59, and the refresh that ends loadScenario finds it
      // overdue.
      expired.expiresAt = now - 1s;
      return {{idleClaude, codex}, {expired}};
    }
  }
  // Reached only by a value that has no case above, since each case returns.
  return {{idleClaude, idleCodex}, {}};
}

}  // namespace

Date MockAgentService::baseDate() {
  // 800,000,000 s after 2001-01-01 00:00:00 UTC (978,307,200 s after the Unix epoch).
  return Date(std::chrono::seconds(978'307'200LL + 800'000'000LL));
}

MockAgentService::MockAgentService(const ZembrolSettings& settings, const Clock& clock,
                                   QObject* parent)
    : QObject(parent), m_settings(settings), m_clock(clock) {
  // The active scenario already is allIdle, so this load sends no activeScenarioChanged, but it
  // fills the sessions and the presentation. Settings and clock are held by reference and must
  // outlive the service.
  loadScenario(MockScenario::allIdle);
}

void MockAgentService::loadScenario(MockScenario scenario) {
  if (scenario != m_activeScenario) {
    m_activeScenario = scenario;
    emit activeScenarioChanged();
  }
  Scenario built = build(scenario, m_clock.now());
  if (built.sessions != m_sessions) {
    m_sessions = std::move(built.sessions);
    emit sessionsChanged();
  }
  // The first request of each id stays.
  std::vector<AgentRequest> unique;
  std::unordered_set<std::string> seen;
  for (AgentRequest& request : built.requests) {
    // insert copies the id before the request is moved away, and reports false for an id already
    // seen. Order is kept, and perform, which takes the first match for an id, has no second one
    // to miss.
    if (seen.insert(request.id).second) unique.push_back(std::move(request));
  }
  setRequests(std::move(unique));
  setLastMockAction("Loaded " + std::string(title(scenario)));
  refreshPresentation();
}

void MockAgentService::loadPreview(std::vector<AgentSession> sessions,
                                   std::vector<AgentRequest> requests) {
  // The lists are taken as given, with no search for repeated ids; the active scenario and the
  // last action text stay as they were.
  if (sessions != m_sessions) {
    m_sessions = std::move(sessions);
    emit sessionsChanged();
  }
  setRequests(std::move(requests));
  refreshPresentation();
}

void MockAgentService::refreshPresentation() {
  // One reading serves the whole pass, so all requests are judged at the same moment. A deadline
  // equal to it counts as passed; a request without a deadline, or already decided, is left alone.
  const Date now = m_clock.now();
  std::vector<AgentRequest> requests = m_requests;
  for (AgentRequest& request : requests) {
    if (request.status == RequestDeliveryStatus::pending && request.expiresAt &&
        *request.expiresAt <= now) {
      request.status = RequestDeliveryStatus::expired;
    }
  }
  // Stored before the presentation is built, which reads m_requests and must see the expired
  // states. Working on a copy lets setRequests compare and stay silent when nothing expired.
  setRequests(std::move(requests));
  HudPresentationState presentation(m_sessions, m_requests, m_settings.compactMode(), m_clock);
  if (presentation != m_presentation) {
    m_presentation = std::move(presentation);
    emit presentationChanged();
  }
  if (presentationDidChange) presentationDidChange();
}

void MockAgentService::perform(const MockAction& action, const std::string& id) {
  auto it = std::find_if(m_requests.begin(), m_requests.end(),
                         [&](const AgentRequest& request) { return request.id == id; });
  // The list may have been replaced, or the request may have stopped being actionable, since the
  // view was drawn. The refresh marks an overdue request expired, so the views catch up.
  if (it == m_requests.end() || !it->isActionable(m_clock)) {
    setLastMockAction("Request is no longer actionable");
    refreshPresentation();
    return;
  }
  std::string message;
  switch (action.kind) {
    case MockAction::Kind::answer:
      message = "Mock answer recorded locally";
      break;
    case MockAction::Kind::choices:
      message = "Mock choices recorded locally";
      break;
    case MockAction::Kind::allowOnce:
      message = "Mock allow once recorded locally";
      break;
    case MockAction::Kind::deny:
      message = "Mock denial recorded locally";
      break;
    case MockAction::Kind::openInAgent:
      // Nothing leaves preview mode: the request stays pending.
      setLastMockAction("Mock open in agent: no external app was contacted");
      return;
  }
  setLastMockAction(std::move(message));
  std::vector<AgentRequest> requests = m_requests;
  // The distance from the start picks the same request in the copy. Once decided it is no longer
  // pending, so refreshPresentation cannot expire it.
  requests[static_cast<std::size_t>(it - m_requests.begin())].status =
      RequestDeliveryStatus::decided;
  setRequests(std::move(requests));
  // Comes ahead of the refresh because the presentation is built from m_sessions and needs the new
  // counts.
  recountPendingRequests();
  refreshPresentation();
}

// Counts afresh rather than subtracting one. In multipleRequests, deciding req-plan leaves
// codex-main with 1 (req-tool) and claude-main with 1 (req-network); a session without pending
// requests gets 0.
void MockAgentService::recountPendingRequests() {
  std::vector<AgentSession> sessions = m_sessions;
  for (AgentSession& session : sessions) {
    session.pendingRequestCount =
        std::count_if(m_requests.begin(), m_requests.end(), [&](const AgentRequest& request) {
          return request.sessionID == session.id &&
                 request.status == RequestDeliveryStatus::pending;
        });
  }
  if (sessions != m_sessions) {
    m_sessions = std::move(sessions);
    emit sessionsChanged();
  }
}

// The only place that writes m_requests, so requestsChanged follows each real change of the list,
// whether it comes from a load, an expiry or a decision.
void MockAgentService::setRequests(std::vector<AgentRequest> requests) {
  if (requests == m_requests) return;
  m_requests = std::move(requests);
  emit requestsChanged();
}

void MockAgentService::setLastMockAction(std::string text) {
  if (text == m_lastMockAction) return;
  m_lastMockAction = std::move(text);
  emit lastMockActionChanged();
}

}  // namespace zembrol
