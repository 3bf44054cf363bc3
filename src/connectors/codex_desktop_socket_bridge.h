#pragma once
// The Codex desktop bridge over the desktop app's hub socket (".codex/ipc/ipc.sock"): one
// connection thread that joins the hub as a client, follows every conversation the hub
// mentions, mirrors their pending requests and reconnects after a pause when the hub is gone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "connectors/codex_desktop_bridge.h"

namespace zembrol {

class Scheduler;

class CodexDesktopSocketBridge final : public CodexDesktopBridge {
 public:
  struct Options {
    // The user the hub must run as; our own unless a test says otherwise.
    std::optional<std::uint32_t> expectedPeerUid;
    // The pause between connection attempts.
    std::chrono::milliseconds retryDelay = std::chrono::seconds(3);
    // How long each step of sendToOwner() waits for its answer.
    std::chrono::milliseconds discoveryTimeout = std::chrono::seconds(5);
    std::chrono::milliseconds ownerTimeout = std::chrono::seconds(8);
  };

  // sendToOwner() is called on `scheduler`'s owner thread, which also runs its time-outs and
  // continuations; `scheduler` must outlive the bridge.
  CodexDesktopSocketBridge(std::string socketPath, EventHandler onEvent, Scheduler& scheduler,
                           Options options);
  CodexDesktopSocketBridge(std::string socketPath, EventHandler onEvent, Scheduler& scheduler);
  // Stops the loop and waits for its thread, which closes the socket. Owner thread only: an
  // event handler that wants the bridge gone hands that to the owner.
  ~CodexDesktopSocketBridge() override;
  CodexDesktopSocketBridge(const CodexDesktopSocketBridge&) = delete;
  CodexDesktopSocketBridge& operator=(const CodexDesktopSocketBridge&) = delete;

  void start() override;
  void stop() noexcept override;
  void sendToOwner(const std::string& conversationID, const std::string& method,
                   const nlohmann::json& params, SendCompletion done) override;

  static Factory factory(Scheduler& scheduler);
  static Factory factory(Scheduler& scheduler, Options options);

  struct Core;  // what the connection thread and pending time-outs share

 private:
  std::shared_ptr<Core> m_core;
  std::thread m_thread;
};

}  // namespace zembrol
