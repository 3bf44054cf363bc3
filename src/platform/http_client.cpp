#include "platform/http_client.h"

#include <QPointer>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include "platform/http_exchange.h"

namespace zembrol {

struct HttpClient::Call::State {
  std::weak_ptr<HttpClient::Core> core;
  QString server;  // the pool the call belongs to
  HttpRequest::Lane lane = HttpRequest::Lane::common;
  std::chrono::milliseconds turnTimeout{0};
  HttpExchange::Request request;
  std::function<void(HttpOutcome)> done;
  QPointer<HttpExchange> exchange;  // once its turn came
  std::unique_ptr<HttpTimer> turn;  // the wait for its turn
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
  struct Lane {
    int active = 0;
    std::deque<std::shared_ptr<State>> waiting;
  };
  struct Server {
    std::array<Lane, 2> lanes;
    struct Idle {
      QPointer<QTcpSocket> socket;
      QPointer<QObject> watch;  // the context of the connections that drop it
      std::shared_ptr<HttpTimer> lifetime;
    };
    std::vector<Idle> idle;
  };

  QObject parent;  // of the exchanges and the kept connections; they go with the client
  std::optional<QSslConfiguration> tls;
  Scheduler* timers = nullptr;
  std::map<QString, Server> servers;

  static std::size_t index(HttpRequest::Lane lane) {
    return lane == HttpRequest::Lane::priority ? 1 : 0;
  }

  // Starts the waiting calls of `name` while their lanes have room.
  void pump(const QString& name) {
    const auto it = servers.find(name);
    if (it == servers.end()) return;
    Server& server = it->second;
    for (Lane& lane : server.lanes) {
      while (lane.active < kConnectionsPerServer && !lane.waiting.empty()) {
        std::shared_ptr<State> state = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        ++lane.active;
        start(state, server);
      }
    }
    std::erase_if(server.idle, [](const auto& idle) { return idle.socket.isNull(); });
    const bool busy = std::any_of(server.lanes.begin(), server.lanes.end(), [](const Lane& lane) {
      return lane.active > 0 || !lane.waiting.empty();
    });
    if (!busy && server.idle.empty()) servers.erase(it);
  }

  QTcpSocket* takeIdle(Server& server) {
    while (!server.idle.empty()) {
      const Server::Idle idle = std::move(server.idle.back());
      server.idle.pop_back();
      idle.lifetime->stop();
      if (!idle.socket) continue;
      // Its watch ends here, with the connections made with the watch as context.
      delete idle.watch.data();
      if (idle.socket->state() == QAbstractSocket::ConnectedState) return idle.socket.data();
      idle.socket->deleteLater();
    }
    return nullptr;
  }

