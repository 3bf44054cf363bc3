/*
 * Starts real child processes, mostly /bin/sh scripts, and checks what they see: their group or
 * session, ignored signals, open descriptors and environment. runShell spawns a script with its
 * output on a pipe, reads to end of file and then reaps the child, so its callers get text and a
 * pid that is already gone. The exit test spawns by hand because it needs the child unreaped. The
 * environment test sends one script through runProcess and JsonRpcChild and compares what each
 * child printed.
 */
#include "model/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "model/jsonrpc_child.h"
#include "model/process_runner.h"

extern char** environ;

namespace zembrol {
namespace {

// Runs `script` under /bin/sh with `grouping`; its output through a pipe, read whole.
std::string runShell(const std::string& script, childprocess::Grouping grouping,
                     int* pidOut = nullptr) {
  int fds[2];
  // Close-on-exec keeps the child from inheriting these two numbers; it gets the pipe only as the
  // output named in the request. The parent must close its own write end once the child is
  // started, or the read loop below would never see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  std::string shell = "/bin/sh", flag = "-c", body = script;
  char* argv[] = {shell.data(), flag.data(), body.data(), nullptr};
  childprocess::SpawnRequest request;
  request.path = "/bin/sh";
  request.argv = argv;
  request.envp = environ;
  request.grouping = grouping;
  request.output = fds[1];
  int pid = -1;
  const int error = childprocess::spawn(pid, request);
  ::close(fds[1]);
  if (error != 0) {
    ::close(fds[0]);
    return "spawn failed";
  }
  if (pidOut) *pidOut = pid;
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Waiting comes after reading: a script that writes more than the pipe holds would block, and
  // waiting for it first would never end. The exit status is not passed on to the caller.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

TEST(ChildProcess, AProcessGroupChildLeadsItsOwnGroup) {
  int pid = -1;
  // In the script `$$` is the shell's own pid, so ps reports on the very process that was spawned.
  // tr strips the padding but not the line feed, which is why one is expected after the number.
  const std::string out =
      runShell("ps -o pgid= -p $$ | tr -d ' '", childprocess::Grouping::processGroup, &pid);
  EXPECT_EQ(out, std::to_string(pid) + "\n");
}

TEST(ChildProcess, ASessionChildLeadsItsOwnSession) {
  int pid = -1;
  const std::string out =
      runShell("ps -o sid= -p $$ | tr -d ' '", childprocess::Grouping::session, &pid);
  EXPECT_EQ(out, std::to_string(pid) + "\n");
}

TEST(ChildProcess, IgnoredSignalsAreResetAndOnlyTheStandardDescriptorsReachTheChild) {
  struct sigaction ignore {
  }, previous{};
  // An ignored signal stays ignored across exec, unlike a handler, so the child would inherit this
  // unless the spawn resets it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
  // Left open without O_CLOEXEC on purpose, at a number far above what the shell opens for
  // its own pipelines, so the check below fails only when this descriptor reaches the child.
  constexpr int leaked = 200;
  ASSERT_EQ(::fcntl(leaked, F_GETFD), -1) << "descriptor " << leaked << " already in use";
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, leaked), leaked);  // dup2 clears close-on-exec
  ::close(opened);
  const std::string out = runShell(
      "grep '^SigIgn' /proc/$$/status | tr -d '\\t'; ls /proc/$$/fd | sort -n | tr '\\n' ' '",
      childprocess::Grouping::processGroup);
  ::close(leaked);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_EQ(out.find("SigIgn:"), 0u) << out;
  // With the tab deleted, the mask is the 16 hex digits after the 7 characters of "SigIgn:".
  // Signal n has bit n - 1, so a SIGUSR1 of 10 is looked up as 0x200.
  const unsigned long long ignored = std::stoull(out.substr(7, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u) << out;
  // The shell's descriptors: its three standard ones and what it opened for the pipelines.
  EXPECT_EQ(out.substr(out.find('\n') + 1, 6), "0 1 2 ") << out;
  // tr turned each line feed into a space, so the spaces on both sides match the whole number and
  // not a part of a longer one.
  EXPECT_EQ(out.find(" " + std::to_string(leaked) + " "), std::string::npos) << out;
}

TEST(ChildProcess, AMissingProgramIsAnErrorNumber) {
  std::string path = "/nonexistent/zembrol-no-such-program";
  char* argv[] = {path.data(), nullptr};
  childprocess::SpawnRequest request;
  request.path = path.c_str();
  request.argv = argv;
  request.envp = environ;
  int pid = -1;
  // The failure comes back as the return value, and the pid keeps the -1 it had before the call.
  EXPECT_EQ(childprocess::spawn(pid, request), ENOENT);
  EXPECT_EQ(pid, -1);
}

TEST(ChildProcess, ExitIsNoticedWithoutReaping) {
  std::string shell = "/bin/sh", flag = "-c", body = "exit 3";
  char* argv[] = {shell.data(), flag.data(), body.data(), nullptr};
  childprocess::SpawnRequest request;
  request.path = "/bin/sh";
  request.argv = argv;
  request.envp = environ;
  int pid = -1;
  ASSERT_EQ(childprocess::spawn(pid, request), 0);
  const int pidFd = childprocess::openPidFd(pid);
  // A pidfd becomes readable when its process ends, and polling it reaps nothing. Without a
  // descriptor this part is skipped and the loop below carries the check alone, for up to 1000 ×
  // 10 ms, about ten seconds.
  if (pidFd >= 0) {
    pollfd done{pidFd, POLLIN, 0};
    EXPECT_EQ(::poll(&done, 1, 10000), 1);
    ::close(pidFd);
  }
  for (int i = 0; i < 1000 && !childprocess::hasExited(pid); ++i) ::usleep(10000);
  EXPECT_TRUE(childprocess::hasExited(pid));
  EXPECT_TRUE(childprocess::hasExited(pid)) << "still unreaped, so asking again gives the same";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(childprocess::hasExited(pid)) << "reaped: gone all the same";
}

// What this process sets for itself (its display platform, Qt's shared-memory switch) stays
// its own: every program it starts gets the environment it was given, whichever way it starts.
TEST(ChildProcess, ProgramsStartedGetTheEnvironmentThisProcessWasGiven) {
  ::setenv("ZEMBROL_GIVEN_PLATFORM", "wayland", 1);
  ::unsetenv("ZEMBROL_GIVEN_NO_MITSHM");
  // The given values have to be in place before the first call for each name. Here one variable
  // was given as wayland and the other was absent, and that is what children must see.
  childprocess::setOwnVariable("ZEMBROL_GIVEN_PLATFORM", "xcb");
  childprocess::setOwnVariable("ZEMBROL_GIVEN_NO_MITSHM", "1");
  childprocess::setOwnVariable("ZEMBROL_GIVEN_PLATFORM", "offscreen");  // the first value stays
  ASSERT_STREQ(std::getenv("ZEMBROL_GIVEN_PLATFORM"), "offscreen") << "ours, for this process";
  ASSERT_STREQ(std::getenv("ZEMBROL_GIVEN_NO_MITSHM"), "1");
  // Without a colon, `${NAME-unset}` prints "unset" only when the variable does not exist; one
  // that is set but empty would print nothing after the bar.
  const std::string script =
      "printf '%s|%s' \"$ZEMBROL_GIVEN_PLATFORM\" \"${ZEMBROL_GIVEN_NO_MITSHM-unset}\"";
  const std::string expected = "wayland|unset";

  // One way of starting a program; run returns what the script printed when started that way.
  struct Starter {
    const char* name;
    std::function<std::string()> run;
  };
  const Starter starters[] = {
      {"runProcess",
       [&] {
         ProcessRequest request;
         request.argv = {"/bin/sh", "-c", script};
         return runProcess(request).output;
       }},
      {"runProcess with its own overrides",
       [&] {
         ProcessRequest request;
         request.argv = {"/bin/sh", "-c", script};
         request.environment = {{"ZEMBROL_GIVEN_OTHER", "x"}};
         return runProcess(request).output;
       }},
      {"JsonRpcChild",
       [&] {
         // Answers "initialize" with what it was given.
         const std::string server =
             "read line; printf '{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"seen\":\"%s\"}}\\n' "
             "\"$(" +
             script + ")\"; read rest";
         // Declared before the child so that it is destroyed after it: the reply callback writes
         // to this promise by reference.
         std::promise<std::string> seen;
         JsonRpcChild child([](const JSONRPCMessage&) {}, {});
         child.start("/bin/sh", {"-c", server}, [&](const JSONRPCMessage& reply) {
           const JSONValue* value = reply.result ? reply.result->find("seen") : nullptr;
           seen.set_value(value && value->asString() ? *value->asString() : "no result");
         });
         auto answer = seen.get_future();
         // The time limit turns a child that never replies into a mismatch in the comparison
         // below.
         if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
           return std::string("no answer");
         }
         return answer.get();
       }},
  };
  for (const Starter& starter : starters) {
    EXPECT_EQ(starter.run(), expected) << starter.name;
  }
  EXPECT_STREQ(std::getenv("ZEMBROL_GIVEN_PLATFORM"), "offscreen") << "still ours";
}

}  // namespace
}  // namespace zembrol
