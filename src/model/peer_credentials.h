#pragma once
// Who is at the other end of a connected Unix-domain socket. Every socket that carries hooks,
// approvals or the user's words is checked with this, on both sides: only a peer running as
// the expected user (normally ourselves) is talked to. No Qt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zembrol::unixpeer {

struct Credentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
};

// The peer's process and user as the kernel recorded them at connect time (SO_PEERCRED), not
// the socket file's owner; nothing when the system cannot tell.
std::optional<Credentials> credentials(int fd);

// True only when the kernel names `expectedUid` as the peer's user.
bool isUser(int fd, std::uint32_t expectedUid);

// A stream socket connected to `path` and kept only when its peer is `expectedUid`: the
// descriptor (close-on-exec), or -1 when the path is longer than `maxPathBytes`, nothing
// listens there, or someone else does.
int connectToUser(const std::string& path, std::size_t maxPathBytes, std::uint32_t expectedUid);

// The user this process acts as: what a peer must be unless a test injects another id.
std::uint32_t currentUser();

}  // namespace zembrol::unixpeer
