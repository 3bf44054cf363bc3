#pragma once
// What the host-app walk needs to know about other processes: where each one runs from and
// who started it. The real implementation reads /proc; tests substitute a fake process tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrol {

using ProcessID = std::int32_t;

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // Path of the program the process runs, as valid UTF-8 (undecodable bytes become U+FFFD).
  // Nothing when the process is gone, not ours to inspect, or the path cannot be read whole.
  virtual std::optional<std::string> executablePath(ProcessID pid) const = 0;
  // The parent's process id; nothing when the process cannot be inspected.
  virtual std::optional<ProcessID> parentProcessID(ProcessID pid) const = 0;
};

// The machine's processes, read from /proc. Stateless, lives for the whole process and is safe
// to use from any thread.
const ProcessInfo& systemProcessInfo();

// The ids of the machine's processes in /proc (or a tree mounted like it), ascending.
std::vector<ProcessID> runningProcessIDs(const std::string& procRoot = "/proc");

// The process's command name (/proc/<pid>/comm); nothing when it is gone.
std::optional<std::string> processCommandName(ProcessID pid);

// What /proc/<pid>/stat says of a process, in one read.
struct ProcessStatus {
  std::string commandName;  // at most 15 bytes, as the kernel keeps it
  ProcessID parent = 0;
  // Clock ticks from boot to the process's start: with the pid, it names one process, where a
  // pid alone may name a later one that reused it.
  std::uint64_t startTime = 0;
  friend bool operator==(const ProcessStatus&, const ProcessStatus&) = default;
};

// Nothing when the process is gone or its status cannot be read whole.
std::optional<ProcessStatus> processStatus(ProcessID pid);
// The same, from the text of a stat file.
std::optional<ProcessStatus> parseProcessStatus(std::string_view stat);

}  // namespace zembrol
