#include "connectors/tcp_listeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "model/text.h"

namespace zembrol::tcplisteners {
namespace {

struct Socket {
  bool ipv6 = false;
  std::string address;
  int port = 0;
};

// The kernel prints each 32-bit word of an address in the machine's own byte order.
std::optional<std::uint32_t> addressWord(std::string_view hex) {
  const auto word = text::wholeInteger<std::uint32_t>(hex, 16);
  if (!word || hex.size() != 8) return std::nullopt;
  return word;
}

// "0100007F:1F90" -> 127.0.0.1 and 8080, written as lsof writes them.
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

// The sockets in LISTEN (state 0A) of one table, by inode.
void readTable(const std::string& path, bool ipv6, std::map<std::uint64_t, Socket>& out) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;
    const auto number = text::wholeInteger<std::uint64_t>(inode);
    const auto socket = parseLocalAddress(local, ipv6);
    if (number && *number != 0 && socket) out.emplace(*number, *socket);
  }
}

std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// The process's descriptors that are sockets, as (descriptor, inode), in descriptor order.
std::vector<std::pair<int, std::uint64_t>> socketDescriptors(const std::string& processDir) {
  std::vector<std::pair<int, std::uint64_t>> sockets;
  const std::string fdDir = processDir + "/fd";
  DIR* fds = ::opendir(fdDir.c_str());
  if (!fds) return sockets;  // not ours to read, or gone
  while (const dirent* entry = ::readdir(fds)) {
    const auto fd = text::wholeInteger<int>(entry->d_name);
    if (!fd) continue;
    char target[64];
    const ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, std::size_t(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with("]")) continue;
    const auto inode =
        text::wholeInteger<std::uint64_t>(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
    if (inode) sockets.emplace_back(*fd, *inode);
  }
  ::closedir(fds);
  std::sort(sockets.begin(), sockets.end());
  return sockets;
}

}  // namespace

std::vector<Listener> find(std::string_view commandPrefix, const CancellationToken& token) {
  std::vector<Listener> listeners;
  for (const ProcessID pid : runningProcessIDs()) {
    if (token.isCancelled()) break;
    const auto command = processCommandName(pid);
    if (!command || !command->starts_with(commandPrefix)) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto sockets = socketDescriptors(dir);
    if (sockets.empty()) continue;
    struct stat owner {};
    if (::stat(dir.c_str(), &owner) != 0) continue;
    std::map<std::uint64_t, Socket> listening;
    readTable(dir + "/net/tcp", false, listening);
    readTable(dir + "/net/tcp6", true, listening);
    for (const auto& [fd, inode] : sockets) {
      const auto it = listening.find(inode);
      if (it == listening.end()) continue;
      listeners.push_back({pid, *command, userName(owner.st_uid), fd, inode, it->second.ipv6,
                           it->second.address, it->second.port});
    }
  }
  return listeners;
}

std::string lsofText(const std::vector<Listener>& listeners) {
  std::string text = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  for (const Listener& l : listeners) {
    text += l.command + " " + std::to_string(l.pid) + " " + l.user + " " + std::to_string(l.fd) +
            "u " + (l.ipv6 ? "IPv6 " : "IPv4 ") + std::to_string(l.inode) + " 0t0 TCP " +
            l.address + ":" + std::to_string(l.port) + " (LISTEN)\n";
  }
  return text;
}

}  // namespace zembrol::tcplisteners
