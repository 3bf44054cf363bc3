/*
 * Carries one HTTP/1.1 request over a plain or TLS socket and reports a single result. The
 * constructor queues start(), which reuses the socket it was handed or opens one; sendRequest()
 * writes the request, and readAvailable() feeds the arriving bytes to parse(), a state machine
 * over m_stage. Every ending goes through finish(), which empties m_done, and an empty m_done is
 * how the other methods know that the exchange is over. After a success the owner may call
 * takeConnection() to keep the socket for another exchange. HttpTimer supplies the deadline, on a
 * Scheduler or on a QTimer.
 */
#include "platform/http_exchange.h"

#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace zembrol {

namespace {

using namespace std::chrono_literals;
using Failure = HttpExchange::Result::Failure;

// What the socket may hold unread: past this Qt stops reading from the connection, and the peer
// waits.
constexpr qint64 kReadPiece = 64 * 1024;
// A status line with its headers, and a chunk-size or trailer line, longer than these are not
// an answer we read.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
constexpr qsizetype kMaxLineBytes = 8 * 1024;

// A decimal Content-Length; nothing unless it is all digits and fits.
std::optional<qint64> decimalLength(QByteArrayView text) {
  text = text.trimmed();
  // Eighteen digits stay below the limit of a qint64, about 9.2e18, so the loop cannot overflow. A
  // sign fails the digit test.
  if (text.isEmpty() || text.size() > 18) return std::nullopt;
  qint64 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A chunk's size line: hexadecimal digits, then perhaps extensions after ";".
std::optional<qint64> chunkSize(QByteArrayView line) {
  if (const qsizetype semicolon = line.indexOf(';'); semicolon >= 0) line = line.first(semicolon);
  line = line.trimmed();
  // Fifteen hexadecimal digits are 60 bits, which fit a qint64. "1a;x=1" is cut to "1a" and gives
  // 1 * 16 + 10 = 26.
  if (line.isEmpty() || line.size() > 15) return std::nullopt;
  qint64 value = 0;
  for (const char c : line) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// A line break inside a method or header would end its line early and let the rest pass for
// further header lines.
bool holdsLineBreak(const QByteArray& text) { return text.contains('\r') || text.contains('\n'); }

}  // namespace

HttpTimer::HttpTimer(Scheduler* scheduler) : m_scheduler(scheduler) {}

HttpTimer::~HttpTimer() { stop(); }

// Starting again replaces the task still pending, so one timer holds at most one task.
void HttpTimer::start(std::chrono::milliseconds delay, std::function<void()> task) {
  stop();
  if (m_scheduler) {
    m_id = m_scheduler->scheduleAfter(delay, [this, task = std::move(task)] {
      // Forgotten before the task runs: the scheduled entry has fired, and the task may start this
      // timer again, which must not cancel a spent id.
      m_id.reset();
      task();
    });
    return;
  }
  m_task = std::move(task);
  if (!m_timer) {
    m_timer = std::make_unique<QTimer>();
    m_timer->setSingleShot(true);
    QObject::connect(m_timer.get(), &QTimer::timeout, [this] {
      // Moved out first, so that a task which starts the timer again does not overwrite itself
      // while running.
      const auto task = std::exchange(m_task, nullptr);
      if (task) task();
    });
  }
  m_timer->start(std::max(delay, 0ms));
}

void HttpTimer::stop() {
  if (m_id) m_scheduler->cancel(*std::exchange(m_id, std::nullopt));
  if (m_timer) m_timer->stop();
  m_task = nullptr;
}

HttpExchange::HttpExchange(Request request, std::function<void(Result)> done, QObject* parent,
                           QTcpSocket* connection, Scheduler* timers)
    : QObject(parent), m_request(std::move(request)), m_done(std::move(done)), m_deadline(timers) {
  // The exchange owns the connection from here on, and it goes with the exchange unless
  // takeConnection() gives it away. m_reused allows the one retry in reconnect().
  if (connection) {
    connection->setParent(this);
    m_socket = connection;
    m_reused = true;
  }
  // Runs from construction and is not restarted by reconnect(), so connecting, a retry and reading
  // the answer share one timeout.
  m_deadline.start(m_request.timeout, [this] {
    fail(Failure::timedOut,
         "no whole answer within " + std::to_string(m_request.timeout.count()) + " ms");
  });
  // Every outcome, a bad address's too, comes from the event loop, never from in here.
  QMetaObject::invokeMethod(this, &HttpExchange::start, Qt::QueuedConnection);
}

HttpExchange::~HttpExchange() { abort(); }

void HttpExchange::abort() {
  // Cleared first, so a start() still in the event queue returns at once. The signals are cut
  // before the socket is aborted, because aborting emits "disconnected", which would lead into
  // closed().
  m_done = nullptr;
  m_deadline.stop();
  if (m_socket) {
    m_socket->disconnect(this);
    m_socket->abort();
  }
}

void HttpExchange::start() {
  if (!m_done) return;
  const QUrl& url = m_request.url;
  const bool tls = url.scheme() == QLatin1String("https");
  if (!url.isValid() || (!tls && url.scheme() != QLatin1String("http")) || url.host().isEmpty()) {
    return fail(Failure::unreachable, "not an http(s) address");
  }
  if (holdsLineBreak(m_request.method) ||
      std::any_of(m_request.headers.begin(), m_request.headers.end(), [](const auto& header) {
        return holdsLineBreak(header.first) || holdsLineBreak(header.second);
      })) {
    return fail(Failure::unreachable, "a line break in the request's head");
  }
  if (m_socket) {
    const auto* secure = qobject_cast<QSslSocket*>(m_socket);
    // A kept connection is used only if it is still open, encrypted when the address is https, and
    // has nothing unread; leftover bytes would be taken for the start of this answer. Otherwise it
    // is dropped and a new one opened, with m_reused cleared since a new connection gets no retry.
    if (m_socket->state() == QAbstractSocket::ConnectedState &&
        (!tls || (secure && secure->isEncrypted())) && m_socket->bytesAvailable() == 0) {
      watchConnection();
      return sendRequest();
    }
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
    m_reused = false;
  }
  openConnection();
}

void HttpExchange::openConnection() {
  const QUrl& url = m_request.url;
  const bool tls = url.scheme() == QLatin1String("https");
  const quint16 port = static_cast<quint16>(url.port(tls ? 443 : 80));
  if (tls) {
    auto* socket = new QSslSocket(this);
    socket->setSslConfiguration(m_request.tls.value_or(QSslConfiguration::defaultConfiguration()));
    // Set after the configuration, so certificates are checked even if the one passed in says
    // otherwise.
    socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
    // The request waits for "encrypted", not "connected": the latter comes before the TLS
    // handshake is done.
    connect(socket, &QSslSocket::encrypted, this, &HttpExchange::sendRequest);
    m_socket = socket;
  } else {
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::connected, this, &HttpExchange::sendRequest);
  }
  m_socket->setProxy(QNetworkProxy::NoProxy);
  m_socket->setReadBufferSize(kReadPiece);
  // The handlers are attached before connecting starts, so an early failure is not missed.
  watchConnection();
  if (tls) {
    static_cast<QSslSocket*>(m_socket)->connectToHostEncrypted(url.host(), port);
  } else {
    m_socket->connectToHost(url.host(), port);
  }
}

void HttpExchange::watchConnection() {
  connect(m_socket, &QTcpSocket::readyRead, this, &HttpExchange::readAvailable);
  connect(m_socket, &QTcpSocket::disconnected, this, &HttpExchange::closed);
  connect(m_socket, &QAbstractSocket::errorOccurred, this,
          [this](QAbstractSocket::SocketError error) {
            // A close by the peer is not yet a failure: it is the normal end of an answer without
            // a length, so closed() decides.
            if (error == QAbstractSocket::RemoteHostClosedError) return closed();
            if (reconnect()) return;
            fail(Failure::unreachable, m_socket->errorString().toStdString());
          });
}

bool HttpExchange::reconnect() {
  // One retry at most, and only on a kept connection that has given no bytes; once part of an
  // answer has arrived, the request is not repeated.
  if (!m_reused || m_sawBytes || !m_done) return false;
  // The server let the idle connection go while it was handed over: the request never got an
  // answer, so it goes again on a connection of its own.
  m_reused = false;
  // This can run inside a signal of the old socket, hence deleteLater(). Disconnecting keeps its
  // later signals from being taken for the new socket's.
  m_socket->disconnect(this);
  m_socket->abort();
  m_socket->deleteLater();
  m_socket = nullptr;
  m_input.clear();
  openConnection();
  return true;
}

void HttpExchange::sendRequest() {
  const QUrl& url = m_request.url;
  QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
  QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
  if (host.contains(':')) host = '[' + host + ']';
  if (url.port() != -1) host += ':' + QByteArray::number(url.port());

  QByteArray head = m_request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : m_request.headers) head += name + ": " + value + "\r\n";
  // A body that is present but empty still announces a length of 0; a request without one sends no
  // length.
  if (m_request.body)
    head += "Content-Length: " + QByteArray::number(m_request.body->size()) + "\r\n";
  head += m_request.keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  m_socket->write(head);
  if (m_request.body) m_socket->write(*m_request.body);
}

