/*
 * Feeds the request store and the activity tracker from sources that watch agent sessions: Codex
 * session files, transcripts, the Codex desktop bridge, and OpenCode's database and server.
 * setObserving() creates and starts the sources; their callbacks are wrapped by Life::toOwner and
 * lead to handlers that assert the owner thread. The handlers turn signals and lists into store
 * changes and hook-style activity events, then report through requestsChanged() and
 * activityChanged(). Some state crosses sources: the desktop connection flag can suppress requests
 * found in session files, and OpenCode's database and server share one set of session maps.
 */
#include "integration/session_observation.h"

#include <algorithm>
#include <cassert>

#include "connectors/codex_app_server_adapter.h"
#include "integration/claude_hook_adapter.h"
#include "model/jsonrpc_message.h"
#include "model/host_app_resolver.h"
#include "model/localization.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// Two hours: an async question seen at 10:00 gets an expiresAt of 12:00. Other observed requests
// are given no expiry here.
constexpr auto kAsyncQuestionLifetime = std::chrono::seconds(7200);
// While OpenCode's server answers, its own session lists win over the database's.
constexpr auto kServerListPrecedence = std::chrono::seconds(5);

// Builds the store entry for a request found in a Codex session file. The call id alone forms the
// store id, so the same call seen twice maps to the same entry. isAsync decides what the user can
// do: an async question can be answered from here, anything else can only be opened in the agent
// or cancelled.
NormalizedAgentRequest observedCodexRequest(const CodexRolloutSignal::Pending& signal, Date at) {
  NormalizedAgentRequest request;
  request.id = "codex-observed:" + signal.callID;
  request.provider = AgentProvider::codex;
  request.providerRequestID = signal.callID;
  request.sessionID = signal.sessionID;
  request.projectName = signal.project;
  request.requestType = signal.type;
  request.title = signal.title;
  request.summary = signal.summary;
  request.scope = signal.project;
  request.createdAt = at;
  request.origin = AgentRequestOrigin::codexObserved;
  if (signal.isAsync) {
    request.details = localized("Your answer is sent to the Codex session as your next message.");
    // Each option becomes a ready answer of the form {callID: {"answers": [option]}}. With the
    // options "Yes" and "No" the final list holds five decisions: the two answers, the
    // typed-answer template, open in agent and cancel.
    for (const std::string& option : signal.options) {
      request.availableDecisions.push_back(AgentDecision::answer(
          {{signal.callID,
            JSONValue(JSONValue::Object{{"answers", JSONValue::Array{JSONValue(option)}}})}}));
    }
    request.availableDecisions.push_back(AgentDecision::typedAnswerTemplate(signal.callID));
    request.availableDecisions.push_back(AgentDecision::openInAgent());
    request.availableDecisions.push_back(AgentDecision::cancel());
    request.expiresAt = at + kAsyncQuestionLifetime;
    request.providerPayload = JSONValue(JSONValue::Object{{"asyncQuestion", true}});
  } else {
    request.details = localized(
        "Seen in a Codex session. Answer it in Codex; Zembrol cannot respond to this request.");
    request.availableDecisions = {AgentDecision::openInAgent(), AgentDecision::cancel()};
    request.providerPayload = JSONValue(JSONValue::Object{});
  }
  return request;
}

using Life = Lifeline<SessionObservation>;

}  // namespace

SessionObservation::SessionObservation(Scheduler& scheduler, const Clock& clock,
                                       AgentRequestStore& store, LiveActivityTracker& activity,
                                       const ProcessInfo& processes, std::string homeDirectory,
                                       Observers observers, Reports reports)
    : m_scheduler(scheduler),
      m_clock(clock),
      m_store(store),
      m_activity(activity),
      m_processes(processes),
      m_home(std::move(homeDirectory)),
      m_observers(std::move(observers)),
      m_reports(std::move(reports)),
      m_life(Life::make(scheduler, *this)) {}

// The destructor body runs before any member is destroyed, so the lifeline held by the source
// callbacks ends while the members those callbacks would use still exist.
SessionObservation::~SessionObservation() { m_life->end(); }

