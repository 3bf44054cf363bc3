/*
 * Validates a JSON value by walking it together with its schema and returns the first failure as
 * text, or an empty string on success. check finds the starting definition and checkAgainst does
 * the work, calling itself for references, combinators, members and items. The path in `where`
 * grows only when the walk goes down into the value, while the depth grows with each call. For
 * alternatives, keepDeepest picks the failure to report.
 */
#include "json_schema_check.h"

namespace zembrol::testing {
namespace {

using nlohmann::json;

bool hasType(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  // Also holds for integers, so 17 satisfies both "number" and "integer" while 17.0 satisfies only
  // "number".
  if (type == "number") return value.is_number();
  // An integer is written without a fraction: 17, never 17.0.
  if (type == "integer") return value.is_number_integer();
  // An unknown type name matches nothing, so it shows up as a type failure and does not pass
  // unnoticed.
  return false;
}

// Of the failures of several alternatives, the one that got furthest into the value tells the
// most: the alternative meant was most likely that one.
void keepDeepest(std::string& deepest, const std::string& why) {
  // A failure starts with its path and ": ", so the length of that prefix serves as the measure:
  // "$.params.id: ..." reaches 11 and beats "$.params: ..." with 8. On a tie the earlier failure
  // stays.
  const auto reach = [](const std::string& text) { return text.substr(0, text.find(": ")).size(); };
  if (deepest.empty() || reach(why) > reach(deepest)) deepest = why;
}

}  // namespace

std::string JsonSchema::check(const json& value, const std::string& pointer, bool strict) const {
  const json::json_pointer at(pointer);
  // Tested first because at() throws for a missing target; a wrong pointer becomes an ordinary
  // failure text.
  if (!m_document.contains(at)) return "no definition at " + pointer;
  return checkAgainst(value, m_document.at(at), "$", 0, strict);
}

std::string JsonSchema::checkAgainst(const json& value, const json& schema,
                                     const std::string& where, int depth, bool strict) const {
  // Stops a definition that refers back to itself without going down into the value, which would
  // otherwise recurse until the stack ran out. Nesting in the value uses up the same 64 levels.
  if (depth > 64) return where + ": schema nests too deep";
  // A schema may be just true or false. This is also how "additionalProperties": false works,
  // since the member loop below passes that value in as a schema.
  if (schema.is_boolean()) return schema.get<bool>() ? "" : where + ": nothing is allowed here";
  if (!schema.is_object()) return "";

  if (const auto ref = schema.find("$ref"); ref != schema.end()) {
    const std::string target = ref->get<std::string>();
    if (!target.starts_with("#")) return where + ": external $ref " + target;
    // Dropping the "#" leaves a JSON pointer: "#/definitions/X" becomes "/definitions/X", and "#"
    // alone becomes the empty pointer, the whole document.
    const json::json_pointer pointer(target.substr(1));
    if (!m_document.contains(pointer)) return where + ": unresolved $ref " + target;
    // The path stays the same because a reference leads to another schema for the same value. On
    // success the keywords beside the $ref are still checked.
    if (std::string why = checkAgainst(value, m_document.at(pointer), where, depth + 1, strict);
        !why.empty()) {
      return why;
    }
  }
  if (const auto all = schema.find("allOf"); all != schema.end()) {
    for (const json& part : *all) {
      if (std::string why = checkAgainst(value, part, where, depth + 1, strict); !why.empty())
        return why;
    }
  }
  // One match is enough, so the loop stops there and the failures collected before it are dropped.
  if (const auto any = schema.find("anyOf"); any != schema.end()) {
    std::string deepest;
    bool matched = false;
    for (const json& part : *any) {
      const std::string why = checkAgainst(value, part, where, depth + 1, strict);
      if (why.empty()) {
        matched = true;
        break;
      }
      keepDeepest(deepest, why);
    }
    if (!matched) return where + ": no alternative of anyOf matches; nearest: " + deepest;
  }
  if (const auto one = schema.find("oneOf"); one != schema.end()) {
    int matches = 0;
    std::string deepest;
    // Runs through all alternatives even after a match, since a second match is a failure too. The
    // nearest failure is added only when nothing matched; with two matches it would explain
    // nothing.
    for (const json& part : *one) {
      const std::string why = checkAgainst(value, part, where, depth + 1, strict);
      if (why.empty())
        ++matches;
      else
        keepDeepest(deepest, why);
    }
    if (matches != 1) {
      return where + ": " + std::to_string(matches) + " alternatives of oneOf match" +
             (matches == 0 ? "; nearest: " + deepest : "");
    }
  }
  if (const auto type = schema.find("type"); type != schema.end()) {
    bool ok = false;
    if (type->is_string()) ok = hasType(value, type->get<std::string>());
    // Handles a list such as ["string","null"], where one fitting name suffices. For a single type
    // name the loop runs over an empty array and leaves the result as it is.
    for (const json& each : type->is_array() ? *type : json::array())
      ok = ok || hasType(value, each.get<std::string>());
    if (!ok) return where + ": " + value.dump() + " is not of type " + type->dump();
  }
  if (const auto options = schema.find("enum"); options != schema.end()) {
    bool ok = false;
    for (const json& option : *options) ok = ok || option == value;
    if (!ok) return where + ": " + value.dump() + " is not one of " + options->dump();
  }
  if (const auto constant = schema.find("const"); constant != schema.end() && *constant != value) {
    return where + ": " + value.dump() + " is not " + constant->dump();
  }
  // The object keywords say nothing about other values: a string passes this part unless "type"
  // has already ruled it out.
  if (value.is_object()) {
    const auto properties = schema.find("properties");
    if (const auto required = schema.find("required"); required != schema.end()) {
      for (const json& name : *required) {
        if (!value.contains(name.get<std::string>()))
          return where + ": lacks \"" + name.get<std::string>() + "\"";
      }
    }
    const auto additional = schema.find("additionalProperties");
    for (const auto& [key, member] : value.items()) {
      const std::string inner = where + "." + key;
      // A listed member is checked by its own schema, any other by additionalProperties if
      // present. The strict rule comes last, so an explicit additionalProperties decides before
      // it.
      if (properties != schema.end() && properties->contains(key)) {
        if (std::string why = checkAgainst(member, properties->at(key), inner, depth + 1, strict);
            !why.empty()) {
          return why;
        }
      } else if (additional != schema.end()) {
        if (std::string why = checkAgainst(member, *additional, inner, depth + 1, strict);
            !why.empty()) {
          return why;
        }
      } else if (strict && properties != schema.end() && !schema.contains("oneOf") &&
                 !schema.contains("anyOf") && !schema.contains("allOf") &&
                 !schema.contains("$ref")) {
        // Reached only without a combinator or $ref beside the properties, because those may
        // describe the member elsewhere.
        return inner + ": not a member the schema knows";
      }
    }
  }
  if (value.is_array()) {
    // A single schema object applies to every element; an array or a boolean under "items" is not
    // evaluated.
    if (const auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string inner = where + "[" + std::to_string(i) + "]";
        if (std::string why = checkAgainst(value[i], *items, inner, depth + 1, strict);
            !why.empty())
          return why;
      }
    }
  }
  return "";
}

}  // namespace zembrol::testing
