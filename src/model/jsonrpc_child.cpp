#include "model/jsonrpc_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "model/line_framer.h"
#include "model/child_process.h"
#include "model/log.h"

namespace zembrol {

using SteadyClock = std::chrono::steady_clock;

// One child: its descriptors and process id. `input` and `wakeWrite` belong to whoever holds
// Shared::mutex; `output`, `wakeRead` and `pidFd` to the child's reading thread.
struct JsonRpcChild::Run {
  pid_t pid = -1;
  int pidFd = -1;  // readable once the child has exited; -1 where the kernel has none
  int input = -1;
  int output = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
};

struct JsonRpcChild::Shared {
  Options options;
  MessageHandler onMessage;
  ExitHandler onExit;  // guarded by mutex
  // One operation at a time; guards `run` and every write to a child's input.
  std::mutex mutex;
  std::shared_ptr<Run> run;  // the child held; none when stopped
  std::atomic<State> state{State::stopped};
  std::atomic<std::int64_t> nextID{1};
  // The replies awaited from the child held, by request id.
  std::mutex repliesMutex;
  std::map<std::int64_t, ReplyHandler> awaiting;  // guarded by repliesMutex
};

namespace {

using Shared = JsonRpcChild::Shared;
using Run = JsonRpcChild::Run;
using Failure = JsonRpcChildFailure;
using State = JsonRpcChildState;
using ExitHandler = JsonRpcChild::ExitHandler;
using ReplyHandler = JsonRpcChild::ReplyHandler;
using Options = JsonRpcChildOptions;

// "the Codex app-server" -> "The Codex app-server".
std::string sentenceStart(std::string name) {
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = char(name[0] - 'a' + 'A');
  return name;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a child that has gone raises SIGPIPE, which would end the application: the signal
// is blocked on this thread for the write and a pending one is taken away before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    m_wasBlocked = sigismember(&m_previous, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (m_wasBlocked) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t m_pipe;
  sigset_t m_previous;
  bool m_wasBlocked = false;
};

int pollMilliseconds(SteadyClock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
}

std::string writeFailureText(const Options& options, int error) {
  return "Could not write to " + options.programName + ": " + std::strerror(error);
}

// Writes the whole line to the child's (non-blocking) input before the deadline. Throws
// JsonRpcChildError(write). Shared::mutex held.
void writeLine(int fd, const std::string& line, const Options& options) {
  SigpipeBlock noSigpipe;
  std::string_view rest(line);
  const auto end = SteadyClock::now() + options.writeDeadline;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = end - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        throw JsonRpcChildError(Failure::write, sentenceStart(options.programName) +
                                                    " did not take the message in time.");
      }
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, pollMilliseconds(left)) < 0 && errno != EINTR) {
        throw JsonRpcChildError(Failure::write, writeFailureText(options, errno));
      }
      continue;
    }
    throw JsonRpcChildError(Failure::write, writeFailureText(options, n < 0 ? errno : EIO));
  }
}

// Sends on `run` while it is still the child held. Throws JsonRpcChildError.
void sendOn(Shared& shared, const std::shared_ptr<Run>& run, const JSONRPCMessage& message) {
  std::lock_guard lock(shared.mutex);
  if (!run || shared.run != run || run->input < 0) {
    throw JsonRpcChildError(Failure::notRunning,
                            sentenceStart(shared.options.programName) + " is not running.");
  }
  writeLine(run->input, message.dump() + "\n", shared.options);
}

// The reading thread's changes count only while its child is the one held: after stop() the
// client stays `stopped`.
void setState(Shared& shared, const std::shared_ptr<Run>& run, State state) {
  std::lock_guard lock(shared.mutex);
  if (shared.run == run) shared.state = state;
}

bool isCurrent(Shared& shared, const std::shared_ptr<Run>& run) {
  std::lock_guard lock(shared.mutex);
  return shared.run == run;
}