QTcpSocket* HttpExchange::takeConnection() {
  // The state is checked again because the server may have closed the connection between succeed()
  // and this call. The caller owns the returned socket, which has no parent; on null the socket
  // stays with the exchange.
  if (!m_reusable || !m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
    return nullptr;
  }
  QTcpSocket* connection = std::exchange(m_socket, nullptr);
  connection->setParent(nullptr);
  return connection;
}

void HttpExchange::readAvailable() {
  if (!m_done) return;
  const QByteArray bytes = m_socket->readAll();  // at most the read piece
  if (bytes.isEmpty()) return;
  m_sawBytes = true;
  m_input += bytes;
  parse();
}

void HttpExchange::closed() {
  if (!m_done) return;
  // Bytes that arrived before the close may still be unread, and they can complete the answer, in
  // which case m_done is empty afterwards.
  if (m_socket->bytesAvailable() > 0) {
    readAvailable();
    if (!m_done) return;
  }
  // Without a length or chunks, the close itself marks the end of the body. At any other stage
  // something is still missing.
  if (m_stage == Stage::untilClose) return succeed();
  if (reconnect()) return;
  fail(Failure::unreachable,
       m_sawBytes ? "the answer was cut short" : "the connection closed before an answer");
}

// Returns true when it needs more bytes and false once the exchange has ended. Input may be split
// anywhere, so a stage consumes only what is complete and leaves the rest in m_input.
// "5\r\nhello\r\n0\r\n\r\n" goes through chunkSize (5), chunkData, chunkEnd, chunkSize (0) and
// trailers, whose empty line ends the answer.
bool HttpExchange::parse() {
  while (m_done) {
    switch (m_stage) {
      case Stage::head: {
        // Compares only as many bytes as have come: "HT" may still become "HTTP/", while "SS" is
        // refused at once, without waiting for a head that may never end.
        if (!QByteArrayView("HTTP/").startsWith(
                QByteArrayView(m_input).first(std::min<qsizetype>(m_input.size(), 5)))) {
          fail(Failure::notHttp, "the answer is not HTTP");
          return false;
        }
        const qsizetype end = m_input.indexOf("\r\n\r\n");
        if (end < 0) {
          if (m_input.size() <= kMaxHeadBytes) return true;
          fail(Failure::notHttp, "an answer head longer than 64 KiB");
          return false;
        }
        if (!parseHead()) return false;
        break;
      }
      case Stage::lengthBody:
      case Stage::chunkData: {
        const qsizetype take =
            static_cast<qsizetype>(std::min<qint64>(m_remaining, m_input.size()));
        // A body piece is passed on as it comes. With 10 bytes remaining and 4 in the input, 4 are
        // taken, 6 remain and the stage stays.
        if (!appendBody(m_input.first(take))) return false;
        m_input.remove(0, take);
        m_remaining -= take;
        if (m_remaining > 0) return true;
        if (m_stage == Stage::lengthBody) {
          succeed();
          return false;
        }
        m_stage = Stage::chunkEnd;
        break;
      }
      case Stage::untilClose:
        return appendBody(std::exchange(m_input, QByteArray()));
      case Stage::chunkEnd:
        if (m_input.size() < 2) return true;
        if (!m_input.startsWith("\r\n")) {
          fail(Failure::notHttp, "a chunk without its line end");
          return false;
        }
        m_input.remove(0, 2);
        m_stage = Stage::chunkSize;
        break;
      case Stage::chunkSize:
      case Stage::trailers: {
        const qsizetype end = m_input.indexOf("\r\n");
        if (end < 0) {
          // Limits what is held while the line's end is still awaited.
          if (m_input.size() <= kMaxLineBytes) return true;
          fail(Failure::notHttp, "a chunk line longer than 8 KiB");
          return false;
        }
        const QByteArray line = m_input.first(end);
        m_input.remove(0, end + 2);
        if (m_stage == Stage::trailers) {
          // Trailer lines are read and dropped; the empty one closes the answer.
          if (!line.isEmpty()) break;
          succeed();
          return false;
        }
        const auto size = chunkSize(line);
        if (!size) {
          fail(Failure::notHttp, "a chunk whose size cannot be read");
          return false;
        }
        // Checked on the announced size, before any of the chunk is read: with a limit of 100 and
        // 80 bytes held, a chunk of 20 passes and one of 21 ends the call.
        if (*size > m_request.maximumBodyBytes - m_body.size()) {
          fail(Failure::tooLarge,
               "answer longer than " + std::to_string(m_request.maximumBodyBytes) + " bytes");
          return false;
        }
        m_remaining = *size;
        m_stage = *size == 0 ? Stage::trailers : Stage::chunkData;
        break;
      }
    }
  }
  return false;
}

