#pragma once
// Constants the phone application must use too. Changing any of them breaks every paired
// phone and means regenerating tests/fixtures/remote/vectors.json with make_vectors.py.

#include <string_view>

namespace zembrol::remoteconstants {

// HKDF salt of the relay channel, the bearer tokens and the pairing upload (16 bytes).
inline constexpr std::string_view kRelaySalt = "zembrol-relay-v1";
// HKDF salt of the Live Activity display key (21 bytes).
inline constexpr std::string_view kLiveActivitySalt = "zembrol-live-activity";
// Prefix of the enrollment check code's hash input (14 bytes).
inline constexpr std::string_view kCheckCodeLabel = "zembrol-sas-v1";

// HKDF info labels.
inline constexpr std::string_view kChannelInfo = "channel";
inline constexpr std::string_view kTokenInfo = "token";
inline constexpr std::string_view kPairChannelInfo = "pair-channel";
inline constexpr std::string_view kPairTokenInfo = "pair-token";
inline constexpr std::string_view kPairSealInfo = "pair-seal";
inline constexpr std::string_view kDisplayKeyInfo = "display-key-v1";

// First line of the signed messages.
inline constexpr std::string_view kDecisionTag = "zembrol-decision-v1";
inline constexpr std::string_view kUnpairTag = "zembrol-unpair-v1";

// Pairing links: zembrol://pair?v=...
inline constexpr std::string_view kLinkScheme = "zembrol";
inline constexpr std::string_view kLinkHost = "pair";

static_assert(kRelaySalt.size() == 16 && kLiveActivitySalt.size() == 21 &&
              kCheckCodeLabel.size() == 14);

}  // namespace zembrol::remoteconstants
