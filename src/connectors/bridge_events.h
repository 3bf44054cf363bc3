#pragma once
// The events the Codex desktop bridge and the OpenCode bridge have in common.

#include <string>
#include <vector>

#include "model/json_value.h"

namespace zembrol {

struct BridgeEvents {
  // The bridge reached its peer (true) or lost it (false).
  struct Connection {
    bool connected = false;
    friend bool operator==(const Connection&, const Connection&) = default;
  };
  // The whole current list of pending requests of one scope: a followed Codex conversation
  // (its id) or an OpenCode project directory.
  struct Requests {
    std::string scope;
    std::vector<JSONValue> requests;
    friend bool operator==(const Requests&, const Requests&) = default;
  };
};

}  // namespace zembrol
