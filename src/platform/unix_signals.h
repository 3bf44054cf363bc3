#pragma once
// Turns SIGINT and SIGTERM into a Qt signal on the main thread (self-pipe), so shut-down runs
// the ordinary stop path instead of code inside a signal handler.

#include <QObject>

class QSocketNotifier;

namespace zembrol {

class TerminationSignals : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

 signals:
  void terminationRequested(int signalNumber);

 private:
  QSocketNotifier* m_notifier = nullptr;
};

}  // namespace zembrol
