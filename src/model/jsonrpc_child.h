#pragma once
// JsonRpcChild: a program run as a child process that speaks JSON-RPC on its standard input
// and output, one JSON object per line (standard error discarded, environment and working
// folder inherited, in a process group of its own). The one JSON-RPC client of the project:
// the Codex app-server client and the Codex limits fetch are both this, with their own options.
//
// start() launches the program and sends the options' "initialize" request (id 0). One reading
// thread per child reads its standard output through a LineFramer, answers the reply to
// "initialize" with "initialized" (as the options' handshake says), and hands every message to
// the handler in the order of the lines. A request sent with request() has its reply matched
// to it here: the first reply with its id goes to the request's own reply handler instead. A line
// over the limit is skipped up to its line feed and reading goes on; a line that is not a JSON-RPC
// message is skipped, or sets `failed` and what the child writes after it is dropped unread (as the
// options say).
//
// A child that ends by itself (its output ends, or it exits) is reaped at once by the reading
// thread: the rest of its group gets SIGTERM and, after a short grace, SIGKILL, the client
// becomes `stopped` with no child, and the exit handler is told how it ended. stop() closes
// the child's input, sends SIGTERM to its process group and waits for the reading thread,
// which gives the child that grace, kills what is left and reaps it. Every child started is
// reaped, and no reading thread outlives the client.
//
// Threads: the handlers run on the reading thread. From inside one, send(), stop() and start()
// may be called: stop() then does not wait for that thread (it ends once the handler returns,
// after reaping its child), and a later start() or stop() on another thread, or the destructor,
// joins it. A handler must not wait for a thread that is in start(), stop() or the
// destructor, since those wait for the reading thread; and the client must not be destroyed
// from inside its own handler. No Qt.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model/jsonrpc_message.h"
#include "model/raw_enum.h"

namespace zembrol {

// `ready` once the child answered "initialize" and the client sent "initialized"; a line that
// does not decode gives `failed` (unless such lines are skipped). A child that ends by itself
// leaves the client `stopped` with no child.
enum class JsonRpcChildState { stopped, starting, initializing, ready, failed };
enum class JsonRpcChildFailure {
  launch,      // the executable could not be started
  notRunning,  // no child input: never started, or stopped
  write,       // writing to the child's input failed
};

template <>
struct RawEnumNames<JsonRpcChildState> {
  static constexpr std::array<std::string_view, 5> names{"stopped", "starting", "initializing",
                                                         "ready", "failed"};
};
template <>
struct RawEnumNames<JsonRpcChildFailure> {
  static constexpr std::array<std::string_view, 3> names{"launch", "notRunning", "write"};
};

// What start() and send() throw. what() is a text for the user: it names the program.
class JsonRpcChildError : public std::runtime_error {
 public:
  JsonRpcChildError(JsonRpcChildFailure failure, const std::string& description)
      : std::runtime_error(description), m_failure(failure) {}
  JsonRpcChildFailure failure() const { return m_failure; }

 private:
  JsonRpcChildFailure m_failure;
};

// An "initialize" request (its id is set by the client) whose "clientInfo" names Zembrol at
// `version`, with `capabilities`.
JSONRPCMessage initializeRequest(const std::string& version, JSONValue::Object capabilities);

struct JsonRpcChildOptions {
  // Which replies to "initialize" (id 0) are answered with "initialized".
  enum class Handshake {
    everyResult,  // each result, the first one making the client `ready`; an error reply is none
    firstReply,   // the first reply, a result or an error; later ones are only handed on
  };
  // What a line that is not a JSON-RPC message does.
  enum class UndecodableLine { fails, skipped };

  // The program's name in the texts of errors ("Could not write to <name>: ...").
  std::string programName = "the program";
  // Where the log lines go: the log's area and the start of each message.
  std::string logArea = "jsonrpc";
  std::string logPrefix = "zembrol.jsonrpc child";
  // Sent first, with id 0.
  JSONRPCMessage initialize;
  Handshake handshake = Handshake::everyResult;
  UndecodableLine undecodableLine = UndecodableLine::fails;
  // Longest line read from the child, not counting its line feed.
  std::size_t maxLineBytes = 1 << 20;
  // A child that does not take a message within this time fails the send.
  std::chrono::milliseconds writeDeadline{5000};
  // Between SIGTERM and SIGKILL, at stop or when the child's output has ended; stop() waits
  // this long at most for a child that ignores SIGTERM.
  std::chrono::milliseconds exitGrace{2000};
};

class JsonRpcChild {
 public:
  using State = JsonRpcChildState;
  using Options = JsonRpcChildOptions;
  // Receives each message read from the child, in order, on the reading thread; the next line
  // is read only after it returns.
  using MessageHandler = std::function<void(const JSONRPCMessage&)>;
  // Receives the reply (a result or an error) to one request, on the reading thread.
  using ReplyHandler = std::function<void(const JSONRPCMessage& reply)>;
  // Told once, on the reading thread, when the child ends by itself (its output ended without
  // stop()). The child has been reaped by then and the client is `stopped`; `description`
  // says how it ended ("exited with status 1", "killed by signal 9"). Never told once stop()
  // has returned.
  using ExitHandler = std::function<void(const std::string& description)>;

  JsonRpcChild(MessageHandler onMessage, Options options);
  // Stops the child, as stop() does, and joins every reading thread.
  ~JsonRpcChild();
  JsonRpcChild(const JsonRpcChild&) = delete;
  JsonRpcChild& operator=(const JsonRpcChild&) = delete;

  State state() const;
  // Id of the next request the caller sends: 1 for a new client, since "initialize" uses 0.
  std::int64_t nextID() const;
  // Returns nextID() and advances it by one.
  std::int64_t takeNextID();
  // Launches `executable` with `arguments` and sends "initialize". Does nothing while a child
  // runs. Throws JsonRpcChildError (launch) when the process cannot be started; the state
  // then stays `starting`. `onInitialized`, if given, takes the first reply to "initialize"
  // (after the handshake has answered it) in the message handler's place.
  void start(const std::string& executable, const std::vector<std::string>& arguments,
             ReplyHandler onInitialized = nullptr);
  // Writes the message and a line feed to the child's input. Throws JsonRpcChildError
  // (notRunning, also once the child has ended by itself; write).
  void send(const JSONRPCMessage& message);
  // Sends a request with the next id and returns the id. The first reply with that id goes to
  // `onReply`, if given, instead of the message handler; replies of an earlier child never do.
  // Throws as send() does, and `onReply` is then dropped.
  std::int64_t request(std::string method, std::optional<JSONValue> params, ReplyHandler onReply);
  // The id `message` answers when it is a reply (no method, a result or an error, an integral
  // number as its id); none otherwise.
  static std::optional<std::int64_t> replyID(const JSONRPCMessage& message);
  // Ends the read loop, closes the child's input, terminates the child and sets `stopped`.
  // May be called from inside a handler; otherwise it returns once the reading is over.
  void stop() noexcept;
  // Set before start(); replaces the one set before.
  void setExitHandler(ExitHandler handler);

  // The running child's process id, or -1; for logs and tests.
  int processID() const;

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
