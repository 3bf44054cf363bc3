// OpenCodeServerBridge's finding of the servers, apart from its polling threads: which of the
// machine's listeners are the user's OpenCode servers (by the kernel's numbers, not by names),
// the address and password each is reached with, and the escaping of what goes into its URLs.
// Pure but for the reads of /proc and the password file.

#include "connectors/opencode_server_bridge.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "connectors/tcp_listeners.h"
#include "model/percent_encoding.h"
#include "model/file_io.h"
#include "model/json_value.h"
#include "model/process_info.h"

namespace zembrol {
namespace {

// "opencode"/"opencode-cli" of `user` by the kernel's numbers, whatever its name says.
bool isUsersOpenCode(const tcplisteners::Listener& listener, uid_t user) {
  return (listener.command == "opencode" || listener.command == "opencode-cli") &&
         listener.isOwnedBy(user);
}

// One of the user's servers, on a loopback or any address.
bool isOurServer(const tcplisteners::Listener& listener, uid_t user) {
  return isUsersOpenCode(listener, user) && listener.port > 0 && listener.port <= 65535 &&
         (listener.address == "127.0.0.1" || listener.address == "[::1]" ||
          listener.address == "*");
}

}  // namespace

std::vector<int> OpenCodeServerBridge::parseListeningPorts(
    const std::vector<tcplisteners::Listener>& listeners, uid_t user) {
  std::vector<int> ports;
  for (const tcplisteners::Listener& listener : listeners) {
    if (!isOurServer(listener, user)) continue;
    if (std::find(ports.begin(), ports.end(), listener.port) == ports.end()) {
      ports.push_back(listener.port);
    }
  }
  return ports;
}

std::optional<ProcessID> OpenCodeServerBridge::parseListenerPID(
    const std::vector<tcplisteners::Listener>& listeners, uid_t user) {
  for (const tcplisteners::Listener& listener : listeners) {
    if (isUsersOpenCode(listener, user)) return listener.pid;
  }
  return std::nullopt;
}

std::string OpenCodeServerBridge::serverHost(const std::vector<tcplisteners::Listener>& listeners,
                                             uid_t user, int port) {
  for (const tcplisteners::Listener& listener : listeners) {
    if (isOurServer(listener, user) && listener.port == port && !listener.ipv6) {
      return "127.0.0.1";
    }
  }
  return "[::1]";
}

std::optional<std::string> OpenCodeServerBridge::serverPassword(const std::string& homeDirectory) {
  // Read on every call: a file longer than a settings file can be is not one.
  const fileio::ReadResult file = fileio::readRegularFile(
      homeDirectory + "/.config/opencode/service.json", kMaximumServiceFileBytes);
  if (file.status == fileio::ReadStatus::ok) {
    if (const auto value = JSONValue::parse(file.bytes); value && value->isObject()) {
      if (const std::string* password = value->findString("password")) return *password;
      return std::nullopt;
    }
  }
  if (const char* password = std::getenv("OPENCODE_SERVER_PASSWORD")) return std::string(password);
  return std::nullopt;
}

bool OpenCodeServerBridge::isOpenCodeProcessRunning() {
  for (const ProcessID pid : runningProcessIDs()) {
    std::optional<std::string> name = processCommandName(pid);
    if (!name) continue;
    std::transform(name->begin(), name->end(), name->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name->find("opencode") != std::string::npos) return true;
  }
  return false;
}

std::vector<tcplisteners::Listener> OpenCodeServerBridge::scanListeners(
    const CancellationToken& token) {
  return tcplisteners::find("opencode", token);
}

std::string OpenCodeServerBridge::encodePathSegment(const std::string& text) {
  return percentEncode(text, "-._~!$&'()*+,:=@");
}

std::string OpenCodeServerBridge::encodeQueryValue(const std::string& text) {
  return percentEncode(text, "-._~!$'()*,/:;?@");
}

}  // namespace zembrol
