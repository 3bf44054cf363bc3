/*
 * Turns the exit of a process into a callback on the owner's thread. A pidfd passes from
 * AgentProcess through a queue to the polling thread, which posts the watch's id back when the
 * process ends; the owner then finds the session by that id. Each side has its own map, sessions
 * here and descriptors there, joined by id. The mutex guards the queues and the stop flag, and a
 * change to them needs a signal() afterwards, because poll waits without a timeout.
 */
#include "integration/agent_exit_watch.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "model/log.h"

namespace zembrol {
namespace {

// Called by number, so no C library wrapper is needed. Headers without the number give the same
// failure as a kernel without the call.
int openPidfd(ProcessID pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void closeDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

// The provider is part of the key so that equal session ids from two agents stay apart.
std::string watchKey(AgentProvider provider, const std::string& sessionID) {
  return std::string(rawValue(provider)) + ":" + sessionID;
}

}  // namespace

// Prefixes allow for the cut: the x86_64 release name arrives as "codex-x86_64-un", while the
// helper arrives as "codex-code-mode" and matches neither prefix.
bool AgentProcess::isAgentCommand(std::string_view commandName) {
  // Claude Code runs as "claude" (its native program is "claude.exe", which some installs
  // start by that name); Codex as "codex", or by a release's file name such as
  // "codex-x86_64-unknown-linux-musl", which the kernel cuts to 15 bytes. Codex's own helper
  // programs ("codex-code-mode-host") are not the agent.
  return commandName == "claude" || commandName == "claude.exe" || commandName == "codex" ||
         commandName.starts_with("codex-x86_64") || commandName.starts_with("codex-aarch64");
}

std::optional<AgentProcess> AgentProcess::find(ProcessID pid) {
  return find(pid, [](ProcessID read) { return processStatus(read); });
}

std::optional<AgentProcess> AgentProcess::find(ProcessID pid, const StatusReader& readStatus) {
  const ProcessID own = static_cast<ProcessID>(::getpid());
  // With helper 900 under shell 880 under claude 850, the third read finds the agent. The walk
  // stops at init and at this process, so an agent that started this program is not taken for the
  // hook's.
  for (int depth = 0; depth < kWalkDepth && pid > 1 && pid != own; ++depth) {
    const std::optional<ProcessStatus> status = readStatus(pid);
    if (!status) return std::nullopt;
    if (!isAgentCommand(status->commandName)) {
      pid = status->parent;
      continue;
    }
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) return std::nullopt;
    // The pid may have been reused between the read and the pidfd: the process the pidfd holds
    // must be the one read. A zombie still reads the same, and its pidfd is ready at once.
    const std::optional<ProcessStatus> held = readStatus(pid);
    // If 850 was read with start time 100 and now shows 200, it is another process. The name is
    // compared too, because exec changes the program but keeps the start time.
    if (!held || held->startTime != status->startTime || held->commandName != status->commandName) {
      closeDescriptor(pidfd);
      return std::nullopt;
    }
    return AgentProcess(pid, status->startTime, pidfd);
  }
  return std::nullopt;
}

// release() leaves -1 in `other`, so its destructor closes nothing.
AgentProcess::AgentProcess(AgentProcess&& other) noexcept
    : m_pid(other.m_pid), m_startTime(other.m_startTime), m_pidfd(other.release()) {}

AgentProcess& AgentProcess::operator=(AgentProcess&& other) noexcept {
  // Moving onto itself would otherwise close the very pidfd it should keep.
  if (this != &other) {
    close();
    m_pid = other.m_pid;
    m_startTime = other.m_startTime;
    m_pidfd = other.release();
  }
  return *this;
}

AgentProcess::~AgentProcess() { close(); }

int AgentProcess::release() { return std::exchange(m_pidfd, -1); }

void AgentProcess::close() { closeDescriptor(release()); }

// What the main thread hands to the watching thread. The thread owns every pidfd it was given
// and closes it when its process ends, when it is dropped, or when the thread stops.
struct AgentExitWatch::Shared {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, int>> added;
  std::vector<std::uint64_t> dropped;
  bool stopping = false;
  int wake = -1;  // eventfd

  // Closes pidfds the thread never collected. The eventfd lasts until the final owner lets go, so
  // neither side can use a closed one.
  ~Shared() {
    for (const auto& [id, fd] : added) closeDescriptor(fd);
    closeDescriptor(wake);
  }

  // An eventfd adds up its writes, so several signals before the next read cause one wake-up and
  // none is lost.
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
  }