// How a child ended, in words for the log and the exit handler.
std::string describeExit(int status) {
  if (status >= 0 && WIFEXITED(status))
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (status >= 0 && WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

void warn(const Options& options, const std::string& text) {
  logWarning(options.logArea, options.logPrefix + " " + text);
}

// Whether `message` is a reply to "initialize" that gets "initialized".
bool completesHandshake(const Options& options, const JSONRPCMessage& message, bool& answered) {
  const double* id = message.id ? message.id->asNumber() : nullptr;
  if (!id || *id != 0) return false;
  switch (options.handshake) {
    case Options::Handshake::everyResult:
      return message.result.has_value();
    case Options::Handshake::firstReply:
      if (answered) return false;
      answered = true;
      return true;
  }
  return false;
}

// The handler awaiting `message`, taken from the awaited ones; none when it awaits nothing.
ReplyHandler takeAwaited(Shared& shared, const JSONRPCMessage& message) {
  const std::optional<std::int64_t> id = JsonRpcChild::replyID(message);
  if (!id) return nullptr;
  std::lock_guard lock(shared.repliesMutex);
  const auto awaited = shared.awaiting.find(*id);
  if (awaited == shared.awaiting.end()) return nullptr;
  ReplyHandler handler = std::move(awaited->second);
  shared.awaiting.erase(awaited);
  return handler;
}

// Decodes one line and hands it on. False when the child's output is to be dropped from now on.
bool handleLine(Shared& shared, const std::shared_ptr<Run>& run, const std::string& line,
                bool& initializeAnswered) {
  const Options& options = shared.options;
  const std::optional<JSONRPCMessage> message = JSONRPCMessage::parse(line);
  if (!message) {
    switch (options.undecodableLine) {
      case Options::UndecodableLine::skipped:
        logInfo(options.logArea, options.logPrefix + " undecodable line skipped bytes=" +
                                     std::to_string(line.size()));
        return true;
      case Options::UndecodableLine::fails:
        warn(options, "undecodable line bytes=" + std::to_string(line.size()));
        setState(shared, run, State::failed);
        return false;
    }
  }
  if (completesHandshake(options, *message, initializeAnswered)) {
    try {
      sendOn(shared, run,
             JSONRPCMessage{std::nullopt, "initialized", JSONValue(JSONValue::Object{}),
                            std::nullopt, std::nullopt});
      setState(shared, run, State::ready);
    } catch (const JsonRpcChildError& error) {
      warn(options, std::string("initialized failed error=") + error.what());
      setState(shared, run, State::failed);
      return false;
    }
  }
  if (!isCurrent(shared, run)) return false;
  if (ReplyHandler onReply = takeAwaited(shared, *message)) {
    onReply(*message);
  } else {
    shared.onMessage(*message);
  }
  return true;
}

// After a read that cannot go on: waits for stop() or the child's exit. True for the exit.
bool awaitStopOrExit(const Run& run) {
  for (;;) {
    pollfd fds[2] = {{run.wakeRead, POLLIN, 0}, {run.pidFd, POLLIN, 0}};
    const int ready = ::poll(fds, run.pidFd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents) return false;
    if (fds[1].revents) return true;
  }
}

// Reads the child's output until stop() wakes the thread (false) or the child ends by itself
// (true): its output ended, or it exited and what it left in the pipe has been read. Once
// reading has failed, the rest of the output is dropped, so the end is still seen.
bool readMessages(Shared& shared, const std::shared_ptr<Run>& run) {
  LineFramer framer(shared.options.maxLineBytes);
  bool initializeAnswered = false;
  bool dropping = false;
  bool exited = false;
  char chunk[65536];
  for (;;) {
    pollfd fds[3] = {{run->wakeRead, POLLIN, 0}, {run->output, POLLIN, 0}, {run->pidFd, POLLIN, 0}};
    const nfds_t count = run->pidFd >= 0 && !exited ? 3 : 2;
    // After the exit, only what is already in the pipe: the child's own commands may hold it open.
    const int ready = ::poll(fds, count, exited ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      setState(shared, run, State::failed);
      return awaitStopOrExit(*run);
    }
    if (fds[0].revents) return false;  // stop()
    if (ready == 0) return true;       // exited, and the pipe is drained
    if (count == 3 && fds[2].revents) exited = true;
    if (!fds[1].revents) continue;
    const ssize_t n = ::read(run->output, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      setState(shared, run, State::failed);
      return awaitStopOrExit(*run);
    }
    if (dropping) continue;
    framer.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    while (std::optional<LineFramer::Event> event = framer.next()) {
      if (event->kind == LineFramer::Event::Kind::overlong) {
        warn(shared.options,
             "line over limit skipped max=" + std::to_string(shared.options.maxLineBytes));
      } else if (!handleLine(shared, run, event->line, initializeAnswered)) {
        dropping = true;
        break;
      }
    }
  }
}

// Gives up the child held when it has ended by itself: the client is `stopped` with no child.
// False when stop() took it first. Returns the exit handler to tell.
bool releaseEnded(Shared& shared, const std::shared_ptr<Run>& run, ExitHandler& onExit) {
  std::lock_guard lock(shared.mutex);
  if (shared.run != run) return false;
  shared.run = nullptr;
  shared.state = State::stopped;
  closeFd(run->input);
  closeFd(run->wakeWrite);
  onExit = shared.onExit;
  return true;
}

// The whole life of one child after its launch, on its reading thread.
void runChild(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run) {
  ExitHandler onExit;
  const bool endedByItself = readMessages(*shared, run) && releaseEnded(*shared, run, onExit);
  closeFd(run->output);
  closeFd(run->wakeRead);
  // Its output is gone, so nothing it does can reach us: a child still running is ended too.
  if (endedByItself) ::kill(-run->pid, SIGTERM);
  // Also whatever the child started and left behind in its group.
  const int status = childprocess::endGroup(run->pid, run->pidFd, shared->options.exitGrace);
  closeFd(run->pidFd);
  if (!endedByItself) return;
  const std::string description = describeExit(status);
  warn(shared->options,
       "ended by itself pid=" + std::to_string(run->pid) + " how=\"" + description + "\"");
  if (onExit) onExit(description);
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close() {
    closeFd(read);
    closeFd(write);
  }
};

}  // namespace

JSONRPCMessage initializeRequest(const std::string& version, JSONValue::Object capabilities) {
  // Built member by member: nested brace lists of JSONValue trip GCC 12's
  // -Wmaybe-uninitialized.
  JSONValue::Object clientInfo;
  clientInfo.emplace("name", "zembrol");
  clientInfo.emplace("title", "Zembrol");
  clientInfo.emplace("version", version);
  JSONValue::Object params;
  params.emplace("clientInfo", std::move(clientInfo));
  params.emplace("capabilities", std::move(capabilities));
  JSONRPCMessage request;
  request.method = "initialize";
  request.params.emplace(std::move(params));
  return request;
}

JsonRpcChild::JsonRpcChild(MessageHandler onMessage, Options options)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->options = std::move(options);
  m_shared->options.initialize.id.emplace(0);
  m_shared->onMessage = std::move(onMessage);
}

