#pragma once
// JSONValue: the JSON tree that carries agents' raw payloads between subsystems.
// Numbers are doubles (JSON integers become doubles); object member order is not kept.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zembrol {

// Deepest nesting of arrays and objects we read from outside input. Deeper documents are
// refused before parsing: recursive code (conversion, printing, destruction) would otherwise
// exhaust the stack on a hostile payload.
inline constexpr std::size_t kMaxJsonNestingDepth = 512;

// True when the arrays and objects in `text` nest no deeper than `maxDepth`. Scans bytes only
// (strings and escapes are skipped), so it is safe to run on anything before a real parse.
bool jsonNestingWithin(std::string_view text, std::size_t maxDepth = kMaxJsonNestingDepth);

// The check to run on outside text before nlohmann's parser: nesting within `maxDepth` and no
// NUL byte. A raw NUL is never valid JSON, but that parser takes it for the end of the input
// and would accept "{}\0anything" as "{}".
bool safeToParseJson(std::string_view text, std::size_t maxDepth = kMaxJsonNestingDepth);

class JSONValue {
 public:
  using Object = std::map<std::string, JSONValue>;
  using Array = std::vector<JSONValue>;
  // Cases in declaration order.
  enum class Kind { string, number, boolean, object, array, null };

  JSONValue() : m_value(nullptr) {}
  JSONValue(std::nullptr_t) : m_value(nullptr) {}
  JSONValue(std::string s) : m_value(std::move(s)) {}
  JSONValue(const char* s) : m_value(std::string(s)) {}
  JSONValue(double d) : m_value(d) {}
  JSONValue(int i) : m_value(static_cast<double>(i)) {}
  JSONValue(bool b) : m_value(b) {}
  JSONValue(Object o) : m_value(std::move(o)) {}
  JSONValue(Array a) : m_value(std::move(a)) {}

  Kind kind() const { return static_cast<Kind>(m_value.index()); }
  bool isString() const { return kind() == Kind::string; }
  bool isNumber() const { return kind() == Kind::number; }
  bool isBool() const { return kind() == Kind::boolean; }
  bool isObject() const { return kind() == Kind::object; }
  bool isArray() const { return kind() == Kind::array; }
  bool isNull() const { return kind() == Kind::null; }

  // Typed access: null when the value is of another case.
  const std::string* asString() const { return std::get_if<std::string>(&m_value); }
  const double* asNumber() const { return std::get_if<double>(&m_value); }
  const bool* asBool() const { return std::get_if<bool>(&m_value); }
  const Object* asObject() const { return std::get_if<Object>(&m_value); }
  Object* asObject() { return std::get_if<Object>(&m_value); }
  const Array* asArray() const { return std::get_if<Array>(&m_value); }

  // Member of an object; null when this is not an object or has no such key.
  const JSONValue* find(const std::string& key) const;
  // A string member; null when absent or of another type (outside JSON is read leniently).
  const std::string* findString(const std::string& key) const {
    const JSONValue* member = find(key);
    return member ? member->asString() : nullptr;
  }

  // Same case and equal payload; numbers compare as doubles (NaN != NaN, 0 == -0).
  friend bool operator==(const JSONValue&, const JSONValue&) = default;

  // Parses one JSON text. Returns nothing for malformed JSON (a NUL byte anywhere included),
  // invalid UTF-8, or nesting deeper than kMaxJsonNestingDepth.
  static std::optional<JSONValue> parse(std::string_view text);
  // Compact JSON text. Integral numbers are written without a fraction ("17", not "17.0").
  std::string dump() const;

 private:
  std::variant<std::string, double, bool, Object, Array, std::nullptr_t> m_value;
};

// Raised when a nlohmann value holds something JSONValue cannot represent (binary data).
class UnsupportedJsonValue : public std::runtime_error {
 public:
  UnsupportedJsonValue() : std::runtime_error("Unsupported JSON value") {}
};

// nlohmann conversions, found by argument-dependent lookup.
void to_json(nlohmann::json& j, const JSONValue& value);
void from_json(const nlohmann::json& j, JSONValue& value);

}  // namespace zembrol
