#pragma once
// CodexAppServerClient: runs a Codex app-server ("codex app-server") as a child process and
// speaks JSON-RPC with it, one JSON object per line. This is the seam the integration manager
// drives; the process-backed client comes with the Codex app-server work, and tests use a fake.
//
// Contract for every implementation: one operation at a time (calls are serialised), a new
// client is `stopped` with no process and `nextID` 1, because the client's own "initialize"
// uses id 0.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/jsonrpc_child.h"
#include "model/jsonrpc_message.h"

namespace zembrol {

class CodexAppServerClient {
 public:
  // `ready` once the child answered "initialize" and the client sent "initialized"; a line
  // that does not decode gives `failed`. An over-long line is skipped. A child that ends by
  // itself leaves the client `stopped` with no child (see ExitHandler).
  using State = JsonRpcChildState;
  using Failure = JsonRpcChildFailure;

  // Receives each message read from the child, in order, on the client's reading thread; the
  // next line is read only after it returns.
  using MessageHandler = std::function<void(const JSONRPCMessage&)>;
  // Told once, on the client's reading thread, when the child ends by itself (it exited or
  // crashed: its output ended without stop()). The child has been reaped by then and the
  // client is `stopped`; `description` says how it ended ("exited with status 1", "killed by
  // signal 9"), for logs and the Codex status. Never told once stop() has returned.
  using ExitHandler = std::function<void(const std::string& description)>;
  // Receives the reply to one request, on the client's reading thread.
  using ReplyHandler = JsonRpcChild::ReplyHandler;
  // How the manager makes a client: a new, stopped one that hands messages to `onMessage`.
  using Factory = std::function<std::shared_ptr<CodexAppServerClient>(MessageHandler onMessage)>;

  virtual ~CodexAppServerClient() = default;

  virtual State state() const = 0;
  // Id of the next request the caller sends.
  virtual std::int64_t nextID() const = 0;
  // Returns nextID() and advances it by one.
  virtual std::int64_t takeNextID() = 0;

  // Launches `executablePath` with the single argument "app-server" and sends "initialize"
  // (id 0). Does nothing while a child runs. Throws CodexAppServerError (launch) when the
  // process cannot be started; the state then stays `starting`.
  virtual void start(const std::string& executablePath) = 0;
  // Writes the message and a line feed to the child's input. Throws CodexAppServerError
  // (notRunning, also once the child has ended by itself; write).
  virtual void send(const JSONRPCMessage& message) = 0;
  // Sends a request with the next id and returns the id; the first reply with that id goes to
  // `onReply`, if given, instead of the message handler. Throws as send() does.
  virtual std::int64_t request(std::string method, std::optional<JSONValue> params,
                               ReplyHandler onReply) = 0;
  // Ends the read loop, closes the child's input, terminates the child and sets `stopped`.
  // May be called from inside a handler; otherwise it returns once the reading is over.
  virtual void stop() noexcept = 0;
  // Set before start(); replaces the one set before.
  virtual void setExitHandler(ExitHandler handler) = 0;
};

// What start() and send() throw. what() is the text the user sees in the Codex status.
using CodexAppServerError = JsonRpcChildError;

}  // namespace zembrol
