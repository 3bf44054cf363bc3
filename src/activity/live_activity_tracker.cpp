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

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string sessionKey(AgentProvider provider, const std::string& sessionID) {
  return std::string(rawValue(provider)) + ":" + sessionID;
}

std::optional<LiveActivityTracker::Entry> find(
    const std::map<std::string, LiveActivityTracker::Entry>& entries, const std::string& key) {
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

// Never negative: the wall clock may have moved back between start and end.
double secondsBetween(Date start, Date end) {
  return std::max(0.0, std::chrono::duration<double>(end - start).count());
}

}  // namespace

void LiveActivityTracker::recordHookEvent(std::string_view event, AgentProvider provider,
                                          const std::string& sessionID,
                                          const std::optional<std::string>& project, Date at) {
  const std::string key = std::string(rawValue(provider)) + ":hook:" + sessionID;
  const std::optional<Entry> existing = find(m_entries, key);
  m_lastSeen[provider] = at;
  // A session that reports through hooks no longer counts as merely observed.
  m_observed.erase(sessionKey(provider, sessionID));

  const std::optional<std::string> keptProject =
      project ? project : (existing ? existing->project : std::nullopt);
  if (event == "SessionEnd") {
    m_entries.erase(key);
  } else if (contains(kIdleEvents, event)) {
    if (event == "Stop") reportFinishedTurn(existing, provider, sessionID, at);
    m_entries[key] = Entry{provider, false, at, at, keptProject, sessionID};
  } else if (contains(kWorkingEvents, event)) {
    const Date startedAt = existing && existing->working ? existing->startedAt : at;
    m_entries[key] = Entry{provider, true, at, startedAt, keptProject, sessionID};
  }
}

void LiveActivityTracker::recordCodexEvent(std::string_view method,
                                           const std::optional<std::string>& threadID, Date at) {
  const std::string sessionID = threadID.value_or("unknown");
  const std::string key = "codex:" + sessionID;
  const std::optional<Entry> existing = find(m_entries, key);
  const std::optional<std::string> project = existing ? existing->project : std::nullopt;

  if (threadID && (method == "turn/completed" || method == "error" || method == "thread/closed")) {
    m_observed.erase(key);
  }
  if (method == "turn/started") {
    m_entries[key] = Entry{AgentProvider::codex, true, at, at, project, sessionID};
  } else if (method == "turn/completed" || method == "error") {
    if (method == "turn/completed" && existing && existing->working) {
      reportFinishedTurn(existing, AgentProvider::codex, sessionID, at);
    }
    m_entries[key] = Entry{AgentProvider::codex, false, at, at, project, sessionID};
  } else if (method == "thread/closed") {
    m_entries.erase(key);
  } else if (method.starts_with("item/")) {
    if (existing && existing->working) m_entries[key].updatedAt = at;
  }
}

void LiveActivityTracker::observe(AgentProvider provider, const std::string& sessionID, Date at) {
  m_lastSeen[provider] = at;
  m_observed[sessionKey(provider, sessionID)] = Sighting{provider, at};
}

std::optional<Date> LiveActivityTracker::lastSeen(AgentProvider provider) const {
  const auto it = m_lastSeen.find(provider);
  if (it == m_lastSeen.end()) return std::nullopt;
  return it->second;
}

void LiveActivityTracker::reportFinishedTurn(const std::optional<Entry>& existing,
                                             AgentProvider provider, const std::string& sessionID,
                                             Date at) const {
  // Only a turn whose start is known has a length worth reporting.
  if (!m_onTurnFinished || !existing || !existing->working) return;
  m_onTurnFinished(
      TurnSummary{provider, sessionID, existing->project, secondsBetween(existing->startedAt, at)});
}

std::set<AgentProvider> LiveActivityTracker::workingProviders(Date) const { return {}; }

std::vector<LiveActivityTracker::SessionSnapshot> LiveActivityTracker::sessions(
    Date, const std::set<std::string>&) const {
  return {};
}

void LiveActivityTracker::setDesktopChatActive(bool, AgentProvider, Date) {}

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