  static void run(const std::shared_ptr<Shared>& shared,
                  const std::shared_ptr<Lifeline<AgentExitWatch>>& life) {
    std::map<std::uint64_t, int> watched;
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
      {
        std::lock_guard lock(shared->mutex);
        // Additions go first: a watch queued and dropped in the same round must be in the map for
        // its pidfd to be found and closed.
        for (const auto& [id, fd] : shared->added) watched.emplace(id, fd);
        shared->added.clear();
        for (std::uint64_t id : shared->dropped) {
          if (const auto it = watched.find(id); it != watched.end()) {
            closeDescriptor(it->second);
            watched.erase(it);
          }
        }
        shared->dropped.clear();
        // Tested after the queues are emptied, so pidfds that were just added are closed below as
        // well.
        if (shared->stopping) break;
      }
      // Slot 0 is the eventfd, and its filler id keeps both vectors on the same index. Real ids
      // start at 1.
      fds.assign(1, pollfd{shared->wake, POLLIN, 0});
      ids.assign(1, 0);
      for (const auto& [id, fd] : watched) {
        fds.push_back(pollfd{fd, POLLIN, 0});
        ids.push_back(id);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        // Resets the counter; otherwise poll would return at once in every later round.
        [[maybe_unused]] const ssize_t read = ::read(shared->wake, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        closeDescriptor(fds[i].fd);
        watched.erase(ids[i]);
        // The id is copied because `ids` is refilled in the next round. The owner may be gone when
        // the task runs, hence the test of get().
        life->post([life, id = ids[i]] {
          if (AgentExitWatch* watch = life->get()) watch->exited(id);
        });
      }
    }
    for (const auto& [id, fd] : watched) closeDescriptor(fd);
  }
};

// At least 1, because with 0 the eviction loop in watch() would look for the oldest entry of an
// empty map.
AgentExitWatch::AgentExitWatch(Scheduler& scheduler, Exited exited, std::size_t maxWatched)
    : m_exited(std::move(exited)),
      m_maxWatched(std::max<std::size_t>(maxWatched, 1)),
      m_life(Lifeline<AgentExitWatch>::make(scheduler, *this)) {}

AgentExitWatch::~AgentExitWatch() {
  // Ended before the join, so that exits already posted no longer reach this object.
  m_life->end();
  if (!m_thread.joinable()) return;
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopping = true;
  }
  m_shared->signal();
  m_thread.join();
}

// m_shared without a running thread marks an earlier failure, so the attempt and its warning are
// not repeated for each hook.
bool AgentExitWatch::startThread() {
  if (m_thread.joinable()) return true;
  if (m_shared) return false;  // it could not start before
  m_shared = std::make_shared<Shared>();
  m_shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_shared->wake < 0) {
    logWarning("broker",
               "zembrol.broker agent exit watch unavailable errno=" + std::to_string(errno));
    return false;
  }
  m_thread = std::thread(Shared::run, m_shared, m_life);
  return true;
}

void AgentExitWatch::watch(AgentProvider provider, const std::string& sessionID,
                           AgentProcess process) {
  assert(m_life->onOwnerThread());
  const std::string key = watchKey(provider, sessionID);
  if (const auto it = m_watched.find(key); it != m_watched.end()) {
    // Returning destroys `process`, which closes the second pidfd; the existing watch goes on.
    if (it->second.pid == process.pid() && it->second.startTime == process.startTime()) return;
    drop(it);
  }
  if (!startThread()) return;
  // Runs before the insertion, so the map never exceeds the limit: with 64 held, ids 5 to 68, id 5
  // goes and 69 comes in. A watch being replaced is already out and costs no other session its
  // place.
  while (m_watched.size() >= m_maxWatched) {
    drop(std::min_element(m_watched.begin(), m_watched.end(),
                          [](const auto& a, const auto& b) { return a.second.id < b.second.id; }));
  }
  const std::uint64_t id = ++m_lastID;
  m_watched[key] = Watched{id, provider, sessionID, process.pid(), process.startTime()};
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->added.emplace_back(id, process.release());
  }
  m_shared->signal();
}

void AgentExitWatch::release(AgentProvider provider, const std::string& sessionID) {
  assert(m_life->onOwnerThread());
  if (const auto it = m_watched.find(watchKey(provider, sessionID)); it != m_watched.end()) {
    drop(it);
  }
}

// The process may have ended already, since its entry stays until the posted exit is handled.
std::optional<ProcessID> AgentExitWatch::watchedProcess(AgentProvider provider,
                                                        const std::string& sessionID) const {
  const auto it = m_watched.find(watchKey(provider, sessionID));
  if (it == m_watched.end()) return std::nullopt;
  return it->second.pid;
}

// An entry exists only after startThread succeeded, so m_shared is set. The pidfd is left to the
// thread, which may be polling it: closed here, its number could be reused under that poll.
void AgentExitWatch::drop(std::map<std::string, Watched>::iterator it) {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->dropped.push_back(it->second.id);
  }
  m_shared->signal();
  m_watched.erase(it);
}

void AgentExitWatch::exited(std::uint64_t id) {
  // A watch dropped or replaced meanwhile tells nothing.
  const auto it = std::find_if(m_watched.begin(), m_watched.end(),
                               [id](const auto& member) { return member.second.id == id; });
  if (it == m_watched.end()) return;
  // Copied and erased before the call, because the callback may itself call watch() or release()
  // and change the map.
  const AgentProvider provider = it->second.provider;
  const std::string sessionID = it->second.sessionID;
  m_watched.erase(it);
  if (m_exited) m_exited(provider, sessionID);
}

}  // namespace zembrol
