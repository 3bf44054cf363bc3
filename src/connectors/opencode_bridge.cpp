/*
 * Builds one normalized request from the JSON of a single OpenCode permission entry, using its
 * arguments alone and no shared state. The two identifiers are checked first, since nothing can be
 * built without them. A kind, a main text and a description are then picked out of the members and
 * shaped into the request type, the summary and the details. The lookups hand out pointers into
 * the caller's JSON value, so that value has to stay unchanged until the strings are copied into
 * the result.
 */
#include "connectors/opencode_bridge.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "model/text.h"

namespace zembrol {
namespace {

// A member that is present but not a string does not end the search: {"id": 7, "requestID": "r1"}
// gives "r1". The pointer belongs to `object`; null means neither key holds a string.
const std::string* firstString(const JSONValue& object, const char* key, const char* otherKey) {
  for (const char* name : {key, otherKey}) {
    if (const JSONValue* member = object.find(name)) {
      if (const std::string* text = member->asString()) return text;
    }
  }
  return nullptr;
}

// The last component of a path the way file URLs name it: trailing slashes do not count, and
// the root stays "/".
std::string lastPathComponent(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  // Both an empty path and one made only of slashes end up here: "" stays empty, "///" gives "/".
  if (end == std::string_view::npos) return path.empty() ? std::string() : std::string("/");
  path = path.substr(0, end + 1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Texts of an array, in order; other elements are skipped.
std::vector<std::string> texts(const JSONValue* value) {
  std::vector<std::string> out;
  if (const JSONValue::Array* array = value ? value->asArray() : nullptr) {
    for (const JSONValue& element : *array) {
      if (const std::string* text = element.asString()) out.push_back(*text);
    }
  }
  return out;
}

// Matches substrings, and the order of the tests decides when several fit: "exec_patch" is a
// bashCommand because "exec" is tried before "patch". `kind` is taken by value so it can be
// lower-cased in place.
AgentRequestType requestTypeOf(std::string kind) {
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto containsAny = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return kind.find(word) != std::string::npos; });
  };
  if (containsAny({"bash", "shell", "command", "exec"})) return AgentRequestType::bashCommand;
  if (containsAny({"edit", "write", "patch"})) return AgentRequestType::fileWrite;
  if (containsAny({"web", "fetch", "network"})) return AgentRequestType::networkAccess;
  return AgentRequestType::unknown;
}

// `text` cut to `limit` grapheme clusters, with "…" when something was cut.
std::string capped(const std::string& text, std::size_t limit) {
  if (text::graphemeCount(text) <= limit) return text;
  // The ellipsis comes on top of the limit, so a cut text has limit + 1 clusters: 301 for a limit
  // of 300.
  return text::prefixGraphemes(text, limit) + "\u2026";
}

}  // namespace

std::optional<NormalizedAgentRequest> OpenCodeBridge::parsePermissionRequest(
    const JSONValue& value, const std::string& directory, Date receivedAt) {
  if (!value.isObject()) return std::nullopt;
  const std::string* requestID = firstString(value, "id", "requestID");
  const std::string* sessionID = firstString(value, "sessionID", "sessionId");
  if (!requestID || !sessionID) return std::nullopt;

  const std::string* action = value.findString("action");
  const std::string* permission = value.findString("permission");
  // The fallback word "permission" matches none of the type words, so such a request gets the type
  // unknown.
  const std::string kind = action ? *action : permission ? *permission : "permission";
  // "resources", when present at all, is the only source of items.
  const JSONValue* resources = value.find("resources");
  const std::vector<std::string> items = texts(resources ? resources : value.find("patterns"));
  const JSONValue* metadata = value.find("metadata");
  // Metadata of another type is treated as absent, which lets the three lookups below test a
  // single pointer.
  if (metadata && !metadata->isObject()) metadata = nullptr;
  const std::string* command = metadata ? firstString(*metadata, "command", "cmd") : nullptr;
  const std::string* path = metadata ? firstString(*metadata, "filepath", "path") : nullptr;
  const std::string* description =
      metadata ? firstString(*metadata, "description", "title") : nullptr;

  std::string primary;
  // The choice goes by presence, not content: an empty command string still keeps the path and the
  // items from being used. Items "a" and "b" become "a, b".
  if (command) {
    primary = *command;
  } else if (path) {
    primary = *path;
  } else {
    for (const std::string& item : items) primary += (primary.empty() ? "" : ", ") + item;
  }
  std::string details = description ? *description : std::string();
  // With description "List files", kind "bash" and command "ls" this gives "List files", a line
  // feed, then "bash: ls". Without a main text the kind is left out and the details may stay
  // empty.
  if (!primary.empty()) details += (details.empty() ? "" : "\n") + kind + ": " + primary;

  NormalizedAgentRequest request;
  request.id = "opencode:" + *requestID;
  request.provider = AgentProvider::openCode;
  request.providerRequestID = *requestID;
  request.sessionID = *sessionID;
  request.projectName = lastPathComponent(directory);
  request.requestType = requestTypeOf(kind);
  request.title = "Permission request";
  request.summary = capped(primary.empty() ? kind : primary, 300);
  request.details = capped(details, 600);
  request.scope = directory;
  request.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce(),
                                AgentDecision::openInAgent()};
  request.createdAt = receivedAt;
  request.state = AgentRequestState::pending;
  request.deliveryStatus = DecisionDeliveryState::notSent;
  request.origin = AgentRequestOrigin::openCodeServer;
  request.providerPayload = value;
  return request;
}

}  // namespace zembrol
