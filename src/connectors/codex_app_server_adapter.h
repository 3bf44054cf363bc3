#pragma once
// CodexAppServerAdapter: stateless translation between the Codex app-server's JSON-RPC messages
// and the shared records: a server request becomes a NormalizedAgentRequest, the user's
// decision becomes the JSON-RPC result sent back. The Codex desktop app carries the same
// requests, so its mirror uses this adapter too. Nothing here is stored, logged or thrown.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/jsonrpc_message.h"
#include "model/agent_models.h"
#include "model/clock.h"
#include "model/json_value.h"

namespace zembrol::CodexAppServerAdapter {

// The server-request methods that become requests: the command, file-change and permission
// approvals, MCP elicitation, and the two user-input methods.
const std::set<std::string, std::less<>>& supportedMethods();

// The first question of a user-input request's params "questions".
struct UserQuestion {
  std::string id;
  std::string header;
  std::string text;
  std::vector<std::string> options;  // the option labels, in order
  std::size_t count = 0;             // how many questions the request holds
  bool allowsOther = false;          // "isOther" is true

  friend bool operator==(const UserQuestion&, const UserQuestion&) = default;
};
// Nothing when "questions" is not a non-empty array whose first element has a string "id".
std::optional<UserQuestion> userQuestion(const JSONValue& params);

// A protocol decision word ("accept", "acceptForSession", "decline", "cancel"); nothing for
// any other value.
std::optional<AgentDecision> decision(const JSONValue& word);
// The decisions a request offers from its "availableDecisions" (null when absent): the known
// words in order, then openInAgent.
std::vector<AgentDecision> decisions(const JSONValue* available);

// The request of an approval or input server request (origin codexAppServer,
// providerRequestID the JSON-RPC id as text); nothing for responses, notifications and
// methods the adapter does not know.
std::optional<NormalizedAgentRequest> request(const JSONRPCMessage& message, Date receivedAt);

// The JSON-RPC result object for `decision` on `request`, shaped by what the request asked
// for (permissions, an MCP elicitation, questions or a plain approval); nothing where the
// decision has no answer in that shape (openInAgent, and the cases it cannot express).
std::optional<JSONValue> result(const AgentDecision& decision,
                                const NormalizedAgentRequest& request);

}  // namespace zembrol::CodexAppServerAdapter
