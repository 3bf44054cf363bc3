#include "model/process_info.h"

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zembrol {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
// The kernel appends this to /proc/<pid>/exe once the program file has been removed, which
// happens to every running editor that updates itself.
constexpr std::string_view kDeletedMarker = " (deleted)";

// Well-formed sequences are copied; each maximal ill-formed subpart becomes one U+FFFD.
std::string decodeUtf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Trailing byte count and the range allowed for the first trailing byte (Unicode table
    // 3-7: no overlong forms, no surrogates, nothing above U+10FFFF).
    int trailing = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    int seen = 0;
    while (seen < trailing && end < s.size()) {
      const auto next = static_cast<unsigned char>(s[end]);
      if (next < low || next > high) break;
      low = 0x80;
      high = 0xBF;
      ++end;
      ++seen;
    }
    if (seen == trailing) out.append(s.substr(i, end - i));
    else out += kReplacementCharacter;
    i = end;
  }
  return out;
}

std::string procPath(ProcessID pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Parent id from the text of /proc/<pid>/stat: "pid (comm) state ppid ...". The command name
// may itself hold spaces and parentheses, so the fields resume after the last ')'.
std::optional<ProcessID> parentFromStat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S 1234 ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  ProcessID parent = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return parent;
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
    return decodeUtf8Lossy(path);
  }

  std::optional<ProcessID> parentProcessID(ProcessID pid) const override {
    if (pid <= 0) return std::nullopt;
    const int fd = ::open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The parent id comes right after the 16-byte command name; the rest is not needed.
    char buffer[512];
    ssize_t length;
    do {
      length = ::read(fd, buffer, sizeof buffer);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0) return std::nullopt;
    return parentFromStat(std::string_view(buffer, static_cast<std::size_t>(length)));
  }
};

}  // namespace

const ProcessInfo& systemProcessInfo() {
  static const ProcFsProcessInfo instance;
  return instance;
}

}  // namespace zembrol
