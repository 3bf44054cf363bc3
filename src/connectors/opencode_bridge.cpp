#include "connectors/opencode_bridge.h"

#include <string_view>

namespace zembrol {
namespace {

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
  if (end == std::string_view::npos) return path.empty() ? std::string() : std::string("/");
  path = path.substr(0, end + 1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<NormalizedAgentRequest> OpenCodeBridge::parsePermissionRequest(
    const JSONValue& value, const std::string& directory, Date receivedAt) {
  if (!value.isObject()) return std::nullopt;
  const std::string* requestID = firstString(value, "id", "requestID");
  const std::string* sessionID = firstString(value, "sessionID", "sessionId");
  if (!requestID || !sessionID) return std::nullopt;

  NormalizedAgentRequest request;
  request.id = "opencode:" + *requestID;
  request.provider = AgentProvider::openCode;
  request.providerRequestID = *requestID;
  request.sessionID = *sessionID;
  request.projectName = lastPathComponent(directory);
  request.title = "Permission request";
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
