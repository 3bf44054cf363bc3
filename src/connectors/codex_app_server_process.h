#pragma once
// CodexAppServerProcess: the real CodexAppServerClient. It runs `<codex> app-server` as a
// JsonRpcChild (model/jsonrpc_child.h, where its threads, its end and the reaping of its
// children are told): "initialize" names Zembrol 2.0, every result of it is answered with
// "initialized", and a line that is not a JSON-RPC message sets `failed` and ends reading.
// No Qt.

#include <chrono>
#include <cstddef>

#include "connectors/codex_app_server_client.h"
#include "model/jsonrpc_child.h"

namespace zembrol {

// Longest line read from the app-server, not counting its line feed.
inline constexpr std::size_t kMaxCodexLineBytes = 1 << 20;

struct CodexAppServerProcessOptions {
  std::size_t maxLineBytes = kMaxCodexLineBytes;
  // A child that does not take a message within this time fails the send.
  std::chrono::milliseconds writeDeadline{5000};
  // Between SIGTERM and SIGKILL, at stop or when the child's output has ended; stop() waits
  // this long at most for a child that ignores SIGTERM.
  std::chrono::milliseconds exitGrace{2000};
};

class CodexAppServerProcess final : public CodexAppServerClient {
 public:
  using Options = CodexAppServerProcessOptions;

  explicit CodexAppServerProcess(MessageHandler onMessage, Options options = {});
  // Stops the child, as stop() does, and joins every reading thread.
  ~CodexAppServerProcess() override = default;
  CodexAppServerProcess(const CodexAppServerProcess&) = delete;
  CodexAppServerProcess& operator=(const CodexAppServerProcess&) = delete;

  State state() const override { return m_child.state(); }
  std::int64_t nextID() const override { return m_child.nextID(); }
  std::int64_t takeNextID() override { return m_child.takeNextID(); }
  void start(const std::string& executablePath) override;
  void send(const JSONRPCMessage& message) override { m_child.send(message); }
  std::int64_t request(std::string method, std::optional<JSONValue> params,
                       ReplyHandler onReply) override {
    return m_child.request(std::move(method), std::move(params), std::move(onReply));
  }
  void stop() noexcept override { m_child.stop(); }
  void setExitHandler(ExitHandler handler) override { m_child.setExitHandler(std::move(handler)); }

  // The running child's process id, or -1; for logs and tests.
  int processID() const { return m_child.processID(); }

  // Makes clients of this kind for the integration manager.
  static Factory factory(Options options = {});

 private:
  JsonRpcChild m_child;
};

}  // namespace zembrol
