/*
 * Turns one asynchronous exchange into a blocking call. send() checks and copies the call into a
 * request, publishes the exchange and its loop in Impl, and runs that loop until the exchange
 * reports or a cancel ends it. cancel() touches neither directly: it sets a flag that is not
 * cleared again, then queues the abort to an object on the session's thread. send() reads the flag
 * on entry and again after publishing, so a cancel that comes before the loop runs still ends the
 * call.
 */
#include "platform/http_session.h"

#include <QEventLoop>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/http_exchange.h"

namespace zembrol {

struct HttpSession::Impl {
  std::chrono::milliseconds timeout;
  std::atomic<bool> cancelled{false};

  // Owner thread only: the call in flight and the loop it runs in.
  HttpExchange* current = nullptr;
  QEventLoop* loop = nullptr;

  std::mutex mutex;  // guards `context` against cancel() from other threads
  QObject* context = nullptr;

  explicit Impl(std::chrono::milliseconds callTimeout) : timeout(callTimeout) {}
};

HttpSession::HttpSession(std::chrono::milliseconds timeout)
    : m_impl(std::make_shared<Impl>(timeout)) {
  // The object belongs to the thread that makes the session, so calls queued to it run there.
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
        // Null when the call ended before this queued abort ran; later calls are refused through
        // the flag.
        if (!impl->current) return;
        impl->current->abort();
        impl->loop->quit();
      },
      Qt::QueuedConnection);
}

bool HttpSession::cancelled() const { return m_impl->cancelled; }

HttpAnswer HttpSession::send(const HttpCall& call) {
  Impl& s = *m_impl;
  if (s.cancelled) return {-1, {}, HttpAnswer::Failure::cancelled};
  const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(call.url), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") ||
      url.host().isEmpty()) {
    // The defaults stand: status -1 and `noAnswer`.
    return {};
  }
  HttpExchange::Request request;
  request.method = QByteArray::fromStdString(call.method);
  request.url = url;
  for (const auto& [name, value] : call.headers) {
    request.headers.emplace_back(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  if (call.body) request.body = QByteArray::fromStdString(*call.body);
  request.timeout = call.timeout.value_or(s.timeout);
  // Clamped before the cast: with a 64-bit size_t, SIZE_MAX cast straight to qint64 would become
  // -1.
  request.maximumBodyBytes =
      static_cast<qint64>(std::min<std::size_t>(call.maximumBodyBytes, INT64_MAX));

  std::optional<HttpExchange::Result> result;
  QEventLoop loop;
  // Declared after `result` and `loop`, so it is destroyed before the locals its callback refers
  // to.
  HttpExchange exchange(std::move(request), [&](HttpExchange::Result got) {
    result = std::move(got);
    loop.quit();
  });
  s.current = &exchange;
  s.loop = &loop;
  // A cancel() that came before `current` was set found nothing to abort.
  if (!s.cancelled) loop.exec();
  s.current = nullptr;
  s.loop = nullptr;

  HttpAnswer answer;
  // Empty when the exchange was aborted or the loop never ran. A result that arrived before the
  // abort is still returned, even with the flag set.
  if (!result) {
    answer.failure = HttpAnswer::Failure::cancelled;
    return answer;
  }
  switch (result->failure) {
    case HttpExchange::Result::Failure::none:
      answer.failure = HttpAnswer::Failure::none;
      answer.status = result->status;
      answer.body = result->body.toStdString();
      break;
    case HttpExchange::Result::Failure::tooLarge:
      answer.failure = HttpAnswer::Failure::tooLarge;
      break;
    case HttpExchange::Result::Failure::timedOut:
      answer.failure = HttpAnswer::Failure::timedOut;
      break;
    case HttpExchange::Result::Failure::unreachable:
    case HttpExchange::Result::Failure::notHttp:
      answer.failure = HttpAnswer::Failure::noAnswer;
      break;
  }
  return answer;
}

}  // namespace zembrol
