#pragma once
// A Unix-socket server a test drives from its own thread: it accepts, reads and writes exactly
// the bytes the test wants, to play a peer such as the Codex daemon or the desktop app's hub.
// Every wait has a bound on failure (never a measurement).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zembrol::testing {

class UnixPeer {
 public:
  explicit UnixPeer(int fd) : m_fd(fd) {}
  ~UnixPeer();
  UnixPeer(UnixPeer&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  UnixPeer(const UnixPeer&) = delete;
  UnixPeer& operator=(const UnixPeer&) = delete;

  bool send(std::string_view bytes);
  // Whatever arrives next (empty at end of stream); nothing when nothing came in time.
  std::optional<std::string> readSome(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Exactly `count` bytes; nothing at end of stream or when they did not come in time.
  std::optional<std::string> readExactly(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True when the client closed its end (after any bytes still unread are drained).
  bool closedByClient(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void close();

 private:
  int m_fd;
};

class UnixTestServer {
 public:
  // Listens at `path` (its folder must exist).
  explicit UnixTestServer(std::string path);
  ~UnixTestServer();
  UnixTestServer(const UnixTestServer&) = delete;
  UnixTestServer& operator=(const UnixTestServer&) = delete;

  const std::string& path() const { return m_path; }
  // The next connection; nothing when none came in time.
  std::optional<UnixPeer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True when a connection is waiting to be accepted.
  bool hasWaitingClient();
  // Stops listening and removes the socket file.
  void close();

 private:
  std::string m_path;
  int m_fd = -1;
};

// A server run by another user (root only): a child process that switches to `uid` and
// accepts connections on `path`, closing each at once. Its accepts are counted.
class ForeignUserServer {
 public:
  ForeignUserServer(std::string path, std::uint32_t uid);
  ~ForeignUserServer();
  ForeignUserServer(const ForeignUserServer&) = delete;
  ForeignUserServer& operator=(const ForeignUserServer&) = delete;

  bool listening() const { return m_listening; }
  // Waits until the child accepted `count` connections in all.
  bool waitForAccepts(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  pid_t m_child = -1;
  int m_reports = -1;  // one byte per accepted connection
  int m_accepts = 0;
  bool m_listening = false;
};

}  // namespace zembrol::testing
