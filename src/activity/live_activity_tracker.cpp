#include "activity/live_activity_tracker.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace zembrol {
namespace {

constexpr std::array<std::string_view, 7> kWorkingEvents{
    "UserPromptSubmit", "PreToolUse",        "PostToolUse",     "PostToolUseFailure",
    "SubagentStart",    "PermissionRequest", "PermissionDenied"};
constexpr std::array<std::string_view, 4> kIdleEvents{"SessionStart", "Stop", "StopFailure",
                                                      "Interrupt"};
// Events that end a turn, and those that start or continue one, for the turn-end times.
constexpr std::array<std::string_view, 4> kTurnEndEvents{"Stop", "StopFailure", "Interrupt",
                                                         "SessionEnd"};
constexpr std::array<std::string_view, 4> kTurnStartEvents{"UserPromptSubmit", "PreToolUse",
                                                           "PostToolUse", "SubagentStart"};
// Tool results that may arrive just after the turn's end.
constexpr std::array<std::string_view, 3> kLateTailEvents{"PostToolUse", "PostToolUseFailure",
                                                          "PermissionDenied"};

constexpr double kLateTailSeconds = 5;
constexpr double kSpanGapSeconds = 60;           // sightings closer than this make one span
constexpr double kSightingSeconds = 8;           // a sighting counts as working this long
constexpr double kEndedSightingsSeconds = 3600;  // a hook turn's end silences sightings this long
constexpr double kIdleListedSeconds = 900;       // an idle session stays in the menu this long

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string sessionKey(AgentProvider provider, const std::string& sessionID) {
  return std::string(rawValue(provider)) + ":" + sessionID;
}

// A session's entry as it reports through hooks.
std::string hookKey(AgentProvider provider, const std::string& sessionID) {
  return std::string(rawValue(provider)) + ":hook:" + sessionID;
}

std::optional<LiveActivityTracker::Entry> find(
    const std::map<std::string, LiveActivityTracker::Entry>& entries, const std::string& key) {
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

// May be negative: the wall clock may move back.
double secondsSince(Date earlier, Date later) {
  return std::chrono::duration<double>(later - earlier).count();
}

// Never negative: the wall clock may have moved back between start and end.
double secondsBetween(Date start, Date end) { return std::max(0.0, secondsSince(start, end)); }

}  // namespace

void LiveActivityTracker::recordHookEvent(std::string_view event, AgentProvider provider,
                                          const std::string& sessionID,
                                          const std::optional<std::string>& project, Date at) {
  const std::string key = hookKey(provider, sessionID);
  const std::optional<Entry> existing = find(m_entries, key);
  m_lastSeen[provider] = at;
  const std::string observedKey = sessionKey(provider, sessionID);
  if (m_reportedSessions.size() > kMaxReportedSessions) m_reportedSessions.clear();
  m_reportedSessions.insert(observedKey);
  // A session that reports through hooks no longer counts as merely observed.
  m_observed.erase(observedKey);

  // Tool results that trail a turn's end are the old turn's tail, not a new turn.
  if (contains(kLateTailEvents, event)) {
    const auto ended = m_endedAt.find(sessionID);
    if (ended != m_endedAt.end() && secondsSince(ended->second, at) < kLateTailSeconds) return;
  }
  if (contains(kTurnEndEvents, event)) {
    m_endedAt[sessionID] = at;
  } else if (contains(kTurnStartEvents, event)) {
    m_endedAt.erase(sessionID);
  }

  const std::optional<std::string> keptProject =
      project ? project : (existing ? existing->project : std::nullopt);
  if (event == "SessionEnd") {
    m_toldElsewhere.erase(key);
    m_entries.erase(key);
    if (m_endedSessions.size() >= kMaxReportedSessions) m_endedSessions.clear();
    m_endedSessions.insert(key);
    return;
  }
  // A new prompt or a resumed start brings an ended session back; a turn end that trails the
  // session's end (a transcript closing after a `-p` run exits) does not.
  if (event == "SessionStart" || contains(kWorkingEvents, event)) {
    m_endedSessions.erase(key);
  } else if (m_endedSessions.contains(key)) {
    if (event == "Stop") reportFinishedHookTurn(existing, provider, sessionID, at);
    return;
  }
  if (contains(kIdleEvents, event)) {
    if (event == "Stop") reportFinishedHookTurn(existing, provider, sessionID, at);
    m_toldElsewhere.erase(key);  // whatever its door's turn was, it is over
    m_entries[key] = Entry{provider, false, at, at, keptProject, sessionID};
  } else if (contains(kWorkingEvents, event)) {
    const bool running = existing && existing->working;
    if (!running) m_toldElsewhere.erase(key);  // a new turn, not told anywhere yet
    const Date startedAt = running ? existing->startedAt : at;
    m_entries[key] = Entry{provider, true, at, startedAt, keptProject, sessionID};
  }
}

void LiveActivityTracker::recordCodexEvent(std::string_view method,
                                           const std::optional<std::string>& threadID, Date at) {
  const std::string sessionID = threadID.value_or("unknown");
  const std::string key = "codex:" + sessionID;
  const std::optional<Entry> existing = find(m_entries, key);
  const std::optional<std::string> project = existing ? existing->project : std::nullopt;

  if (threadID) {
    m_reportedSessions.insert(key);
    if (method == "turn/completed" || method == "error" || method == "thread/closed") {
      m_observed.erase(key);
    }
  }
  if (method == "turn/started") {
    m_toldElsewhere.erase(key);
    m_entries[key] = Entry{AgentProvider::codex, true, at, at, project, sessionID};
  } else if (method == "turn/completed" || method == "error") {
    if (method == "turn/completed" && existing && existing->working) {
      report(key, AgentProvider::codex, sessionID, existing->project, existing->startedAt, at);
    }
    m_toldElsewhere.erase(key);
    m_entries[key] = Entry{AgentProvider::codex, false, at, at, project, sessionID};
  } else if (method == "thread/closed") {
    m_toldElsewhere.erase(key);
    m_entries.erase(key);
  } else if (method.starts_with("item/")) {
    if (existing && existing->working) m_entries[key].updatedAt = at;
  }
}

void LiveActivityTracker::observe(AgentProvider provider, const std::string& sessionID, Date at) {
  m_lastSeen[provider] = at;
  const std::string key = sessionKey(provider, sessionID);
  if (m_reportedSessions.contains(key)) return;  // it tells us itself
  // A Claude Code transcript that moves again means the session runs again.
  if (provider == AgentProvider::claudeCode) m_endedAt.erase(sessionID);
  m_observed[key] = Sighting{provider, at};
  const auto span = m_observedSpan.find(key);
  if (span != m_observedSpan.end() && secondsSince(span->second.last, at) < kSpanGapSeconds) {
    span->second.last = at;
  } else {
    m_observedSpan[key] = Span{at, at};
  }
}

std::optional<Date> LiveActivityTracker::lastSeen(AgentProvider provider) const {
  const auto it = m_lastSeen.find(provider);
  if (it == m_lastSeen.end()) return std::nullopt;
  return it->second;
}

void LiveActivityTracker::reportFinishedHookTurn(const std::optional<Entry>& existing,
                                                 AgentProvider provider,
                                                 const std::string& sessionID, Date at) {
  std::optional<Span> span;
  if (const auto it = m_observedSpan.find(sessionKey(provider, sessionID));
      it != m_observedSpan.end()) {
    span = it->second;
    m_observedSpan.erase(it);
  }
  // Only a turn whose start is known has a length worth reporting: the working entry's, or
  // else the first sighting of the run of sightings that "Stop" ends.
  std::optional<Date> start;
  if (existing && existing->working) {
    start = existing->startedAt;
  } else if (span) {
    start = span->first;
  }
  if (!start) return;
  report(hookKey(provider, sessionID), provider, sessionID,
         existing ? existing->project : std::nullopt, *start, at);
}

void LiveActivityTracker::report(const std::string& door, AgentProvider provider,
                                 const std::string& sessionID,
                                 const std::optional<std::string>& project, Date start, Date end) {
  // The same turn, already told by the session's other door.
  if (m_toldElsewhere.erase(door) > 0) return;
  // A Codex turn may also be heard through the other door, whose entry then ends a turn that
  // was already told. The times of the two doors are not compared: the wall clock may move.
  if (provider == AgentProvider::codex) {
    if (m_toldElsewhere.size() >= kMaxReportedSessions) m_toldElsewhere.clear();
    m_toldElsewhere.insert(door == hookKey(provider, sessionID) ? sessionKey(provider, sessionID)
                                                                : hookKey(provider, sessionID));
  }
  if (m_onTurnFinished) {
    m_onTurnFinished(TurnSummary{provider, sessionID, project, secondsBetween(start, end)});
  }
}

std::set<AgentProvider> LiveActivityTracker::workingProviders(Date now) {
  std::set<AgentProvider> working;
  for (const auto& [key, entry] : m_entries) {
    if (entry.working) working.insert(entry.provider);
  }
  std::erase_if(m_observed, [now](const auto& member) {
    return secondsSince(member.second.seen, now) >= kSightingSeconds;
  });
  std::erase_if(m_endedAt, [now](const auto& member) {
    return secondsSince(member.second, now) >= kEndedSightingsSeconds;
  });
  for (const auto& observed : m_observed) {
    // A session that ended through hooks within the hour does not glow from its sightings
    // (a rollout file's name carries the session id). An empty id would match every key.
    const std::string& key = observed.first;
    const bool ended = std::any_of(m_endedAt.begin(), m_endedAt.end(), [&](const auto& member) {
      return !member.first.empty() && key.find(member.first) != std::string::npos;
    });
    if (!ended) working.insert(observed.second.provider);
  }
  return working;
}

std::vector<LiveActivityTracker::SessionSnapshot> LiveActivityTracker::sessions(
    Date now, const std::set<std::string>& pending) const {
  using State = SessionSnapshot::State;
  std::vector<SessionSnapshot> list;
  std::set<std::string> covered;
  for (const auto& [key, entry] : m_entries) {
    const std::string id = sessionKey(entry.provider, entry.sessionID);
    covered.insert(id);
    if (entry.working) {
      const State state = pending.contains(entry.sessionID) ? State::waiting : State::working;
      list.push_back({id, entry.provider, entry.sessionID, entry.project, state, entry.startedAt});
    } else if (secondsSince(entry.updatedAt, now) < kIdleListedSeconds) {
      list.push_back(
          {id, entry.provider, entry.sessionID, entry.project, State::idle, entry.updatedAt});
    }
  }
  for (const auto& [key, sighting] : m_observed) {
    if (secondsSince(sighting.seen, now) >= kSightingSeconds || covered.contains(key)) continue;
    const std::string sessionID = key.substr(rawValue(sighting.provider).size() + 1);
    const State state = pending.contains(sessionID) ? State::waiting : State::working;
    const auto span = m_observedSpan.find(key);
    const Date since = span != m_observedSpan.end() ? span->second.first : sighting.seen;
    list.push_back({key, sighting.provider, sessionID, std::nullopt, state, since});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const SessionSnapshot& a, const SessionSnapshot& b) {
                     if (a.state != b.state)
                       return static_cast<int>(a.state) < static_cast<int>(b.state);
                     return a.since > b.since;
                   });
  // A Codex thread heard through its hooks and through the app-server is one session: its
  // first row (the busiest, then the most recent) stands for it.
  std::set<std::string> listed;
  std::erase_if(list, [&](const SessionSnapshot& s) { return !listed.insert(s.id).second; });
  return list;
}

