#pragma once
// CodexDaemonClient: starts a turn on a Codex thread through the Codex daemon's control socket
// (JSON-RPC over a WebSocket over a Unix-domain socket). Used to send the user's answer to a
// question seen in a Codex session file as the session's next message. The socket-backed
// client comes with the Codex daemon work; tests use a fake.

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "model/raw_enum.h"

namespace zembrol {

class CodexDaemonClient {
 public:
  enum class Failure {
    noDaemon,   // no socket at the path, a path too long for a socket, or a refused connection
    handshake,  // the WebSocket upgrade failed
    timeout,    // the deadline passed before the exchange finished
    closed,     // the daemon closed the connection early
    rejected,   // the daemon answered with a JSON-RPC error
  };

  virtual ~CodexDaemonClient() = default;

  // Connects to `socketPath`, initialises, sends "turn/start" on `threadID` with `text` as the
  // only input and closes. Every wait ends at connect time plus `timeout`. Blocks: never call
  // it on the main thread. Safe to call from several threads at once. Throws CodexDaemonError.
  virtual void startTurn(const std::string& threadID, const std::string& text,
                         const std::string& socketPath, std::chrono::milliseconds timeout) = 0;
};

template <>
struct RawEnumNames<CodexDaemonClient::Failure> {
  static constexpr std::array<std::string_view, 5> names{"noDaemon", "handshake", "timeout",
                                                         "closed", "rejected"};
};

// What startTurn() throws. For `rejected`, message() is the JSON-RPC error's "message" ("error"
// when it had none) and is also what(); otherwise what() is the failure's name.
class CodexDaemonError : public std::runtime_error {
 public:
  explicit CodexDaemonError(CodexDaemonClient::Failure failure, std::string message = {})
      : std::runtime_error(message.empty() ? std::string(rawValue(failure)) : message),
        m_failure(failure),
        m_message(std::move(message)) {}
  CodexDaemonClient::Failure failure() const { return m_failure; }
  const std::string& message() const { return m_message; }

 private:
  CodexDaemonClient::Failure m_failure;
  std::string m_message;
};

}  // namespace zembrol