void SessionObservation::activityChanged() {
  if (m_reports.activityChanged) m_reports.activityChanged();
}

void SessionObservation::requestsChanged() {
  if (m_reports.requestsChanged) m_reports.requestsChanged();
}

// Switches observation on or off; asking for the state it is already in does nothing. Each factory
// may be absent or return null. The rollout observer is the only required source: without it none
// of the others is created, while a missing one among the others is simply left out.
void SessionObservation::setObserving(bool observing) {
  assert(m_life->onOwnerThread());
  if (!observing) {
    if (!m_rolloutObserver) return;
    stop();
    // The flag must not outlive the bridge: left true, it could make applyRolloutSignal() skip
    // requests in a later observation period before a new bridge has connected.
    m_desktopBridgeConnected = false;
    return;
  }
  if (m_rolloutObserver) return;
  const std::string& home = m_home;
  const Observers& s = m_observers;

  if (s.rolloutObserverFactory) {
    CodexRolloutObserver::Configuration configuration;
    configuration.root = home + "/.codex/sessions";
    // One task for the main thread per pass, however much the pass found.
    configuration.onSignals = Life::toOwner<const std::vector<CodexRolloutSignal>&>(
        m_life, [](SessionObservation& m, const std::vector<CodexRolloutSignal>& signals) {
          m.handleRolloutSignals(signals, m.now());
        });
    configuration.loadOffsets = s.loadRolloutOffsets;
    configuration.saveOffsets = s.storeRolloutOffsets;
    m_rolloutObserver = s.rolloutObserverFactory(std::move(configuration));
  }
  if (!m_rolloutObserver) return;  // observation is on exactly while this observer exists
  m_rolloutObserver->start();

  if (s.transcriptMonitorFactory) {
    TranscriptActivityMonitor::Configuration configuration;
    configuration.sources = {{AgentProvider::claudeCode, home + "/.claude/projects", 2},
                             {AgentProvider::codex, home + "/.codex/sessions", 4}};
    configuration.window = 6s;
    configuration.onSightings =
        Life::toOwner<const std::vector<TranscriptActivityMonitor::Sighting>&>(
            m_life, [](SessionObservation& m,
                       const std::vector<TranscriptActivityMonitor::Sighting>& sightings) {
              m.handleTranscriptSightings(sightings, m.now());
            });
    m_activityMonitor = s.transcriptMonitorFactory(std::move(configuration));
    if (m_activityMonitor) m_activityMonitor->start();
  }
  if (s.desktopBridgeFactory) {
    m_desktopBridge = s.desktopBridgeFactory(
        home + "/.codex/ipc/ipc.sock",
        Life::toOwner<const CodexDesktopBridge::Event&>(
            m_life, [](SessionObservation& m, const CodexDesktopBridge::Event& event) {
              m.handleDesktopBridgeEvent(event);
            }));
    if (m_desktopBridge) m_desktopBridge->start();
  }
  if (s.openCodeMonitorFactory) {
    OpenCodeActivityMonitor::Configuration configuration;
    configuration.databasePath = home + "/.local/share/opencode/opencode.db";
    configuration.onSessions = Life::toOwner<const std::vector<OpenCodeActivityMonitor::Session>&>(
        m_life,
        [](SessionObservation& m, const std::vector<OpenCodeActivityMonitor::Session>& sessions) {
          m.handleOpenCodeMonitorSessions(sessions);
        });
    m_openCodeMonitor = s.openCodeMonitorFactory(std::move(configuration));
    if (m_openCodeMonitor) m_openCodeMonitor->start();
  }
  if (s.openCodeBridgeFactory) {
    m_openCodeBridge = s.openCodeBridgeFactory(Life::toOwner<const OpenCodeBridge::Event&>(
        m_life, [](SessionObservation& m, const OpenCodeBridge::Event& event) {
          m.handleOpenCodeBridgeEvent(event);
        }));
    if (m_openCodeBridge) m_openCodeBridge->start();
  }
}

