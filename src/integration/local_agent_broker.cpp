#include "integration/local_agent_broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "integration/envelope_framer.h"
#include "integration/hook_protocol.h"
#include "model/app_paths.h"
#include "model/log.h"
#include "model/memory_release.h"
#include "model/peer_credentials.h"

namespace zembrol {

// ---------------------------------------------------------------------------------------------
// Errors

AgentBrokerError::AgentBrokerError(AgentBrokerErrorCode code, int errnoValue)
    : std::runtime_error(describe(code, errnoValue)), m_code(code), m_errno(errnoValue) {}

std::string AgentBrokerError::describe(AgentBrokerErrorCode code, int errnoValue) {
  const auto withErrno = [errnoValue](const char* name) {
    return std::string(name) + "(" + std::to_string(errnoValue) + ")";
  };
  switch (code) {
    case AgentBrokerErrorCode::createSocket:
      return withErrno("createSocket");
    case AgentBrokerErrorCode::bind:
      return withErrno("bind");
    case AgentBrokerErrorCode::listen:
      return withErrno("listen");
    case AgentBrokerErrorCode::invalidPath:
      return "invalidPath";
    case AgentBrokerErrorCode::peerRejected:
      return "peerRejected";
    case AgentBrokerErrorCode::invalidHandshake:
      return "invalidHandshake";
    case AgentBrokerErrorCode::oversizedMessage:
      return "oversizedMessage";
    case AgentBrokerErrorCode::invalidJSON:
      return "invalidJSON";
    case AgentBrokerErrorCode::replay:
      return "replay";
    case AgentBrokerErrorCode::addressInUse:
      return "Another Zembrol is already running and owns the agent socket";
    case AgentBrokerErrorCode::accept:
      return withErrno("accept");
    case AgentBrokerErrorCode::envelopeTimeout:
      return "envelopeTimeout";
    case AgentBrokerErrorCode::tooManyParked:
      return "tooManyParked";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Replay guard

bool BrokerReplayGuard::accept(const std::string& nonce, MonotonicTime now) {
  if (nonce.size() > kMaxNonceBytes) return false;
  std::lock_guard lock(m_mutex);
  while (!m_byAge.empty() && now - m_byAge.front().first >= kLifetime) {
    m_nonces.erase(m_byAge.front().second);
    m_byAge.pop_front();
  }
  if (m_nonces.contains(nonce) || m_nonces.size() >= kMaxRemembered) return false;
  m_nonces.insert(nonce);
  m_byAge.emplace_back(now, nonce);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reply box: hands the handler's answer to the connection thread.

struct BrokerReply::Box {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  std::optional<BrokerEnvelope> reply;
  // The waiting connection's eventfd, written when the reply comes or the connection must look
  // again: it waits on it and on its socket at once, so a parked request costs no wake-ups. The
  // connection owns it; -1 once it has stopped waiting.
  int wakeFd = -1;

  void watchWith(int fd) {
    std::lock_guard lock(mutex);
    wakeFd = fd;
  }
  void stopWatching() {
    std::lock_guard lock(mutex);
    wakeFd = -1;
  }
  void wake() {
    std::lock_guard lock(mutex);
    wakeLocked();
  }

  void finish(std::optional<BrokerEnvelope> value) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      reply = std::move(value);
      wakeLocked();
    }
    signalled.notify_all();
  }

  bool isDone() {
    std::lock_guard lock(mutex);
    return done;
  }

  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return signalled.wait_for(lock, timeout, [this] { return done; });
  }

  std::optional<BrokerEnvelope> take() {
    std::lock_guard lock(mutex);
    return std::move(reply);
  }

 private:
  void wakeLocked() const {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
  }
};

BrokerReply& BrokerReply::operator=(BrokerReply&& other) noexcept {
  if (this != &other) {
    if (m_box) m_box->finish(std::nullopt);
    m_box = std::move(other.m_box);
  }
  return *this;
}

BrokerReply::~BrokerReply() {
  if (m_box) m_box->finish(std::nullopt);
}

void BrokerReply::operator()(std::optional<BrokerEnvelope> reply) {
  if (m_box) m_box->finish(std::move(reply));
}

// ---------------------------------------------------------------------------------------------
// Shared state. Connection threads hold it by shared_ptr; the broker joins every one of them
// before it goes.

struct LocalAgentBroker::Core {
  EnvelopeHandler handler;
  BrokerOptions options;
  std::uint32_t expectedUid = 0;
  BrokerReplayGuard replayGuard;
  int wakeFd = -1;  // eventfd: wakes the accept loop (stop, or a connection moved on)

