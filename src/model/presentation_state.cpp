/*
 * Condenses all sessions and requests into one summary for display. The constructor filters the
 * requests down to the actionable ones and sorts them, lets any of these decide the dominant
 * state, and otherwise searches the session states by precedence. It then sorts the sessions and
 * copies the front request out as the primary one.
 */
#include "model/presentation_state.h"

#include <algorithm>

namespace zembrol {

namespace {

// Which single state stands for every agent when no request is waiting. A `waiting` session
// yields to everything but `idle` here: only an actionable request makes the HUD "waiting".
constexpr std::array kDominantStatePrecedence{
    AgentSessionState::error,     AgentSessionState::working,      AgentSessionState::thinking,
    AgentSessionState::completed, AgentSessionState::disconnected, AgentSessionState::waiting,
    AgentSessionState::idle,
};

}  // namespace

bool AgentRequest::isActionable(Date now) const {
  return status == RequestDeliveryStatus::pending && (!expiresAt || *expiresAt > now);
}

bool AgentRequest::isActionable(const Clock& clock) const {
  if (status != RequestDeliveryStatus::pending) return false;
  // The clock is read only when an expiry is set, and a request without one stays actionable while
  // pending.
  return !expiresAt || *expiresAt > clock.now();
}

HudPresentationState::HudPresentationState(std::vector<AgentSession> allSessions,
                                           const std::vector<AgentRequest>& requests, bool compact,
                                           const Clock& clock)
    : sessions(std::move(allSessions)), isCompact(compact) {
  // Pointers into `requests`, so sorting moves no records; they are used only within this
  // constructor, and the primary request is copied.
  std::vector<const AgentRequest*> actionable;
  for (const AgentRequest& request : requests) {
    if (request.isActionable(clock)) actionable.push_back(&request);
  }
  // Stable: requests equal in every key keep their given order.
  std::stable_sort(actionable.begin(), actionable.end(),
                   [](const AgentRequest* a, const AgentRequest* b) {
                     // Higher risk rank first, then the older request, then the smaller id, so a
                     // newer request of higher risk overtakes an older one of lower risk.
                     const int rankA = sortRank(a->risk);
                     const int rankB = sortRank(b->risk);
                     if (rankA != rankB) return rankA > rankB;
                     if (a->createdAt != b->createdAt) return a->createdAt < b->createdAt;
                     return a->id < b->id;
                   });

  if (!actionable.empty()) {
    dominantState = AgentSessionState::waiting;
  } else {
    const auto present = [this](AgentSessionState state) {
      return std::any_of(sessions.begin(), sessions.end(),
                         [state](const AgentSession& s) { return s.state == state; });
    };
    // Searches the precedence list, not the sessions: with one session working and another in
    // error, the result is error, whatever their order.
    const auto found =
        std::find_if(kDominantStatePrecedence.begin(), kDominantStatePrecedence.end(), present);
    // Without sessions nothing matches and the state is idle.
    dominantState = found != kDominantStatePrecedence.end() ? *found : AgentSessionState::idle;
  }

  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const AgentSession& a, const AgentSession& b) {
                     const int rankA = sortRank(a.state);
                     const int rankB = sortRank(b.state);
                     if (rankA != rankB) return rankA > rankB;
                     return a.id < b.id;
                   });

  if (!actionable.empty()) {
    primaryRequest = *actionable.front();
    // The primary request is not counted: three actionable requests leave two queued. The
    // enclosing check keeps this unsigned subtraction from wrapping at zero.
    queuedRequestCount = actionable.size() - 1;
  }
}

const HudPresentationState& HudPresentationState::empty() {
  static const HudPresentationState state;
  return state;
}

}  // namespace zembrol
