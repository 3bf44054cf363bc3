/*
 * Reads typed members out of JSON objects and turns each mismatch into an error that names the
 * key. The readers all look members up through `member`, which makes missing and null alike.
 * Optional readers return nothing for such a member but still throw on a wrong type, and several
 * required readers are built on them. Dates pass through as numbers of seconds.
 */
#include "remote/payload_json.h"

#include <cmath>
#include <limits>

namespace zembrol::payloadjson {

void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) throw RemotePayloadError(what);
}

// The pointer refers into `j`, so it is good only while `j` lives and is not changed.
const Json* member(const Json& j, const char* key) {
  requireObject(j);
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string requiredString(const Json& j, const char* key) {
  // Only absence reaches the throw below; a wrong type has already thrown inside optionalString.
  if (auto value = optionalString(j, key)) return std::move(*value);
  throw RemotePayloadError(key);
}

std::optional<std::string> optionalString(const Json& j, const char* key) {
  const Json* value = member(j, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw RemotePayloadError(key);
  return value->get<std::string>();
}

bool requiredBool(const Json& j, const char* key) {
  const Json* value = member(j, key);
  if (!value || !value->is_boolean()) throw RemotePayloadError(key);
  return value->get<bool>();
}

std::int64_t requiredInteger(const Json& j, const char* key) {
  const Json* value = member(j, key);
  if (value) {
    // nlohmann keeps non-negative integers as unsigned, and its is_number_integer() holds
    // for both kinds: look at the unsigned ones first.
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      // A larger unsigned value matches no later branch and ends at the throw, rather than
      // wrapping to a negative number.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
      return value->get<std::int64_t>();
    }
    // 300.0 is the integer 300; 2^63 and above is not an int64.
    if (value->is_number_float()) {
      const double d = value->get<double>();
      // The upper bound is strict because 2^63 is exact as a double but one more than the largest
      // int64. NaN fails the first comparison, and 300.5 fails it too.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
    }
  }
  throw RemotePayloadError(key);
}

double requiredNumber(const Json& j, const char* key) {
  if (auto value = optionalNumber(j, key)) return *value;
  throw RemotePayloadError(key);
}

std::optional<double> optionalNumber(const Json& j, const char* key) {
  const Json* value = member(j, key);
  if (!value) return std::nullopt;
  // Integers pass as well and are converted to double, which rounds some of those beyond 2^53.
  if (!value->is_number()) throw RemotePayloadError(key);
  return value->get<double>();
}

RemoteDate requiredDate(const Json& j, const char* key) {
  return remoteDate(requiredNumber(j, key));
}

std::optional<RemoteDate> optionalDate(const Json& j, const char* key) {
  if (auto seconds = optionalNumber(j, key)) return remoteDate(*seconds);
  return std::nullopt;
}

std::vector<std::string> requiredStrings(const Json& j, const char* key) {
  const Json* array = member(j, key);
  if (!array || !array->is_array()) throw RemotePayloadError(key);
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const Json& item : *array) {
    // One item that is not a string, null included, rejects the whole array.
    if (!item.is_string()) throw RemotePayloadError(key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json dateValue(RemoteDate date) {
  const double seconds = secondsSince1970(date);
  // The range test keeps the cast defined; infinity equals its own truncation but fails the range.
  // 1700000000.0 is written as 1700000000, while 0.5 stays 0.5.
  if (std::trunc(seconds) == seconds && seconds >= -9223372036854775808.0 &&
      seconds < 9223372036854775808.0)
    return static_cast<std::int64_t>(seconds);
  return seconds;
}

}  // namespace zembrol::payloadjson