  mutable std::mutex mutex;
  std::condition_variable idle;
  bool acceptStopping = false;
  bool shuttingDown = false;
  BrokerStatus status;
  std::size_t active = 0;
  std::size_t sending = 0;
  std::size_t parked = 0;
  std::size_t prompt = 0;
  std::uint64_t nextConnectionId = 0;
  std::map<std::uint64_t, CancellationSource> connections;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> finished;  // threads that ended and wait to be joined

  std::mutex logMutex;
  std::map<std::pair<AgentBrokerErrorCode, pid_t>, MonotonicTime> lastRefusalLogged;
  std::optional<MonotonicTime> lastFullLogged;

  ~Core() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  const Clock& clock() const { return *options.clock; }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
  }
  bool isShuttingDown() {
    std::lock_guard lock(mutex);
    return shuttingDown;
  }
  int poll(pollfd* fds, nfds_t count, int timeout) const {
    return options.poll ? options.poll(fds, count, timeout) : ::poll(fds, count, timeout);
  }

  // Says why a connection was closed, once per reason and peer per interval. Never the
  // envelope's content: it may hold the nonce or what the user typed.
  void refused(AgentBrokerErrorCode reason, pid_t peer) {
    const MonotonicTime now = clock().monotonicNow();
    {
      std::lock_guard lock(logMutex);
      const auto key = std::make_pair(reason, peer);
      const auto found = lastRefusalLogged.find(key);
      if (found != lastRefusalLogged.end() && now - found->second < options.refusalLogInterval) {
        return;
      }
      lastRefusalLogged[key] = now;
      if (lastRefusalLogged.size() > 4096) {  // many peers: forget the ones already quiet
        std::erase_if(lastRefusalLogged, [&](const auto& entry) {
          return now - entry.second >= options.refusalLogInterval;
        });
      }
    }
    logWarning("broker", "zembrol.broker refused reason=" + AgentBrokerError::describe(reason, 0) +
                             " pid=" + std::to_string(peer));
  }

  void sendingSlotsFull(std::size_t count) {
    const MonotonicTime now = clock().monotonicNow();
    {
      std::lock_guard lock(logMutex);
      if (lastFullLogged && now - *lastFullLogged < options.refusalLogInterval) return;
      lastFullLogged = now;
    }
    // New connections wait in the backlog until one of these delivers its envelope or times out.
    logWarning("broker", "zembrol.broker sending slots full count=" + std::to_string(count));
  }

  // Threads that have ended, taken out for joining.
  std::vector<std::thread> takeFinishedThreads() {
    std::vector<std::thread> done;
    std::lock_guard lock(mutex);
    for (std::uint64_t id : finished) {
      if (auto found = threads.find(id); found != threads.end()) {
        done.push_back(std::move(found->second));
        threads.erase(found);
      }
    }
    finished.clear();
    return done;
  }
};

namespace {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : m_fd(fd) {}
  ~ScopedFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ScopedFd(ScopedFd&& other) noexcept : m_fd(other.release()) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// Fills a Unix address; false when the path and its NUL do not fit.
bool makeAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof address.sun_path) return false;
  std::copy(path.begin(), path.end(), address.sun_path);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return true;
}

[[noreturn]] void throwFolderError(const char* what, const std::filesystem::path& folder,
                                   std::error_code code) {
  throw std::filesystem::filesystem_error(what, folder, code);
}

