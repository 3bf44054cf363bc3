#pragma once
// The stored request with this id, or none; valid until the store next changes.

#include <string>

#include "model/agent_request_store.h"

namespace zembrol {

inline const NormalizedAgentRequest* storedRequest(const AgentRequestStore& store,
                                                   const std::string& id) {
  for (const auto& request : store.requests()) {
    if (request.id == id) return &request;
  }
  return nullptr;
}

}  // namespace zembrol
