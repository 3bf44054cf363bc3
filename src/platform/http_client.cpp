#include "platform/http_client.h"

#include <QPointer>

#include "platform/http_exchange.h"

namespace zembrol {

struct HttpClient::Call::State {
  QPointer<HttpExchange> exchange;
  bool finished = false;
};

void HttpClient::Call::cancel() {
  if (!m_state || m_state->finished) return;
  m_state->finished = true;
  if (HttpExchange* exchange = m_state->exchange) {
    exchange->abort();
    exchange->deleteLater();
  }
}

HttpClient::HttpClient(std::optional<QSslConfiguration> tls)
    : m_calls(std::make_unique<QObject>()), m_tls(std::move(tls)) {}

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
  exchange.tls = m_tls;

  Call call;
  call.m_state = std::make_shared<Call::State>();
  // The exchange owns the state too: a caller may drop the handle and still be answered.
  call.m_state->exchange = new HttpExchange(
      std::move(exchange),
      [state = call.m_state, done = std::move(done)](HttpExchange::Result result) {
        if (state->finished) return;
        state->finished = true;
        if (HttpExchange* finished = state->exchange) finished->deleteLater();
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
        done(std::move(outcome));
      },
      m_calls.get());
  return call;
}

}  // namespace zembrol
