#pragma once
// The child-side setup shared by the code that starts other programs: a process group or
// session of its own, no blocked or ignored signals carried across exec, standard descriptors
// from our pipes or /dev/null, and no other descriptor inherited. Plus the two ways of noticing
// that a child has exited without reaping it, and the ways of reaping it. No Qt.

#include <chrono>
#include <string>
#include <vector>

namespace zembrol::childprocess {

enum class Grouping {
  processGroup,  // setpgid(0, 0): the child and what it starts can be signalled as one group
  session,       // setsid(): a group of its own and no controlling terminal
};

struct SpawnRequest {
  const char* path = nullptr;  // run as given (no PATH search)
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  Grouping grouping = Grouping::processGroup;
  // Descriptors that become the child's 0, 1 and 2; -1 opens /dev/null there instead.
  int input = -1;
  int output = -1;
  int error = -1;
};

// Sets `name` to `value` for this process only, remembering what it was given (its value, or
// none): the programs it starts get the environment it was given. Call before any thread starts.
void setOwnVariable(const std::string& name, const std::string& value);
// The environment a program this process starts gets, as "NAME=value" entries: this process's
// own, with the variables of setOwnVariable put back as they were given.
std::vector<std::string> givenEnvironment();

// posix_spawn with the setup above; descriptors 3 and up are closed in the child, whether or
// not they carry O_CLOEXEC. Returns 0 and sets `pid`, or the error number.
int spawn(int& pid, const SpawnRequest& request);

// A descriptor that becomes readable when the child exits, or -1 where the kernel has none.
int openPidFd(int pid);

// Without a pidfd: has the child exited? Leaves it unreaped so its process group stays ours.
// A child reaped elsewhere (SIGCHLD ignored) counts as exited.
bool hasExited(int pid);

// Waits for the child to exit and reaps it; returns its wait status, or -1 when it could not
// be had (reaped elsewhere).
int reap(int pid);

// Gives the child (already asked to go, or not) up to `grace` to exit, then kills what is left
// of its process group and reaps it; returns its wait status as reap() does. The child is not
// reaped before the group is killed, so the group id is still its. `pidFd` is openPidFd's, or
// -1 to look every 20 ms.
int endGroup(int pid, int pidFd, std::chrono::milliseconds grace);

}  // namespace zembrol::childprocess