// mkdir -p with `mode` on every folder it creates.
void makeDirectories(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& component : folder) {
    partial /= component;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    throw std::filesystem::filesystem_error("cannot create folder", partial,
                                            std::error_code(errno, std::generic_category()));
  }
  if (!std::filesystem::is_directory(folder)) {
    throw std::filesystem::filesystem_error("not a folder", folder,
                                            std::make_error_code(std::errc::not_a_directory));
  }
}

// Creates `folder` (and its parents) and makes it private, on the folder itself: a symbolic
// link standing in its place is refused, never followed, as is anything that is not a folder
// or belongs to another user. Whoever controls this folder controls the socket the helpers
// trust. Returns the open folder.
ScopedFd openPrivateFolder(const std::filesystem::path& folder) {
  makeDirectories(folder.parent_path(), 0700);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throwFolderError("cannot create folder", folder,
                     std::error_code(errno, std::generic_category()));
  }
  struct stat entry {};
  if (::lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    throwFolderError("run folder is a symbolic link", folder,
                     std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  ScopedFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    const int error = errno;
    throwFolderError(error == ELOOP     ? "run folder is a symbolic link"
                     : error == ENOTDIR ? "run folder is not a folder"
                                        : "cannot open the run folder",
                     folder, std::error_code(error, std::generic_category()));
  }
  struct stat opens {};
  if (::fstat(opened.get(), &opens) != 0) {
    throwFolderError("cannot read the run folder", folder,
                     std::error_code(errno, std::generic_category()));
  }
  if (opens.st_uid != ::geteuid()) {
    throwFolderError("run folder belongs to another user", folder,
                     std::make_error_code(std::errc::permission_denied));
  }
  // Tightens a folder that already existed.
  if (::fchmod(opened.get(), 0700) != 0) {
    throwFolderError("cannot make the run folder private", folder,
                     std::error_code(errno, std::generic_category()));
  }
  return opened;
}

std::chrono::milliseconds remainingMs(MonotonicTime deadline, MonotonicTime now,
                                      std::chrono::milliseconds cap) {
  return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                    std::chrono::milliseconds(0), cap);
}

// What reading the envelope gave: its bytes, or why there are none (no reason: the peer left
// before sending anything, as the liveness probe of a starting instance does, or we stop).
struct EnvelopeRead {
  std::optional<std::string> bytes;
  std::optional<AgentBrokerErrorCode> refusal;
  std::size_t received = 0;
};

// Reads until one complete JSON object has arrived. Nothing on EOF before that, on more than
// the envelope limit, on anything that does not start like an object, or after a deadline: the
// first byte's (a connected peer that sends nothing must not hold a sending slot for long) or,
// from the first byte on, the whole envelope's (nor must one that stalls halfway).
EnvelopeRead readEnvelopeBytes(int fd, LocalAgentBroker::Core& core) {
  constexpr std::chrono::milliseconds kPollSlice{250};  // rechecks the (injectable) clock
  EnvelopeFramer framer;
  const MonotonicTime firstByteDeadline =
      core.clock().monotonicNow() + core.options.firstByteDeadline;
  std::optional<MonotonicTime> envelopeDeadline;  // set by the first byte
  std::vector<char> chunk(64 * 1024);
  std::size_t received = 0;
  const auto incomplete = [&]() -> EnvelopeRead {
    if (!envelopeDeadline) return {};
    return {std::nullopt, AgentBrokerErrorCode::invalidJSON, received};
  };
  while (framer.status() == EnvelopeFramer::Status::needMore) {
    const MonotonicTime now = core.clock().monotonicNow();
    if (core.isShuttingDown()) return {};
    const MonotonicTime due = envelopeDeadline.value_or(firstByteDeadline);
    if (now >= due) return {std::nullopt, AgentBrokerErrorCode::envelopeTimeout, received};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(remainingMs(due, now, kPollSlice).count()));
    if (ready < 0 && errno != EINTR) return incomplete();
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return incomplete();
    }
    if (n == 0) return incomplete();  // closed before the envelope was whole
    if (!envelopeDeadline) {
      envelopeDeadline = core.clock().monotonicNow() + core.options.envelopeDeadline;
    }
    received += static_cast<std::size_t>(n);
    framer.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  switch (framer.status()) {
    case EnvelopeFramer::Status::complete:
      return {framer.bytes(), std::nullopt, received};
    case EnvelopeFramer::Status::tooLarge:
      return {std::nullopt, AgentBrokerErrorCode::oversizedMessage, received};
    case EnvelopeFramer::Status::invalid:
    case EnvelopeFramer::Status::needMore:
      return {std::nullopt, AgentBrokerErrorCode::invalidJSON, received};
  }
  return {};
}

