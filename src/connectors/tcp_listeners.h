#pragma once
// The TCP sockets in LISTEN that processes hold open, read from /proc: each process's open
// descriptors (/proc/<pid>/fd) matched by inode against the tables of its network namespace
// (/proc/<pid>/net/tcp and tcp6). Only processes whose descriptors we may read are seen, which
// for an ordinary user means its own. No Qt, no child process.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/cancellation.h"
#include "model/process_info.h"

namespace zembrol::tcplisteners {

struct Listener {
  ProcessID pid = 0;
  std::string command;  // /proc/<pid>/comm
  std::string user;     // login name of the process's owner, or its uid where it has none
  int fd = -1;
  std::uint64_t inode = 0;
  bool ipv6 = false;
  std::string address;  // "127.0.0.1", "[::1]", or "*" for any address
  int port = 0;
};

// The listeners of processes whose command starts with `commandPrefix`, by process id and then
// descriptor. Stops early (with what it has) once `token` is cancelled.
std::vector<Listener> find(std::string_view commandPrefix, const CancellationToken& token);

// The listeners as `lsof -nP +c0 -iTCP -sTCP:LISTEN` prints them: a header, then a line each.
std::string lsofText(const std::vector<Listener>& listeners);

}  // namespace zembrol::tcplisteners
