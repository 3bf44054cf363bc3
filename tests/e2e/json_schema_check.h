#pragma once
// Checks a JSON value against a JSON Schema (draft 07), for holding the messages Zembrol sends
// to the schema a real agent prints of its protocol. Only what those schemas use is read:
// $ref (pointers into the same document), allOf/anyOf/oneOf, type, enum, const, properties,
// required, additionalProperties, items. Formats, defaults and texts are ignored.
//
// With `strict`, stricter than JSON Schema in one way, to catch a misspelt member: an object
// member that an object schema with "properties" (and no combinators beside them) does not
// list fails unless "additionalProperties" allows it.

#include <string>

#include <nlohmann/json.hpp>

namespace zembrol::testing {

class JsonSchema {
 public:
  // `document` holds every definition that $refs point to.
  explicit JsonSchema(nlohmann::json document) : m_document(std::move(document)) {}

  // Empty when `value` satisfies the definition at `pointer` ("/definitions/ClientRequest");
  // else where and why it does not.
  std::string check(const nlohmann::json& value, const std::string& pointer,
                    bool strict = true) const;

 private:
  std::string checkAgainst(const nlohmann::json& value, const nlohmann::json& schema,
                           const std::string& where, int depth, bool strict) const;

  nlohmann::json m_document;
};

}  // namespace zembrol::testing
