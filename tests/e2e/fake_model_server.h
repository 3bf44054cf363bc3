#pragma once
// A scripted stand-in for the OpenAI-style model APIs on 127.0.0.1, for running the real
// OpenCode (chat completions) and Codex (responses) offline. A conversation request (one that
// offers the first scripted tool) gets the scripted tool calls one after another, the next one
// whenever the request carries one more tool result, and then the final text; every other
// request (titles, summaries) gets a short text. Answers stream as server-sent events.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace zembrol::testing {

class FakeModelServer {
 public:
  struct ToolCall {
    std::string name;  // for OpenCode: "bash", "write", ...
    nlohmann::json arguments;
  };
  struct Script {
    std::vector<ToolCall> toolCalls;
    std::string finalText = "Done.";
  };
  using Request = HttpRequest;

  // Listens on an ephemeral port of 127.0.0.1 at once; throws std::runtime_error when it
  // cannot.
  explicit FakeModelServer(Script script);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:<port>/v1"
  std::vector<Request> requests() const;
  // Scripted tool calls handed out so far.
  int toolCallsSent() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace zembrol::testing
