#pragma once
// HttpSession: blocking HTTP calls for code that runs on a worker thread of its own. Each call
// runs a QNetworkAccessManager exchange in a local event loop on the calling thread, so the
// caller can write its protocol as straight-line code; cancel() from any thread ends the call
// in flight and every later one at once.
//
// Nothing is stored: no proxy, no cache, no cookies, no redirects followed. A call that gets
// no HTTP answer (refused, timed out, cancelled, invalid address) reports status -1.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zembrol {

struct HttpCall {
  std::string method = "GET";
  std::string url;  // already percent-encoded; sent as it stands
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpAnswer {
  int status = -1;  // -1: no HTTP answer
  std::string body;
};

class HttpSession {
 public:
  // Made, used and destroyed on one thread; that thread needs no event loop of its own, but a
  // QCoreApplication must exist. `transferTimeout` bounds each call from start to end.
  explicit HttpSession(std::chrono::milliseconds transferTimeout);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Blocks the calling thread until the answer, the time-out or cancel().
  HttpAnswer send(const HttpCall& call);

  // Any thread: aborts the call in flight; later calls return at once with -1.
  void cancel();
  bool cancelled() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

}  // namespace zembrol
