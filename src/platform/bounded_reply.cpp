/*
 * Collects a network reply's body in memory under a size limit and a deadline. Arriving bytes go
 * through read() into m_body; an announced length, the bytes waiting or the timer can each lead to
 * abortFor(), which discards what was collected.
 */
#include "platform/bounded_reply.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <utility>

namespace zembrol {

namespace {

// What Qt may hold unread for us: it stops reading from the socket past this.
constexpr qint64 kReadPiece = 64 * 1024;

}  // namespace

BoundedReply::BoundedReply(QNetworkReply* reply, qint64 maximumBytes,
                           std::chrono::milliseconds deadline)
    : QObject(reply), m_reply(reply), m_maximumBytes(std::max<qint64>(maximumBytes, 0)),
      m_deadline(deadline) {
  // One byte above a small limit, so an overlong body can show itself: with a limit of 100 the
  // buffer holds 101, and read() sees more than its room.
  reply->setReadBufferSize(std::min(kReadPiece, m_maximumBytes + 1));
  connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
    const QVariant announced = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() > m_maximumBytes) abortFor(Stop::tooLarge);
  });
  connect(reply, &QNetworkReply::readyRead, this, &BoundedReply::read);
  m_timer.setSingleShot(true);
  m_timer.setTimerType(Qt::CoarseTimer);
  connect(&m_timer, &QTimer::timeout, this, [this] { abortFor(Stop::deadline); });
  connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
  m_timer.start(std::max(deadline, std::chrono::milliseconds(0)));
}

void BoundedReply::read() {
  if (m_stop != Stop::none) return;
  const qint64 room = m_maximumBytes - m_body.size();
  // Checked before reading, so m_body never exceeds the limit: with 90 of 100 bytes held, 10 more
  // fit and 11 abort.
  if (m_reply->bytesAvailable() > room) return abortFor(Stop::tooLarge);
  m_body += m_reply->readAll();
}

void BoundedReply::abortFor(Stop why) {
  if (m_stop != Stop::none) return;
  // Set before abort(), which emits finished() at once: handlers running then already see the
  // reason, and a later one cannot replace it.
  m_stop = why;
  m_body.clear();
  if (!m_reply->isFinished()) m_reply->abort();
}

QByteArray BoundedReply::takeBody() {
  // Picks up bytes still waiting in the reply; if they exceed the limit, the result is empty here
  // too.
  read();
  if (m_stop != Stop::none) return {};
  return std::exchange(m_body, QByteArray());
}

std::string BoundedReply::stopText() const {
  switch (m_stop) {
    case Stop::none:
      return {};
    case Stop::tooLarge:
      return "answer longer than " + std::to_string(m_maximumBytes) + " bytes";
    case Stop::deadline:
      return "no whole answer within " + std::to_string(m_deadline.count()) + " ms";
  }
  return {};
}

}  // namespace zembrol
