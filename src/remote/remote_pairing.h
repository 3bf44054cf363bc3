#pragma once
// The secret a phone shares with this computer (RemotePairing), the phone's two public keys
// (DeviceKeys), and the QR links that carry a pairing to a phone: version 1 holds the whole
// pairing, version 4 one half of a one-time secret for a relay pairing. Pure; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/raw_enum.h"

namespace zembrol {

using RemoteBytes = std::vector<std::uint8_t>;

struct RemotePairing {
  std::string id;   // canonical upper-case UUID
  RemoteBytes key;  // 32 random bytes
  friend bool operator==(const RemotePairing&, const RemotePairing&) = default;
};

// DER SubjectPublicKeyInfo of two P-256 keys.
struct DeviceKeys {
  RemoteBytes deviceKey;  // signs approving decisions and unpair requests
  RemoteBytes riskKey;    // signs risk confirmations
  friend bool operator==(const DeviceKeys&, const DeviceKeys&) = default;
};

// One one-time secret offered to a relay phone. Never stored.
struct OneTimePairingLink {
  RemoteBytes secret;  // 32 random bytes
  std::string relay;   // URL the sealed pairing is uploaded to
  friend bool operator==(const OneTimePairingLink&, const OneTimePairingLink&) = default;
};

// One of the two alternating QR links of a relay pairing; an "a" share and a "b" share
// combine by exclusive-or into the secret. Never stored.
struct RotatingPairHalf {
  enum class Role { a, b };
  Role role = Role::a;
  std::int64_t seq = 0;
  RemoteBytes share;
  std::string relay;
  friend bool operator==(const RotatingPairHalf&, const RotatingPairHalf&) = default;
};

template <>
struct RawEnumNames<RotatingPairHalf::Role> {
  static constexpr std::array<std::string_view, 2> names{"a", "b"};
};

// The built-in relay: "https://relay.zembrol.invalid".
std::string_view defaultRelayURL();

// zembrol://pair?v=1&id=<id>&key=<Base64URL key>
std::string pairingURL(const RemotePairing& pairing);
// zembrol://pair?v=4&half=<a|b>&seq=<n>&r=<Base64URL share>[&relay=<url>]
std::string halfURL(const RotatingPairHalf& half);
// True for https, the default relay's host in any letter case, no port, path "" or "/".
bool isDefaultRelay(std::string_view url);

// {"id": text, "key": standard Base64}; reading throws RemotePayloadError.
void to_json(nlohmann::ordered_json& j, const RemotePairing& value);
void from_json(const nlohmann::ordered_json& j, RemotePairing& value);
// {"deviceKey": standard Base64, "riskKey": standard Base64}.
void to_json(nlohmann::ordered_json& j, const DeviceKeys& value);
void from_json(const nlohmann::ordered_json& j, DeviceKeys& value);

}  // namespace zembrol
