#include "connectors/codex_desktop_bridge.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace zembrol {
namespace {

// JSON has no spelling for NaN or the infinities; a tree holding one cannot be sent.
bool writable(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::number:
      return std::isfinite(*value.asNumber());
    case JSONValue::Kind::object:
      for (const auto& [key, member] : *value.asObject()) {
        if (!writable(member)) return false;
      }
      return true;
    case JSONValue::Kind::array:
      for (const auto& element : *value.asArray()) {
        if (!writable(element)) return false;
      }
      return true;
    case JSONValue::Kind::string:
    case JSONValue::Kind::boolean:
    case JSONValue::Kind::null:
      return true;
  }
  return false;
}

}  // namespace

nlohmann::json CodexDesktopBridge::foundationObject(const JSONValue& value) {
  if (!writable(value)) return nullptr;
  return nlohmann::json(value);
}

}  // namespace zembrol