// std::exchange empties each member before stop() is called on the object, so code that checks the
// member from then on finds no source. An empty m_rolloutObserver is also what lets
// setObserving(true) start everything again.
void SessionObservation::stop() {
  // Stopped in this order; none is waited for, and an event already on its way is still handled.
  if (auto observer = std::exchange(m_rolloutObserver, nullptr)) observer->stop();
  if (auto monitor = std::exchange(m_activityMonitor, nullptr)) monitor->stop();
  if (auto bridge = std::exchange(m_desktopBridge, nullptr)) bridge->stop();
  if (auto monitor = std::exchange(m_openCodeMonitor, nullptr)) monitor->stop();
  if (auto bridge = std::exchange(m_openCodeBridge, nullptr)) bridge->stop();
  // The flag describes the bridge just dropped, so it is cleared here instead of waiting for
  // another event.
  m_openCodeRequestListTooLong = false;
}

// ---------------------------------------------------------------------------------------------
// Codex session files

void SessionObservation::handleRolloutSignals(const std::vector<CodexRolloutSignal>& batch,
                                              Date at) {
  assert(m_life->onOwnerThread());
  bool changed = false;
  // The call stands to the left of || so that it runs for every signal. With `changed` first,
  // short-circuiting would skip all signals after the first one that changed something.
  for (const CodexRolloutSignal& signal : batch)
    changed = applyRolloutSignal(signal, at) || changed;
  if (!changed) return;
  requestsChanged();
  activityChanged();
}

