#pragma once
// The TCP sockets in LISTEN that processes hold open, read from /proc: each process's open
// descriptors (/proc/<pid>/fd) matched by inode against the tables of its network namespace
// (/proc/<pid>/net/tcp and tcp6). Only processes whose descriptors we may read are seen, which
// for an ordinary user means its own. Owners are numbers read from the kernel, never text a
// process chooses (its name may hold spaces, digits and a user's name). No Qt, no child process.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/cancellation.h"
#include "model/process_info.h"

namespace zembrol::tcplisteners {

struct Listener {
  ProcessID pid = 0;
  std::string command;  // /proc/<pid>/comm: for choosing and logging, never for trust
  // The process's user (/proc/<pid>/status "Uid:"), when its real, effective, saved and file
  // system ids agree; none for a process between identities.
  std::optional<uid_t> processUid;
  uid_t socketUid = 0;  // the socket's owner in its table
  int fd = -1;
  std::uint64_t inode = 0;
  bool ipv6 = false;
  std::string address;  // "127.0.0.1", "[::1]", or "*" for any address
  int port = 0;

  // Held by `uid` by every number the kernel gives: the process and the socket.
  bool isOwnedBy(uid_t uid) const { return processUid == uid && socketUid == uid; }
  bool operator==(const Listener&) const = default;
};

// The listeners of processes whose command starts with `commandPrefix`, by process id and then
// descriptor. Stops early (with what it has) once `token` is cancelled. `procRoot` is where
// /proc is mounted (tests give a made-up tree).
std::vector<Listener> find(std::string_view commandPrefix, const CancellationToken& token,
                           const std::string& procRoot = "/proc");

// The inodes of the sockets in LISTEN in our own network namespace (/proc/self/net/tcp and
// tcp6), in order: a server that starts or stops listening changes them. Two small reads, where
// find() reads every process. None when /proc cannot be opened.
std::optional<std::vector<std::uint64_t>> listeningInodes(const std::string& procRoot = "/proc");

}  // namespace zembrol::tcplisteners
