// Agent processes found from a hook's helper and watched until they exit: real child processes
// stand in for the agents (copies of cat, and shell scripts, under the agents' program names).

#include "integration/agent_exit_watch.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/files_and_processes.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// A copy of cat under `name`: it runs until its input closes (wait()) or it is killed.
std::unique_ptr<ChildProcess> startProgram(const testing::TempDir& dir, const std::string& name) {
  const auto program = dir.path() / name;
  if (!std::filesystem::exists(program)) {
    std::filesystem::copy_file("/bin/cat", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  return std::make_unique<ChildProcess>(program.string(), std::vector<std::string>{});
}

class AgentExitWatchTest : public ::testing::Test {
 protected:
  AgentExitWatchTest() : m_scheduler(m_clock) {}

  std::unique_ptr<AgentExitWatch> makeWatch(std::size_t maxWatched = AgentExitWatch::kMaxWatched) {
    return std::make_unique<AgentExitWatch>(
        m_scheduler,
        [this](AgentProvider provider, const std::string& sessionID) {
          m_told.emplace_back(provider, sessionID);
        },
        maxWatched);
  }
  AgentProcess agent(const ChildProcess& child) {
    auto found = AgentProcess::find(child.pid());
    if (!found) throw std::runtime_error("no agent process at " + std::to_string(child.pid()));
    return std::move(*found);
  }
  bool told(const std::string& sessionID) {
    return m_scheduler.runPendingUntil([&] {
      for (const auto& [provider, session] : m_told) {
        if (session == sessionID) return true;
      }
      return false;
    });
  }
  std::vector<std::string> toldSessions() const {
    std::vector<std::string> sessions;
    for (const auto& [provider, session] : m_told) sessions.push_back(session);
    return sessions;
  }

  testing::TempDir m_dir;
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  std::vector<std::pair<AgentProvider, std::string>> m_told;
};

TEST(AgentProcessNames, OnlyTheAgentsProgramsCount) {
  for (const char* name : {"claude", "claude.exe", "codex", "codex-x86_64-un", "codex-aarch64-a"}) {
    EXPECT_TRUE(AgentProcess::isAgentCommand(name)) << name;
  }
  for (const char* name : {"", "node", "sh", "bash", "cat", "claude-helper", "claudex", "codexx",
                           "codex-code-mode", "ZembrolHookHelp", "Claude"}) {
    EXPECT_FALSE(AgentProcess::isAgentCommand(name)) << name;
  }
}

TEST_F(AgentExitWatchTest, FindsTheNearestAgentWithinFourProcessesOfTheHelper) {
  // claude -> hop -> ... -> hop -> cat: `hops` shells between the agent and the process the
  // walk starts from, as a hook's shell sits between an agent and its helper.
  testing::writeFile(m_dir.path() / "hop",
                     "#!/bin/sh\n"
                     "if [ \"$1\" -gt 0 ]; then \"$0\" $(($1 - 1)) \"$2\"; exit; fi\n"
                     "echo $$ > \"$2.part\" && mv \"$2.part\" \"$2\"\n"
                     "exec cat\n");
  testing::writeFile(m_dir.path() / "claude",
                     "#!/bin/sh\n\"$(dirname \"$0\")/hop\" \"$@\"\nexit\n");
  for (const auto& name : {"hop", "claude"}) {
    std::filesystem::permissions(m_dir.path() / name, std::filesystem::perms::owner_all);
  }
  struct Case {
    int hops;
    bool found;
  };
  for (const Case c : {Case{0, true}, Case{2, true}, Case{3, false}}) {
    const auto pidFile = m_dir.path() / ("start-" + std::to_string(c.hops));
    ChildProcess claude((m_dir.path() / "claude").string(),
                        {std::to_string(c.hops), pidFile.string()});
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(pidFile); }, 10s));
    const ProcessID start = std::stoi(testing::readFile(pidFile));
    const auto found = AgentProcess::find(start);
    EXPECT_EQ(found.has_value(), c.found) << c.hops << " hops";
    if (found) {
      EXPECT_EQ(found->pid(), claude.pid());
      EXPECT_EQ(found->startTime(), processStatus(claude.pid())->startTime);
    }
    claude.wait();  // closes the input cat reads: the chain ends
  }
}

TEST_F(AgentExitWatchTest, NoAgentIsFoundAboveAProcessThatIsNone) {
  auto plain = startProgram(m_dir, "sleeper");
  EXPECT_FALSE(AgentProcess::find(plain->pid())) << "its parent is this test, not an agent";
  EXPECT_FALSE(AgentProcess::find(::getpid()));
  EXPECT_FALSE(AgentProcess::find(1));
  EXPECT_FALSE(AgentProcess::find(0));
  const pid_t gone = plain->pid();
  plain->wait();
  EXPECT_FALSE(AgentProcess::find(gone));
}

