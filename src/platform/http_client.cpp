#include "platform/http_client.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <map>

#include "platform/http_exchange.h"

namespace zembrol {

struct HttpClient::Call::State {
  std::weak_ptr<HttpClient::Core> core;
  QString server;  // the pool the call belongs to
  HttpExchange::Request request;
  std::function<void(HttpOutcome)> done;
  QPointer<HttpExchange> exchange;  // once its turn came
  bool finished = false;
};

namespace {

using State = HttpClient::Call::State;

HttpOutcome outcomeOf(HttpExchange::Result result) {
  HttpOutcome outcome;
  switch (result.failure) {
    case HttpExchange::Result::Failure::none:
      outcome.kind = HttpOutcome::Kind::status;
      outcome.status = result.status;
      outcome.body = std::move(result.body);
      break;
    case HttpExchange::Result::Failure::notHttp:
      outcome.kind = HttpOutcome::Kind::notHttp;
      break;
    case HttpExchange::Result::Failure::unreachable:
    case HttpExchange::Result::Failure::tooLarge:
    case HttpExchange::Result::Failure::timedOut:
      outcome.kind = HttpOutcome::Kind::sessionError;
      break;
  }
  outcome.timedOut = result.failure == HttpExchange::Result::Failure::timedOut;
  outcome.errorText = std::move(result.errorText);
  return outcome;
}

// "https://host:port": calls that may share a connection.
QString serverOf(const QUrl& url) {
  const bool tls = url.scheme() == QLatin1String("https");
  return url.scheme() + QStringLiteral("://") + url.host() + QLatin1Char(':') +
         QString::number(url.port(tls ? 443 : 80));
}

}  // namespace

struct HttpClient::Core : std::enable_shared_from_this<HttpClient::Core> {
  struct Server {
    int active = 0;
    std::deque<std::shared_ptr<State>> waiting;
    struct Idle {
      QPointer<QTcpSocket> socket;
      QPointer<QTimer> watch;  // its lifetime, and the connections that drop it
    };
    std::vector<Idle> idle;
  };

  QObject parent;  // of the exchanges and the kept connections; they go with the client
  std::optional<QSslConfiguration> tls;
  std::map<QString, Server> servers;

  // Starts the waiting calls of `name` while it has room.
  void pump(const QString& name) {
    const auto it = servers.find(name);
    if (it == servers.end()) return;
    Server& server = it->second;
    while (server.active < kConnectionsPerServer && !server.waiting.empty()) {
      std::shared_ptr<State> state = std::move(server.waiting.front());
      server.waiting.pop_front();
      ++server.active;
      start(state, server);
    }
    std::erase_if(server.idle, [](const auto& idle) { return idle.socket.isNull(); });
    if (server.active == 0 && server.waiting.empty() && server.idle.empty()) servers.erase(it);
  }

  QTcpSocket* takeIdle(Server& server) {
    while (!server.idle.empty()) {
      const Server::Idle idle = server.idle.back();
      server.idle.pop_back();
      if (!idle.socket) continue;
      // Its idle watch ends here, with the connections made with the watch as context.
      delete idle.watch.data();
      if (idle.socket->state() == QAbstractSocket::ConnectedState) return idle.socket.data();
      idle.socket->deleteLater();
    }
    return nullptr;
  }

  void start(const std::shared_ptr<State>& state, Server& server) {
    QTcpSocket* connection = takeIdle(server);
    const std::weak_ptr<Core> weakCore = weak_from_this();
    state->exchange = new HttpExchange(
        state->request,
        [state, weakCore](HttpExchange::Result result) {
          if (state->finished) return;
          state->finished = true;
          const auto core = weakCore.lock();
          if (HttpExchange* finished = state->exchange) {
            if (core) core->keep(state->server, finished->takeConnection());
            finished->deleteLater();
          }
          if (core) core->ended(state->server);
          const auto done = std::move(state->done);
          state->done = nullptr;
          if (done) done(outcomeOf(std::move(result)));
        },
        &parent, connection);
  }

  // A connection the last answer left open waits for the next call, for a while.
  void keep(const QString& name, QTcpSocket* socket) {
    if (!socket) return;
    socket->setParent(&parent);
    auto* watch = new QTimer(socket);
    watch->setSingleShot(true);
    // Typed as the base: a closing socket's destructor still says "disconnected", by then no
    // longer a QTcpSocket.
    const QPointer<QAbstractSocket> guarded(socket);
    const auto drop = [guarded] {
      if (guarded) guarded->deleteLater();
    };
    QObject::connect(watch, &QTimer::timeout, watch, drop);
    QObject::connect(socket, &QTcpSocket::disconnected, watch, drop);
    QObject::connect(socket, &QTcpSocket::readyRead, watch, drop);  // unasked bytes
    QObject::connect(socket, &QAbstractSocket::errorOccurred, watch, drop);
    watch->start(kIdleConnectionLifetime);
    servers[name].idle.push_back({socket, watch});
  }

  void ended(const QString& name) {
    const auto it = servers.find(name);
    if (it == servers.end()) return;
    --it->second.active;
    pump(name);
  }

  void cancel(State& state) {
    if (HttpExchange* exchange = state.exchange) {
      exchange->abort();
      exchange->deleteLater();
      ended(state.server);
      return;
    }
    const auto it = servers.find(state.server);
    if (it == servers.end()) return;
    std::erase_if(it->second.waiting, [&](const auto& waiting) { return waiting.get() == &state; });
    pump(state.server);
  }
};

void HttpClient::Call::cancel() {
  if (!m_state || m_state->finished) return;
  m_state->finished = true;
  m_state->done = nullptr;
  if (const auto core = m_state->core.lock()) core->cancel(*m_state);
}

HttpClient::HttpClient(std::optional<QSslConfiguration> tls) : m_core(std::make_shared<Core>()) {
  m_core->tls = std::move(tls);
}

HttpClient::~HttpClient() = default;  // each call in flight is aborted with its exchange

HttpClient::Call HttpClient::send(const HttpRequest& request,
                                  std::function<void(HttpOutcome)> done) {
  HttpExchange::Request exchange;
  exchange.method = request.method;
  exchange.url = request.url;
  exchange.headers = request.headers;
  if (request.body) exchange.headers.emplace_back("Content-Type", "application/json");
  exchange.body = request.body;
  exchange.timeout = request.timeout;
  exchange.maximumBodyBytes = request.maximumBodyBytes;
  exchange.tls = m_core->tls;
  exchange.keepAlive = true;

  Call call;
  call.m_state = std::make_shared<Call::State>();
  call.m_state->core = m_core;
  call.m_state->server = serverOf(request.url);
  call.m_state->request = std::move(exchange);
  call.m_state->done = std::move(done);
  // The pool holds the state until its turn; then the exchange's callback does, so a caller
  // may drop the handle and still be answered.
  m_core->servers[call.m_state->server].waiting.push_back(call.m_state);
  m_core->pump(call.m_state->server);
  return call;
}

int HttpClient::callsInFlight() const {
  int count = 0;
  for (const auto& [name, server] : m_core->servers) count += server.active;
  return count;
}

int HttpClient::callsWaiting() const {
  int count = 0;
  for (const auto& [name, server] : m_core->servers)
    count += static_cast<int>(server.waiting.size());
  return count;
}

int HttpClient::idleConnections() const {
  int count = 0;
  for (const auto& [name, server] : m_core->servers) {
    for (const auto& idle : server.idle) count += idle.socket ? 1 : 0;
  }
  return count;
}

}  // namespace zembrol