bool HttpExchange::parseHead() {
  const qsizetype end = m_input.indexOf("\r\n\r\n");
  const QList<QByteArray> lines = m_input.first(end).split('\n');
  // Removed now, so that what stays in m_input is the start of the body, or the next head after an
  // interim answer.
  m_input.remove(0, end + 4);

  const QByteArray statusLine = lines.front().trimmed();
  // The layout is fixed: in "HTTP/1.1 200 OK" the space is at index 8 and the status at 9 to 11,
  // followed by a space or the end of the line. The minimum of 12 keeps these indexes in range.
  const bool readable = statusLine.size() >= 12 && statusLine.startsWith("HTTP/1.") &&
                        statusLine[8] == ' ' && (statusLine.size() == 12 || statusLine[12] == ' ');
  const auto status =
      readable ? decimalLength(QByteArrayView(statusLine).sliced(9, 3)) : std::nullopt;
  if (!status || *status < 100) {
    fail(Failure::notHttp, "an answer whose status cannot be read");
    return false;
  }
  std::optional<qint64> length;
  bool chunked = false;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray& line = lines[i];
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.first(colon).trimmed().toLower();
    const QByteArray value = line.sliced(colon + 1).trimmed();
    if (name == "content-length") {
      const auto announced = decimalLength(value);
      // A repeated length is accepted if it says the same; two different ones leave the end of the
      // answer undecided.
      if (!announced || (length && *length != *announced)) {
        fail(Failure::notHttp, "an answer whose length cannot be read");
        return false;
      }
      length = announced;
    } else if (name == "transfer-encoding") {
      chunked = value.toLower().endsWith("chunked");
    } else if (name == "connection") {
      // Once set it stays set, so a second Connection header cannot take back a "close".
      m_serverCloses = m_serverCloses || value.toLower().contains("close");
    }
  }
  // An interim answer ("100 Continue"): the real one follows.
  if (*status < 200) {
    if (*status == 101) {
      fail(Failure::notHttp, "the server switched protocols");
      return false;
    }
    return true;
  }
  m_status = static_cast<int>(*status);
  // Only HTTP/1.1 keeps connections open by default, so an older version counts as closing.
  if (!statusLine.startsWith("HTTP/1.1")) m_serverCloses = true;
  // These answers have no body, even when their headers announce a length; waiting for one would
  // last until the deadline.
  if (m_request.method == "HEAD" || m_status == 204 || m_status == 304) {
    succeed();
    return false;
  }
  // Chunks take precedence over a Content-Length when an answer has both.
  if (chunked) {
    m_stage = Stage::chunkSize;
  } else if (length) {
    if (*length > m_request.maximumBodyBytes) {
      fail(Failure::tooLarge,
           "answer longer than " + std::to_string(m_request.maximumBodyBytes) + " bytes");
      return false;
    }
    m_remaining = *length;
    m_stage = Stage::lengthBody;
    if (m_remaining == 0) {
      succeed();
      return false;
    }
  } else {
    m_stage = Stage::untilClose;
  }
  return true;
}

