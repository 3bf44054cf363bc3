#pragma once
// LiveActivityTracker: the one record of which agent sessions are running a turn right now. It
// is fed hook events (real ones from the broker and hook-style ones the integration manager
// derives from session files and OpenCode), Codex app-server notifications and observers'
// sightings, and reports each finished turn to one callback.
//
// Main thread only; no operation fails. Callers pass the time.

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "activity/live_glow_style.h"
#include "model/agent_models.h"
#include "model/clock.h"

namespace zembrol {

class LiveActivityTracker {
 public:
  // A session that reports itself, through hooks or the Codex app-server.
  struct Entry {
    AgentProvider provider = AgentProvider::claudeCode;
    bool working = false;
    Date updatedAt;
    Date startedAt;  // start of the running turn; for an idle entry, when it became idle
    std::optional<std::string> project;
    std::string sessionID;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // A session known only from an observer's sightings.
  struct Sighting {
    AgentProvider provider = AgentProvider::claudeCode;
    Date seen;
    friend bool operator==(const Sighting&, const Sighting&) = default;
  };

  // The first and the last sighting of an observed session's current run of sightings.
  struct Span {
    Date first;
    Date last;
    friend bool operator==(const Span&, const Span&) = default;
  };

  struct TurnSummary {
    AgentProvider provider = AgentProvider::claudeCode;
    std::string sessionID;
    std::optional<std::string> project;  // the entry's, as it stood before the turn ended
    double duration = 0;                 // seconds, never negative
    friend bool operator==(const TurnSummary&, const TurnSummary&) = default;
  };

  // One row of the status menu's session list.
  struct SessionSnapshot {
    // The raw value is also the sort rank.
    enum class State { waiting = 0, working = 1, idle = 2 };
    std::string id;  // "<provider raw>:<session>"
    AgentProvider provider = AgentProvider::claudeCode;
    std::string sessionID;
    std::optional<std::string> project;  // none for observed sessions
    State state = State::idle;
    Date since;  // when the current state began
    friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
  };

  using TurnFinishedHandler = std::function<void(const TurnSummary&)>;

  // `onTurnFinished` hears each finished turn before the ended entry is stored; none: no one.
  explicit LiveActivityTracker(TurnFinishedHandler onTurnFinished = {})
      : m_onTurnFinished(std::move(onTurnFinished)) {}

  // One hook event of `sessionID`, under the key "<provider raw>:hook:<session>". Prompt, tool,
  // permission and subagent events mark the session working; "Stop", "StopFailure",
  // "Interrupt" and "SessionStart" mark it idle ("Stop" reports the finished turn);
  // "SessionEnd" drops it, and later turn ends of that session leave it dropped. Tool results less
  // than 5 s after the session's turn ended are that turn's tail and leave the entry alone. Every
  // event moves the provider's last-seen time.
  void recordHookEvent(std::string_view event, AgentProvider provider, const std::string& sessionID,
                       const std::optional<std::string>& project, Date at);
  // One Codex app-server notification, under "codex:<thread>" ("codex:unknown" without a
  // thread): "turn/started" starts a working turn, "turn/completed" and "error" end it,
  // "thread/closed" drops it, "item/..." keeps a working turn fresh.
  void recordCodexEvent(std::string_view method, const std::optional<std::string>& threadID,
                        Date at);
  // A sighting of `sessionID` by a session observer. A session that reports itself through
  // hooks or the app-server is not observed; sightings less than a minute apart make one span.
  void observe(AgentProvider provider, const std::string& sessionID, Date at);
  // The latest hook event or sighting of `provider`.
  std::optional<Date> lastSeen(AgentProvider provider) const;

  // The providers with a working session at `now`: working entries, and sightings less than
  // 8 s old of sessions that did not end through hooks within the hour. Drops older sightings
  // and turn ends for good.
  std::set<AgentProvider> workingProviders(Date now);
  // The status menu's sessions: waiting, then working, then idle, each the most recent first;
  // `pending` holds the session ids with a pending request. Changes nothing.
  std::vector<SessionSnapshot> sessions(Date now, const std::set<std::string>& pending) const;
  // The live glow for the providers that work and those with a pending request: one entry
  // per provider of either set in provider order (ChatGPT glows as Codex), bright for
  // attention, pulsing for attention while `pulse` is wanted. Uses none of the tracker's state;
  // `colorRevision` is the colour store's revision (0 without entries).
  static LiveGlowStyle glowStyle(const std::set<AgentProvider>& active,
                                 const std::set<AgentProvider>& attention, bool pulse,
                                 std::int64_t colorRevision);
  // A desktop chat app started or stopped answering: a sighting of the session
  // "desktop-chat:<provider raw>", or its end (without a turn report).
  void setDesktopChatActive(bool active, AgentProvider provider, Date at);

  // Read-only views of the tables, by key.
  const std::map<std::string, Entry>& entries() const { return m_entries; }
  const std::map<std::string, Sighting>& observed() const { return m_observed; }
  const std::map<std::string, Span>& observedSpan() const { return m_observedSpan; }
  // When a hook-reported turn last ended, by bare session id.
  const std::map<std::string, Date>& endedAt() const { return m_endedAt; }
  // "<provider raw>:<session>" of every session that reported through hooks or the app-server.
  const std::set<std::string>& reportedSessions() const { return m_reportedSessions; }

  // Beyond this many, the next hook event starts the reported sessions afresh.
  static constexpr std::size_t kMaxReportedSessions = 1000;

 private:
  void reportFinishedHookTurn(const std::optional<Entry>& existing, AgentProvider provider,
                              const std::string& sessionID, Date at);
  // `door`: the key of the entry whose turn ended.
  void report(const std::string& door, AgentProvider provider, const std::string& sessionID,
              const std::optional<std::string>& project, Date start, Date end);

  TurnFinishedHandler m_onTurnFinished;
  std::map<std::string, Span> m_observedSpan;  // keyed "<provider raw>:<session>"
  std::map<std::string, Entry> m_entries;
  std::map<std::string, Sighting> m_observed;  // keyed "<provider raw>:<session>"
  std::map<std::string, Date> m_endedAt;
  std::map<AgentProvider, Date> m_lastSeen;
  std::set<std::string> m_reportedSessions;
  // Entry keys whose running turn was already reported through the session's other door: a
  // Codex turn heard through its hooks and through the app-server ends once. A key goes when
  // its door's turn ends or a new one starts there.
  std::set<std::string> m_toldElsewhere;
  // Entry keys of the sessions that ended ("SessionEnd") and have not started again.
  std::set<std::string> m_endedSessions;
};

}  // namespace zembrol