// True once the helper has closed its end (or the socket failed). Never blocks.
bool peerHungUp(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a helper that already left must not kill the application with SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Where a connection stands: each phase has its own bound. Moving on wakes the accept loop,
// which may be waiting for a free sending slot.
class ConnectionPhase {
 public:
  enum class Phase { sending, parked, prompt, done };
  explicit ConnectionPhase(LocalAgentBroker::Core& core) : m_core(core) {}
  ~ConnectionPhase() { moveTo(Phase::done); }
  ConnectionPhase(const ConnectionPhase&) = delete;
  ConnectionPhase& operator=(const ConnectionPhase&) = delete;

  // False when `next` is parked and the parked requests are at their bound.
  bool moveTo(Phase next) {
    {
      std::lock_guard lock(m_core.mutex);
      if (next == Phase::parked && m_core.parked >= m_core.options.maxParkedRequests) return false;
      if (counter(m_phase)) --*counter(m_phase);
      if (counter(next)) ++*counter(next);
      m_phase = next;
    }
    m_core.wake();
    return true;
  }

 private:
  std::size_t* counter(Phase phase) {
    switch (phase) {
      case Phase::sending:
        return &m_core.sending;
      case Phase::parked:
        return &m_core.parked;
      case Phase::prompt:
        return &m_core.prompt;
      case Phase::done:
        return nullptr;
    }
    return nullptr;
  }

  LocalAgentBroker::Core& m_core;
  Phase m_phase = Phase::sending;  // counted by the accept loop when it accepted
};

// Past this many bytes received, a connection gives free memory back as it ends.
constexpr std::size_t kReleaseAfterEnvelopeBytes = 256 * 1024;

// One connection, start to end; every early return closes without writing anything.
void serveConnection(LocalAgentBroker::Core& core, int fd, const CancellationSource& cancel) {
  ConnectionPhase phase(core);
  const auto peer = unixpeer::credentials(fd);
  const pid_t pid = peer ? peer->pid : 0;
  if (!peer || peer->uid != core.expectedUid) {
    core.refused(AgentBrokerErrorCode::peerRejected, pid);
    return;
  }

  // Runs last: a large envelope's memory, freed on this thread, goes back to the system.
  struct ReleaseAtEnd {
    std::size_t received = 0;
    ~ReleaseAtEnd() {
      if (received >= kReleaseAfterEnvelopeBytes) releaseFreedMemory();
    }
  } release;
  const EnvelopeRead read = readEnvelopeBytes(fd, core);
  release.received = read.received;
  if (!read.bytes) {
    phase.moveTo(ConnectionPhase::Phase::done);
    if (read.refusal) core.refused(*read.refusal, pid);
    return;
  }
  auto envelope = BrokerEnvelope::decode(*read.bytes);
  if (!envelope) {
    phase.moveTo(ConnectionPhase::Phase::done);
    core.refused(AgentBrokerErrorCode::invalidJSON, pid);
    return;
  }
  // A parked request gives its sending slot back: the next hooks must not wait behind it.
  const bool isRequest = envelope->kind == BrokerEnvelope::Kind::request;
  if (!phase.moveTo(isRequest ? ConnectionPhase::Phase::parked : ConnectionPhase::Phase::prompt)) {
    core.refused(AgentBrokerErrorCode::tooManyParked, pid);
    return;
  }
  if (envelope->version != hookprotocol::kEnvelopeVersion) {
    core.refused(AgentBrokerErrorCode::invalidHandshake, pid);
    return;
  }
  if (!core.replayGuard.accept(envelope->nonce, core.clock().monotonicNow())) {
    core.refused(AgentBrokerErrorCode::replay, pid);
    return;
  }

  const timeval sendTimeout{static_cast<time_t>(core.options.sendTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  // The acknowledgement goes before any handling, so nothing the application does holds up
  // the helper's short wait for it. A helper already gone is seen by the hang-up check below.
  if (isRequest && envelope->acknowledge) {
    sendAll(fd, BrokerEnvelope::pendingReceipt(envelope->nonce).encode() + "\n");
  }

  auto box = std::make_shared<BrokerReply::Box>();
  try {
    core.handler(std::move(*envelope), BrokerReply(box), cancel.token());
  } catch (const std::exception&) {
    // A failing handler is a handler without a reply: the helper gets a closed connection.
    return;
  }

  // The wait sleeps until the reply comes, the helper hangs up, the broker goes or the deadline
  // passes. A clock other than the machine's (a test's) may jump: it is read again each slice.
  const bool realClock = &core.clock() == &systemClock();
  constexpr std::chrono::milliseconds kClockSlice{250};
  constexpr std::chrono::milliseconds kLongestWait{std::numeric_limits<int>::max()};
  const ScopedFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wakeFd.get() < 0) {
    // Out of descriptors: as if the helper had gone, so the handler withdraws its request.
    CancellationSource(cancel).cancel();
    box->waitFor(core.options.cancelGrace);
    return;
  }
  box->watchWith(wakeFd.get());
  struct StopWatching {
    BrokerReply::Box& box;
    ~StopWatching() { box.stopWatching(); }
  } stopWatching{*box};
  cancel.token().onCancel([weak = std::weak_ptr<BrokerReply::Box>(box)] {
    if (const auto box = weak.lock()) box->wake();
  });
  const MonotonicTime deadline = core.clock().monotonicNow() + core.options.replyDeadline;
  for (;;) {
    if (box->isDone()) {
      const auto reply = box->take();
      if (!reply) return;
      const std::string encoded = reply->encode();
      if (encoded.size() > hookprotocol::kMaxEnvelopeBytes) return;
      sendAll(fd, encoded);
      return;
    }
    if (peerHungUp(fd) || cancel.isCancelled() || core.isShuttingDown()) {
      // Let the handler withdraw its request, then close whatever it produced.
      CancellationSource(cancel).cancel();
      box->waitFor(core.options.cancelGrace);
      return;
    }
    const MonotonicTime now = core.clock().monotonicNow();
    // Deadline: close without reply; the handler is not cancelled and runs on.
    if (now >= deadline) return;
    // POLLRDHUP, not POLLIN: bytes a helper sends after its envelope must not wake us.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wakeFd.get(), POLLIN, 0}};
    const int ready =
        ::poll(fds, 2,
               static_cast<int>(
                   remainingMs(deadline, now, realClock ? kLongestWait : kClockSlice).count()));
    if (ready < 0 && errno != EINTR) {
      CancellationSource(cancel).cancel();
      box->waitFor(core.options.cancelGrace);
      return;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      [[maybe_unused]] auto ignored = ::read(wakeFd.get(), &count, sizeof count);
    }
  }
}

void runConnection(std::shared_ptr<LocalAgentBroker::Core> core, int fd, std::uint64_t id,
                   CancellationSource cancel) {
  {
    ScopedFd connection(fd);
    serveConnection(*core, connection.get(), cancel);
  }
  {
    std::lock_guard lock(core->mutex);
    --core->active;
    core->connections.erase(id);
    core->finished.push_back(id);
  }
  core->idle.notify_all();
  core->wake();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Broker

LocalAgentBroker::LocalAgentBroker(std::string directoryName, EnvelopeHandler onEnvelope,
                                   BrokerOptions options)
    : m_core(std::make_shared<Core>()) {
  std::string base = options.applicationSupportDirectory;
  if (base.empty()) {
    auto found = applicationSupportDirectory();
    if (!found) throw std::runtime_error("no Application Support folder");
    base = *found;
  }
  m_socketPath = hookprotocol::brokerSocketPath(base, directoryName);
  m_core->expectedUid = options.expectedPeerUid.value_or(unixpeer::currentUser());
  m_core->handler = std::move(onEnvelope);
  m_core->options = std::move(options);
  m_core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_core->wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

LocalAgentBroker::~LocalAgentBroker() {
  stop();
  std::vector<CancellationSource> waiting;
  {
    std::lock_guard lock(m_core->mutex);
    m_core->shuttingDown = true;
    for (const auto& [id, source] : m_core->connections) waiting.push_back(source);
  }
  for (auto& source : waiting) source.cancel();
  std::map<std::uint64_t, std::thread> threads;
  {
    std::unique_lock lock(m_core->mutex);
    m_core->idle.wait(lock, [this] { return m_core->active == 0; });
    threads = std::move(m_core->threads);
    m_core->finished.clear();
  }
  for (auto& [id, thread] : threads) thread.join();
}

BrokerStatus LocalAgentBroker::status() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->status;
}

std::size_t LocalAgentBroker::activeConnections() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->active;
}

std::size_t LocalAgentBroker::sendingConnections() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->sending;
}

std::size_t LocalAgentBroker::parkedRequests() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->parked;
}

