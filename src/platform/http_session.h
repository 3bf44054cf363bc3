#pragma once
// HttpSession: blocking HTTP calls for code that runs on a worker thread of its own. Each call
// runs one exchange (platform/http_exchange.h) in a local event loop on the calling thread, so
// the caller can write its protocol as straight-line code; cancel() from any thread ends the
// call in flight and every later one at once.
//
// Nothing is stored: no proxy, no cache, no cookies, no redirects followed. A call that gets
// no whole HTTP answer (refused, too long, too late, cancelled, invalid address) reports
// status -1 and why.

#include <chrono>
#include <cstddef>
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
  // The longest body read: a longer answer ends the call at once, read no further.
  std::size_t maximumBodyBytes = 1024 * 1024;
  // The whole call's bound, from start to the answer's last byte; none: the session's.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpAnswer {
  enum class Failure { none, noAnswer, tooLarge, timedOut, cancelled };
  int status = -1;  // -1: no whole HTTP answer
  std::string body;
  Failure failure = Failure::noAnswer;  // none exactly when there is a status
};

class HttpSession {
 public:
  // Made, used and destroyed on one thread; that thread needs no event loop of its own, but a
  // QCoreApplication must exist. `timeout` bounds each call from start to end unless the call
  // names its own.
  explicit HttpSession(std::chrono::milliseconds timeout);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Blocks the calling thread until the answer, its time-out, its size limit or cancel().
  HttpAnswer send(const HttpCall& call);

  // Any thread: aborts the call in flight; later calls return at once with -1.
  void cancel();
  bool cancelled() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

}  // namespace zembrol
