#pragma once
// HttpClient: asynchronous HTTP calls for main-thread code (the relay's transport and pairing).
// Each call hands its outcome to `done` on the thread that made the client; a long poll is a
// chain of such calls, never a blocking wait. Each call reads its answer only up to a size
// limit and a deadline (platform/http_exchange.h). A client keeps at most a few connections to
// one server in each lane: the calls beyond them wait their turn, in order, and a connection the
// server keeps alive carries the next call. A call that must not wait behind a backlog (a held
// poll, a publish) goes in the priority lane; no call waits for its turn without end.
//
// Nothing is stored: no disk cache, no cookies, no redirects followed. TLS certificates are
// always verified, against the system's authorities or the ones the client was given.

#include <QByteArray>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QObject;

namespace zembrol {

class Scheduler;

struct HttpOutcome {
  enum class Kind {
    status,        // an HTTP answer: `status` and `body`
    sessionError,  // no answer: refused, too late, TLS refused, too long; `errorText` says which
    notHttp,       // something answered that is not HTTP
  };
  Kind kind = Kind::sessionError;
  int status = 0;
  QByteArray body;
  std::string errorText;
  bool timedOut = false;  // a session error: no whole answer by the call's deadline

  bool isSuccess() const { return kind == Kind::status && status >= 200 && status <= 299; }
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  std::optional<QByteArray> body;  // sent with "Content-Type: application/json"
  // The whole call's bound, from start to the answer's last byte: a later answer is a session
  // error.
  std::chrono::milliseconds timeout{60'000};
  // The longest body read: a longer answer ends the call at once as a session error, read no
  // further.
  qint64 maximumBodyBytes = 1024 * 1024;
  // Calls wait for their turn only behind calls of their own lane.
  enum class Lane { common, priority };
  Lane lane = Lane::common;
  // The longest wait for the call's turn: a call still waiting then ends as timed out, unsent.
  std::chrono::milliseconds turnTimeout{30'000};
};

class HttpClient {
 public:
  // A handle on one call in flight; cancel() aborts it and `done` is never called.
  class Call {
   public:
    Call() = default;
    void cancel();

    struct State;  // opaque

   private:
    friend class HttpClient;
    std::shared_ptr<State> m_state;
  };

  // Calls of one lane in flight to one server (scheme, host and port) at once; the rest wait.
  static constexpr int kConnectionsPerServer = 4;
  // How long a kept connection may stay unused before it is closed.
  static constexpr std::chrono::seconds kIdleConnectionLifetime{30};

  // `tls`: the authorities and settings for https; none uses the system's. `timers`: where the
  // deadlines, the waits for a turn and the idle connections' lifetimes run (a test's scheduler);
  // none, this thread's event loop. It outlives the client.
  explicit HttpClient(std::optional<QSslConfiguration> tls = std::nullopt,
                      Scheduler* timers = nullptr);
  ~HttpClient();  // aborts every call in flight without calling their `done`
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The call's deadline runs from when its turn comes; until then, its turn timeout.
  Call send(const HttpRequest& request, std::function<void(HttpOutcome)> done);

  // Calls started and not yet finished, and calls waiting for their turn, over all servers.
  int callsInFlight() const;
  int callsWaiting() const;
  // Open connections kept for the next call.
  int idleConnections() const;

 private:
  struct Core;
  std::shared_ptr<Core> m_core;
};

}  // namespace zembrol