bool LocalAgentBroker::socketIsAlive(const std::string& path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!makeAddress(path, address, length)) return false;
  // Non-blocking: a hung instance with a full backlog must not stall our start-up. Only a
  // refusal or a missing file means nobody serves the socket.
  ScopedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

void LocalAgentBroker::start() {
  std::lock_guard lifecycle(m_lifecycleMutex);
  if (m_acceptThread.joinable()) {
    if (status().state != BrokerStatus::State::failed) return;
    stopLocked();  // serve again after a failure
  }

  const std::filesystem::path runFolder = std::filesystem::path(m_socketPath).parent_path();
  const ScopedFd folder = openPrivateFolder(runFolder);

  // One instance per socket: the lock closes the window between another instance's bind and
  // listen, where its socket would look stale to the probe below. The kernel releases it when
  // an instance dies, so a crash never leaves it behind.
  ScopedFd instanceLock(
      ::openat(folder.get(), "zembrol.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (instanceLock.get() < 0) {
    throw std::filesystem::filesystem_error("cannot open the instance lock",
                                            runFolder / "zembrol.lock",
                                            std::error_code(errno, std::generic_category()));
  }
  if (::flock(instanceLock.get(), LOCK_EX | LOCK_NB) != 0) {
    throw AgentBrokerError(AgentBrokerErrorCode::addressInUse);
  }

  struct stat existing {};
  if (::lstat(m_socketPath.c_str(), &existing) == 0) {
    if (socketIsAlive(m_socketPath)) throw AgentBrokerError(AgentBrokerErrorCode::addressInUse);
    ::unlink(m_socketPath.c_str());  // left behind by an instance that crashed
  }

  ScopedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throw AgentBrokerError(AgentBrokerErrorCode::createSocket, errno);

  sockaddr_un address;
  socklen_t length = 0;
  if (!makeAddress(m_socketPath, address, length)) {
    throw AgentBrokerError(AgentBrokerErrorCode::invalidPath);
  }
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    throw AgentBrokerError(AgentBrokerErrorCode::bind, errno);
  }
  ::chmod(m_socketPath.c_str(), 0600);
  struct stat bound {};
  if (::stat(m_socketPath.c_str(), &bound) == 0) m_ownedInode = bound.st_ino;

  // A burst of hooks from several agents queues here while the sending slots are full.
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    throw AgentBrokerError(AgentBrokerErrorCode::listen, errno);
  }
  // Non-blocking so the accept loop never sits in accept(); it waits in poll() instead.
  ::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);

  {
    std::lock_guard lock(m_core->mutex);
    m_core->acceptStopping = false;
    m_core->status = {BrokerStatus::State::listening, std::nullopt};
  }
  m_instanceLock = instanceLock.release();
  m_acceptThread = std::thread([this, fd = listener.release()] { acceptLoop(fd); });
}

