#pragma once
// A scripted stand-in for the OpenAI Responses API on 127.0.0.1, for running the real Codex
// offline. A turn's first request gets one scripted tool call (a function call such as
// `exec_command`, or a freeform call such as `apply_patch`); a request that carries a tool
// output gets a closing text. Answers are server-sent events in the API's form
// (response.created, response.output_item.added/.done, response.completed with usage). Every
// request is recorded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace zembrol::testing {

class FakeResponsesServer {
 public:
  struct Script {
    // The output item of the tool call, as the API sends it.
    nlohmann::json toolCall;
    std::string finalText = "Done.";

    // `exec_command` run outside Codex's sandbox, which Codex asks the user to approve.
    static Script escalatedCommand(const std::string& command, const std::string& justification);
    // `apply_patch` with a patch in Codex's own format.
    static Script patch(const std::string& patchText);
  };

  using Request = HttpRequest;

  struct ToolOutput {
    std::string callId;
    std::string type;    // "function_call_output" or "custom_tool_call_output"
    std::string output;  // the text Codex reported
  };

  // Listens on an ephemeral port of 127.0.0.1 at once; throws std::runtime_error when it
  // cannot.
  explicit FakeResponsesServer(Script script);
  // Closes the listener and every connection, and joins their threads.
  ~FakeResponsesServer();
  FakeResponsesServer(const FakeResponsesServer&) = delete;
  FakeResponsesServer& operator=(const FakeResponsesServer&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:<port>/v1", for a model provider's base_url

  std::vector<Request> requests() const;
  // How many scripted tool calls were handed out.
  int toolCallsSent() const;
  // The tool outputs that requests carried, each call once, in order.
  std::vector<ToolOutput> toolOutputs() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace zembrol::testing
