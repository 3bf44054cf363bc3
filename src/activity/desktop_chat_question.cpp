/*
 * Turns a question read from a chat app into a request by copying its fields and building one
 * decision per option; it keeps no state and leaves the question unchanged.
 */
#include "activity/desktop_chat_question.h"

namespace zembrol {

NormalizedAgentRequest DesktopChatQuestion::normalizedRequest(Date receivedAt) const {
  NormalizedAgentRequest request;
  request.id = id;
  request.provider = provider;
  request.providerRequestID = id;
  // Must match the id built in LiveActivityTracker::setDesktopChatActive, or sessions() would not
  // show the chat as waiting; questions of one provider share it.
  request.sessionID = "desktop-chat:" + std::string(rawValue(provider));
  request.projectName = provider == AgentProvider::chatGPT ? "ChatGPT" : "Claude";
  request.requestType = AgentRequestType::singleChoice;
  request.title = "Question";
  request.summary = prompt;
  request.risk = RequestRisk::unknown;
  for (const Option& option : options) {
    // The mark tells the user which choice the app already shows as selected.
    std::string shown = option.selected ? "✓ " + option.label : option.label;
    // The control id still identifies the option when the text carries the mark: a selected "Yes"
    // with id "1" gives answers ["✓ Yes"] and control "1".
    JSONValue::Object answer{{"answers", JSONValue::Array{JSONValue(std::move(shown))}},
                             {"control", option.id}};
    request.availableDecisions.push_back(
        AgentDecision::answer({{id, JSONValue(std::move(answer))}}));
  }
  // Added outside the loop, so a question without options still offers one decision.
  request.availableDecisions.push_back(AgentDecision::openInAgent());
  request.createdAt = receivedAt;
  request.state = AgentRequestState::pending;
  request.deliveryStatus = DecisionDeliveryState::notSent;
  request.origin = AgentRequestOrigin::desktopChat;
  request.providerPayload = nullptr;
  request.hostApp = HostApp{request.projectName, bundleID};
  return request;
}

}  // namespace zembrol
