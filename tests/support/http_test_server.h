#pragma once
// The HTTP/1.1 core of the scripted model servers: listens on an ephemeral port of 127.0.0.1,
// reads keep-alive requests (Content-Length or chunked bodies) on a thread per connection,
// records each one and writes the handler's answer. The fakes only decide what to answer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zembrol::testing {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
  int connection = 0;  // which of the server's connections carried it, counted from 1

  // The value of a header named in lower case; empty when absent.
  std::string header(const std::string& name) const;
  std::string path() const;  // the target without its query
};

struct HttpResponse {
  // How the answer goes out: whole, or one of the faults a misbehaving server shows.
  enum class Delivery {
    normal,
    dropConnection,  // the connection closes without an answer
    trickleForever,  // a head announcing a long body, then a byte every 10 ms until the end
    notHttp,         // a line that is not an HTTP status line, then the connection closes
    // Chunked, with no length announced: `body` as one chunk again and again, as fast as the
    // client reads, until it closes (or, so that a client without a limit still ends, 256 MiB
    // have gone out and the body ends).
    endlessChunks,
    // Chunked: `body` as the first chunk, then a one-byte chunk every 10 ms until the client
    // closes (or, after 2,000 of them, the body ends).
    trickleChunks,
    // A head announcing `body`, half of it, then the connection closes.
    cutShort,
  };
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // sent after Content-Length
  std::string body;
  Delivery delivery = Delivery::normal;
};

class HttpTestServer {
 public:
  // Called on the connection's thread, possibly on several at once.
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  enum class Bodies {
    AnyCoding,     // Content-Length or chunked
    IdentityOnly,  // a Transfer-Encoding or Content-Encoding drops the connection
  };

  // Serves HTTPS with this certificate and key (PEM files) instead of plain HTTP.
  struct Tls {
    std::string certificateFile;
    std::string keyFile;
  };

  // Listens at once; throws std::runtime_error, its text starting with `name`, when it cannot.
  HttpTestServer(std::string name, Handler handler, Bodies bodies = Bodies::AnyCoding,
                 std::optional<Tls> tls = std::nullopt);
  // Closes the listener and every connection, and joins their threads.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:<port>" ("https://..." with TLS)
  // Every request so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // Bytes of answers written so far, heads included.
  std::uint64_t bytesSent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace zembrol::testing
