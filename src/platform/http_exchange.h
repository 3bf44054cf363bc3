#pragma once
// HttpExchange: one HTTP/1.1 request and its answer over a connection of its own, on the
// calling thread's event loop; both HTTP clients run on it. The answer is taken from the socket
// a piece at a time and only up to a size limit: a longer one, announced or read, closes the
// connection at once and nothing more is read. The whole exchange ends at a deadline however
// slowly the peer writes. (Qt's QNetworkAccessManager buffers an answer to a request with a
// body on its own thread past any read-buffer size, and keeps reading it after an abort.)
//
// Nothing is kept between exchanges but, when asked for, the connection: an exchange may be
// handed one a finished exchange left open, and leaves its own open when the answer allows.
// No proxy, no cache, no cookies, no redirects followed. TLS peers are always verified.
// Internal to zembrol_http.

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/scheduler.h"

class QTcpSocket;
class QTimer;

namespace zembrol {

// A one-shot timer on the Scheduler a client was given (tests move its clock by hand), or else
// on this thread's event loop. Its task never runs once it is stopped or destroyed; a task must
// not destroy its own timer.
class HttpTimer {
 public:
  explicit HttpTimer(Scheduler* scheduler = nullptr);
  ~HttpTimer();
  HttpTimer(const HttpTimer&) = delete;
  HttpTimer& operator=(const HttpTimer&) = delete;

  void start(std::chrono::milliseconds delay, std::function<void()> task);
  void stop();

 private:
  Scheduler* m_scheduler;
  std::optional<Scheduler::TimerId> m_id;
  std::unique_ptr<QTimer> m_timer;
  std::function<void()> m_task;
};

class HttpExchange final : public QObject {
 public:
  struct Request {
    QByteArray method = "GET";
    QUrl url;  // http or https
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;             // sent with its Content-Length
    std::chrono::milliseconds timeout{60'000};  // start to the answer's last byte
    qint64 maximumBodyBytes = 1024 * 1024;
    std::optional<QSslConfiguration> tls;  // none: the system's authorities
    // Asks the server to keep the connection open after the answer (HTTP/1.1 keep-alive).
    bool keepAlive = false;
  };

  struct Result {
    enum class Failure {
      none,         // an HTTP answer: `status` and `body`
      unreachable,  // no answer: refused, closed, TLS refused, cut short, bad address
      notHttp,      // something answered that is not HTTP
      tooLarge,     // the body passed the limit
      timedOut,     // no whole answer by the deadline
    };
    Failure failure = Failure::unreachable;
    int status = 0;
    QByteArray body;
    std::string errorText;  // empty with an answer
  };

  // Starts at once. `done` is called exactly once, later, on this thread, unless abort() or the
  // destructor comes first.
  // `connection`: an open connection to the same server, left by an earlier exchange; adopted.
  // When the server turns out to have closed it before answering, a new one is opened once.
  // `timers`: where the deadline runs; none, this thread's event loop. It outlives the exchange.
  HttpExchange(Request request, std::function<void(Result)> done, QObject* parent = nullptr,
               QTcpSocket* connection = nullptr, Scheduler* timers = nullptr);
  ~HttpExchange() override;

  // Closes the connection; `done` is never called.
  void abort();
  // Once finished: the connection, open and unparented, when the answer allows another
  // exchange on it and the whole request went out; else nothing. Called at most once.
  QTcpSocket* takeConnection();

 private:
  enum class Stage { head, lengthBody, chunkSize, chunkData, chunkEnd, trailers, untilClose };

  void start();
  void openConnection();
  void watchConnection();
  // A kept connection the server closed before answering: false when this was no such case.
  bool reconnect();
  void sendRequest();
  void readAvailable();
  void closed();
  // Consumes what the buffer holds; false once the exchange has finished.
  bool parse();
  bool parseHead();
  bool appendBody(QByteArray bytes);
  void succeed();
  void fail(Result::Failure failure, std::string text);
  void finish(Result result);

  Request m_request;
  std::function<void(Result)> m_done;
  QTcpSocket* m_socket = nullptr;
  HttpTimer m_deadline;
  QByteArray m_input;
  Stage m_stage = Stage::head;
  qint64 m_remaining = 0;  // of the Content-Length body or of the current chunk
  bool m_sawBytes = false;
  bool m_reused = false;        // the connection came from an earlier exchange
  bool m_serverCloses = false;  // the answer says the connection ends with it
  bool m_reusable = false;      // finished, its connection open for the next exchange
  int m_status = 0;
  QByteArray m_body;
};

}  // namespace zembrol
