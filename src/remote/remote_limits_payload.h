#pragma once
// RemoteLimitsPayload: the agents' usage limits as a paired phone shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/remote_date.h"
#include "model/usage_limit_window.h"

namespace zembrol {

struct RemoteLimitsPayload {
  using Window = UsageLimitWindow;
  // Usage measured on this computer within one window.
  struct Usage {
    std::int64_t windowMinutes = 0;
    std::int64_t tokens = 0;
    std::optional<double> costUSD;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  // One agent.
  struct Item {
    std::string provider;      // raw value
    std::string providerName;  // display name
    std::optional<std::string> plan;
    std::vector<Window> windows;
    std::optional<std::string> note;  // a sentence shown under the item
    std::optional<RemoteDate> asOf;   // when the limits were read
    std::vector<Usage> usage;
    friend bool operator==(const Item&, const Item&) = default;
  };

  RemoteDate updatedAt;
  std::vector<Item> items;
  friend bool operator==(const RemoteLimitsPayload&, const RemoteLimitsPayload&) = default;
};

// JSON form; from_json throws RemotePayloadError (remote_payloads.h).
void to_json(nlohmann::ordered_json& j, const RemoteLimitsPayload::Window& value);
void from_json(const nlohmann::ordered_json& j, RemoteLimitsPayload::Window& value);
void to_json(nlohmann::ordered_json& j, const RemoteLimitsPayload::Usage& value);
void from_json(const nlohmann::ordered_json& j, RemoteLimitsPayload::Usage& value);
void to_json(nlohmann::ordered_json& j, const RemoteLimitsPayload::Item& value);
void from_json(const nlohmann::ordered_json& j, RemoteLimitsPayload::Item& value);
void to_json(nlohmann::ordered_json& j, const RemoteLimitsPayload& value);
void from_json(const nlohmann::ordered_json& j, RemoteLimitsPayload& value);

}  // namespace zembrol
