#include "connectors/session_file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace zembrol {

namespace {

SessionFileInfo infoOf(const struct stat& st) {
  SessionFileInfo info;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modified = Date(std::chrono::duration_cast<Date::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.regular = S_ISREG(st.st_mode);
  return info;
}

bool isSessionFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".jsonl";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

std::optional<SessionFileInfo> sessionFileInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return infoOf(st);
}

struct SessionFileWalk::OpenFolder {
  DIR* dir = nullptr;
  std::string path;
  int depth = 0;
  ~OpenFolder() {
    if (dir) ::closedir(dir);
  }
};

SessionFileWalk::SessionFileWalk(std::string root, int maxDepth)
    : m_root(std::move(root)), m_maxDepth(maxDepth) {}

SessionFileWalk::~SessionFileWalk() = default;

bool SessionFileWalk::step(std::size_t budget, const Visit& visit) {
  if (!m_started) {
    m_queued.assign(1, {m_root, 0});
    m_started = true;
  }
  while (budget > 0) {
    if (!m_open) {
      if (m_queued.empty()) {
        ++m_walks;
        m_started = false;
        return true;
      }
      auto [path, depth] = std::move(m_queued.back());
      m_queued.pop_back();
      --budget;
      ++m_entriesRead;
      // The root may be a link (searched in its target); a subfolder never is followed. Never
      // blocks: a FIFO where a folder was is refused by O_DIRECTORY.
      const int flags =
          O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (depth > 0 ? O_NOFOLLOW : 0);
      const int fd = ::open(path.c_str(), flags);
      if (fd < 0) continue;
      DIR* dir = ::fdopendir(fd);
      if (!dir) {
        ::close(fd);
        continue;
      }
      m_open = std::make_unique<OpenFolder>();
      m_open->dir = dir;
      m_open->path = std::move(path);
      m_open->depth = depth;
      continue;
    }
    errno = 0;
    const dirent* entry = ::readdir(m_open->dir);
    if (!entry) {
      m_open.reset();  // closed before the next folder is opened
      continue;
    }
    --budget;
    ++m_entriesRead;
    const std::string_view name(entry->d_name);
    if (name.empty() || name.front() == '.') continue;
    const int depth = m_open->depth + 1;
    if (depth > m_maxDepth) continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {  // file systems that do not say
      struct stat st {};
      if (::fstatat(::dirfd(m_open->dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(st.st_mode);
    }
    if (folder) {
      // A folder at `depth` holds files one level deeper.
      if (depth < m_maxDepth && m_queued.size() < kMaxQueuedFolders) {
        m_queued.emplace_back(m_open->path + "/" + entry->d_name, depth);
      }
      continue;
    }
    if (!isSessionFileName(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(m_open->dir), entry->d_name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // a link to a folder
    visit(m_open->path + "/" + entry->d_name, infoOf(st));
  }
  return false;
}

}  // namespace zembrol