  void start(const std::shared_ptr<State>& state, Server& server) {
    if (state->turn) state->turn->stop();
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
          if (core) core->ended(state->server, state->lane);
          const auto done = std::move(state->done);
          state->done = nullptr;
          if (done) done(outcomeOf(std::move(result)));
        },
        &parent, connection, timers);
  }

  // A connection the last answer left open waits for the next call, for a while.
  void keep(const QString& name, QTcpSocket* socket) {
    if (!socket) return;
    socket->setParent(&parent);
    auto* watch = new QObject(socket);
    // Typed as the base: a closing socket's destructor still says "disconnected", by then no
    // longer a QTcpSocket.
    const QPointer<QAbstractSocket> guarded(socket);
    const auto drop = [guarded] {
      if (!guarded) return;
      guarded->abort();  // closed now: the server learns at once, and no call takes it
      guarded->deleteLater();
    };
    QObject::connect(socket, &QTcpSocket::disconnected, watch, drop);
    QObject::connect(socket, &QTcpSocket::readyRead, watch, drop);  // unasked bytes
    QObject::connect(socket, &QAbstractSocket::errorOccurred, watch, drop);
    auto lifetime = std::make_shared<HttpTimer>(timers);
    lifetime->start(kIdleConnectionLifetime, drop);
    servers[name].idle.push_back({socket, watch, std::move(lifetime)});
  }

  void ended(const QString& name, HttpRequest::Lane lane) {
    const auto it = servers.find(name);
    if (it == servers.end()) return;
    --it->second.lanes[index(lane)].active;
    pump(name);
  }

  // Takes a call that has not had its turn out of its queue; false when it is not waiting.
  bool unqueue(State& state) {
    if (state.turn) state.turn->stop();
    const auto it = servers.find(state.server);
    if (it == servers.end()) return false;
    auto& waiting = it->second.lanes[index(state.lane)].waiting;
    const auto before = waiting.size();
    std::erase_if(waiting, [&](const auto& queued) { return queued.get() == &state; });
    const bool found = waiting.size() != before;
    pump(state.server);
    return found;
  }

  // A call that waited its whole turn timeout: answered as timed out, from the event loop.
  void turnPassed(const std::shared_ptr<State>& state) {
    if (state->finished || state->exchange) return;
    state->finished = true;
    unqueue(*state);
    HttpOutcome outcome;
    outcome.kind = HttpOutcome::Kind::sessionError;
    outcome.timedOut = true;
    outcome.errorText = "no turn within " + std::to_string(state->turnTimeout.count()) + " ms";
    // The state (and its turn timer, which runs this) is let go there.
    QMetaObject::invokeMethod(
        &parent,
        [state, outcome = std::move(outcome)]() mutable {
          const auto done = std::exchange(state->done, nullptr);
          if (done) done(std::move(outcome));
        },
        Qt::QueuedConnection);
  }

  void cancel(State& state) {
    if (HttpExchange* exchange = state.exchange) {
      exchange->abort();
      exchange->deleteLater();
      ended(state.server, state.lane);
      return;
    }
    unqueue(state);
  }
};

void HttpClient::Call::cancel() {
  if (!m_state || m_state->finished) return;
  m_state->finished = true;
  m_state->done = nullptr;
  if (const auto core = m_state->core.lock()) core->cancel(*m_state);
}

HttpClient::HttpClient(std::optional<QSslConfiguration> tls, Scheduler* timers)
    : m_core(std::make_shared<Core>()) {
  m_core->tls = std::move(tls);
  m_core->timers = timers;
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
  call.m_state->lane = request.lane;
  call.m_state->turnTimeout = request.turnTimeout;
  call.m_state->request = std::move(exchange);
  call.m_state->done = std::move(done);
  // The pool holds the state until its turn; then the exchange's callback does, so a caller
  // may drop the handle and still be answered.
  m_core->servers[call.m_state->server].lanes[Core::index(request.lane)].waiting.push_back(
      call.m_state);
  m_core->pump(call.m_state->server);
  if (!call.m_state->exchange) {
    call.m_state->turn = std::make_unique<HttpTimer>(m_core->timers);
    const std::weak_ptr<Call::State> weakState = call.m_state;
    const std::weak_ptr<Core> weakCore = m_core;
    call.m_state->turn->start(request.turnTimeout, [weakState, weakCore] {
      const auto state = weakState.lock();
      const auto core = weakCore.lock();
      if (state && core) core->turnPassed(state);
    });
  }
  return call;
}

int HttpClient::callsInFlight() const {
  int count = 0;
  for (const auto& [name, server] : m_core->servers) {
    for (const auto& lane : server.lanes) count += lane.active;
  }
  return count;
}

int HttpClient::callsWaiting() const {
  int count = 0;
  for (const auto& [name, server] : m_core->servers) {
    for (const auto& lane : server.lanes) count += static_cast<int>(lane.waiting.size());
  }
  return count;
}

int HttpClient::idleConnections() const {
  int count = 0;
  for (const auto& [name, server] : m_core->servers) {
    for (const auto& idle : server.idle) {
      count += idle.socket && idle.socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    }
  }
  return count;
}

}  // namespace zembrol
