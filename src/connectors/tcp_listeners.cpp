/*
 * Finds listening TCP sockets by joining two views of /proc on the socket's inode: the descriptor
 * links of a process, and the tcp and tcp6 tables seen through that same process. find() makes
 * this join for each process whose command matches a prefix and adds the owners from both sides.
 * listeningInodes() skips the join and returns just the inodes of our own tables. A row or process
 * that cannot be read or parsed is passed over, so one bad entry does not end the scan.
 */
#include "connectors/tcp_listeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "model/file_io.h"
#include "model/text.h"

namespace zembrol::tcplisteners {
namespace {

// One row of a table. parseLocalAddress() fills all but the uid, which readTable() sets from
// another column before the row is stored.
struct Socket {
  bool ipv6 = false;
  std::string address;
  int port = 0;
  uid_t uid = 0;
};

// Up to `limit` bytes of a file under the process's directory; nothing when it cannot be read.
std::optional<std::string> readSmall(int processDir, const char* name, std::size_t limit) {
  const fileio::UniqueFd file(::openat(processDir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return std::nullopt;
  std::string bytes(limit, '\0');
  std::size_t used = 0;
  // One read may return less than asked, so reading goes on to the end of the file or to the
  // limit. A longer file is cut at the limit, not refused.
  while (used < limit) {
    const ssize_t n = ::read(file.get(), bytes.data() + used, limit - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += std::size_t(n);
  }
  bytes.resize(used);
  return bytes;
}

// The kernel prints each 32-bit word of an address in the machine's own byte order.
std::optional<std::uint32_t> addressWord(std::string_view hex) {
  const auto word = text::wholeInteger<std::uint32_t>(hex, 16);
  // Eight digits are required, so a shorter number is refused even when it parses.
  if (!word || hex.size() != 8) return std::nullopt;
  return word;
}

// "0100007F:1F90" -> 127.0.0.1 and 8080; IPv6 addresses in brackets, any address as "*".
std::optional<Socket> parseLocalAddress(std::string_view text, bool ipv6) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const auto port = text::wholeInteger<int>(text.substr(colon + 1), 16);
  if (!port) return std::nullopt;
  Socket socket{ipv6, {}, *port};
  char buffer[INET6_ADDRSTRLEN] = {};
  if (!ipv6) {
    const auto word = addressWord(hex);
    if (!word) return std::nullopt;
    in_addr address{};
    // No byte swap is needed: on a little-endian machine "0100007F" parses to 0x0100007F, which
    // lies in memory as 7F 00 00 01, the network order of 127.0.0.1.
    address.s_addr = *word;
    if (address.s_addr == INADDR_ANY) {
      socket.address = "*";
    } else if (::inet_ntop(AF_INET, &address, buffer, sizeof buffer)) {
      socket.address = buffer;
    } else {
      return std::nullopt;
    }
    return socket;
  }
  if (hex.size() != 32) return std::nullopt;
  in6_addr address{};
  for (int i = 0; i < 4; ++i) {
    // The swap is undone within each word, not over the whole address. On a little-endian machine
    // ::1 is printed as three zero words and "01000000", whose bytes in memory are 00 00 00 01.
    const auto word = addressWord(hex.substr(std::size_t(i) * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(address.s6_addr + i * 4, &*word, 4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) {
    socket.address = "*";
  } else if (::inet_ntop(AF_INET6, &address, buffer, sizeof buffer)) {
    socket.address = "[" + std::string(buffer) + "]";
  } else {
    return std::nullopt;
  }
  return socket;
}

// The sockets in LISTEN (state 0A) of one table, by inode, with their owners.
void readTable(int processDir, const char* name, bool ipv6, std::map<std::uint64_t, Socket>& out) {
  fileio::UniqueFd fd(::openat(processDir, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  FILE* table = ::fdopen(fd.get(), "r");
  if (!table) return;
  // The stream owns the descriptor from here and fclose() closes it. Released any earlier, it
  // would leak when fdopen() fails.
  fd.release();
  char* line = nullptr;
  std::size_t capacity = 0;
  bool header = true;
  while (::getline(&line, &capacity, table) > 0) {
    if (std::exchange(header, false)) continue;
    std::istringstream fields(line);
    // The columns are taken by position. The queue pair and the timer pair are each joined by a
    // colon, so each reads as one word, which puts the uid eighth and the inode tenth.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;
    const auto number = text::wholeInteger<std::uint64_t>(inode);
    const auto owner = text::wholeInteger<uid_t>(uid);
    auto socket = parseLocalAddress(local, ipv6);
    // Inode 0 names no socket that a descriptor could be matched to.
    if (!number || *number == 0 || !owner || !socket) continue;
    socket->uid = *owner;
    out.emplace(*number, *socket);
  }
  std::free(line);
  std::fclose(table);
}

// The "Uid:" line of /proc/<pid>/status: real, effective, saved and file system ids. One user
// when they agree; none while a process is between identities, or when the line is missing.
std::optional<uid_t> processUser(int processDir) {
  const auto status = readSmall(processDir, "status", 16 * 1024);
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::string word;
    std::optional<uid_t> user;
    int count = 0;
    while (fields >> word) {
      const auto id = text::wholeInteger<uid_t>(word);
      // Each id is compared with the one before: "1000 1000 1000 1000" gives 1000, while "1000 0 0
      // 0" gives none at the second word.
      if (!id || (user && *user != *id)) return std::nullopt;
      user = id;
      ++count;
    }
    return count == 4 ? user : std::nullopt;
  }
  return std::nullopt;
}

// The process's descriptors that are sockets, as (descriptor, inode), in descriptor order.
std::vector<std::pair<int, std::uint64_t>> socketDescriptors(int processDir) {
  std::vector<std::pair<int, std::uint64_t>> sockets;
  fileio::UniqueFd fdDir(::openat(processDir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fdDir.get() < 0) return sockets;  // not ours to read, or gone
  DIR* fds = ::fdopendir(fdDir.get());
  if (!fds) return sockets;
  // The stream owns the descriptor now, but the number stays valid for readlinkat() until
  // closedir().
  const int dirFd = fdDir.release();
  while (const dirent* entry = ::readdir(fds)) {
    // "." and ".." are not numbers and drop out here.
    const auto fd = text::wholeInteger<int>(entry->d_name);
    if (!fd) continue;
    char target[64];
    // readlinkat() writes no terminating zero, so the link's length comes from n alone.
    // "socket:[4026]" yields inode 4026; links to files or pipes fail the prefix test.
    const ssize_t n = ::readlinkat(dirFd, entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, std::size_t(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with("]")) continue;
    const auto inode = text::wholeInteger<std::uint64_t>(
        link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
    if (inode) sockets.emplace_back(*fd, *inode);
  }
  ::closedir(fds);
  // readdir() promises no order; sorting the pairs puts the lowest descriptor first.
  std::sort(sockets.begin(), sockets.end());
  return sockets;
}

}  // namespace

std::vector<Listener> find(std::string_view commandPrefix, const CancellationToken& token,
                           const std::string& procRoot) {
  std::vector<Listener> listeners;
  for (const ProcessID pid : runningProcessIDs(procRoot)) {
    // Checked once per process, so a scan that is cancelled still finishes the process it is on.
    if (token.isCancelled()) break;
    // Everything of one process is read through one handle on its folder: a process that
    // ends meanwhile, and a new one given its id, cannot mix their answers.
    const fileio::UniqueFd dir(
        ::open((procRoot + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) continue;
    auto command = readSmall(dir.get(), "comm", 64);
    if (!command) continue;
    // The kernel ends the name with a newline, which would spoil a caller's exact comparison.
    if (command->ends_with('\n')) command->pop_back();
    if (!command->starts_with(commandPrefix)) continue;
    const auto sockets = socketDescriptors(dir.get());
    // Also the case when the descriptors may not be read. Leaving here saves parsing both tables
    // for a process that could match nothing.
    if (sockets.empty()) continue;
    // Without one agreed user the listener is still reported, but isOwnedBy() is then false for
    // every uid.
    const auto user = processUser(dir.get());
    std::map<std::uint64_t, Socket> listening;
    readTable(dir.get(), "net/tcp", false, listening);
    readTable(dir.get(), "net/tcp6", true, listening);
    // One listener per descriptor, not per socket: a socket held as descriptors 5 and 7 gives two
    // entries with the same inode and port. Sockets that are not in LISTEN have no row in the map
    // and are skipped.
    for (const auto& [fd, inode] : sockets) {
      const auto it = listening.find(inode);
      if (it == listening.end()) continue;
      const Socket& socket = it->second;
      listeners.push_back(
          {pid, *command, user, socket.uid, fd, inode, socket.ipv6, socket.address, socket.port});
    }
  }
  return listeners;
}

std::optional<std::vector<std::uint64_t>> listeningInodes(const std::string& procRoot) {
  const fileio::UniqueFd self(
      ::open((procRoot + "/self").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // None is kept for this failure; an empty list means that no listening row was found.
  if (self.get() < 0) return std::nullopt;
  std::map<std::uint64_t, Socket> listening;
  readTable(self.get(), "net/tcp", false, listening);
  readTable(self.get(), "net/tcp6", true, listening);
  std::vector<std::uint64_t> inodes;
  inodes.reserve(listening.size());
  // The map is walked in ascending inode order, so an unchanged set of sockets gives an equal
  // vector, whatever order the tables list them in.
  for (const auto& [inode, socket] : listening) inodes.push_back(inode);
  return inodes;
}

}  // namespace zembrol::tcplisteners
