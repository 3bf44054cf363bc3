/*
 * Starts child processes with a controlled environment, signal state and set of descriptors, and
 * ends them together with their process group. setOwnVariable() records what a variable held
 * before this process changed it, and givenEnvironment() rebuilds the environment from that
 * record. After spawn(), endGroup() waits for the exit without reaping, kills the group and only
 * then reaps, so the pid stays reserved while it is being signalled.
 */
#include "model/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

extern char** environ;

namespace zembrol::childprocess {
namespace {

// The variables this process set for itself, with what it was given (none: absent).
std::map<std::string, std::optional<std::string>>& givenValues() {
  static std::map<std::string, std::optional<std::string>> values;
  return values;
}

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void standardDescriptor(posix_spawn_file_actions_t& actions, int from, int to, int nullFlags) {
  if (from >= 0) {
    posix_spawn_file_actions_adddup2(&actions, from, to);
  } else {
    posix_spawn_file_actions_addopen(&actions, to, "/dev/null", nullFlags, 0);
  }
}

}  // namespace

void setOwnVariable(const std::string& name, const std::string& value) {
  const char* given = std::getenv(name.c_str());
  // Only the first override remembers: a later one must not take our own value as given.
  givenValues().try_emplace(name, given ? std::optional<std::string>(given) : std::nullopt);
  ::setenv(name.c_str(), value.c_str(), 1);
}

// If A was 1 and this process set it to 2, the entry "A=2" is skipped and "A=1" added at the end;
// a variable that was absent at first is left out.
std::vector<std::string> givenEnvironment() {
  const auto& given = givenValues();
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string_view::npos && given.contains(std::string(text.substr(0, eq)))) continue;
    entries.emplace_back(text);
  }
  for (const auto& [name, value] : given) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

int spawn(int& pid, const SpawnRequest& request) {
  SpawnSetup setup;
  sigset_t signals;
  // An empty mask, so that signals blocked in the calling thread do not start out blocked in the
  // child.
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  // Signals we ignore (SIGPIPE above all) would otherwise stay ignored across exec.
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  switch (request.grouping) {
    case Grouping::processGroup:
      // Group 0 means a new group whose id is the child's own pid, which is what endGroup()
      // signals as -pid. A new session gives the child such a group too.
      posix_spawnattr_setpgroup(&setup.attributes, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
      break;
    case Grouping::session:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  standardDescriptor(setup.actions, request.input, 0, O_RDONLY);
  standardDescriptor(setup.actions, request.output, 1, O_WRONLY);
  standardDescriptor(setup.actions, request.error, 2, O_WRONLY);
  // Descriptors someone opened without O_CLOEXEC must not reach the child: one holding
  // another child's pipe would keep that child's reader from ever seeing the end.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  pid_t child = -1;
  const int error = ::posix_spawn(&child, request.path, &setup.actions, &setup.attributes,
                                  request.argv, request.envp);
  // posix_spawn returns the error number itself instead of setting errno; on failure the caller's
  // pid is left untouched.
  if (error == 0) pid = static_cast<int>(child);
  return error;
}

int openPidFd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  // A negative descriptor makes endGroup() fall back to polling hasExited().
  return -1;
#endif
}

bool hasExited(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves an exited child unreaped, so its status is still there for reap().
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD means there is no such child left to wait for, which counts as exited.
    return errno == ECHILD;
  }
  // With WNOHANG the call also succeeds while the child is running; si_pid is then 0.
  return info.si_pid == pid;
}

int reap(int pid) {
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(static_cast<pid_t>(pid), &status, 0)) < 0 && errno == EINTR) {
  }
  // The raw wait status, to be read with the WIFEXITED family of macros, or -1 when nothing was
  // reaped.
  return reaped == pid ? status : -1;
}

int endGroup(int pid, int pidFd, std::chrono::milliseconds grace) {
  using SteadyClock = std::chrono::steady_clock;
  const auto end = SteadyClock::now() + grace;
  for (bool exited = false; !exited;) {
    const auto left = end - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) break;
    if (pidFd >= 0) {
      // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of spinning on a zero timeout.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd done{pidFd, POLLIN, 0};
      // A pidfd becomes readable when its process exits. One wait lasts at most a minute: a grace
      // of 90 s takes a second round for the remaining 30 s.
      const int ready = ::poll(&done, 1, static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000)));
      if (ready < 0 && errno != EINTR) break;
      exited = ready > 0;
    } else {
      exited = hasExited(pid);
      if (!exited)
        std::this_thread::sleep_for(
            std::min<SteadyClock::duration>(left, std::chrono::milliseconds(20)));
    }
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // The group is killed even when the child exited within the grace period, since its descendants
  // may still be running.
  return reap(pid);
}

}  // namespace zembrol::childprocess
