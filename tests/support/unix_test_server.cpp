/*
 * Plays the server end of Unix sockets in two ways. UnixTestServer listens in the test's own
 * process and hands each accepted connection to a UnixPeer, which owns the descriptor and closes
 * it. ForeignUserServer forks a child that listens under another user id and talks to the parent
 * over two pipes: one byte once it listens, then one byte per accepted connection. Both listen
 * through listenAt, and the timed waits go through readable.
 */
#include "support/unix_test_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zembrol::testing {
namespace {

// A hangup also counts as readable, so callers learn of a closed peer from the read that follows.
// An interrupted poll starts again with the full timeout.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

int listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // On Linux sun_path holds 108 bytes, so a path of 107 still leaves the terminating zero that the
  // zeroed struct provides, and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // bind fails when the path exists, so a socket file left by an earlier run has to be unlinked
  // first.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

UnixPeer::~UnixPeer() { close(); }

bool UnixPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> UnixPeer::readSome(std::chrono::milliseconds timeout) {
  if (!readable(m_fd, timeout)) return std::nullopt;
  std::string block(65'536, '\0');
  ssize_t n;
  do {
    n = ::recv(m_fd, block.data(), block.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A receive error reads as end of stream, so closedByClient also takes a reset connection as
  // closed.
  if (n < 0) return std::string();
  block.resize(static_cast<std::size_t>(n));
  return block;
}

std::optional<std::string> UnixPeer::readExactly(std::size_t count,
                                                 std::chrono::milliseconds timeout) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (bytes.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(m_fd, left)) return std::nullopt;
    // The block is only as large as what is still missing, so bytes after `count` stay in the
    // socket for the next read.
    std::string block(count - bytes.size(), '\0');
    const ssize_t n = ::recv(m_fd, block.data(), block.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return std::nullopt;
    bytes.append(block.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

bool UnixPeer::closedByClient(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto bytes = readSome(left);
    if (!bytes) return false;
    if (bytes->empty()) return true;
  }
}

void UnixPeer::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// m_path is declared before m_fd, so it already holds the moved path when listenAt reads it.
UnixTestServer::UnixTestServer(std::string path) : m_path(std::move(path)), m_fd(listenAt(m_path)) {
  if (m_fd < 0)
    throw std::runtime_error("cannot listen at " + m_path + ": " + std::strerror(errno));
}

UnixTestServer::~UnixTestServer() { close(); }

std::optional<UnixPeer> UnixTestServer::accept(std::chrono::milliseconds timeout) {
  if (m_fd < 0 || !readable(m_fd, timeout)) return std::nullopt;
  const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return UnixPeer(fd);
}

bool UnixTestServer::hasWaitingClient() {
  return m_fd >= 0 && readable(m_fd, std::chrono::milliseconds(0));
}

void UnixTestServer::close() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
  ::unlink(m_path.c_str());
}

ForeignUserServer::ForeignUserServer(std::string path, std::uint32_t uid) {
  int report[2];
  int ready[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  m_child = ::fork();
  if (m_child == 0) {
    // Only system calls from here on: the parent has threads.
    ::close(report[0]);
    ::close(ready[0]);
    // The user id goes last: once root is given up, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    const int fd = listenAt(path);
    if (fd < 0) ::_exit(2);
    const char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(3);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      ::close(client);
      if (::write(report[1], &one, 1) != 1) ::_exit(0);
    }
  }
  ::close(report[1]);
  ::close(ready[1]);
  m_reports = report[0];
  char byte;
  // The parent has closed its own write ends, so a child that exits early shows as end of stream,
  // the read gives 0 and m_listening stays false without the full wait.
  m_listening = m_child > 0 && readable(ready[0], std::chrono::seconds(10)) &&
                ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

ForeignUserServer::~ForeignUserServer() {
  if (m_child > 0) {
    ::kill(m_child, SIGKILL);
    ::waitpid(m_child, nullptr, 0);
  }
  if (m_reports >= 0) ::close(m_reports);
}

// `count` is a total since construction: after a wait for 1, a wait for 3 needs two more bytes.
// One read may take several bytes, and the surplus stays in m_accepts for later calls.
bool ForeignUserServer::waitForAccepts(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (m_accepts < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(m_reports, left)) return false;
    char bytes[16];
    const ssize_t n = ::read(m_reports, bytes, sizeof bytes);
    if (n < 1) return false;
    m_accepts += static_cast<int>(n);
  }
  return true;
}

}  // namespace zembrol::testing
