/*
 * Converts messages between a struct of optional members and JSON, as a value or as text. The text
 * and nlohmann conversions all go through toJSON and fromJSON, so the rules for members sit in
 * those two.
 */
#include "model/jsonrpc_message.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zembrol {

JSONValue JSONRPCMessage::toJSON() const {
  JSONValue::Object object;
  // Presence of the optional decides, not its value: an id holding JSON null is written as null,
  // yet fromJSON reads it back as absent.
  if (id) object.emplace("id", *id);
  if (method) object.emplace("method", *method);
  if (params) object.emplace("params", *params);
  if (result) object.emplace("result", *result);
  if (error) object.emplace("error", *error);
  return JSONValue(std::move(object));
}

std::optional<JSONRPCMessage> JSONRPCMessage::fromJSON(const JSONValue& value) {
  if (!value.isObject()) return std::nullopt;
  // A member whose value is null counts as absent.
  const auto member = [&](const char* key) -> std::optional<JSONValue> {
    const JSONValue* found = value.find(key);
    if (!found || found->isNull()) return std::nullopt;
    return *found;
  };
  JSONRPCMessage message;
  message.id = member("id");
  if (const std::optional<JSONValue> method = member("method")) {
    const std::string* text = method->asString();
    // A method of 5 refuses the whole message, while a null one was already taken as absent.
    if (!text) return std::nullopt;
    message.method = *text;
  }
  message.params = member("params");
  message.result = member("result");
  message.error = member("error");
  // No combination of members is checked, so {} decodes to a message with none set.
  return message;
}

std::string JSONRPCMessage::dump() const { return toJSON().dump(); }

std::optional<JSONRPCMessage> JSONRPCMessage::parse(std::string_view text) {
  const std::optional<JSONValue> value = JSONValue::parse(text);
  if (!value) return std::nullopt;
  return fromJSON(*value);
}

void to_json(nlohmann::json& j, const JSONRPCMessage& message) { j = message.toJSON(); }

void from_json(const nlohmann::json& j, JSONRPCMessage& message) {
  std::optional<JSONRPCMessage> decoded = JSONRPCMessage::fromJSON(j.get<JSONValue>());
  if (!decoded) throw std::invalid_argument("not a JSON-RPC message");
  // Assigned only after decoding succeeded, so a throw leaves the caller's message unchanged.
  message = std::move(*decoded);
}

}  // namespace zembrol
