/*
 * Serves HTTP/1.1 on the loopback address, plain or over TLS, and can misbehave on demand so that
 * tests can exercise a client's error handling. An accept thread starts a thread for each
 * connection, where RequestReader cuts requests from the byte stream, the request is recorded, the
 * test's handler is called and deliver() writes its answer. Handlers can therefore run
 * concurrently for different connections. Shutdown goes through one eventfd that the polling loops
 * watch: it is written once and never read, so it stays readable for every thread.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace zembrol::testing {
namespace {

// The agents send their whole system prompt and tool list with every turn: a few hundred KB.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Applies to a declared Content-Length and to the running total of a chunked body alike.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// A connection beyond this many is closed at once, without an answer.
constexpr int kMaxConnections = 32;

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// One connection's bytes, in the clear or through TLS.
class Stream {
 public:
  // Borrows the descriptor and the TLS session; serve() closes and frees them after the last use.
  Stream(int fd, SSL* ssl, std::atomic<std::uint64_t>& sent) : m_fd(fd), m_ssl(ssl), m_sent(sent) {}
  int fd() const { return m_fd; }
  // TLS may hold decrypted bytes that poll() cannot see.
  bool hasBuffered() const { return m_ssl && SSL_pending(m_ssl) > 0; }

  // Returns the bytes read, 0 when the peer closed in an orderly way, and -1 on an error.
  ssize_t receive(char* buffer, std::size_t size) {
    for (;;) {
      if (!m_ssl) {
        const ssize_t n = ::recv(m_fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
      const int n = SSL_read(m_ssl, buffer, static_cast<int>(size));
      if (n > 0) return n;
      return SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  }

  // Loops because one write may take only part of the bytes. False means the connection is no
  // longer usable.
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n;
      if (m_ssl) {
        const int written = SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (written <= 0) return false;
        n = written;
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end
        // the test process.
        n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      // Counts bytes before encryption, with headers and chunk framing included.
      m_sent += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int m_fd;
  SSL* m_ssl;
  std::atomic<std::uint64_t>& m_sent;
};

// Frames bytes as one chunk with its size in hex, so 26 bytes are announced as 1a. Callers must
// pass at least one byte, since a chunk of size 0 ends the body.
std::string chunk(std::string_view bytes) {
  char size[32];
  const int length = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size, static_cast<std::size_t>(length)) + std::string(bytes) + "\r\n";
}

std::string statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

// One HTTP/1.1 connection's input: bytes arrive into a buffer; requests are cut from it.
class RequestReader {
 public:
  RequestReader(Stream& stream, int wakeFd, HttpTestServer::Bodies bodies)
      : m_stream(stream), m_wakeFd(wakeFd), m_bodies(bodies) {}

  // The next whole request; nothing when the peer closed, sent something unusable or the
  // server stops.
  std::optional<HttpRequest> next() {
    std::size_t headerEnd;
    // The buffer may already hold the next request, read along with the previous one, so it is
    // searched before more is read.
    while ((headerEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
      if (m_buffer.size() > kMaxHeaderBytes || !readMore()) return std::nullopt;
    }
    HttpRequest request;
    // A view into m_buffer: everything needed from it must be copied out before the erase below.
    std::string_view head(m_buffer.data(), headerEnd);
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    // For "POST /v1/responses HTTP/1.1" the spaces are at 4 and 18, so the target is the 13
    // characters from 5. With no first space, npos + 1 wraps to 0 and this search fails as well.
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) {
      return std::nullopt;
    }
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    if (lineEnd != std::string_view::npos) {
      std::string_view rest = head.substr(lineEnd + 2);
      while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          // Names are stored in lowercase, so lookups must use lowercase. A repeated header keeps
          // its last value, and a line without a colon is ignored.
          request.headers[lowercase(std::string(line.substr(0, colon)))] =
              trim(line.substr(colon + 1));
        }
        // The last header line has no line break here, because the head was cut before the blank
        // line.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
      }
    }
    // The 4 covers the blank line's "\r\n\r\n"; what remains starts with the body.
    m_buffer.erase(0, headerEnd + 4);

    // An agent that sends neither: refusing is clearer than misreading.
    if (m_bodies == HttpTestServer::Bodies::IdentityOnly &&
        (request.headers.contains("transfer-encoding") ||
         request.headers.contains("content-encoding"))) {
      return std::nullopt;
    }
    // Such a client holds its body back until it is told to go on, so this must be sent before the
    // body is read.
    if (lowercase(request.header("expect")) == "100-continue" &&
        !m_stream.sendAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return std::nullopt;
    }
    // Chunked framing takes precedence over a Content-Length. With neither header the body stays
    // empty.
    if (lowercase(request.header("transfer-encoding")).find("chunked") != std::string::npos) {
      if (!readChunkedBody(request.body)) return std::nullopt;
    } else if (const std::string length = request.header("content-length"); !length.empty()) {
      std::size_t size = 0;
      const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), size);
      // The whole value must be a number, so "12abc" is refused. The size limit is tested before
      // fill() so that an oversized body is not read at all.
      if (error != std::errc() || end != length.data() + length.size() || size > kMaxBodyBytes ||
          !fill(size)) {
        return std::nullopt;
      }
      request.body = m_buffer.substr(0, size);
      // Bytes past the body stay in the buffer for the next call.
      m_buffer.erase(0, size);
    }
    return request;
  }

 private:
  // Waits without a time limit for input or for the stop signal, so an idle keep-alive connection
  // stays open until either comes. False means that no more requests can be read.
  bool readMore() {
    pollfd fds[2] = {{m_stream.fd(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    // Skips the wait when TLS already holds decrypted bytes: poll() sees only the socket and could
    // wait for data that has already arrived.
    while (!m_stream.hasBuffered()) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents) return false;
      break;
    }
    char chunk[65536];
    const ssize_t n = m_stream.receive(chunk, sizeof chunk);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Ensures that at least `size` bytes are buffered; there may be more, so callers cut off exactly
  // what they need.
  bool fill(std::size_t size) {
    while (m_buffer.size() < size) {
      if (!readMore()) return false;
    }
    return true;
  }

  // Takes one line from the buffer without its line break, under the same size limit as the
  // headers.
  std::optional<std::string> line() {
    std::size_t end;
    while ((end = m_buffer.find("\r\n")) == std::string::npos) {
      if (m_buffer.size() > kMaxHeaderBytes || !readMore()) return std::nullopt;
    }
    std::string text = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 2);
    return text;
  }

  // Joins the chunks into `body` and consumes everything up to the end of the message, so that the
  // next request starts at the front of the buffer.
  bool readChunkedBody(std::string& body) {
    for (;;) {
      const auto sizeLine = line();
      if (!sizeLine) return false;
      std::size_t size = 0;
      // A size line of "1a;x=y" leaves "1a", which is 26 bytes.
      const std::string digits = sizeLine->substr(0, sizeLine->find(';'));  // drop extensions
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (error != std::errc() || end == digits.data()) return false;
      if (size == 0) break;
      // The 2 extra bytes are the line break after the chunk's data; they are awaited and erased
      // but not added to the body.
      if (body.size() + size > kMaxBodyBytes || !fill(size + 2)) return false;
      body.append(m_buffer, 0, size);
      m_buffer.erase(0, size + 2);
    }
    for (;;) {  // trailers, up to the empty line
      const auto trailer = line();
      // Trailer fields are read and dropped.
      if (!trailer) return false;
      if (trailer->empty()) return true;
    }
  }

  Stream& m_stream;
  int m_wakeFd;
  HttpTestServer::Bodies m_bodies;
  // Received but not yet consumed; it lives as long as the connection, across calls of next().
  std::string m_buffer;
};

}  // namespace

// The name must be given in lowercase. A missing header and an empty one both give an empty
// string.
std::string HttpRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Without a '?' find() gives npos, and the whole target is returned.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

// State shared by the accept thread, the connection threads and the server object. The handler,
// body mode, TLS context, descriptors and port are set before the accept thread starts and stay
// fixed until the threads are joined, so they are read without the lock.
struct HttpTestServer::Impl {
  Handler handler;
  Bodies bodies;
  SSL_CTX* tls = nullptr;
  int listenFd = -1;
  int wakeFd = -1;
  std::uint16_t port = 0;
  std::thread acceptThread;
  // Raised by the accept thread and lowered by serve() as a connection ends.
  std::atomic<int> openConnections{0};
  // Numbers the connections that are ready for requests; a failed TLS handshake is not counted.
  std::atomic<int> connectionsAccepted{0};
  std::atomic<std::uint64_t> sent{0};

  mutable std::mutex mutex;  // guards everything below
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> connectionThreads;
  std::vector<HttpRequest> requests;

  // Runs one connection from handshake to close, on its own thread. It owns `fd` and must close it
  // and lower openConnections on every way out.
  void serve(int fd) {
    // Bounds a write to a client that stopped reading, and a handshake that never comes.
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = nullptr;
    if (tls) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      const bool accepted = SSL_accept(ssl) == 1;
      // A zero timeout means none: the receive limit is for the handshake, and idle waits between
      // requests belong to poll().
      const timeval none{0, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      if (!accepted) {
        // Clears this thread's OpenSSL error queue, where leftover errors could confuse a later
        // SSL_get_error().
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        --openConnections;
        return;
      }
    }
    Stream stream(fd, ssl, sent);
    RequestReader reader(stream, wakeFd, bodies);
    // Numbered from 1. Requests with the same number shared a connection, which lets a test check
    // keep-alive reuse.
    const int connection = ++connectionsAccepted;
    while (auto request = reader.next()) {
      request->connection = connection;
      {
        // Recorded before the handler runs, so even a request whose connection is then dropped can
        // be seen. The lock is released first, so a slow handler does not block other connections.
        std::lock_guard lock(mutex);
        requests.push_back(*request);
      }
      const HttpResponse response = handler(*request);
      if (!deliver(stream, *request, response)) break;
    }
    if (ssl) {
      // Sends the TLS closing notice without waiting for the peer's own.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
    --openConnections;
  }

  // Writes the answer; false when the connection is to close.
  bool deliver(Stream& stream, const HttpRequest& request, const HttpResponse& response) {
    using Delivery = HttpResponse::Delivery;
    // The client sees the connection close without a single byte of answer.
    if (response.delivery == Delivery::dropConnection) return false;
    if (response.delivery == Delivery::notHttp) {
      stream.sendAll("THIS IS NOT HTTP\r\n\r\n");
      return false;
    }
    const bool close = lowercase(request.header("connection")) == "close";
    std::string message =
        "HTTP/1.1 " + std::to_string(response.status) + " " + statusText(response.status) + "\r\n";
    message += "Content-Type: " + response.contentType + "\r\n";
    if (response.delivery == Delivery::trickleForever) {
      // A length that will not be reached: at one byte per 10 ms or slower, it would take over 100
      // days.
      message += "Content-Length: 1000000000\r\n\r\n";
      if (!stream.sendAll(message)) return false;
      // A byte at a time until the client gives up or the server stops.
      pollfd wake{wakeFd, POLLIN, 0};
      // poll() returns 0 when its 10 ms pass, so this one call both paces the bytes and notices
      // the stop signal.
      while (::poll(&wake, 1, 10) == 0) {
        if (!stream.sendAll(" ")) break;
      }
      return false;
    }
    if (response.delivery == Delivery::endlessChunks ||
        response.delivery == Delivery::trickleChunks) {
      message += "Transfer-Encoding: chunked\r\n\r\n";
      const bool endless = response.delivery == Delivery::endlessChunks;
      // An empty body becomes one space, since an empty chunk would end the answer at once.
      const std::string first = chunk(response.body.empty() ? std::string(" ") : response.body);
      if (!stream.sendAll(message + first)) return false;
      const std::string next = endless ? first : chunk(" ");
      // Endless chunks stop at about 256 MiB: a one-byte body makes a 6-byte chunk, hence
      // 44,739,242 rounds. Trickled chunks take 2000 rounds of 10 ms, at least 20 seconds.
      const std::size_t rounds = endless ? (256u << 20) / first.size() : 2000;
      pollfd wake{wakeFd, POLLIN, 0};
      for (std::size_t i = 0; i < rounds; ++i) {
        // A timeout of 0 only checks for the stop signal, so endless chunks go out as fast as the
        // client reads them.
        if (::poll(&wake, 1, endless ? 0 : 10) != 0 || !stream.sendAll(next)) return false;
      }
      stream.sendAll("0\r\n\r\n");
      return false;
    }
    message += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    // The handler's own headers are added only to answers that get this far; the trickled and
    // chunked ones above go without them.
    for (const auto& [name, value] : response.headers) message += name + ": " + value + "\r\n";
    message += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (response.delivery == Delivery::cutShort) {
      // The full length is announced but only half is sent: of a 10-byte body the client gets 5
      // bytes, then the close.
      stream.sendAll(message + response.body.substr(0, response.body.size() / 2));
      return false;
    }
    // One write: a head and body sent apart stall on delayed ACKs.
    if (request.method != "HEAD") message += response.body;
    return stream.sendAll(message) && !close;
  }

  void acceptLoop() {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // The stop signal is checked before accepting, so no connection is taken on once shutdown
      // has begun.
      if (ready < 0 || fds[1].revents) return;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: let connections close rather than spin.
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Only this thread raises the count, so it cannot grow between this check and the increment.
      if (openConnections >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      // Raised before the thread starts, because serve() may finish and lower it right away.
      ++openConnections;
      std::lock_guard lock(mutex);
      connectionThreads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

// The destructor does not run when a constructor throws, so each failure path here releases what
// was acquired so far.
HttpTestServer::HttpTestServer(std::string name, Handler handler, Bodies bodies,
                               std::optional<Tls> tls)
    : m_impl(std::make_unique<Impl>()) {
  Impl& s = *m_impl;
  s.handler = std::move(handler);
  s.bodies = bodies;
  if (tls) {
    s.tls = SSL_CTX_new(TLS_server_method());
    if (!s.tls || SSL_CTX_use_certificate_chain_file(s.tls, tls->certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.tls, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (s.tls) SSL_CTX_free(s.tls);
      throw std::runtime_error(name + ": cannot load the TLS certificate and key");
    }
  }
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.wakeFd < 0 || s.listenFd < 0) {
    // Saved first, since the close() calls may overwrite errno.
    const int error = errno;
    if (s.wakeFd >= 0) ::close(s.wakeFd);
    if (s.listenFd >= 0) ::close(s.listenFd);
    if (s.tls) SSL_CTX_free(s.tls);
    throw std::runtime_error(name + ": socket: " + std::strerror(error));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() below reads back. Servers in
  // parallel tests thus do not collide.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listenFd, 64) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(s.listenFd);
    ::close(s.wakeFd);
    if (s.tls) SSL_CTX_free(s.tls);
    throw std::runtime_error(name + ": bind/listen: " + std::strerror(error));
  }
  s.port = ntohs(address.sin_port);
  // Started last, when every field it reads is set. Clients that connect earlier wait in the
  // listen backlog.
  s.acceptThread = std::thread([impl = m_impl.get()] { impl->acceptLoop(); });
}

// Stops in a fixed order: signal, join the accept thread, join the connection threads, then close
// the descriptors they were polling. A handler still running is waited for.
HttpTestServer::~HttpTestServer() {
  Impl& s = *m_impl;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(s.wakeFd, &one, sizeof one);
  // Joined first, so that no connection thread can be added after the list is taken below.
  s.acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    // Joining under the lock could deadlock, because serve() takes the same mutex to record a
    // request.
    threads.swap(s.connectionThreads);
  }
  for (std::thread& thread : threads) thread.join();
  ::close(s.listenFd);
  ::close(s.wakeFd);
  if (s.tls) SSL_CTX_free(s.tls);
}

std::uint16_t HttpTestServer::port() const { return m_impl->port; }

std::string HttpTestServer::baseUrl() const {
  return std::string(m_impl->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(m_impl->port);
}

// Returns a copy in the order recorded, so the caller may keep it while the server goes on.
std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->requests;
}

// The counter is atomic, so no lock is needed; it can still grow while answers are being written.
std::uint64_t HttpTestServer::bytesSent() const { return m_impl->sent; }

}  // namespace zembrol::testing
