#pragma once
// Reading and writing the JSON of phone records (private to src/remote). Readers throw
// RemotePayloadError naming the key; a null member counts as absent; a Bool is only true or
// false, never 0 or 1; a Date is any number.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/remote_date.h"
#include "remote/remote_payloads.h"

namespace zembrol::payloadjson {

using Json = nlohmann::ordered_json;

// Throws unless `j` is an object.
void requireObject(const Json& j, const char* what = "");
// The member, or null when it is missing or JSON null.
const Json* member(const Json& j, const char* key);

std::string requiredString(const Json& j, const char* key);
std::optional<std::string> optionalString(const Json& j, const char* key);
bool requiredBool(const Json& j, const char* key);
std::int64_t requiredInteger(const Json& j, const char* key);
double requiredNumber(const Json& j, const char* key);
std::optional<double> optionalNumber(const Json& j, const char* key);
RemoteDate requiredDate(const Json& j, const char* key);
std::optional<RemoteDate> optionalDate(const Json& j, const char* key);
std::vector<std::string> requiredStrings(const Json& j, const char* key);

// An array of records, each read by its from_json; an error inside names "key[i].field".
template <class T>
std::vector<T> requiredRecords(const Json& j, const char* key) {
  const Json* array = member(j, key);
  if (!array || !array->is_array()) throw RemotePayloadError(key);
  std::vector<T> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    try {
      out.push_back((*array)[i].template get<T>());
    } catch (const RemotePayloadError& e) {
      throw RemotePayloadError(std::string(key) + "[" + std::to_string(i) + "]" +
                               (e.field().empty() ? "" : "." + e.field()));
    }
  }
  return out;
}

// A whole-second date as an integer, any other as a double.
Json dateValue(RemoteDate date);

template <class T>
void putOptional(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}
inline void putOptionalDate(Json& j, const char* key, const std::optional<RemoteDate>& value) {
  if (value) j[key] = dateValue(*value);
}

}  // namespace zembrol::payloadjson
