/*
 * Plays a client on a Unix stream socket, sending raw bytes and reading the answers with a time
 * limit. The constructor connects, and a failure leaves m_fd at -1. Both public reads fix one
 * deadline and call readMore in a loop, which appends what arrived to m_buffered; a line is cut
 * off its front and the rest stays for the next read. envelopeText builds message text and needs
 * no socket.
 */
#include "support/unix_client.h"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace zembrol::testing {

UnixClient::UnixClient(const std::string& path) {
  m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct is zeroed and the copy stops one byte short of the array, so sun_path ends in a
  // zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
  }
}

UnixClient::~UnixClient() { close(); }

void UnixClient::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

std::size_t UnixClient::unreadBytes() const {
  int queued = 0;
  if (m_fd < 0 || ::ioctl(m_fd, SIOCOUTQ, &queued) != 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool UnixClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the test
    // program.
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void UnixClient::shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

UnixClient::Read UnixClient::readMore(std::chrono::steady_clock::time_point deadline) {
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::timedOut;
    pollfd p{m_fd, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check, which ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error counts as closed, the same as an orderly end.
    if (n <= 0) return Read::closed;
    m_buffered.append(buffer, static_cast<std::size_t>(n));
    return Read::more;
  }
}

std::optional<std::string> UnixClient::readLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched first, so a line that came along with an earlier one needs no socket
    // read.
    if (const auto end = m_buffered.find('\n'); end != std::string::npos) {
      std::string line = m_buffered.substr(0, end + 1);
      m_buffered.erase(0, end + 1);
      return line;
    }
    if (readMore(deadline) != Read::more) return std::nullopt;
  }
}

std::optional<std::string> UnixClient::readToEnd(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    switch (readMore(deadline)) {
      case Read::more:
        break;
      case Read::closed:
        return std::exchange(m_buffered, {});
      case Read::timedOut:
        return std::nullopt;
    }
  }
}

std::string envelopeText(std::string_view kind, std::string_view nonce, std::string_view payload) {
  std::string text = R"({"version":1,"kind":")";
  text += kind;
  text += R"(","nonce":")";
  text += nonce;
  text += R"(","payload":)";
  text += payload;
  text += "}";
  return text;
}

}  // namespace zembrol::testing