JsonRpcChild::~JsonRpcChild() {
  stop();
  // From inside a handler the reading thread would have to join itself.
  assert(m_readers.empty() && "JsonRpcChild destroyed from inside its own handler");
}

JsonRpcChildState JsonRpcChild::state() const { return m_shared->state; }

std::int64_t JsonRpcChild::nextID() const { return m_shared->nextID; }

std::int64_t JsonRpcChild::takeNextID() { return m_shared->nextID++; }

int JsonRpcChild::processID() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->run ? m_shared->run->pid : -1;
}

std::optional<std::int64_t> JsonRpcChild::replyID(const JSONRPCMessage& message) {
  if (message.method || !(message.result || message.error) || !message.id) return std::nullopt;
  const double* id = message.id->asNumber();
  if (!id || !(*id >= -9.0e15 && *id <= 9.0e15) ||
      *id != static_cast<double>(static_cast<std::int64_t>(*id))) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*id);
}

void JsonRpcChild::start(const std::string& executable, const std::vector<std::string>& arguments,
                         ReplyHandler onInitialized) {
  {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->run) return;
  }
  joinReaders();
  {
    // The child's reading thread is joined: what an earlier child left awaiting goes.
    std::lock_guard lock(m_shared->repliesMutex);
    m_shared->awaiting.clear();
    if (onInitialized) m_shared->awaiting.emplace(0, std::move(onInitialized));
  }
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->run) return;
    m_shared->state = State::starting;

    Pipe input, output, wake;
    const auto fail = [&](int error) {
      input.close();
      output.close();
      wake.close();
      warn(m_shared->options,
           "launch failed path=" + executable + " error=" + std::strerror(error));
      throw JsonRpcChildError(Failure::launch,
                              "Could not start " + executable + ": " + std::strerror(error));
    };
    if (!input.open() || !output.open() || !wake.open()) fail(errno);

    // A group of its own, so that stop() reaches the commands the child runs too.
    std::vector<std::string> argStrings{executable};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argStrings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    childprocess::SpawnRequest request;
    request.path = executable.c_str();
    request.argv = argv.data();
    // The environment this process was given, without what it set for itself.
    std::vector<std::string> environment = childprocess::givenEnvironment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    request.envp = envp.data();
    request.grouping = childprocess::Grouping::processGroup;
    request.input = input.read;
    request.output = output.write;
    int pid = -1;
    const int spawnError = childprocess::spawn(pid, request);
    if (spawnError != 0) fail(spawnError);
    closeFd(input.read);
    closeFd(output.write);
    ::fcntl(input.write, F_SETFL, ::fcntl(input.write, F_GETFL) | O_NONBLOCK);

    run = std::make_shared<Run>();
    run->pid = pid;
    run->pidFd = childprocess::openPidFd(pid);
    run->input = input.write;
    run->output = output.read;
    run->wakeRead = wake.read;
    run->wakeWrite = wake.write;
    std::lock_guard readersLock(m_readersMutex);
    try {
      m_readers.emplace_back(runChild, m_shared, run);
    } catch (const std::exception& error) {
      // No thread to read or reap it: the child goes at once.
      childprocess::endGroup(pid, run->pidFd, std::chrono::milliseconds(0));
      closeFd(run->pidFd);
      closeFd(run->input);
      closeFd(run->output);
      wake.close();
      warn(m_shared->options, std::string("reader not started error=") + error.what());
      throw JsonRpcChildError(Failure::launch,
                              "Could not start " + executable + ": " + error.what());
    }
    m_shared->run = run;
    m_shared->state = State::initializing;
  }
  sendOn(*m_shared, run, m_shared->options.initialize);
}

