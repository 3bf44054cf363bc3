#pragma once
// The built-in relay of the phones: scheme and host only. No relay server ships with Zembrol;
// the user sets one in the settings. Kept here, below both the settings and the phones' code,
// which read it.

#include <string_view>

namespace zembrol {

inline constexpr std::string_view kDefaultRelayURL = "https://relay.zembrol.invalid";

}  // namespace zembrol
