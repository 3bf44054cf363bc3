#include "model/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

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

std::uint32_t currentUser() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace zembrol::unixpeer
