#pragma once
// Runs a real program as a child process with its own environment, feeds its standard input
// and collects its standard output and error. Used to test the programs as agents run them.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zembrol::testing {

struct ProcessResult {
  bool exited = false;    // ended by exit(), not by a signal
  int exitStatus = -1;    // when exited
  int signal = 0;         // when killed by a signal
  bool timedOut = false;  // wait() gave up and killed it
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // `environment` overrides (or, with an empty optional, removes) variables of this process's
  // environment. argv[0] is `program`.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::optional<std::string>>& environment = {},
               const std::vector<std::string>& wrapper = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  // Queues bytes for standard input; they are written while wait() runs.
  void setInput(std::string input, bool closeAfter = true);
  // Writes what is queued now (blocking until the child has read it or closed its input).
  void flushInput();
  void kill(int signal);
  // Feeds input and collects output until standard error holds `text` (true) or `timeout`
  // passes or the child closes its output (false). The child keeps running.
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout);
  // Feeds the queued input, collects output, and reaps the child. After `timeout` the child is
  // killed and the result is marked timedOut.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_input;
  std::size_t m_written = 0;
  bool m_closeAfter = true;
  bool m_reaped = false;
  std::string m_out_text;
  std::string m_err_text;

  // One round of feeding and reading; false once both outputs are closed.
  bool pump(std::chrono::milliseconds timeout);
};

// Runs to completion.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input,
                         const std::map<std::string, std::optional<std::string>>& environment = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace zembrol::testing
