// The child-process runner against real programs: /bin/sh scripts that print, fail, hang,
// leave background processes behind or flood the pipe.

#include "model/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/files_and_processes.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::processEnded;
using testing::readFile;
using testing::TempDir;
using testing::waitUntil;

// Long enough to be a bound on failure only.
constexpr auto kGenerous = 20s;
// Short enough to keep the suite fast, long enough for a shell to print and fork first.
constexpr auto kShortDeadline = 1s;

ProcessRequest shellRequest(const std::string& script) {
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c", script};
  request.deadline = kGenerous;
  return request;
}

bool isOurUnreapedChild(int pid) {
  return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) != -1 || errno != ECHILD;
}

TEST(ProcessRunnerTest, JoinsStandardErrorIntoOutputInOrderWithEnvironmentOverrides) {
  ::setenv("ZEMBROL_RUNNER_REMOVED", "still here", 1);
  ProcessRequest request = shellRequest(
      "echo one; echo two >&2; echo \"$ZEMBROL_RUNNER_SET\"; "
      "echo \"${ZEMBROL_RUNNER_REMOVED-unset}\"; cat; exit 4");
  request.environment = {{"ZEMBROL_RUNNER_SET", "set value"},
                         {"ZEMBROL_RUNNER_REMOVED", std::nullopt}};
  const ProcessResult result = runProcess(request);
  ::unsetenv("ZEMBROL_RUNNER_REMOVED");

  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.terminatingSignal, std::nullopt);
  // `cat` reads the null device, so it ends at once instead of waiting on our input.
  EXPECT_EQ(result.output, "one\ntwo\nset value\nunset\n");
  EXPECT_EQ(result.decodedOutput(), "one\ntwo\nset value\nunset\n");
  EXPECT_FALSE(isOurUnreapedChild(result.pid));
}

TEST(ProcessRunnerTest, DiscardsStandardErrorWhenAsked) {
  ProcessRequest request = shellRequest("echo kept; echo dropped >&2");
  request.standardError = StandardErrorMode::discarded;
  const ProcessResult result = runProcess(request);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "kept\n");
}

TEST(ProcessRunnerTest, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  // What a host process may have set up: SIGPIPE ignored, SIGTERM blocked on this thread, a
  // descriptor opened without O_CLOEXEC.
  struct sigaction ignore {
  }, previousPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previousPipe);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
  const int nullFd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(nullFd, 0);
  ASSERT_EQ(::dup2(nullFd, 100), 100);

  const ProcessResult pipeKill = runProcess(shellRequest("kill -PIPE $$; echo survived"));
  const ProcessResult termKill = runProcess(shellRequest("kill -TERM $$; echo survived"));
  const ProcessResult leak =
      runProcess(shellRequest("if [ -e /proc/$$/fd/100 ]; then echo leaked; else echo clean; fi"));

  ::close(100);
  ::close(nullFd);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);

  EXPECT_EQ(pipeKill.terminatingSignal, SIGPIPE) << pipeKill.output;
  EXPECT_EQ(termKill.terminatingSignal, SIGTERM) << termKill.output;
  EXPECT_EQ(leak.output, "clean\n");
}

TEST(ProcessRunnerTest, ReportsWhyAProgramCouldNotStart) {
  TempDir dir;
  const auto notExecutable = dir.path() / "plain";
  std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
  ::chmod(notExecutable.c_str(), 0644);

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int error;
  };
  const Case cases[] = {
      {"missing program", {(dir.path() / "missing").string()}, ENOENT},
      {"not executable", {notExecutable.string()}, EACCES},
      {"folder", {dir.str()}, EACCES},
      {"no argv", {}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRequest request;
    request.argv = c.argv;
    const ProcessResult result = runProcess(request);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.startError, c.error);
    EXPECT_EQ(result.exitStatus, std::nullopt);
    EXPECT_TRUE(result.output.empty());
  }
}

