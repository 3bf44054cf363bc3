#pragma once
// A scripted stand-in for the Anthropic Messages API on 127.0.0.1, for running the real Claude
// Code offline. The conversation (a request that offers the scripted tool) first gets one call
// of that tool; once a request carries a tool result, the turn ends with a text. Side requests
// that offer no such tool (titles, quota probes) get a short harmless text. Streams are server-sent
// events in the API's exact form: a malformed one makes the client retry with back-off for minutes.
// Every request is recorded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace zembrol::testing {

class FakeAnthropicServer {
 public:
  struct Script {
    std::string toolName = "Bash";
    nlohmann::json toolInput;  // for Bash: {"command": ..., "description": ...}
    std::string finalText = "Done.";
  };

  using Request = HttpRequest;

  struct ToolResult {
    std::string toolUseId;
    std::string text;  // the content, its text blocks joined by newlines
    bool isError = false;
  };

  // Listens on an ephemeral port of 127.0.0.1 at once; throws std::runtime_error when it
  // cannot.
  explicit FakeAnthropicServer(Script script);
  // Closes the listener and every connection, and joins their threads.
  ~FakeAnthropicServer();
  FakeAnthropicServer(const FakeAnthropicServer&) = delete;
  FakeAnthropicServer& operator=(const FakeAnthropicServer&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:<port>", for ANTHROPIC_BASE_URL

  // Every request so far, in arrival order.
  std::vector<Request> requests() const;
  // Parsed bodies of the requests that were part of the scripted conversation.
  std::vector<nlohmann::json> conversationRequests() const;
  // The tool results that the conversation's requests carried, in order (a result repeated in
  // later requests of the same conversation is listed once).
  std::vector<ToolResult> toolResults() const;
  // How many scripted tool calls were handed out.
  int toolCallsSent() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace zembrol::testing
