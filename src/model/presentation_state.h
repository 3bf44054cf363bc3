#pragma once
// What preview mode, the inspector and the HUD's content panel draw: the simplified request
// record and the one summary of all sessions and requests the panel is built from.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent_models.h"
#include "model/agent_session.h"
#include "model/clock.h"
#include "model/raw_enum.h"

namespace zembrol {

enum class RequestDeliveryStatus { pending, decided, withdrawn, expired };

template <>
struct RawEnumNames<RequestDeliveryStatus> {
  static constexpr std::array<std::string_view, 4> names{"pending", "decided", "withdrawn",
                                                         "expired"};
};

// One option of a preview request.
struct RequestChoice {
  std::string id;
  std::string title;

  friend bool operator==(const RequestChoice&, const RequestChoice&) = default;
};

// The request record of preview mode and the inspector (the store holds NormalizedAgentRequest).
struct AgentRequest {
  std::string id;
  std::string sessionID;
  AgentProvider provider = AgentProvider::claudeCode;
  std::string projectName;
  AgentRequestType type = AgentRequestType::unknown;
  std::string summary;
  std::string details;
  RequestRisk risk = RequestRisk::unknown;
  std::string scope;
  std::vector<RequestChoice> choices;
  Date createdAt;
  std::optional<Date> expiresAt;
  RequestDeliveryStatus status = RequestDeliveryStatus::pending;

  // Pending and not yet expired at `now` (expiring exactly now is not actionable).
  bool isActionable(Date now) const;
  bool isActionable(const Clock& clock = systemClock()) const;

  friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};

// The summary the HUD's content panel draws. Built on the main thread.
struct HudPresentationState {
  AgentSessionState dominantState = AgentSessionState::idle;
  std::vector<AgentSession> sessions;  // display order
  std::optional<AgentRequest> primaryRequest;
  std::size_t queuedRequestCount = 0;  // actionable requests waiting behind the primary one
  bool isCompact = false;

  // The empty state: idle, nothing to show.
  HudPresentationState() = default;
  // Orders the actionable requests and the sessions and picks the state that stands for all
  // agents at once. `clock` is read afresh for every pending request that can expire.
  HudPresentationState(std::vector<AgentSession> sessions,
                       const std::vector<AgentRequest>& requests, bool isCompact,
                       const Clock& clock = systemClock());

  static const HudPresentationState& empty();

  friend bool operator==(const HudPresentationState&, const HudPresentationState&) = default;
};

}  // namespace zembrol
