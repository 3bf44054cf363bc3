/*
 * Starts a program with its three standard streams tied to pipes and drives it from one thread.
 * The constructor builds environment and argument lists, spawns the child and keeps the parent's
 * pipe ends; setInput() only stores bytes, and pump() does one poll round that moves input out and
 * output in. waitForError() and wait() repeat pump() against a deadline, sharing the collected
 * text and the write position. Descriptors become -1 once closed, which is how the methods know
 * which streams are left.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace zembrol::testing {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::optional<std::string>>& environment,
                           const std::vector<std::string>& wrapper) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the child from inheriting the original pipe ends; dup2 clears the flag on 0, 1
  // and 2. If the child held its own input's write end, it would never see end of file.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : environment) {
    if (value)
      env[key] = *value;
    else
      env.erase(key);
  }
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers go into envStrings, which must not change until the spawn is done.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The wrapper comes first: wrapper {"/w", "-v"}, program "/p" and argument "x" run "/w -v /p x".
  // posix_spawn does not search PATH, so the first entry must be a path.
  std::vector<std::string> argStrings = wrapper;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent then drops the child's pipe ends; with a write end still open here, reading output
  // would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  m_in = in[1];
  m_out = out[0];
  m_err = err[0];
  if (rc != 0) {
    closeFd(m_in);
    closeFd(m_out);
    closeFd(m_err);
    throw std::runtime_error("posix_spawn failed for " + argStrings[0]);
  }
  ::fcntl(m_in, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // Killing and then reaping leaves no zombie behind when wait() was not called.
  if (!m_reaped && m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  closeFd(m_in);
  closeFd(m_out);
  closeFd(m_err);
}

void ChildProcess::setInput(std::string input, bool closeAfter) {
  // Replaces the earlier input, including bytes not yet written.
  m_input = std::move(input);
  m_written = 0;
  m_closeAfter = closeAfter;
}

void ChildProcess::flushInput() {
  while (m_in >= 0 && m_written < m_input.size()) {
    pollfd p{m_in, POLLOUT, 0};
    // Each wait for room lasts at most 20 seconds; on giving up, the unsent rest stays queued for
    // pump().
    if (::poll(&p, 1, 20000) <= 0) return;
    const ssize_t n = ::write(m_in, m_input.data() + m_written, m_input.size() - m_written);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      closeFd(m_in);  // the child closed its input
      return;
    }
    m_written += static_cast<std::size_t>(n);
  }
  if (m_in >= 0 && m_closeAfter && m_written == m_input.size()) closeFd(m_in);
}

void ChildProcess::kill(int signal) {
  // After reaping, the pid may belong to another process.
  if (!m_reaped) ::kill(m_pid, signal);
}

bool ChildProcess::pump(std::chrono::milliseconds timeout) {
  if (m_out < 0 && m_err < 0) return false;
  pollfd fds[3];
  nfds_t count = 0;
  const bool feeding = m_in >= 0 && m_written < m_input.size();
  // Closing the pipe gives the child its end of file; with empty input this happens in the first
  // round.
  if (m_in >= 0 && !feeding && m_closeAfter) closeFd(m_in);
  if (feeding) fds[count++] = {m_in, POLLOUT, 0};
  if (m_out >= 0) fds[count++] = {m_out, POLLIN, 0};
  if (m_err >= 0) fds[count++] = {m_err, POLLIN, 0};
  // An interrupted poll leaves revents at zero, so the round does nothing and the caller tries
  // again.
  if (::poll(fds, count, static_cast<int>(timeout.count())) < 0 && errno != EINTR) return false;
  char buffer[65536];
  for (nfds_t i = 0; i < count; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == m_in) {
      const ssize_t n = ::write(m_in, m_input.data() + m_written, m_input.size() - m_written);
      if (n > 0)
        m_written += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        closeFd(m_in);
      continue;
    }
    const bool isOut = fds[i].fd == m_out;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (isOut ? m_out_text : m_err_text).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // A read of 0 comes only after buffered output has been drained, so no text is lost by
      // closing here.
      closeFd(isOut ? m_out : m_err);
    }
  }
  return true;
}

bool ChildProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches everything collected so far, so text that arrived earlier matches without waiting.
  while (m_err_text.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) return false;
  }
  return true;
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left counts as expired.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(m_pid, SIGKILL);
      break;
    }
    if (!pump(left)) break;
  }
  // A child still reading its input must see end of file, or waitpid could block.
  closeFd(m_in);
  int status = 0;
  if (!m_reaped && ::waitpid(m_pid, &status, 0) == m_pid) {
    m_reaped = true;
    result.exited = WIFEXITED(status);
    if (result.exited) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  // Moving the text out empties the collected output.
  result.out = std::move(m_out_text);
  result.err = std::move(m_err_text);
  return result;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input,
                         const std::map<std::string, std::optional<std::string>>& environment,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(program, arguments, environment);
  child.setInput(input);
  return child.wait(timeout);
}

}  // namespace zembrol::testing