void LocalAgentBroker::stop() {
  std::lock_guard lifecycle(m_lifecycleMutex);
  stopLocked();
}

void LocalAgentBroker::stopLocked() {
  if (m_acceptThread.joinable()) {
    {
      std::lock_guard lock(m_core->mutex);
      m_core->acceptStopping = true;
    }
    m_core->wake();
    m_acceptThread.join();  // the loop closes the listening socket as it ends
  }
  {
    std::lock_guard lock(m_core->mutex);
    m_core->status = {};
  }
  const auto owned = std::exchange(m_ownedInode, std::nullopt);
  struct stat current {};
  // Another instance may have put its own socket here since; that one is not ours to remove.
  if (owned && ::stat(m_socketPath.c_str(), &current) == 0 && current.st_ino == *owned) {
    ::unlink(m_socketPath.c_str());
  }
  // Released last, once the socket file is gone: the next instance may start from here.
  if (m_instanceLock >= 0) ::close(std::exchange(m_instanceLock, -1));
}

void LocalAgentBroker::abandonSocket() {
  // m_ownedInode is written only before this thread starts and after it is joined.
  struct stat current {};
  if (m_ownedInode && ::stat(m_socketPath.c_str(), &current) == 0 &&
      current.st_ino == *m_ownedInode) {
    ::unlink(m_socketPath.c_str());
  }
}

