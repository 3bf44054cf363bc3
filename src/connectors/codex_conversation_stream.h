#pragma once
// CodexConversationStream: the mirror of one Codex desktop conversation's pending requests.
// The desktop app's hub broadcasts either a whole snapshot of a conversation's state or a
// list of patches against a numbered revision; only the "requests" part is kept here. Pure.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace zembrol {

struct CodexConversationStream {
  enum class Outcome {
    changed,    // the list was replaced or patched (it may hold the same requests)
    resync,     // patches made against another revision: nothing applied, ask for a snapshot
    unchanged,  // nothing about the requests (the revision may still have moved)
  };

  std::optional<std::int64_t> revision;
  std::vector<nlohmann::json> requests;  // JSON objects, in the desktop app's order

  // Applies one "change" object ("snapshot" or "patches").
  Outcome apply(const nlohmann::json& change);

  // `value` with one patch ({"op", "path", "value"}) applied; `value` itself when the patch
  // does not fit it.
  static nlohmann::json applyPatch(const nlohmann::json& patch, nlohmann::json value);

  friend bool operator==(const CodexConversationStream&, const CodexConversationStream&) = default;
};

}  // namespace zembrol
