#pragma once
// A bare Unix-socket client for poking the broker with exactly the bytes a test wants.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zembrol::testing {

class UnixClient {
 public:
  explicit UnixClient(const std::string& path);  // connects; connected() tells
  ~UnixClient();
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  bool connected() const { return m_fd >= 0; }
  bool send(std::string_view bytes);
  // Bytes sent that the peer has not read yet.
  std::size_t unreadBytes() const;
  void shutdownWrite();
  // Reads until the peer closes; nothing when it has not closed within `timeoutMs`.
  std::optional<std::string> readToEnd(int timeoutMs = 5000);
  // Reads one line, its line feed included; nothing when none has come within `timeoutMs` or
  // the peer closed first. What came after the line is kept for the next read.
  std::optional<std::string> readLine(int timeoutMs = 5000);
  void close();

 private:
  enum class Read { more, closed, timedOut };
  // Appends the next bytes to m_buffered.
  Read readMore(std::chrono::steady_clock::time_point deadline);

  int m_fd = -1;
  std::string m_buffered;  // read and not yet returned
};

// A version-1 envelope of `kind` with `payload` (JSON text) and `nonce`.
std::string envelopeText(std::string_view kind, std::string_view nonce,
                         std::string_view payload = "{}");

}  // namespace zembrol::testing