bool HttpExchange::appendBody(QByteArray bytes) {
  // For a body that runs until the close, this is the only size check. Exactly the maximum is
  // still accepted.
  if (bytes.size() > m_request.maximumBodyBytes - m_body.size()) {
    fail(Failure::tooLarge,
         "answer longer than " + std::to_string(m_request.maximumBodyBytes) + " bytes");
    return false;
  }
  m_body += bytes;
  return true;
}

void HttpExchange::succeed() {
  // Both sides done: nothing of the answer left to read, and nothing of the request left to
  // write (a server may answer before it has read the whole body).
  const auto* secure = qobject_cast<const QSslSocket*>(m_socket);
  // Worked out before finish(), which empties m_input and aborts a socket not marked reusable.
  // Bytes beyond the answer rule reuse out, as the next exchange would read them as its own.
  m_reusable = m_request.keepAlive && !m_serverCloses && m_stage != Stage::untilClose &&
               m_input.isEmpty() && m_socket && m_socket->bytesAvailable() == 0 &&
               m_socket->bytesToWrite() == 0 && (!secure || secure->encryptedBytesToWrite() == 0) &&
               m_socket->state() == QAbstractSocket::ConnectedState;
  Result result;
  result.failure = Failure::none;
  result.status = m_status;
  result.body = std::exchange(m_body, QByteArray());
  finish(std::move(result));
}

void HttpExchange::fail(Failure failure, std::string text) {
  Result result;
  result.failure = failure;
  result.errorText = std::move(text);
  finish(std::move(result));
}

void HttpExchange::finish(Result result) {
  // The first outcome wins: a deadline or socket error that comes after it finds m_done empty and
  // changes nothing.
  if (!m_done) return;
  auto done = std::exchange(m_done, nullptr);
  m_deadline.stop();
  m_body.clear();
  m_input.clear();
  if (m_socket) {
    // The socket may outlive this exchange with another owner, so its signals must no longer reach
    // this one.
    m_socket->disconnect(this);
    if (!m_reusable) m_socket->abort();  // nothing more is read, and the peer learns at once
  }
  // From the event loop: `done` may drop this exchange and its socket, whose signal brought us
  // here. Destroyed before then, it is never called.
  QMetaObject::invokeMethod(
      this,
      [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); },
      Qt::QueuedConnection);
}

}  // namespace zembrol