// Every way a child can keep us waiting ends at the deadline: the process group is killed, the
// output written until then is kept, and the child is reaped.
TEST(ProcessRunnerTest, DeadlineKillsTheWholeProcessGroup) {
  struct Case {
    const char* name;
    const char* script;  // writes the pid of a background `sleep` to $1
    std::string output;
    std::optional<int> exitStatus;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"child hangs waiting for a background process",
       "sleep 30 & echo $! > \"$1\"; echo before; wait", "before\n", std::nullopt, SIGKILL},
      {"child exits, background process keeps the output open",
       "sleep 30 & echo $! > \"$1\"; echo done", "done\n", 0, std::nullopt},
      {"child closes its output and runs on",
       "sleep 30 >/dev/null 2>&1 & echo $! > \"$1\"; echo closing; exec >&- 2>&-; wait",
       "closing\n", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto pidFile = dir.path() / "sleep.pid";
    ProcessRequest request;
    request.argv = {"/bin/sh", "-c", c.script, "sh", pidFile.string()};
    request.deadline = kShortDeadline;
    const ProcessResult result = runProcess(request);

    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.terminatingSignal, c.signal);
    EXPECT_FALSE(isOurUnreapedChild(result.pid));
    const std::string sleepPid = readFile(pidFile);
    ASSERT_FALSE(sleepPid.empty());
    EXPECT_TRUE(waitUntil([&] { return processEnded(std::stoi(sleepPid)); }))
        << "background sleep " << sleepPid << " survived";
  }
}

TEST(ProcessRunnerTest, CancellationKillsTheWholeProcessGroupAndKeepsTheOutput) {
  TempDir dir;
  const auto pidFile = dir.path() / "sleep.pid";
  ProcessRequest request = shellRequest("sleep 30 & echo $! > \"$1\"; echo before; wait");
  request.argv.insert(request.argv.end(), {"sh", pidFile.string()});
  CancellationSource source;
  request.cancelled = source.token();
  // Cancelled from another thread once the child has written, as an owner that stops would.
  std::thread canceller([&] {
    waitUntil([&] { return !readFile(pidFile).empty(); }, kGenerous);
    source.cancel();
  });
  const ProcessResult result = runProcess(request);
  canceller.join();

  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.terminatingSignal, SIGKILL);
  EXPECT_FALSE(isOurUnreapedChild(result.pid));
  const std::string sleepPid = readFile(pidFile);
  ASSERT_FALSE(sleepPid.empty());
  EXPECT_TRUE(waitUntil([&] { return processEnded(std::stoi(sleepPid)); }))
      << "background sleep " << sleepPid << " survived";
}

TEST(ProcessRunnerTest, AnAlreadyCancelledTokenStartsNothingAndALateOneIsHarmless) {
  CancellationSource source;
  source.cancel();
  ProcessRequest request = shellRequest("echo never");
  request.cancelled = source.token();
  const ProcessResult refused = runProcess(request);
  EXPECT_FALSE(refused.started);
  EXPECT_EQ(refused.startError, ECANCELED);

  // A token that fires after the run has ended finds nothing to kill.
  CancellationSource late;
  request.cancelled = late.token();
  const ProcessResult ran = runProcess(request);
  late.cancel();
  EXPECT_EQ(ran.exitStatus, 0);
  EXPECT_FALSE(ran.cancelled);
  EXPECT_EQ(ran.output, "never\n");
}

TEST(ProcessRunnerTest, OutputIsCappedWithoutBlockingTheChildOrSplittingACharacter) {
  struct Case {
    const char* name;
    const char* script;
    std::size_t cap;
    std::size_t expectedSize;
  };
  const Case cases[] = {
      // Far more than a pipe holds: the child only finishes if we keep draining.
      {"ascii flood", "head -c 3000000 /dev/zero | tr '\\000' a", 1000, 1000},
      // "é\n" is three bytes; the cap falls after the first byte of the 334th "é".
      {"two-byte characters", "yes é | head -c 300000", 1000, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRequest request = shellRequest(c.script);
    request.maxOutputBytes = c.cap;
    const ProcessResult result = runProcess(request);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.outputTruncated);
    EXPECT_EQ(result.output.size(), c.expectedSize);
    EXPECT_TRUE(result.outputIsUtf8);
  }
}

TEST(ProcessRunnerTest, DecodesOutputOnlyWhenItIsValidUtf8) {
  struct Case {
    const char* name;
    const char* printfArgument;
    bool valid;
  };
  const Case cases[] = {
      {"two-byte", "caf\\303\\251", true},
      {"four-byte emoji", "\\360\\237\\230\\200", true},
      {"stray byte", "ok\\377", false},
      {"overlong slash", "\\300\\257", false},
      {"surrogate", "\\355\\240\\200", false},
      {"past U+10FFFF", "\\364\\220\\200\\200", false},
      {"sequence cut by the child", "ab\\303", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result =
        runProcess(shellRequest(std::string("printf '") + c.printfArgument + "'"));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_FALSE(result.outputTruncated);
    EXPECT_EQ(result.outputIsUtf8, c.valid);
    EXPECT_EQ(result.decodedOutput().has_value(), c.valid);
  }
}

}  // namespace
}  // namespace zembrol