// The pid read as an agent's may be reused before its pidfd is taken: the pidfd then holds some
// other process, which must never stand for the session (its exit would end it). The status
// read again after the pidfd must be the first one's.
TEST_F(AgentExitWatchTest, APidReusedBeforeItsPidfdIsTakenIsNoAgent) {
  auto running = startProgram(m_dir, "claude");  // a real process for the pidfd to hold
  const ProcessStatus agent{"claude", static_cast<ProcessID>(::getpid()), 1000};
  struct Case {
    const char* name;
    std::optional<ProcessStatus> afterPidfd;
    bool found;
  };
  const Case cases[] = {
      {"the same process", agent, true},
      {"another process started later under the same pid",
       ProcessStatus{"claude", agent.parent, 2000}, false},
      {"another program under the same pid", ProcessStatus{"bash", agent.parent, 1000}, false},
      {"gone", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    const auto found = AgentProcess::find(running->pid(), [&](ProcessID pid) {
      EXPECT_EQ(pid, running->pid());
      return ++reads == 1 ? std::optional<ProcessStatus>(agent) : c.afterPidfd;
    });
    EXPECT_EQ(reads, 2) << "read before and after the pidfd";
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(found->startTime(), agent.startTime);
    }
  }
}

TEST_F(AgentExitWatchTest, ASessionIsToldWhenItsProcessExitsOrIsKilled) {
  auto watch = makeWatch();
  for (const bool killed : {false, true}) {
    const std::string session = killed ? "killed" : "exited";
    auto claude = startProgram(m_dir, "claude");
    watch->watch(AgentProvider::claudeCode, session, agent(*claude));
    EXPECT_EQ(watch->watchedProcess(AgentProvider::claudeCode, session), claude->pid());
    if (killed) claude->kill(SIGKILL);
    claude->wait();
    ASSERT_TRUE(told(session)) << session;
    EXPECT_EQ(m_told.back().first, AgentProvider::claudeCode);
    EXPECT_FALSE(watch->watchedProcess(AgentProvider::claudeCode, session));
  }
  EXPECT_EQ(watch->size(), 0u);
  EXPECT_EQ(toldSessions(), (std::vector<std::string>{"exited", "killed"}));
}

TEST_F(AgentExitWatchTest, AProcessThatEndedAfterItWasFoundIsToldOnceWatched) {
  // The pidfd is taken when the hook arrives: the process may be gone, and its pid free for
  // another, by the time the main thread watches it.
  auto watch = makeWatch();
  auto codex = startProgram(m_dir, "codex");
  AgentProcess found = agent(*codex);
  codex->wait();
  ASSERT_TRUE(testing::processEnded(found.pid()));
  watch->watch(AgentProvider::codex, "c1", std::move(found));
  ASSERT_TRUE(told("c1"));
  EXPECT_EQ(m_told.back().first, AgentProvider::codex);
}

TEST_F(AgentExitWatchTest, OneWatchPerSessionAndTheOldestGoesBeyondTheBound) {
  auto watch = makeWatch(2);
  auto first = startProgram(m_dir, "claude");
  auto second = startProgram(m_dir, "claude");
  auto third = startProgram(m_dir, "claude");

  // The same process again keeps the watch; another one replaces it.
  watch->watch(AgentProvider::claudeCode, "a", agent(*first));
  watch->watch(AgentProvider::claudeCode, "a", agent(*first));
  EXPECT_EQ(watch->size(), 1u);
  watch->watch(AgentProvider::claudeCode, "a", agent(*second));
  EXPECT_EQ(watch->watchedProcess(AgentProvider::claudeCode, "a"), second->pid());
  first->wait();

  // A third session drops the oldest watch.
  watch->watch(AgentProvider::codex, "b", agent(*third));
  watch->watch(AgentProvider::claudeCode, "c", agent(*third));
  EXPECT_EQ(watch->size(), 2u);
  EXPECT_FALSE(watch->watchedProcess(AgentProvider::claudeCode, "a"));
  second->wait();

  // The one process ends both sessions it holds; the replaced and the dropped tell nothing.
  third->wait();
  ASSERT_TRUE(told("b") && told("c"));
  m_scheduler.runPending();
  const std::vector<std::string> sessions = toldSessions();
  EXPECT_EQ(std::set<std::string>(sessions.begin(), sessions.end()),
            (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(AgentExitWatchTest, AReleasedWatchTellsNothing) {
  auto watch = makeWatch();
  auto ended = startProgram(m_dir, "claude");
  auto later = startProgram(m_dir, "claude");
  watch->watch(AgentProvider::claudeCode, "ended", agent(*ended));
  watch->watch(AgentProvider::claudeCode, "later", agent(*later));
  watch->release(AgentProvider::claudeCode, "ended");
  watch->release(AgentProvider::claudeCode, "unknown");
  EXPECT_EQ(watch->size(), 1u);
  ended->wait();
  later->wait();
  ASSERT_TRUE(told("later"));
  m_scheduler.runPending();
  EXPECT_EQ(toldSessions(), std::vector<std::string>{"later"});
}

TEST_F(AgentExitWatchTest, AWatchGoneBeforeItsProcessEndsTellsNothing) {
  auto claude = startProgram(m_dir, "claude");
  {
    auto watch = makeWatch();
    watch->watch(AgentProvider::claudeCode, "s", agent(*claude));
  }
  claude->wait();
  m_scheduler.runPending();
  EXPECT_TRUE(m_told.empty());
}

}  // namespace
}  // namespace zembrol
