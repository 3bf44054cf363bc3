#pragma once
// The Codex daemon client over the daemon's control socket: a Unix-domain socket speaking
// WebSocket, with JSON-RPC in text frames. One connection per turn, nothing kept between calls.

#include <cstdint>
#include <optional>

#include "connectors/codex_daemon_client.h"

namespace zembrol {

class Clock;

class CodexDaemonSocketClient final : public CodexDaemonClient {
 public:
  struct Options {
    // The user the daemon must run as; our own unless a test says otherwise.
    std::optional<std::uint32_t> expectedPeerUid;
    // Where the deadline is read; the system clock when none.
    const Clock* clock = nullptr;
  };

  CodexDaemonSocketClient();
  explicit CodexDaemonSocketClient(Options options);

  void startTurn(const std::string& threadID, const std::string& text,
                 const std::string& socketPath, std::chrono::milliseconds timeout) override;

 private:
  Options m_options;
};

}  // namespace zembrol
