#include "platform/http_session.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <atomic>
#include <mutex>

namespace zembrol {

struct HttpSession::Impl {
  std::chrono::milliseconds transferTimeout;
  std::atomic<bool> cancelled{false};

  // Owner thread only.
  QNetworkAccessManager manager;
  QNetworkReply* current = nullptr;

  std::mutex mutex;  // guards `context` against cancel() from other threads
  QObject* context = nullptr;

  explicit Impl(std::chrono::milliseconds timeout) : transferTimeout(timeout) {
    manager.setProxy(QNetworkProxy::NoProxy);
    manager.setCookieJar(nullptr);
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }
};

HttpSession::HttpSession(std::chrono::milliseconds transferTimeout)
    : m_impl(std::make_shared<Impl>(transferTimeout)) {
  m_impl->context = new QObject();
}

HttpSession::~HttpSession() {
  std::lock_guard lock(m_impl->mutex);
  delete m_impl->context;  // drops a cancel() still queued for it
  m_impl->context = nullptr;
}

void HttpSession::cancel() {
  m_impl->cancelled = true;
  std::lock_guard lock(m_impl->mutex);
  if (!m_impl->context) return;
  // The abort runs on the session's thread, inside the call's event loop.
  QMetaObject::invokeMethod(
      m_impl->context,
      [impl = m_impl.get()] {
        if (impl->current && impl->current->isRunning()) impl->current->abort();
      },
      Qt::QueuedConnection);
}

bool HttpSession::cancelled() const { return m_impl->cancelled; }

HttpAnswer HttpSession::send(const HttpCall& call) {
  Impl& s = *m_impl;
  if (s.cancelled) return {};
  const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(call.url), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
    return {};
  }
  QNetworkRequest request(url);
  request.setTransferTimeout(static_cast<int>(s.transferTimeout.count()));
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  for (const auto& [name, value] : call.headers) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  const QByteArray body = call.body ? QByteArray::fromStdString(*call.body) : QByteArray();
  QNetworkReply* reply =
      call.body ? s.manager.sendCustomRequest(request, QByteArray::fromStdString(call.method), body)
                : s.manager.sendCustomRequest(request, QByteArray::fromStdString(call.method));
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  s.current = reply;
  // A cancel() that came before `current` was set found nothing to abort.
  if (s.cancelled && reply->isRunning()) reply->abort();
  if (!reply->isFinished()) loop.exec();
  s.current = nullptr;

  HttpAnswer answer;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && reply->error() != QNetworkReply::OperationCanceledError) {
    answer.status = status.toInt();
    answer.body = reply->readAll().toStdString();
  }
  delete reply;
  return answer;
}

}  // namespace zembrol
