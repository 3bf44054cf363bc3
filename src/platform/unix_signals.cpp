/*
 * Carries termination signals from the handler to the Qt event loop: the handler writes the signal
 * number as one byte to a global socket pair, which a notifier drains.
 */
#include "platform/unix_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <QSocketNotifier>

namespace zembrol {
namespace {
int g_signalPipe[2] = {-1, -1};

void onSignal(int number) {
  const int savedErrno = errno;  // the interrupted code may be about to read it
  const unsigned char byte = static_cast<unsigned char>(number);
  // write() is async-signal-safe, and the non-blocking socket makes it fail rather than hang when
  // the buffer is full.
  [[maybe_unused]] auto ignored = ::write(g_signalPipe[1], &byte, 1);
  errno = savedErrno;
}
}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) {
    return;
  }
  m_notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    while (::read(g_signalPipe[0], &byte, 1) == 1) emit terminationRequested(byte);
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  // The handlers go first, then the notifier, so nothing writes to or watches a descriptor once it
  // is closed.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  delete m_notifier;
  for (int& fd : g_signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace zembrol
