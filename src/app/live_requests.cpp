/*
 * Copies the store's list and erases preview entries from that copy, so the store is untouched and
 * the order holds.
 */
#include "app/live_requests.h"

#include "model/agent_request_store.h"

namespace zembrol {

std::vector<const NormalizedAgentRequest*> liveActionableRequests(const AgentRequestStore& store) {
  std::vector<const NormalizedAgentRequest*> live = store.actionableInOrder();
  std::erase_if(live, [](const NormalizedAgentRequest* request) {
    return request->origin == AgentRequestOrigin::preview;
  });
  return live;
}

}  // namespace zembrol
