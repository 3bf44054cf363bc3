#pragma once
// What the hook helper and the application's broker agree on: where the socket lives, the
// envelope's version and its size limit. Header-only and free of Qt: the helper includes it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/app_paths.h"
#include "model/json_value.h"

namespace zembrol::hookprotocol {

inline constexpr int kEnvelopeVersion = 1;  // bump when any envelope field changes meaning
inline constexpr std::size_t kMaxEnvelopeBytes = 1048576;
inline constexpr std::string_view kBrokerDirectoryName = "dev.zembrol.Zembrol";
// The broker refuses envelopes nested deeper than kMaxJsonNestingDepth, and the envelope
// object adds one level to the payload it carries.
inline constexpr std::size_t kMaxPayloadNestingDepth = kMaxJsonNestingDepth - 1;
// An answer carries the request's "questions" two levels deeper than the request did
// (hookSpecificOutput.decision.updatedInput), so a reply may nest that much more.
inline constexpr std::size_t kMaxReplyNestingDepth = kMaxJsonNestingDepth + 2;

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