// Returns false only for a pending request skipped in favour of the desktop app's copy. Every
// other signal counts as a change, even a resolved one whose call id matches nothing in the store.
bool SessionObservation::applyRolloutSignal(const CodexRolloutSignal& signal, Date at) {
  if (const auto* pending = std::get_if<CodexRolloutSignal::Pending>(&signal.value)) {
    // The desktop app already mirrors this session's requests, answerable from here.
    if (m_desktopBridgeConnected &&
        std::any_of(m_store.requests().begin(), m_store.requests().end(), [&](const auto& r) {
          return r.origin == AgentRequestOrigin::codexDesktop && r.sessionID == pending->sessionID;
        })) {
      return false;
    }
    m_store.upsert(observedCodexRequest(*pending, at));
    m_activity.recordHookEvent("PermissionRequest", AgentProvider::codex, pending->sessionID,
                               std::nullopt, at);
  } else if (const auto* resolved = std::get_if<CodexRolloutSignal::Resolved>(&signal.value)) {
    // The signal carries a call id and no store id, so the lookup goes by providerRequestID, which
    // observedCodexRequest() filled with that call id.
    m_store.withdrawByProviderRequestID(resolved->callID);
  } else if (const auto* started = std::get_if<CodexRolloutSignal::TurnStarted>(&signal.value)) {
    m_activity.recordHookEvent("UserPromptSubmit", AgentProvider::codex, started->sessionID,
                               std::nullopt, at);
  } else if (const auto* ended = std::get_if<CodexRolloutSignal::TurnEnded>(&signal.value)) {
    m_activity.recordHookEvent("Stop", AgentProvider::codex, ended->sessionID, std::nullopt, at);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Transcripts

void SessionObservation::handleTranscriptSightings(
    const std::vector<TranscriptActivityMonitor::Sighting>& sightings, Date at) {
  assert(m_life->onOwnerThread());
  for (const TranscriptActivityMonitor::Sighting& sighting : sightings) {
    if (sighting.ended) {
      m_activity.recordHookEvent("Stop", sighting.provider, sighting.sessionID, std::nullopt, at);
    } else {
      m_activity.observe(sighting.provider, sighting.sessionID, at);
    }
  }
  // One report covers the whole batch, and an empty batch reports nothing.
  if (!sightings.empty()) activityChanged();
}

// ---------------------------------------------------------------------------------------------
// Codex desktop app

void SessionObservation::withdrawActionable(AgentRequestOrigin origin) {
  // Runs when a bridge loses its connection. Requests of other origins stay, and the caller
  // reports the change.
  for (const auto& request : m_store.actionableRequests()) {
    if (request.origin == origin) m_store.withdraw(request.id);
  }
}

// Compares the store with a complete list just received, whose store ids are in `seen`. `mine`
// narrows the origin to the conversation or directory the list covers; without it, a list for one
// conversation would settle the requests of all the others. If the store holds a and b and only a
// was seen, b is withdrawn when pending and marked answered when answering. States other than
// pending, answering and answered are left as they are.
void SessionObservation::settleVanished(
    AgentRequestOrigin origin, const std::function<bool(const NormalizedAgentRequest&)>& mine,
    const std::set<std::string>& seen) {
  // Ids and states are copied out first, because the calls in the second loop change the store
  // that this loop walks.
  std::vector<std::pair<std::string, AgentRequestState>> vanished;
  for (const auto& request : m_store.requests()) {
    if (request.origin == origin && mine(request) && !seen.contains(request.id)) {
      vanished.emplace_back(request.id, request.state);
    }
  }
  // Gone from the agent's list: answered if the user was answering it, withdrawn if untouched.
  for (const auto& [id, state] : vanished) {
    if (state == AgentRequestState::answering || state == AgentRequestState::answered) {
      m_store.updateState(id, AgentRequestState::answered, DecisionDeliveryState::providerResolved);
    } else if (state == AgentRequestState::pending) {
      m_store.withdraw(id);
    }
  }
}

void SessionObservation::handleDesktopBridgeEvent(const CodexDesktopBridge::Event& event) {
  assert(m_life->onOwnerThread());
  if (const auto* connection = std::get_if<CodexDesktopBridge::Event::Connection>(&event.value)) {
    m_desktopBridgeConnected = connection->connected;
    // Connecting changes only the flag, as the requests arrive in list events of their own. On a
    // disconnect the mirrored requests are withdrawn, since the bridge can no longer carry an
    // answer.
    if (!connection->connected) {
      withdrawActionable(AgentRequestOrigin::codexDesktop);
      requestsChanged();
    }
  } else if (const auto* list = std::get_if<CodexDesktopBridge::Event::Requests>(&event.value)) {
    syncDesktopRequests(list->scope, list->requests, now());
  }
}

// Mirrors the full request list of one conversation. Each element is put into the message form
// that CodexAppServerAdapter reads, stored, and noted in `seen`; whatever the store still holds
// beyond that is settled. An empty list therefore settles every desktop request of the
// conversation.
void SessionObservation::syncDesktopRequests(const std::string& conversationID,
                                             const std::vector<JSONValue>& requests, Date at) {
  std::set<std::string> seen;
  for (const JSONValue& element : requests) {
    const std::string* method = element.findString("method");
    const JSONValue* id = element.find("id");
    // An element skipped here, or below when the adapter returns nothing, does not reach `seen`,
    // so a copy stored earlier is treated as vanished.
    if (!method || !id) continue;
    JSONRPCMessage message;
    message.id = *id;
    message.method = *method;
    if (const JSONValue* params = element.find("params")) message.params = *params;
    auto request = CodexAppServerAdapter::request(message, at);
    if (!request) continue;
    // The conversation is part of the id because two conversations may use the same request id:
    // request 7 of "c1" becomes "codex-desktop:c1:7". The session id and origin set next are what
    // settleVanished() matches on.
    request->id = "codex-desktop:" + conversationID + ":" + request->providerRequestID;
    request->sessionID = conversationID;
    request->origin = AgentRequestOrigin::codexDesktop;
    if (*method == "mcpServer/elicitation/request") {
      // Replaces whatever decisions the adapter offered, so an elicitation can only be opened in
      // the agent.
      request->availableDecisions = {AgentDecision::openInAgent()};
    }
    // The id has to be noted before the next line moves the request away.
    seen.insert(request->id);
    m_store.upsert(std::move(*request));
  }
  settleVanished(
      AgentRequestOrigin::codexDesktop,
      [&](const NormalizedAgentRequest& r) { return r.sessionID == conversationID; }, seen);
  requestsChanged();
}

// ---------------------------------------------------------------------------------------------
// OpenCode

void SessionObservation::endOpenCodeSession(const std::string& sessionID, Date at) {
  // The entry stays in the map as idle, so a later idle report for this session does not record a
  // second Stop.
  m_openCodeStates[sessionID] = false;
  m_activity.recordHookEvent("Stop", AgentProvider::openCode, sessionID, std::nullopt, at);
}

void SessionObservation::handleOpenCodeMonitorSessions(
    const std::vector<OpenCodeActivityMonitor::Session>& sessions) {
  assert(m_life->onOwnerThread());
  const Date at = now();
  // If the server's list came at 12:00:00, a database list at 12:00:04 is ignored and one at
  // 12:00:05 is applied.
  if (m_openCodeServerSeen && at - *m_openCodeServerSeen < kServerListPrecedence) return;
  // A copy, because the working flags may have to be cleared below and the reported list is const.
  // Without a bridge to ask, OpenCode counts as not running.
  std::vector<OpenCodeActivityMonitor::Session> list = sessions;
  const bool anyWorking =
      std::any_of(list.begin(), list.end(), [](const auto& s) { return s.working; });
  // A database left behind by a crashed OpenCode still says "working".
  if (anyWorking && !(m_openCodeBridge && m_openCodeBridge->isOpenCodeRunning())) {
    for (auto& session : list) session.working = false;
  }
  applyOpenCodeSessions(list, at);
}

// Merges one session list, from the database or the server, into the remembered states. A working
// session records activity on every report, while an idle one records a Stop only when it is new
// or was working before. Sessions remembered as working but absent from the list are ended.
// Listeners are told only if a state changed or a session was ended.
void SessionObservation::applyOpenCodeSessions(
    const std::vector<OpenCodeActivityMonitor::Session>& sessions, Date at) {
  bool changed = false;
  std::set<std::string> listed;
  for (const auto& session : sessions) {
    listed.insert(session.id);
    // Kept for every listed session so that rejectOpenCodeTurn() can tell which turn is being
    // refused.
    m_openCodeBusySince[session.id] = session.busySince;
    bool working = session.working;
    // A turn the user refused stays idle until OpenCode starts another one.
    if (auto rejected = m_openCodeRejectedTurns.find(session.id);
        rejected != m_openCodeRejectedTurns.end()) {
      // busySince identifies the turn. After a refusal at busySince 100, reports that still say
      // 100 count as idle; a report with 160 drops the entry, and the session's own flag counts
      // again.
      if (rejected->second == session.busySince) {
        working = false;
      } else {
        m_openCodeRejectedTurns.erase(rejected);
      }
    }
    const auto previous = m_openCodeStates.find(session.id);
    // Named by its folder, as a hook session is by its cwd.
    const std::optional<std::string> project =
        session.directory.empty()
            ? std::nullopt
            : std::optional(ClaudeHookAdapter::projectName(session.directory));
    if (working) {
      m_activity.recordHookEvent("PreToolUse", AgentProvider::openCode, session.id, project, at);
    } else {
      // Already known to be idle, so no second Stop. Skipping the map update is harmless because
      // the stored value is false already.
      if (previous != m_openCodeStates.end() && !previous->second) continue;
      m_activity.recordHookEvent("Stop", AgentProvider::openCode, session.id, project, at);
    }
    // Must come before the assignment below: `previous` points at the entry being overwritten, so
    // afterwards the comparison would find no difference.
    changed = changed || previous == m_openCodeStates.end() || previous->second != working;
    m_openCodeStates[session.id] = working;
  }
  // Collected first because endOpenCodeSession() writes to the map being walked. Absent sessions
  // that were already idle need nothing.
  std::vector<std::string> gone;
  for (const auto& [id, working] : m_openCodeStates) {
    if (working && !listed.contains(id)) gone.push_back(id);
  }
  for (const auto& id : gone) endOpenCodeSession(id, at);
  if (changed || !gone.empty()) activityChanged();
}

void SessionObservation::handleOpenCodeBridgeEvent(const OpenCodeBridge::Event& event) {
  assert(m_life->onOwnerThread());
  if (const auto* connection = std::get_if<OpenCodeBridge::Event::Connection>(&event.value)) {
    if (connection->connected) return;
    // With the server gone nothing confirms that its sessions still run, so each working one is
    // ended. Idle ones already had their Stop.
    std::vector<std::string> working;
    for (const auto& [id, isWorking] : m_openCodeStates) {
      if (isWorking) working.push_back(id);
    }
    for (const auto& id : working) endOpenCodeSession(id, now());
    // Lets the next database list count at once instead of after the five seconds of server
    // precedence.
    m_openCodeServerSeen.reset();
    activityChanged();
    withdrawActionable(AgentRequestOrigin::openCodeServer);
    requestsChanged();
  } else if (const auto* list = std::get_if<OpenCodeBridge::Event::Requests>(&event.value)) {
    syncOpenCodeRequests(list->scope, list->requests, now());
  } else if (const auto* sessions = std::get_if<OpenCodeBridge::Event::Sessions>(&event.value)) {
    // This time stamp is what holds off database lists in handleOpenCodeMonitorSessions().
    m_openCodeServerSeen = now();
    applyOpenCodeSessions(sessions->sessions, *m_openCodeServerSeen);
  } else if (const auto* list =
                 std::get_if<OpenCodeBridge::Event::RequestListTooLong>(&event.value)) {
    // One on its way when observation stopped tells of a bridge that is gone.
    m_openCodeRequestListTooLong = m_openCodeBridge && list->tooLong;
  }
}

// Mirrors the full permission list of one directory, in the same way as syncDesktopRequests() does
// for a conversation. An empty list settles every server request stored for the directory. Each
// request that parses also records activity for its session.
void SessionObservation::syncOpenCodeRequests(const std::string& directory,
                                              const std::vector<JSONValue>& requests, Date at) {
  std::set<std::string> seen;
  for (const JSONValue& element : requests) {
    auto request = OpenCodeBridge::parsePermissionRequest(element, directory, at);
    if (!request) continue;
    // The host is the application the OpenCode server runs in.
    if (m_openCodeBridge) {
      // Without a bridge or a listening process, hostApp stays as the parser left it.
      if (auto pid = m_openCodeBridge->listenerPID()) {
        request->hostApp = HostAppResolver(m_processes).resolve(*pid, kHostAppWalkDepth);
      }
    }
    seen.insert(request->id);
    // The session id and project are copied out because the activity event needs them after the
    // request has been moved into the store.
    const std::string sessionID = request->sessionID;
    std::optional<std::string> project;
    // An empty name is passed on as no project instead of as a blank one.
    if (!request->projectName.empty()) project = request->projectName;
    m_store.upsert(std::move(*request));
    m_activity.recordHookEvent("PermissionRequest", AgentProvider::openCode, sessionID, project,
                               at);
  }
  // The list speaks for one directory only, so requests whose scope is another directory are kept.
  settleVanished(
      AgentRequestOrigin::openCodeServer,
      [&](const NormalizedAgentRequest& r) { return r.scope == directory; }, seen);
  requestsChanged();
  activityChanged();
}

// Shows the session as idle at once and remembers the refused turn by its last reported busySince,
// so that applyOpenCodeSessions() keeps it idle while reports still call that turn working. If the
// session was never listed there is no turn to remember, and the next report that says working
// makes it busy again.
void SessionObservation::rejectOpenCodeTurn(const std::string& sessionID) {
  if (auto busy = m_openCodeBusySince.find(sessionID); busy != m_openCodeBusySince.end()) {
    m_openCodeRejectedTurns[sessionID] = busy->second;
  }
  m_openCodeStates[sessionID] = false;
  m_activity.recordHookEvent("Stop", AgentProvider::openCode, sessionID, std::nullopt, now());
  activityChanged();
}

}  // namespace zembrol
