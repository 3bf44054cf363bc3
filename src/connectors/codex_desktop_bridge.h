#pragma once
// CodexDesktopBridge: a client of the Codex desktop app's local IPC socket. It follows the
// app's conversations, reports each conversation's pending approvals whenever they change,
// and sends the user's answer to the client that owns the conversation. The socket-backed
// bridge comes with the Codex desktop work; tests use a fake.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>
#include <vector>

#include "connectors/bridge_events.h"
#include "model/json_value.h"

namespace zembrol {

class CodexDesktopBridge {
 public:
  struct Event {
    // Sent once connected (true) and when a connection ends (false).
    using Connection = BridgeEvents::Connection;
    // A followed conversation's whole current list of pending requests (scope: its id), each a
    // JSON object with "method", "id" and "params".
    using Requests = BridgeEvents::Requests;

    std::variant<Connection, Requests> value;
    friend bool operator==(const Event&, const Event&) = default;
  };

  // Called on the bridge's own thread.
  using EventHandler = std::function<void(const Event&)>;
  // Completion of sendToOwner(): exactly once, on any thread, possibly before sendToOwner()
  // returns.
  using SendCompletion = std::function<void(bool accepted)>;
  // How the manager makes a bridge: unconnected, not started.
  using Factory =
      std::function<std::shared_ptr<CodexDesktopBridge>(std::string socketPath, EventHandler)>;

  virtual ~CodexDesktopBridge() = default;

  // Starts the connection loop (reconnecting 3 s after a connection ends); does nothing while
  // it runs.
  virtual void start() = 0;
  // Ends the loop and shuts an open socket down; does not wait for the loop.
  virtual void stop() noexcept = 0;
  // Finds the client that owns `conversationID` and sends it `method` with `params`. True
  // only when the owner reports success; false when no owner is found, the connection is
  // down, the time runs out (5 s to find the owner, 8 s for its reply) or the owner rejects.
  virtual void sendToOwner(const std::string& conversationID, const std::string& method,
                           const nlohmann::json& params, SendCompletion done) = 0;

  // `value` as a plain JSON tree ready to be written; null when it cannot be written as JSON
  // (a number that is not finite). Whole numbers become integers.
  static nlohmann::json foundationObject(const JSONValue& value);
};

}  // namespace zembrol
