#pragma once
// OpenCodeBridge: polls OpenCode's local HTTP server for its sessions and its pending
// permission requests per project directory, and posts the user's reply back. The
// network-backed bridge comes with the OpenCode work; tests use a fake. Turning one listed
// permission request into a NormalizedAgentRequest is pure and lives here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connectors/bridge_events.h"
#include "connectors/opencode_activity_monitor.h"
#include "model/agent_models.h"
#include "model/clock.h"
#include "model/json_value.h"
#include "model/process_info.h"

namespace zembrol {

class OpenCodeBridge {
 public:
  struct Event {
    // The server became reachable (true) or stopped answering (false).
    using Connection = BridgeEvents::Connection;
    // A project directory's pending permission requests (scope: the directory), sent when that
    // list changed.
    using Requests = BridgeEvents::Requests;
    // The sessions the server reports, on every poll it answered.
    struct Sessions {
      std::vector<OpenCodeActivityMonitor::Session> sessions;
      friend bool operator==(const Sessions&, const Sessions&) = default;
    };

    // Some server sent a list of pending requests longer than is read, so that list was
    // dropped (true); every server's lists fit again, or those servers are gone (false). Sent
    // when it changes.
    struct RequestListTooLong {
      bool tooLong = false;
      friend bool operator==(const RequestListTooLong&, const RequestListTooLong&) = default;
    };

    std::variant<Connection, Requests, Sessions, RequestListTooLong> value;
    friend bool operator==(const Event&, const Event&) = default;
  };

  // Called on one of the bridge's own threads, one event at a time.
  using EventHandler = std::function<void(const Event&)>;
  // Completion of reply(): exactly once, on any thread, possibly before reply() returns.
  using ReplyCompletion = std::function<void(bool accepted)>;
  // How the manager makes a bridge: no known server port, no listener, not started.
  using Factory = std::function<std::shared_ptr<OpenCodeBridge>(EventHandler)>;

  virtual ~OpenCodeBridge() = default;

  // Starts polling the servers (every 0.8 s); does nothing while it polls.
  virtual void start() = 0;
  // Cancels the polling; does not wait for it.
  virtual void stop() noexcept = 0;

  // Posts `decision` ("once" or "reject") for the request to the server that listed it, then
  // to every other one that answers, in order, until one answers with a 2xx status; false when
  // none does or none answers.
  virtual void reply(const std::string& sessionID, const std::string& requestID,
                     const std::string& decision, ReplyCompletion done) = 0;
  // Whether any running process's name, lower-cased, contains "opencode".
  virtual bool isOpenCodeRunning() const = 0;
  // The process listening on the server's port, once found. Safe from any thread (the
  // bridge's own thread writes it).
  virtual std::optional<ProcessID> listenerPID() const = 0;

  // One permission request as the server lists it, for `directory`: nothing unless it is an
  // object with a string "id" (or "requestID") and a string "sessionID" (or "sessionId").
  // The request is pending, of origin openCodeServer, offers deny, allowOnce and
  // openInAgent, carries the value as its payload and has no host app (the caller finds it).
  static std::optional<NormalizedAgentRequest> parsePermissionRequest(const JSONValue& value,
                                                                      const std::string& directory,
                                                                      Date receivedAt);
};

}  // namespace zembrol
