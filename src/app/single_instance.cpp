/*
 * Keeps one running process per run folder and lets later starts ask it to show itself. claim()
 * takes a file lock and then listens on a socket beside it; a start that finds the lock held sends
 * a request there instead and reports whether it was answered. In the holder, accept() answers
 * such requests and passes them to the show callback, or remembers them until one is set.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <string_view>

#include "integration/hook_protocol.h"
#include "model/file_checks.h"
#include "model/log.h"
#include "model/peer_credentials.h"

namespace zembrol {

namespace {

constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "shown\n";
// What an address on this system holds, its final NUL left out.
constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

std::string socketPath(const std::filesystem::path& folder) { return folder / "instance.sock"; }

// After unreachable, claim() tries again; silent means a connection was made but the full answer
// did not come, and is final.
enum class Asked { unreachable, shown, silent };

// One request, one answer, within the deadline.
Asked askToShow(const std::string& path) {
  const int fd = unixpeer::connectToUser(path, kMaxSocketPathBytes, unixpeer::currentUser());
  if (fd < 0) return Asked::unreachable;
  // One deadline covers all the reads: an answer in pieces, such as "sho" and then "wn\n", gets no
  // extra time.
  const auto deadline = std::chrono::steady_clock::now() + SingleInstance::kAnswerDeadline;
  bool ok = ::write(fd, kRequest.data(), kRequest.size()) == static_cast<ssize_t>(kRequest.size());
  std::string answer;
  while (ok && answer.size() < kAnswer.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer.starts_with(kAnswer) ? Asked::shown : Asked::silent;
}

}  // namespace

SingleInstance::SingleInstance(std::optional<std::filesystem::path> folder, QObject* parent)
    : QObject(parent), m_folder(std::move(folder)) {}

SingleInstance::~SingleInstance() { release(); }

std::optional<std::filesystem::path> SingleInstance::defaultFolder() {
  const auto socket = hookprotocol::defaultBrokerSocketPath();
  if (!socket) return std::nullopt;
  return std::filesystem::path(*socket).parent_path();
}

SingleInstance::Claim SingleInstance::claim() {
  if (!m_folder || holds()) return Claim::first;
  // Without a usable folder or lock file the start still counts as first, but it holds no lock and
  // does not listen, so a second process may run beside it.
  if (const int error = fileio::createFolders(*m_folder)) {
    logWarning("app",
               "zembrol.app no run folder for the instance lock errno=" + std::to_string(error));
    return Claim::first;
  }
  // The kernel drops the lock when the process ends, even by a crash, so a leftover file means
  // nothing by itself. O_CLOEXEC keeps a started program from inheriting the descriptor and with
  // it the lock.
  const int lock = ::open((*m_folder / "instance.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    logWarning("app", "zembrol.app cannot open the instance lock errno=" + std::to_string(errno));
    return Claim::first;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    logInfo("app", "zembrol.app another Zembrol is running: asking it to show itself");
    // The holder may be between taking the lock and listening: a few tries.
    for (int attempt = 0; attempt < 20; ++attempt) {
      switch (askToShow(socketPath(*m_folder))) {
        case Asked::shown:
          return Claim::shown;
        case Asked::silent:
          return Claim::noAnswer;
        // Leaves the switch, not the loop: twenty tries 100 ms apart give the holder about two
        // seconds to start listening.
        case Asked::unreachable:
          break;
      }
      ::usleep(100'000);
    }
    return Claim::noAnswer;
  }
  m_lock = lock;
  // With the lock held, a socket left by a process that ended is ours to replace.
  const QString path = QString::fromStdString(socketPath(*m_folder));
  QLocalServer::removeServer(path);
  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  m_server->setMaxPendingConnections(kMaxConnections);
  connect(m_server, &QLocalServer::newConnection, this, [this] { accept(); });
  if (!m_server->listen(path)) {
    logWarning("app", "zembrol.app a later start cannot reach this one: " +
                          m_server->errorString().toStdString());
  }
  return Claim::first;
}

void SingleInstance::release() {
  // The server closes while the lock is still held, because closing removes the socket file; in
  // the other order a new holder could lose the one it had just made.
  if (m_server) {
    m_server->close();
    delete m_server;
    m_server = nullptr;
  }
  if (m_lock >= 0) ::close(std::exchange(m_lock, -1));
}

void SingleInstance::setOnShowRequested(std::function<void()> show) {
  m_onShow = std::move(show);
  // Several early requests become one call; an empty callback leaves the pending request waiting.
  if (m_onShow && std::exchange(m_showPending, false)) m_onShow();
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = m_server ? m_server->nextPendingConnection() : nullptr) {
    // The new socket is already counted, being a child of the server and so a descendant of this
    // object.
    if (findChildren<QLocalSocket*>().size() > kMaxConnections ||
        !unixpeer::isUser(static_cast<int>(socket->socketDescriptor()), unixpeer::currentUser())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    socket->setParent(this);
    socket->setReadBufferSize(static_cast<qint64>(kRequest.size()));
    // A client that sends too little is cut off here; aborting leads through disconnected to the
    // socket's deletion, which also cancels this timer.
    QTimer::singleShot(kRequestDeadline, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->bytesAvailable() < static_cast<qint64>(kRequest.size())) return;
      const QByteArray request = socket->read(static_cast<qint64>(kRequest.size()));
      if (request.toStdString() != kRequest) {
        socket->abort();
        return;
      }
      // The answer is written before the callback runs, so it confirms the request, not a visible
      // window.
      socket->write(kAnswer.data(), static_cast<qint64>(kAnswer.size()));
      socket->disconnectFromServer();
      showRequested();
    });
  }
}

void SingleInstance::showRequested() {
  logInfo("app", "zembrol.app a later start asked this one to show itself");
  if (m_onShow) {
    m_onShow();
  } else {
    m_showPending = true;
  }
}

}  // namespace zembrol
