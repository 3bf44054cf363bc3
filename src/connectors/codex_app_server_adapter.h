#pragma once
// CodexAppServerAdapter: stateless translation between the Codex app-server's JSON-RPC messages
// and the shared records: a server request becomes a NormalizedAgentRequest, the user's
// decision becomes the JSON-RPC result sent back. The Codex desktop app carries the same
// requests, so its mirror uses this adapter too. Nothing here is stored, logged or thrown.

#include <optional>

#include "connectors/jsonrpc_message.h"
#include "model/agent_models.h"
#include "model/clock.h"
#include "model/json_value.h"

namespace zembrol::CodexAppServerAdapter {

// The request of an approval or input server request (origin codexAppServer,
// providerRequestID the JSON-RPC id as text); nothing for responses, notifications and
// methods the adapter does not know.
std::optional<NormalizedAgentRequest> request(const JSONRPCMessage& message, Date receivedAt);

// The JSON-RPC result object for `decision` on `request`, shaped by what the request's
// payload asked for ("permissions", "question" or a plain approval); nothing where the
// decision has no answer in that shape (openInAgent, and the cases it cannot express).
std::optional<JSONValue> result(const AgentDecision& decision,
                                const NormalizedAgentRequest& request);

}  // namespace zembrol::CodexAppServerAdapter
