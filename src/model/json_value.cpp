/*
 * Turns JSON text into a JSONValue tree and back, with nlohmann::json as the intermediate form in
 * both directions. Parsing first scans the raw bytes, then runs the library parser, then converts
 * the result through from_json, which calls itself for nested members. Dumping takes the opposite
 * path through to_json. The scan has to come first because it bounds the depth of the recursion
 * that follows.
 */
#include "model/json_value.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace zembrol {

// Counts open brackets without pairing their kinds, so malformed text such as "[}" passes here and
// is left to the parser. With maxDepth 2, "[[1]]" passes and "[[[" fails at its third bracket.
bool jsonNestingWithin(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // The depth is unsigned: a stray closer at depth 0 would otherwise wrap around and spoil
        // the count.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

bool safeToParseJson(std::string_view text, std::size_t maxDepth) {
  return text.find('\0') == std::string_view::npos && jsonNestingWithin(text, maxDepth);
}

const JSONValue* JSONValue::find(const std::string& key) const {
  const Object* object = asObject();
  if (!object) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

std::optional<JSONValue> JSONValue::parse(std::string_view text) {
  if (!safeToParseJson(text)) return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  try {
    return parsed.get<JSONValue>();
  } catch (const UnsupportedJsonValue&) {
    return std::nullopt;
  }
}

std::string JSONValue::dump() const {
  // Invalid UTF-8 in a string is written as U+FFFD; the library's default handler would throw
  // instead.
  return nlohmann::json(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void to_json(nlohmann::json& j, const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::string:
      j = *value.asString();
      return;
    case JSONValue::Kind::number: {
      // Peers (JSON-RPC ids, pids) expect integers to look like integers.
      const double d = *value.asNumber();
      constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
      // 17.0 becomes 17, while 1.5 and -0.0 stay doubles, as an integer would lose the zero's
      // sign. The range test also keeps the cast below defined.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kExactIntegerLimit &&
          !(d == 0 && std::signbit(d))) {
        j = static_cast<std::int64_t>(d);
      } else {
        j = d;
      }
      return;
    }
    case JSONValue::Kind::boolean:
      j = *value.asBool();
      return;
    case JSONValue::Kind::object: {
      j = nlohmann::json::object();
      for (const auto& [key, member] : *value.asObject()) j[key] = member;
      return;
    }
    case JSONValue::Kind::array: {
      j = nlohmann::json::array();
      for (const auto& element : *value.asArray()) j.push_back(element);
      return;
    }
    case JSONValue::Kind::null:
      j = nullptr;
      return;
  }
}

void from_json(const nlohmann::json& j, JSONValue& value) {
  // Order matters: true and false must never become numbers.
  if (j.is_null()) {
    value = nullptr;
  } else if (j.is_boolean()) {
    value = j.get<bool>();
  } else if (j.is_number()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    value = j.get<double>();
  } else if (j.is_string()) {
    value = j.get<std::string>();
  } else if (j.is_object()) {
    JSONValue::Object object;
    for (const auto& [key, member] : j.items()) object.emplace(key, member.get<JSONValue>());
    value = std::move(object);
  } else if (j.is_array()) {
    JSONValue::Array array;
    array.reserve(j.size());
    for (const auto& element : j) array.push_back(element.get<JSONValue>());
    value = std::move(array);
  } else {
    // Reached for binary and discarded values; parse() turns the exception into an empty result.
    throw UnsupportedJsonValue();
  }
}

}  // namespace zembrol
