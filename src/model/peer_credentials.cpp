/*
 * Asks the kernel who is at the other end of a Unix socket and compares that user with the
 * expected one. connectToUser applies the check right after connecting, before the caller gets the
 * descriptor, which the caller must then close.
 */
#include "model/peer_credentials.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace zembrol::unixpeer {

std::optional<Credentials> credentials(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    return std::nullopt;
  }
  return Credentials{static_cast<std::int32_t>(peer.pid), static_cast<std::uint32_t>(peer.uid)};
}

bool isUser(int fd, std::uint32_t expectedUid) {
  const auto peer = credentials(fd);
  return peer && peer->uid == expectedUid;
}

int connectToUser(const std::string& path, std::size_t maxPathBytes, std::uint32_t expectedUid) {
  sockaddr_un address{};
  // Strictly shorter than sun_path, to leave room for the closing zero: with Linux's 108 bytes,
  // 107 fit and 108 are refused.
  if (path.size() > maxPathBytes || path.size() >= sizeof address.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Counts the closing zero, already there from the zeroed address.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      !isUser(fd, expectedUid)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint32_t currentUser() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace zembrol::unixpeer