void LocalAgentBroker::acceptLoop(int listenerFd) {
  ScopedFd listener(listenerFd);
  Core& core = *m_core;
  MonotonicTime backOffUntil{};
  const auto fail = [&](int error) {
    // Nobody would answer the socket any more: close it and take its file away, so helpers
    // find no application and leave their agents to ask for themselves.
    const AgentBrokerError failure(AgentBrokerErrorCode::accept, error);
    ::close(listener.release());
    abandonSocket();
    {
      std::lock_guard lock(core.mutex);
      core.status = {BrokerStatus::State::failed, failure};
    }
    logWarning("broker", "zembrol.broker accept failed reason=" + std::string(failure.what()));
    if (core.options.onFailure) core.options.onFailure(failure);
  };
  for (;;) {
    for (std::thread& done : core.takeFinishedThreads()) done.join();
    bool room = false;
    bool full = false;
    {
      std::lock_guard lock(core.mutex);
      if (core.acceptStopping) return;
      full = core.sending >= core.options.maxSendingConnections;
      room = !full && core.prompt < core.options.maxPromptReplies;
    }
    if (full) core.sendingSlotsFull(core.options.maxSendingConnections);
    // While no connection may be taken (or accept ran out of descriptors) only the wake-up
    // descriptor is watched: pending connections wait in the backlog and the loop uses no CPU.
    const auto now = std::chrono::steady_clock::now();
    const bool backingOff = now < backOffUntil;
    pollfd fds[2] = {{core.wakeFd, POLLIN, 0}, {listener.get(), POLLIN, 0}};
    const nfds_t count = room && !backingOff ? 2 : 1;
    const int timeout =
        backingOff
            ? static_cast<int>(remainingMs(backOffUntil, now, std::chrono::seconds(1)).count())
            : -1;
    if (core.poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }

    if (fds[0].revents & POLLIN) {
      std::uint64_t ignored;
      [[maybe_unused]] auto n = ::read(core.wakeFd, &ignored, sizeof ignored);
    }
    if (count < 2) continue;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return fail(EBADF);
    if (!(fds[1].revents & POLLIN)) continue;

    for (;;) {
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          backOffUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          break;
        }
        return fail(errno);
      }
      CancellationSource cancel;
      bool slotsLeft = true;
      try {
        std::lock_guard lock(core.mutex);
        const std::uint64_t id = core.nextConnectionId++;
        // Registered before it can end, so the loop above always finds it to join.
        core.threads.emplace(id, std::thread(runConnection, m_core, fd, id, cancel));
        core.connections.emplace(id, cancel);
        ++core.active;
        ++core.sending;
        slotsLeft = core.sending < core.options.maxSendingConnections &&
                    core.prompt < core.options.maxPromptReplies;
      } catch (const std::system_error&) {
        ::close(fd);  // no thread: as with too few descriptors, try again shortly
        backOffUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        break;
      }
      if (!slotsLeft) break;
    }
  }
}

}  // namespace zembrol
