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
#include <system_error>
#include <utility>
#include <vector>

#include "integration/envelope_framer.h"
#include "integration/hook_protocol.h"
#include "model/app_paths.h"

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
    case AgentBrokerErrorCode::createSocket: return withErrno("createSocket");
    case AgentBrokerErrorCode::bind: return withErrno("bind");
    case AgentBrokerErrorCode::listen: return withErrno("listen");
    case AgentBrokerErrorCode::invalidPath: return "invalidPath";
    case AgentBrokerErrorCode::peerRejected: return "peerRejected";
    case AgentBrokerErrorCode::invalidHandshake: return "invalidHandshake";
    case AgentBrokerErrorCode::oversizedMessage: return "oversizedMessage";
    case AgentBrokerErrorCode::invalidJSON: return "invalidJSON";
    case AgentBrokerErrorCode::replay: return "replay";
    case AgentBrokerErrorCode::addressInUse:
      return "Another Zembrol is already running and owns the agent socket";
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

  void finish(std::optional<BrokerEnvelope> value) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      reply = std::move(value);
    }
    signalled.notify_all();
  }

  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return signalled.wait_for(lock, timeout, [this] { return done; });
  }

  std::optional<BrokerEnvelope> take() {
    std::lock_guard lock(mutex);
    return std::move(reply);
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
// Shared state. Connection threads hold it by shared_ptr, so it outlives the broker object
// for as long as any of them still runs.

struct LocalAgentBroker::Core {
  EnvelopeHandler handler;
  BrokerOptions options;
  std::uint32_t expectedUid = 0;
  BrokerReplayGuard replayGuard;
  int wakeFd = -1;  // eventfd: wakes the accept loop (stop, or a connection finished)

  std::mutex mutex;
  std::condition_variable idle;
  bool acceptStopping = false;
  bool shuttingDown = false;
  std::size_t active = 0;
  std::uint64_t nextConnectionId = 0;
  std::map<std::uint64_t, CancellationSource> connections;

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
};

namespace {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : m_fd(fd) {}
  ~ScopedFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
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

std::chrono::milliseconds remainingMs(MonotonicTime deadline, MonotonicTime now,
                                      std::chrono::milliseconds cap) {
  return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                    std::chrono::milliseconds(0), cap);
}

// Reads until one complete JSON object has arrived. Nothing on EOF before that, on more than
// the envelope limit, on anything that does not start like an object, or after the deadline
// (a connected peer that sends nothing must not hold a connection slot for long).
std::optional<std::string> readEnvelopeBytes(int fd, LocalAgentBroker::Core& core) {
  constexpr std::chrono::milliseconds kPollSlice{250};  // rechecks the (injectable) clock
  EnvelopeFramer framer;
  const MonotonicTime deadline = core.clock().monotonicNow() + core.options.envelopeDeadline;
  std::vector<char> chunk(64 * 1024);
  while (framer.status() == EnvelopeFramer::Status::needMore) {
    const MonotonicTime now = core.clock().monotonicNow();
    if (now >= deadline || core.isShuttingDown()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(remainingMs(deadline, now, kPollSlice).count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;  // closed before the envelope was whole
    framer.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  if (framer.status() != EnvelopeFramer::Status::complete) return std::nullopt;
  return framer.bytes();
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

bool peerIsExpectedUser(int fd, std::uint32_t expectedUid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == expectedUid;
}

// One connection, start to end; every early return closes without writing anything.
void serveConnection(LocalAgentBroker::Core& core, int fd, const CancellationSource& cancel) {
  if (!peerIsExpectedUser(fd, core.expectedUid)) return;

  const auto bytes = readEnvelopeBytes(fd, core);
  if (!bytes) return;
  auto envelope = BrokerEnvelope::decode(*bytes);
  if (!envelope || envelope->version != hookprotocol::kEnvelopeVersion) return;
  if (!core.replayGuard.accept(envelope->nonce, core.clock().monotonicNow())) return;

  const timeval sendTimeout{static_cast<time_t>(core.options.sendTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

  auto box = std::make_shared<BrokerReply::Box>();
  try {
    core.handler(std::move(*envelope), BrokerReply(box), cancel.token());
  } catch (const std::exception&) {
    // A failing handler is a handler without a reply: the helper gets a closed connection.
    return;
  }

  const MonotonicTime deadline = core.clock().monotonicNow() + core.options.replyDeadline;
  while (core.clock().monotonicNow() < deadline) {
    if (box->waitFor(core.options.hangUpCheckInterval)) {
      const auto reply = box->take();
      if (!reply) return;
      const std::string encoded = reply->encode();
      if (encoded.size() > hookprotocol::kMaxEnvelopeBytes) return;
      sendAll(fd, encoded);
      return;
    }
    if (peerHungUp(fd) || core.isShuttingDown()) {
      // Let the handler withdraw its request, then close whatever it produced.
      CancellationSource(cancel).cancel();
      box->waitFor(core.options.cancelGrace);
      return;
    }
  }
  // Deadline: close without reply; the handler is not cancelled and runs on.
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
  m_core->expectedUid = options.expectedPeerUid.value_or(::geteuid());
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
  std::unique_lock lock(m_core->mutex);
  m_core->idle.wait(lock, [this] { return m_core->active == 0; });
}

std::size_t LocalAgentBroker::activeConnections() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->active;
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
  if (m_listener >= 0) return;

  const std::filesystem::path runFolder = std::filesystem::path(m_socketPath).parent_path();
  makeDirectories(runFolder, 0700);
  ::chmod(runFolder.c_str(), 0700);  // tighten a folder that already existed
  // Whoever controls this folder controls the socket the helpers trust.
  struct stat folder{};
  if (::lstat(runFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      folder.st_uid != ::geteuid() || (folder.st_mode & 077) != 0) {
    throw std::filesystem::filesystem_error("run folder is not private to this user", runFolder,
                                            std::make_error_code(std::errc::permission_denied));
  }

  // One instance per socket: the lock closes the window between another instance's bind and
  // listen, where its socket would look stale to the probe below. The kernel releases it when
  // an instance dies, so a crash never leaves it behind.
  ScopedFd instanceLock(::open((runFolder / "zembrol.lock").c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (instanceLock.get() < 0) {
    throw std::filesystem::filesystem_error("cannot open the instance lock", runFolder / "zembrol.lock",
                                            std::error_code(errno, std::generic_category()));
  }
  if (::flock(instanceLock.get(), LOCK_EX | LOCK_NB) != 0) {
    throw AgentBrokerError(AgentBrokerErrorCode::addressInUse);
  }

  struct stat existing{};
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
  struct stat bound{};
  if (::stat(m_socketPath.c_str(), &bound) == 0) m_ownedInode = bound.st_ino;

  if (::listen(listener.get(), 16) != 0) {
    throw AgentBrokerError(AgentBrokerErrorCode::listen, errno);
  }
  // Non-blocking so the accept loop never sits in accept(); it waits in poll() instead.
  ::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);

  {
    std::lock_guard lock(m_core->mutex);
    m_core->acceptStopping = false;
  }
  m_listener = listener.release();
  m_instanceLock = instanceLock.release();
  m_acceptThread = std::thread([this] { acceptLoop(); });
}

void LocalAgentBroker::stop() {
  std::lock_guard lifecycle(m_lifecycleMutex);
  if (m_acceptThread.joinable()) {
    {
      std::lock_guard lock(m_core->mutex);
      m_core->acceptStopping = true;
    }
    m_core->wake();
    m_acceptThread.join();
  }
  if (m_listener >= 0) {
    ::close(m_listener);
    m_listener = -1;
  }
  const auto owned = std::exchange(m_ownedInode, std::nullopt);
  struct stat current{};
  // Another instance may have put its own socket here since; that one is not ours to remove.
  if (owned && ::stat(m_socketPath.c_str(), &current) == 0 && current.st_ino == *owned) {
    ::unlink(m_socketPath.c_str());
  }
  // Released last, once the socket file is gone: the next instance may start from here.
  if (m_instanceLock >= 0) ::close(std::exchange(m_instanceLock, -1));
}

void LocalAgentBroker::acceptLoop() {
  Core& core = *m_core;
  MonotonicTime backOffUntil{};
  for (;;) {
    bool room = false;
    {
      std::lock_guard lock(core.mutex);
      if (core.acceptStopping) return;
      room = core.active < core.options.maxActiveConnections;
    }
    // While every slot is taken (or accept ran out of descriptors) only the wake-up descriptor
    // is watched: pending connections wait in the backlog and the loop uses no CPU.
    const auto now = std::chrono::steady_clock::now();
    const bool backingOff = now < backOffUntil;
    pollfd fds[2] = {{core.wakeFd, POLLIN, 0}, {m_listener, POLLIN, 0}};
    const nfds_t count = room && !backingOff ? 2 : 1;
    const int timeout =
        backingOff ? static_cast<int>(remainingMs(backOffUntil, now, std::chrono::seconds(1)).count()) : -1;
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) return;

    if (fds[0].revents & POLLIN) {
      std::uint64_t ignored;
      [[maybe_unused]] auto n = ::read(core.wakeFd, &ignored, sizeof ignored);
    }
    if (count < 2 || !(fds[1].revents & POLLIN)) continue;

    for (;;) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          backOffUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        break;
      }
      std::uint64_t id;
      CancellationSource cancel;
      bool full;
      {
        std::lock_guard lock(core.mutex);
        id = core.nextConnectionId++;
        core.connections.emplace(id, cancel);
        full = ++core.active >= core.options.maxActiveConnections;
      }
      try {
        std::thread(runConnection, m_core, fd, id, cancel).detach();
      } catch (const std::system_error&) {
        ::close(fd);
        std::lock_guard lock(core.mutex);
        --core.active;
        core.connections.erase(id);
        break;
      }
      if (full) break;
    }
  }
}

}  // namespace zembrol
