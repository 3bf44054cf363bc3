// ZembrolHookHelper [--provider <name>] [--statusline]
// Hook JSON on standard input; a decision, when there is one, on standard output. Silent and
// exit status 0 on every path, so a failure never stands in the agent's way.

#include <csignal>
#include <exception>

#include <unistd.h>

#include "hookhelper/hook_helper.h"

int main(int argc, char** argv) {
  // The run guards its own output against SIGPIPE; this also covers anything it calls.
  std::signal(SIGPIPE, SIG_IGN);
  using namespace zembrol::hookhelper;
  try {
    return exitStatus(runHookHelper(argc, argv, STDIN_FILENO, STDOUT_FILENO));
  } catch (...) {
    // Out of memory or the like: still nothing on stderr and status 0, as on every path.
  }
  return 0;
}
