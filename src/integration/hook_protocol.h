#pragma once
// What the hook helper and the application's broker agree on: where the socket lives, the
// envelope's version, its size limit and how one connection's exchange runs. Header-only and
// free of Qt: the helper includes it.
//
// One connection carries one envelope each way, compact JSON (which holds no raw line feed):
//   helper -> broker  one envelope; a "request" carries the member "acknowledge": true.
//   broker -> helper  for a request that asked for it: at once a "receipt" whose payload is
//                     {"pending": true}, ended by a line feed; then, whenever it is decided,
//                     the final reply (a "decision" or a "receipt"), and the broker closes.
//                     For anything else: the reply, and the broker closes. A refused
//                     envelope gets nothing: the broker closes.
// The helper gives up, silently, when no reply or acknowledgement has come within
// kAcknowledgementDeadline of its connecting (a stopped application must not hold up the agent);
// once acknowledged, a request waits for its decision as long as the agent lets it. A request
// without the member (a helper of an earlier release) gets the final reply alone, as before.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/app_paths.h"
#include "model/json_value.h"

namespace zembrol::hookprotocol {

inline constexpr int kEnvelopeVersion = 1;  // bump when any envelope field changes meaning
inline constexpr std::size_t kMaxEnvelopeBytes = 1048576;
// How long the helper waits for the application to take its envelope and answer it (a
// request: acknowledge it) before it leaves the agent to ask for itself.
inline constexpr std::chrono::milliseconds kAcknowledgementDeadline{5000};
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
