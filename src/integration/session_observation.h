#pragma once
// SessionObservation: watching the agents on their own. Runs the five session observers (Codex
// session files, transcript activity, the Codex desktop app, OpenCode's database and server),
// turns what they see into store requests and live activity, keeps OpenCode's per-session
// state and sweeps requests that vanished from an agent's list. A new agent's observer is
// started in setObserving() and handled here.
//
// Threading: a main-thread object. Observers call back from their own threads; every event
// travels to the scheduler's thread and is handled there, at the time it is handled.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "activity/live_activity_tracker.h"
#include "connectors/codex_desktop_bridge.h"
#include "connectors/codex_rollout_observer.h"
#include "connectors/opencode_activity_monitor.h"
#include "connectors/opencode_bridge.h"
#include "connectors/transcript_activity_monitor.h"
#include "integration/lifeline.h"
#include "model/agent_request_store.h"
#include "model/clock.h"
#include "model/process_info.h"
#include "model/scheduler.h"

namespace zembrol {

class SessionObservation {
 public:
  // The observers; an observer without a factory is left out.
  struct Observers {
    CodexRolloutObserver::Factory rolloutObserverFactory;
    TranscriptActivityMonitor::Factory transcriptMonitorFactory;
    CodexDesktopBridge::Factory desktopBridgeFactory;
    OpenCodeActivityMonitor::Factory openCodeMonitorFactory;
    OpenCodeBridge::Factory openCodeBridgeFactory;
    // Where the rollout observer resumes reading, kept in a file of its own by the app. Both
    // are called on the observer's thread, so that the file is read and written off ours.
    std::function<CodexRolloutObserver::Offsets()> loadRolloutOffsets;
    std::function<void(const CodexRolloutObserver::Offsets&)> storeRolloutOffsets;
  };
  struct Reports {
    std::function<void()> requestsChanged;
    std::function<void()> activityChanged;
  };

  SessionObservation(Scheduler& scheduler, const Clock& clock, AgentRequestStore& store,
                     LiveActivityTracker& activity, const ProcessInfo& processes,
                     std::string homeDirectory, Observers observers, Reports reports);
  ~SessionObservation();
  SessionObservation(const SessionObservation&) = delete;
  SessionObservation& operator=(const SessionObservation&) = delete;

  // Starts (true) or stops (false) the observers; repeated calls change nothing.
  void setObserving(bool observing);
  bool observing() const { return m_rolloutObserver != nullptr; }
  // Stops the observers, in a fixed order; none is waited for.
  void stop();

  bool desktopBridgeConnected() const { return m_desktopBridgeConnected; }
  const std::optional<Date>& openCodeServerSeen() const { return m_openCodeServerSeen; }
  // An OpenCode server's list of requests was too long to read and was dropped, and no answer
  // within the limit has come since; false while observation is off.
  bool openCodeRequestListTooLong() const { return m_openCodeRequestListTooLong; }
  // The connectors that carry decisions back; set while observation runs.
  const std::shared_ptr<CodexDesktopBridge>& desktopBridge() const { return m_desktopBridge; }
  const std::shared_ptr<OpenCodeBridge>& openCodeBridge() const { return m_openCodeBridge; }
  // OpenCode session id -> working, and the turn (its busy-since stamp) the user refused.
  const std::map<std::string, bool>& openCodeStates() const { return m_openCodeStates; }
  const std::map<std::string, std::int64_t>& openCodeRejectedTurns() const {
    return m_openCodeRejectedTurns;
  }

  // Observer events, each handled with the time given. A pass's signals or sightings come as one
  // batch and are reported as one change.
  void handleRolloutSignals(const std::vector<CodexRolloutSignal>& batch, Date at);
  void handleTranscriptSightings(const std::vector<TranscriptActivityMonitor::Sighting>& sightings,
                                 Date at);
  void handleDesktopBridgeEvent(const CodexDesktopBridge::Event& event);
  void syncDesktopRequests(const std::string& conversationID,
                           const std::vector<JSONValue>& requests, Date at);
  void handleOpenCodeMonitorSessions(const std::vector<OpenCodeActivityMonitor::Session>& sessions);
  void handleOpenCodeBridgeEvent(const OpenCodeBridge::Event& event);
  void applyOpenCodeSessions(const std::vector<OpenCodeActivityMonitor::Session>& sessions,
                             Date at);
  // OpenCode's pending permission requests of one project directory.
  void syncOpenCodeRequests(const std::string& directory, const std::vector<JSONValue>& requests,
                            Date at);
  // The user refused OpenCode's request: the session's current turn no longer counts as
  // working, until OpenCode starts another one.
  void rejectOpenCodeTurn(const std::string& sessionID);

 private:
  Date now() const { return m_clock.now(); }
  void activityChanged();
  void requestsChanged();
  // One rollout signal; false when it was dropped and changed nothing.
  bool applyRolloutSignal(const CodexRolloutSignal& signal, Date at);
  void settleVanished(AgentRequestOrigin origin,
                      const std::function<bool(const NormalizedAgentRequest&)>& mine,
                      const std::set<std::string>& seen);
  void withdrawActionable(AgentRequestOrigin origin);
  void endOpenCodeSession(const std::string& sessionID, Date at);

  Scheduler& m_scheduler;
  const Clock& m_clock;
  AgentRequestStore& m_store;
  LiveActivityTracker& m_activity;
  const ProcessInfo& m_processes;
  std::string m_home;
  Observers m_observers;
  Reports m_reports;
  std::shared_ptr<Lifeline<SessionObservation>> m_life;
  std::shared_ptr<CodexRolloutObserver> m_rolloutObserver;
  std::shared_ptr<TranscriptActivityMonitor> m_activityMonitor;
  std::shared_ptr<OpenCodeActivityMonitor> m_openCodeMonitor;
  std::shared_ptr<CodexDesktopBridge> m_desktopBridge;
  std::shared_ptr<OpenCodeBridge> m_openCodeBridge;
  bool m_desktopBridgeConnected = false;
  std::optional<Date> m_openCodeServerSeen;
  bool m_openCodeRequestListTooLong = false;
  std::map<std::string, bool> m_openCodeStates;
  std::map<std::string, std::int64_t> m_openCodeBusySince;
  std::map<std::string, std::int64_t> m_openCodeRejectedTurns;
};

}  // namespace zembrol
