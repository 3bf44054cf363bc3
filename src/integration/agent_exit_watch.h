#pragma once
// AgentExitWatch: a hook session ends when the agent process it runs in exits, also when the
// agent leaves without a "SessionEnd" (a `claude -p` run, a killed terminal).
//
// The process is found when a hook arrives, while its helper still waits for the receipt and
// so the helper's ancestors still run, and is held from then on by a pidfd: a later process
// that reuses the pid never stands for it. Without pidfds (an old kernel) nothing is watched.
//
// Threading: AgentProcess::find runs on any thread (a broker connection thread). The watch is
// a main-thread object; its one thread, started with the first watch, sleeps in poll() on the
// watched pidfds and an eventfd and posts each exit home. At most one watch per session and a
// bounded number in all: beyond it the oldest goes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "integration/lifeline.h"
#include "model/agent_models.h"
#include "model/process_info.h"
#include "model/scheduler.h"

namespace zembrol {

// One running agent process, held by a pidfd. Move-only; closes the pidfd unless released.
class AgentProcess {
 public:
  // Processes looked at by find(): the given one and its nearest ancestors. A hook's helper
  // runs under its agent, or under a shell the agent started for it.
  static constexpr int kWalkDepth = 4;

  // The nearest of `pid` and its ancestors that runs an agent's program, held by a pidfd
  // taken while it still was that process (same start time, same program); nothing when none
  // of them does, they are gone, or the system has no pidfds.
  static std::optional<AgentProcess> find(ProcessID pid);
  // The same, reading each process's status through `readStatus` (tests stand in for a pid
  // reused between two reads).
  using StatusReader = std::function<std::optional<ProcessStatus>(ProcessID)>;
  static std::optional<AgentProcess> find(ProcessID pid, const StatusReader& readStatus);
  // True for the command names the agents' programs run under.
  static bool isAgentCommand(std::string_view commandName);

  AgentProcess(AgentProcess&& other) noexcept;
  AgentProcess& operator=(AgentProcess&& other) noexcept;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();

  ProcessID pid() const { return m_pid; }
  std::uint64_t startTime() const { return m_startTime; }
  // Hands the pidfd over; it is no longer closed here.
  int release();

 private:
  AgentProcess(ProcessID pid, std::uint64_t startTime, int pidfd)
      : m_pid(pid), m_startTime(startTime), m_pidfd(pidfd) {}
  void close();

  ProcessID m_pid = 0;
  std::uint64_t m_startTime = 0;
  int m_pidfd = -1;
};

class AgentExitWatch {
 public:
  using Exited = std::function<void(AgentProvider provider, const std::string& sessionID)>;
  static constexpr std::size_t kMaxWatched = 64;

  // `exited` runs on this thread for each watched session whose process ended.
  AgentExitWatch(Scheduler& scheduler, Exited exited, std::size_t maxWatched = kMaxWatched);
  // Stops and joins the thread; no exit is told after.
  ~AgentExitWatch();
  AgentExitWatch(const AgentExitWatch&) = delete;
  AgentExitWatch& operator=(const AgentExitWatch&) = delete;

  // The session runs in `process` from now on: it replaces the session's earlier watch, unless
  // that one holds the same process already. A process that has already ended is told at once.
  void watch(AgentProvider provider, const std::string& sessionID, AgentProcess process);
  // The session ended some other way.
  void release(AgentProvider provider, const std::string& sessionID);
  // The process the session's watch holds, if any.
  std::optional<ProcessID> watchedProcess(AgentProvider provider,
                                          const std::string& sessionID) const;
  std::size_t size() const { return m_watched.size(); }

 private:
  struct Watched {
    std::uint64_t id = 0;  // grows with each watch: the smallest is the oldest
    AgentProvider provider = AgentProvider::claudeCode;
    std::string sessionID;
    ProcessID pid = 0;
    std::uint64_t startTime = 0;
  };
  struct Shared;

  void drop(std::map<std::string, Watched>::iterator it);
  void exited(std::uint64_t id);
  bool startThread();

  Exited m_exited;
  const std::size_t m_maxWatched;
  std::shared_ptr<Lifeline<AgentExitWatch>> m_life;
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
  std::map<std::string, Watched> m_watched;  // keyed "<provider raw>:<session>"
  std::uint64_t m_lastID = 0;
};

}  // namespace zembrol