void JsonRpcChild::send(const JSONRPCMessage& message) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(m_shared->mutex);
    run = m_shared->run;
  }
  sendOn(*m_shared, run, message);
}

std::int64_t JsonRpcChild::request(std::string method, std::optional<JSONValue> params,
                                   ReplyHandler onReply) {
  const std::int64_t id = takeNextID();
  if (onReply) {
    std::lock_guard lock(m_shared->repliesMutex);
    m_shared->awaiting.insert_or_assign(id, std::move(onReply));
  }
  try {
    send(JSONRPCMessage{JSONValue(static_cast<double>(id)), std::move(method), std::move(params),
                        std::nullopt, std::nullopt});
  } catch (...) {
    std::lock_guard lock(m_shared->repliesMutex);
    m_shared->awaiting.erase(id);
    throw;
  }
  return id;
}

void JsonRpcChild::stop() noexcept {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->state = State::stopped;
    if (const std::shared_ptr<Run> run = std::exchange(m_shared->run, nullptr)) {
      closeFd(run->input);
      ::kill(-run->pid, SIGTERM);
      // Wakes the reading thread; it reaps the child.
      closeFd(run->wakeWrite);
    }
  }
  joinReaders();
}

void JsonRpcChild::joinReaders() noexcept {
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(m_readersMutex);
    readers.swap(m_readers);
  }
  for (std::thread& reader : readers) {
    if (reader.get_id() != std::this_thread::get_id()) {
      reader.join();
      continue;
    }
    std::lock_guard lock(m_readersMutex);
    m_readers.push_back(std::move(reader));
  }
}

void JsonRpcChild::setExitHandler(ExitHandler handler) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->onExit = std::move(handler);
}

}  // namespace zembrol