void LiveActivityTracker::setDesktopChatActive(bool active, AgentProvider provider, Date at) {
  const std::string sessionID = "desktop-chat:" + std::string(rawValue(provider));
  if (active) {
    observe(provider, sessionID, at);
    return;
  }
  const std::string key = sessionKey(provider, sessionID);
  m_observed.erase(key);
  m_observedSpan.erase(key);
}

LiveGlowStyle LiveActivityTracker::glowStyle(const std::set<AgentProvider>& active,
                                             const std::set<AgentProvider>& attention, bool pulse,
                                             std::int64_t colorRevision) {
  // The ChatGPT desktop app glows in Codex's colour and slot.
  const auto adjusted = [](std::set<AgentProvider> providers) {
    if (providers.erase(AgentProvider::chatGPT)) providers.insert(AgentProvider::codex);
    return providers;
  };
  const std::set<AgentProvider> working = adjusted(active);
  const std::set<AgentProvider> waiting = adjusted(attention);
  LiveGlowStyle style;
  for (AgentProvider provider : allCases<AgentProvider>()) {
    if (!working.count(provider) && !waiting.count(provider)) continue;
    const bool bright = waiting.count(provider) > 0;
    style.entries.push_back({provider, bright, bright && pulse});
  }
  style.colorRevision = style.entries.empty() ? 0 : colorRevision;
  return style;
}

}  // namespace zembrol
