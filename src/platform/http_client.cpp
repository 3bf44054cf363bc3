#include "platform/http_client.h"

#include "platform/bounded_reply.h"

#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace zembrol {

namespace {

// Keeps no cookie the server sets.
class NoCookies final : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

}  // namespace

struct HttpClient::Call::State {
  QPointer<QNetworkReply> reply;
  bool finished = false;
};

void HttpClient::Call::cancel() {
  if (!m_state || m_state->finished) return;
  m_state->finished = true;
  if (QNetworkReply* reply = m_state->reply) {
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
  }
}

bool HttpClient::Call::isRunning() const { return m_state && !m_state->finished; }

HttpClient::HttpClient(std::optional<QSslConfiguration> tls)
    : m_manager(std::make_unique<QNetworkAccessManager>()), m_tls(std::move(tls)) {
  m_manager->setCookieJar(new NoCookies(m_manager.get()));
  m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpClient::~HttpClient() {
  for (QNetworkReply* reply : m_manager->findChildren<QNetworkReply*>()) {
    reply->disconnect();
    reply->abort();
  }
}

HttpClient::Call HttpClient::send(const HttpRequest& request,
                                  std::function<void(HttpOutcome)> done) {
  QNetworkRequest networkRequest(request.url);
  networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                              QNetworkRequest::AlwaysNetwork);
  networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  if (m_tls) networkRequest.setSslConfiguration(*m_tls);
  for (const auto& [name, value] : request.headers) networkRequest.setRawHeader(name, value);
  if (request.body) {
    networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
  }
  QNetworkReply* reply =
      request.body ? m_manager->sendCustomRequest(networkRequest, request.method, *request.body)
                   : m_manager->sendCustomRequest(networkRequest, request.method);

  Call call;
  call.m_state = std::make_shared<Call::State>();
  call.m_state->reply = reply;
  // The reply's handlers own the state too: a caller may drop the handle and still be answered.
  const auto finish = [state = call.m_state, done](HttpOutcome outcome) {
    if (state->finished) return;
    state->finished = true;
    done(std::move(outcome));
  };

  auto* bounded = new BoundedReply(reply, request.maximumBodyBytes, request.timeout);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, bounded, finish] {
    reply->deleteLater();
    HttpOutcome outcome;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    QByteArray body = bounded->takeBody();  // may find the rest too long
    if (bounded->stop() != BoundedReply::Stop::none) {
      outcome.kind = HttpOutcome::Kind::sessionError;
      outcome.errorText = bounded->stopText();
    } else if (status.isValid()) {
      outcome.kind = HttpOutcome::Kind::status;
      outcome.status = status.toInt();
      outcome.body = std::move(body);
    } else if (reply->error() == QNetworkReply::ProtocolFailure ||
               reply->error() == QNetworkReply::UnknownServerError) {
      outcome.kind = HttpOutcome::Kind::notHttp;
      outcome.errorText = reply->errorString().toStdString();
    } else {
      outcome.kind = HttpOutcome::Kind::sessionError;
      outcome.errorText = reply->errorString().toStdString();
    }
    finish(std::move(outcome));
  });
  return call;
}

}  // namespace zembrol
