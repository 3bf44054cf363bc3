#pragma once
// CodexAppServerProcess: the real CodexAppServerClient. It runs `<codex> app-server` as a child
// process (standard error discarded, environment and working folder inherited, in a process
// group of its own) and speaks JSON-RPC with it, one JSON object per line.
//
// One reading thread per child reads its standard output through a LineFramer, answers the
// "initialize" response with "initialized", and hands every message to the handler in the
// order of the lines. A line over the limit is skipped up to its line feed and reading goes
// on; a line that is not a JSON-RPC message sets `failed`, and what the child writes after it
// is dropped unread.
//
// A child that ends by itself (its output ends, or it exits) is reaped at once by the reading
// thread: the rest of its group gets SIGTERM and, after a short grace, SIGKILL, the client
// becomes `stopped` with no child, and the exit handler is told how it ended. stop() closes
// the child's input, sends SIGTERM to its process group and waits for the reading thread,
// which gives the child that grace, kills what is left and reaps it. Every child started is
// reaped, and no reading thread outlives the client.
//
// Threads: the handlers run on the reading thread. From inside one, stop() and start() may be
// called: stop() then does not wait for that thread (it ends once the handler returns, after
// reaping its child), and a later start() or stop() on another thread, or the destructor,
// joins it. A handler must not wait for a thread that is in start(), stop() or the
// destructor, since those wait for the reading thread; and the client must not be destroyed
// from inside its own handler. No Qt.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connectors/codex_app_server_client.h"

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
  // Joins the reading threads of earlier children, all ended or ending; the calling thread's
  // own is kept for later.
  void joinReaders() noexcept;

  std::shared_ptr<Shared> m_shared;
  std::mutex m_readersMutex;  // guards m_readers; never held while joining
  std::vector<std::thread> m_readers;
};

}  // namespace zembrol
