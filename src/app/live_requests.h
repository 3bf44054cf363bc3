#pragma once
// The requests the live glow and the tray count: what waits for the user, without the mock
// preview's requests, which never make an agent glow.

#include <vector>

namespace zembrol {

class AgentRequestStore;
struct NormalizedAgentRequest;

// The store's actionable requests in order, preview requests left out.
std::vector<const NormalizedAgentRequest*> liveActionableRequests(const AgentRequestStore& store);

}  // namespace zembrol
