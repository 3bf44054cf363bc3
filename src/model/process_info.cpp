#include "model/process_info.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/text.h"

namespace zembrol {
namespace {

// The kernel appends this to /proc/<pid>/exe once the program file has been removed, which
// happens to every running editor that updates itself.
constexpr std::string_view kDeletedMarker = " (deleted)";

std::string procPath(ProcessID pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The start of /proc/<pid>/stat in one read: the command name, the parent id and the start
// time all sit well within its first kilobyte.
std::optional<std::string> statLine(ProcessID pid) {
  if (pid <= 0) return std::nullopt;
  const int fd = ::open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t length;
  do {
    length = ::read(fd, buffer, sizeof buffer);
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

class ProcFsProcessInfo final : public ProcessInfo {
 public:
  std::optional<std::string> executablePath(ProcessID pid) const override {
    if (pid <= 0) return std::nullopt;
    const std::string link = procPath(pid, "exe");
    char buffer[4096];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // A full buffer may be a cut path, and a cut path names some other program.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    std::string_view path(buffer, static_cast<std::size_t>(length));
    if (path.ends_with(kDeletedMarker)) {
      // Only the kernel's marker is dropped, not a file that is really named so.
      struct stat target {};
      if (::stat(link.c_str(), &target) == 0 && target.st_nlink == 0)
        path.remove_suffix(kDeletedMarker.size());
    }
    return text::decodeUtf8Lossy(path);
  }

  std::optional<ProcessID> parentProcessID(ProcessID pid) const override {
    const auto status = processStatus(pid);
    if (!status) return std::nullopt;
    return status->parent;
  }
};

}  // namespace

const ProcessInfo& systemProcessInfo() {
  static const ProcFsProcessInfo instance;
  return instance;
}

std::vector<ProcessID> runningProcessIDs(const std::string& procRoot) {
  std::vector<ProcessID> ids;
  DIR* proc = ::opendir(procRoot.c_str());
  if (!proc) return ids;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = text::wholeInteger<ProcessID>(entry->d_name);
    if (pid && *pid > 0) ids.push_back(*pid);
  }
  ::closedir(proc);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<ProcessStatus> parseProcessStatus(std::string_view stat) {
  // "pid (comm) state ppid ... starttime ...": the name may hold spaces and parentheses, so it
  // runs from the first '(' to the last ')'.
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessStatus status;
  status.commandName = std::string(stat.substr(open + 1, close - open - 1));
  std::string_view rest = stat.substr(close + 1);
  // The fields after the name, counted from the state (0); the start time is the 20th.
  constexpr int kParentField = 1;
  constexpr int kStartTimeField = 19;
  bool parentRead = false;
  for (int field = 0; field <= kStartTimeField; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == kParentField) {
      const auto parent = text::wholeInteger<ProcessID>(value);
      if (!parent) return std::nullopt;
      status.parent = *parent;
      parentRead = true;
    } else if (field == kStartTimeField) {
      // The last field of a cut read may itself be cut.
      if (rest.empty()) return std::nullopt;
      const auto start = text::wholeInteger<std::uint64_t>(value);
      if (!start) return std::nullopt;
      status.startTime = *start;
    }
  }
  if (!parentRead) return std::nullopt;
  return status;
}

std::optional<ProcessStatus> processStatus(ProcessID pid) {
  const auto stat = statLine(pid);
  if (!stat) return std::nullopt;
  return parseProcessStatus(*stat);
}

std::optional<std::string> processCommandName(ProcessID pid) {
  std::ifstream comm(procPath(pid, "comm"), std::ios::binary);
  std::string name;
  if (!comm || !std::getline(comm, name)) return std::nullopt;
  return name;
}

}  // namespace zembrol
