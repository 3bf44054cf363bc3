#pragma once
// Runs another program to completion as a child process: argv only (no shell is put in
// between), the caller's environment with overrides, standard input from the null device or given
// bytes, standard output (and, when asked, standard error) read through one pipe with a byte cap,
// and a hard deadline. At the deadline, or when the request's cancellation token fires, the child's
// whole process group is killed with SIGKILL; the child is always reaped before runProcess()
// returns. Blocking and free of shared state, so it
// may run on any worker thread, several at once. No Qt.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/cancellation.h"

namespace zembrol {

inline constexpr std::size_t kMaxProcessOutputBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kDefaultProcessDeadline{30000};
// Standard input is handed over whole before the child starts: it must fit in one pipe.
inline constexpr std::size_t kMaxProcessInputBytes = 64 * 1024;

enum class StandardErrorMode {
  joinedWithOutput,  // one pipe for both, in the order the child wrote them
  discarded,         // the null device
};

struct ProcessRequest {
  // argv[0] is the program's path and is executed as given (no PATH search).
  std::vector<std::string> argv;
  // Overrides of this process's environment; an empty optional removes the variable.
  std::map<std::string, std::optional<std::string>> environment;
  StandardErrorMode standardError = StandardErrorMode::joinedWithOutput;
  // Bytes the child reads on standard input, then end of file; none: the null device. Past
  // kMaxProcessInputBytes the run does not start (startError E2BIG).
  std::optional<std::string> standardInput;
  std::chrono::milliseconds deadline = kDefaultProcessDeadline;
  // Output past this many bytes is read and dropped, so a chatty child never blocks on a full
  // pipe and never grows our memory.
  std::size_t maxOutputBytes = kMaxProcessOutputBytes;
  // Fired (from any thread): the child is killed as at the deadline, so an owner that stops
  // need not wait for a slow child.
  CancellationToken cancelled;
};

struct ProcessResult {
  bool started = false;
  int startError = 0;  // errno of the failed start when !started
  int pid = -1;        // for logs; the process is reaped, so the id may already be reused
  std::optional<int> exitStatus;         // the child exited by itself with this status
  std::optional<int> terminatingSignal;  // the child was ended by this signal
  // The deadline passed before the output ended and the child exited; the process group was
  // killed. Whatever was written until then is in `output`.
  bool timedOut = false;
  // The request's token fired before the child finished; the process group was killed. A
  // token that had fired before the start starts nothing (startError ECANCELED).
  bool cancelled = false;
  // Raw bytes as written. When capped, the cut never falls inside a UTF-8 sequence.
  std::string output;
  bool outputTruncated = false;
  bool outputIsUtf8 = true;

  // The output as text, or nothing when it is not valid UTF-8.
  std::optional<std::string> decodedOutput() const {
    if (!outputIsUtf8) return std::nullopt;
    return output;
  }
};

ProcessResult runProcess(const ProcessRequest& request);

}  // namespace zembrol
