#include "model/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zembrol::childprocess {
namespace {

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

int spawn(int& pid, const SpawnRequest& request) {
  SpawnSetup setup;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  // Signals we ignore (SIGPIPE above all) would otherwise stay ignored across exec.
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  switch (request.grouping) {
    case Grouping::processGroup:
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
  const int error =
      ::posix_spawn(&child, request.path, &setup.actions, &setup.attributes, request.argv,
                    request.envp);
  if (error == 0) pid = static_cast<int>(child);
  return error;
}

int spawnCodexAppServer(int& pid, const std::string& executable, int input, int output) {
  std::string program = executable;
  std::string argument = "app-server";
  char* argv[] = {program.data(), argument.data(), nullptr};
  SpawnRequest request;
  request.path = program.c_str();
  request.argv = argv;
  request.envp = environ;
  request.grouping = Grouping::processGroup;
  request.input = input;
  request.output = output;
  request.error = -1;
  return spawn(pid, request);
}

int openPidFd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  return -1;
#endif
}

bool hasExited(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

}  // namespace zembrol::childprocess
