#include "model/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

#include "model/child_process.h"
#include "model/file_io.h"
#include "model/text.h"

namespace zembrol {
namespace {

using Clock = std::chrono::steady_clock;

using fileio::UniqueFd;

std::vector<std::string> mergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> merged;
  // What this process was given, not what it set for itself (its display platform, say).
  for (const std::string& entry : childprocess::givenEnvironment()) {
    const std::string_view text(entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    merged.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find('=') != std::string::npos) continue;  // not a variable name
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  std::vector<std::string> result;
  result.reserve(merged.size());
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// Length of `s` without a multi-byte sequence that the cap cut short at its end.
std::size_t withoutCutSequence(std::string_view s) {
  const std::size_t lookBack = std::min<std::size_t>(s.size(), 3);
  for (std::size_t back = 1; back <= lookBack; ++back) {
    const auto byte = static_cast<unsigned char>(s[s.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    std::size_t length = 1;
    if ((byte & 0xE0) == 0xC0)
      length = 2;
    else if ((byte & 0xF0) == 0xE0)
      length = 3;
    else if ((byte & 0xF8) == 0xF0)
      length = 4;
    return length > back ? s.size() - back : s.size();
  }
  return s.size();
}

class OutputSink {
 public:
  explicit OutputSink(std::size_t cap) : m_cap(cap) {}

  void append(const char* data, std::size_t size) {
    if (m_truncated) return;
    const std::size_t room = m_cap - m_text.size();
    if (size > room) {
      size = room;
      m_truncated = true;
    }
    m_text.append(data, size);
  }

  void finish(ProcessResult& result) {
    if (m_truncated) m_text.resize(withoutCutSequence(m_text));
    result.outputIsUtf8 = text::isValidUtf8(m_text);
    result.outputTruncated = m_truncated;
    result.output = std::move(m_text);
  }

 private:
  std::size_t m_cap;
  std::string m_text;
  bool m_truncated = false;
};

enum class ReadOutcome { data, wouldBlock, ended };

ReadOutcome readOnce(int fd, OutputSink& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      return ReadOutcome::data;
    }
    if (n == 0) return ReadOutcome::ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::wouldBlock;
    return ReadOutcome::ended;
  }
}

int pollMilliseconds(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
}

// Becomes readable when the token fires. The token's callback holds only a weak reference, so
// a token that fires after the run has ended writes nowhere.
std::shared_ptr<UniqueFd> cancellationFd(const CancellationToken& token) {
  auto fd = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd->get() < 0) return fd;
  token.onCancel([weak = std::weak_ptr<UniqueFd>(fd)] {
    if (auto held = weak.lock()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(held->get(), &one, sizeof one);
    }
  });
  return fd;
}

}  // namespace

ProcessResult runProcess(const ProcessRequest& request) {
  ProcessResult result;
  if (request.argv.empty()) {
    result.startError = EINVAL;
    return result;
  }
  const std::shared_ptr<UniqueFd> cancelFd = cancellationFd(request.cancelled);
  if (request.cancelled.isCancelled()) {
    result.startError = ECANCELED;
    return result;
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  // The whole input goes into the pipe before the child starts, so no write can ever meet a
  // reader that is gone (which would raise SIGPIPE in this process).
  int inputFds[2] = {-1, -1};
  if (request.standardInput) {
    if (request.standardInput->size() > kMaxProcessInputBytes) {
      result.startError = E2BIG;
      return result;
    }
    if (::pipe2(inputFds, O_CLOEXEC) != 0) {
      result.startError = errno;
      return result;
    }
  }
  UniqueFd inputEnd(inputFds[0]);
  if (request.standardInput) {
    UniqueFd inputWrite(inputFds[1]);
    const std::string& input = *request.standardInput;
    ::fcntl(inputWrite.get(), F_SETFL, ::fcntl(inputWrite.get(), F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    while (written < input.size()) {
      const ssize_t n = ::write(inputWrite.get(), input.data() + written, input.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result.startError = n < 0 ? errno : EIO;
        return result;
      }
      written += static_cast<std::size_t>(n);
    }
  }

  std::vector<std::string> argStrings = request.argv;
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = mergedEnvironment(request.environment);
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const auto deadline = Clock::now() + request.deadline;
  childprocess::SpawnRequest spawnRequest;
  spawnRequest.path = argv[0];
  spawnRequest.argv = argv.data();
  spawnRequest.envp = envp.data();
  // A session of its own: the whole tree can be killed as one process group, and an
  // interactive login shell finds no controlling terminal to grab (in our terminal's
  // background group it would stop itself on SIGTTIN).
  spawnRequest.grouping = childprocess::Grouping::session;
  spawnRequest.input = inputEnd.get();  // -1: /dev/null
  spawnRequest.output = writeEnd.get();
  switch (request.standardError) {
    case StandardErrorMode::joinedWithOutput:
      spawnRequest.error = writeEnd.get();
      break;
    case StandardErrorMode::discarded:
      spawnRequest.error = -1;
      break;
  }
  int pid = -1;
  const int spawnError = childprocess::spawn(pid, spawnRequest);
  writeEnd.close();
  inputEnd.close();
  if (spawnError != 0) {
    result.startError = spawnError;
    return result;
  }
  result.started = true;
  result.pid = static_cast<int>(pid);
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  UniqueFd pidFd(childprocess::openPidFd(pid));
  OutputSink sink(request.maxOutputBytes);
  bool outputEnded = false;
  bool exited = false;
  // The output can outlive the child (a background process holding the pipe) and the child
  // can outlive its output (it closed stdout); both must end before the deadline.
  while (!(outputEnded && exited)) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      result.timedOut = true;
      break;
    }
    if (request.cancelled.isCancelled()) {
      result.cancelled = true;
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (!outputEnded) fds[count++] = {readEnd.get(), POLLIN, 0};
    if (!exited && pidFd.get() >= 0) fds[count++] = {pidFd.get(), POLLIN, 0};
    if (cancelFd->get() >= 0) fds[count++] = {cancelFd->get(), POLLIN, 0};
    int timeout = pollMilliseconds(left);
    if (!exited && pidFd.get() < 0) timeout = std::min(timeout, 20);
    if (cancelFd->get() < 0) timeout = std::min(timeout, 100);  // no eventfd: look at the token
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
      result.timedOut = true;  // cannot wait any more: end it as at the deadline
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == readEnd.get()) {
        if (readOnce(readEnd.get(), sink) == ReadOutcome::ended) outputEnded = true;
      } else if (fds[i].fd == cancelFd->get()) {
        result.cancelled = true;
      } else {
        exited = true;
      }
    }
    if (result.cancelled) break;
    if (!exited && pidFd.get() < 0) exited = childprocess::hasExited(pid);
  }

  int status = -1;
  if (result.timedOut || result.cancelled) {
    // At once: the whole group is killed, then reaped.
    status = childprocess::endGroup(pid, pidFd.get(), std::chrono::milliseconds(0));
    // Keep what was written before the deadline and is still in the pipe; bounded, since a
    // process that left our group could keep writing.
    for (int round = 0; !outputEnded && round < 64; ++round) {
      if (readOnce(readEnd.get(), sink) != ReadOutcome::data) break;
    }
  } else {
    status = childprocess::reap(pid);
  }
  readEnd.close();
  if (status >= 0) {
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.terminatingSignal = WTERMSIG(status);
  }
  sink.finish(result);
  return result;
}

}  // namespace zembrol
