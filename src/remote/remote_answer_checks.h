#pragma once
// Which of a request's decisions a phone may send, how a chosen option maps back to a
// decision, and the checks a phone's answer must pass, in a fixed order, before it may decide
// the request. Pure: nothing is remembered here (the caller keeps the seen nonces).
// Main thread: the agent wording lookup runs there.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/agent_models.h"
#include "model/clock.h"
#include "model/raw_enum.h"
#include "remote/remote_pairing.h"
#include "remote/remote_payloads.h"

namespace zembrol {

// Why a phone's message was not applied. Cases in this order.
enum class RemoteRejection {
  unknownRequest,
  expired,
  mismatchedRequest,
  replay,
  implausibleTime,
  optionNotOffered,
  riskNotConfirmed,
  unreadable,
  badSignature,
  riskSignatureMissing,
  deviceNotEnrolled,
  enrollmentRefused,
};

template <>
struct RawEnumNames<RemoteRejection> {
  static constexpr std::array<std::string_view, 12> names{
      "unknownRequest",    "expired",
      "mismatchedRequest", "replay",
      "implausibleTime",   "optionNotOffered",
      "riskNotConfirmed",  "unreadable",
      "badSignature",      "riskSignatureMissing",
      "deviceNotEnrolled", "enrollmentRefused"};
};

// How far a phone's decision time may lie before the request's creation or after now.
inline constexpr std::chrono::seconds kDecisionTimeTolerance{120};

// The options a request offers, in the order of its decisions; none for a desktop-chat
// question.
std::vector<RemoteOption> offeredOptions(const NormalizedAgentRequest& request);

struct OptionDecision {
  AgentDecision decision;
  RemoteOption option;
};

// The decision behind an offered option's identifier; nothing when no offered option has
// exactly that identifier.
std::optional<OptionDecision> decisionForOption(std::string_view optionID,
                                                const NormalizedAgentRequest& request);

// The decision to apply, or why not.
using DecisionVerdict = std::variant<AgentDecision, RemoteRejection>;

// Checks a phone's opened answer to `request`. `keys` absent: the phone has not enrolled.
DecisionVerdict verifyDecision(const RemoteDecisionPayload& payload,
                               const NormalizedAgentRequest& request,
                               const std::set<std::string>& seenNonces, Date now,
                               const std::optional<DeviceKeys>& keys);

}  // namespace zembrol
