#pragma once
// What the hook helper and the application's broker agree on: where the socket lives, the
// envelope's version and its size limit. Header-only and free of Qt: the helper includes it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/app_paths.h"

namespace zembrol::hookprotocol {

inline constexpr int kEnvelopeVersion = 1;  // bump when any envelope field changes meaning
inline constexpr std::size_t kMaxEnvelopeBytes = 1048576;
inline constexpr std::string_view kBrokerDirectoryName = "dev.zembrol.Zembrol";

// <applicationSupport>/<directoryName>/run/zembrol.sock
inline std::string brokerSocketPath(std::string_view applicationSupport,
                                    std::string_view directoryName = kBrokerDirectoryName) {
  std::string path(applicationSupport);
  path += '/';
  path += directoryName;
  path += "/run/zembrol.sock";
  return path;
}

inline std::optional<std::string> defaultBrokerSocketPath() {
  auto base = applicationSupportDirectory();
  if (!base) return std::nullopt;
  return brokerSocketPath(*base);
}

}  // namespace zembrol::hookprotocol
