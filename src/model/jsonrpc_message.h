#pragma once
// JSONRPCMessage: one JSON-RPC message as the Codex app-server and the Codex desktop app speak
// it. Requests, notifications, responses and errors share the one shape; which members are
// present tells them apart. Coded as a JSON object whose keys are the field names; absent
// members are left out, and a member that reads null is absent.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/json_value.h"

namespace zembrol {

struct JSONRPCMessage {
  std::optional<JSONValue> id;
  std::optional<std::string> method;
  std::optional<JSONValue> params;
  std::optional<JSONValue> result;
  std::optional<JSONValue> error;

  // The message as a JSON object.
  JSONValue toJSON() const;
  // Nothing unless `value` is an object whose "method", when present and not null, is a
  // string. Unknown members are ignored; a null member is absent.
  static std::optional<JSONRPCMessage> fromJSON(const JSONValue& value);

  // Compact JSON text, without a line feed. Integral ids stay integers ("17", never "17.0").
  std::string dump() const;
  // One message from JSON text; nothing for malformed JSON or a value fromJSON refuses.
  static std::optional<JSONRPCMessage> parse(std::string_view text);

  friend bool operator==(const JSONRPCMessage&, const JSONRPCMessage&) = default;
};

// nlohmann conversions; from_json throws std::invalid_argument where fromJSON gives nothing.
void to_json(nlohmann::json& j, const JSONRPCMessage& message);
void from_json(const nlohmann::json& j, JSONRPCMessage& message);

}  // namespace zembrol
