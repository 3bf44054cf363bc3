#pragma once
// CodexAppServerProcess: the real CodexAppServerClient. It runs `<codex> app-server` as a child
// process (standard error discarded, environment and working folder inherited, in a process
// group of its own) and speaks JSON-RPC with it, one JSON object per line.
//
// One reading thread per child reads its standard output through a LineFramer, answers the
// "initialize" response with "initialized", and hands every message to the handler in the
// order of the lines. A line over the limit is skipped up to its line feed and reading goes
// on; a line that is not a JSON-RPC message sets `failed` and ends reading.
//
// stop() never blocks on the child: it closes the child's input, sends SIGTERM to its process
// group and leaves the rest to the reading thread, which then waits a short grace, kills what
// is left with SIGKILL and reaps the child. Every child started is reaped. No Qt.

#include <chrono>
#include <cstddef>
#include <memory>

#include "connectors/codex_app_server_client.h"

namespace zembrol {

// Longest line read from the app-server, not counting its line feed.
inline constexpr std::size_t kMaxCodexLineBytes = 1 << 20;

struct CodexAppServerProcessOptions {
  std::size_t maxLineBytes = kMaxCodexLineBytes;
  // A child that does not take a message within this time fails the send.
  std::chrono::milliseconds writeDeadline{5000};
  // Between SIGTERM at stop and SIGKILL.
  std::chrono::milliseconds exitGrace{2000};
};

class CodexAppServerProcess final : public CodexAppServerClient {
 public:
  using Options = CodexAppServerProcessOptions;

  explicit CodexAppServerProcess(MessageHandler onMessage, Options options = {});
  // Stops the child, as stop() does.
  ~CodexAppServerProcess() override;
  CodexAppServerProcess(const CodexAppServerProcess&) = delete;
  CodexAppServerProcess& operator=(const CodexAppServerProcess&) = delete;

  State state() const override;
  std::int64_t nextID() const override;
  std::int64_t takeNextID() override;
  void start(const std::string& executablePath) override;
  void send(const JSONRPCMessage& message) override;
  void stop() noexcept override;
  void setExitHandler(ExitHandler handler) override;

  // The running child's process id, or -1; for logs and tests.
  int processID() const;

  // Makes clients of this kind for the integration manager.
  static Factory factory(Options options = {});

  struct Shared;
  struct Run;

 private:
  std::shared_ptr<Shared> m_shared;
};

}  // namespace zembrol
