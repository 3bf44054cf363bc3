#include "platform/http_session.h"

#include "platform/bounded_reply.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace zembrol {

struct HttpSession::Impl {
  std::chrono::milliseconds timeout;
  std::atomic<bool> cancelled{false};

  // Owner thread only.
  QNetworkAccessManager manager;
  QNetworkReply* current = nullptr;

  std::mutex mutex;  // guards `context` against cancel() from other threads
  QObject* context = nullptr;

  explicit Impl(std::chrono::milliseconds callTimeout) : timeout(callTimeout) {
    manager.setProxy(QNetworkProxy::NoProxy);
    manager.setCookieJar(nullptr);
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }
};

HttpSession::HttpSession(std::chrono::milliseconds timeout)
    : m_impl(std::make_shared<Impl>(timeout)) {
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
  if (s.cancelled) return {-1, {}, HttpAnswer::Failure::cancelled};
  const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(call.url), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
    return {};
  }
  QNetworkRequest request(url);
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
  auto* bounded = new BoundedReply(
      reply, static_cast<qint64>(std::min<std::size_t>(call.maximumBodyBytes, INT64_MAX)),
      call.timeout.value_or(s.timeout));
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  s.current = reply;
  // A cancel() that came before `current` was set found nothing to abort.
  if (s.cancelled && reply->isRunning()) reply->abort();
  if (!reply->isFinished()) loop.exec();
  s.current = nullptr;

  HttpAnswer answer;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QByteArray read = bounded->takeBody();  // may find the rest too long
  switch (bounded->stop()) {
    case BoundedReply::Stop::tooLarge:
      answer.failure = HttpAnswer::Failure::tooLarge;
      break;
    case BoundedReply::Stop::deadline:
      answer.failure = HttpAnswer::Failure::timedOut;
      break;
    case BoundedReply::Stop::none:
      if (reply->error() == QNetworkReply::OperationCanceledError) {
        answer.failure = HttpAnswer::Failure::cancelled;
      } else if (status.isValid()) {
        answer.failure = HttpAnswer::Failure::none;
        answer.status = status.toInt();
        answer.body = read.toStdString();
      }
      break;
  }
  delete reply;
  return answer;
}

}  // namespace zembrol
