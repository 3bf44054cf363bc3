#pragma once
// BoundedReply: how both HTTP clients read an answer. The body is taken into memory a piece at
// a time and only up to a size limit (a longer one, announced or read, aborts the reply at once
// and nothing more is read), and the whole call ends at a deadline however slowly the peer
// writes. Internal to zembrol_http.

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <string>

class QNetworkReply;

namespace zembrol {

class BoundedReply final : public QObject {
 public:
  enum class Stop { none, tooLarge, deadline };

  // Reads `reply` from now on, on its thread; lives as long as the reply (its child).
  BoundedReply(QNetworkReply* reply, qint64 maximumBytes, std::chrono::milliseconds deadline);

  // Why the reply was aborted, if it was.
  Stop stop() const { return m_stop; }
  // Once the reply has finished: its whole body (empty when it was stopped).
  QByteArray takeBody();
  // "answer longer than N bytes" or "no whole answer within N ms".
  std::string stopText() const;

 private:
  void read();
  void abortFor(Stop why);

  QNetworkReply* m_reply;
  qint64 m_maximumBytes;
  std::chrono::milliseconds m_deadline;
  QTimer m_timer;
  QByteArray m_body;
  Stop m_stop = Stop::none;
};

}  // namespace zembrol
