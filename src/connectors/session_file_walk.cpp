#include "connectors/session_file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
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
  std::size_t toSkip = 0;    // entries still to pass over, read before the folder was closed
  std::size_t consumed = 0;  // entries read since it was opened, the skipped ones included
  std::size_t base = 0;      // the queue's length when it was opened: below, others' folders
  ~OpenFolder() {
    if (dir) ::closedir(dir);
  }
};

SessionFileWalk::SessionFileWalk(std::string root, int maxDepth)
    : m_root(std::move(root)),
      m_maxDepth(maxDepth),
      m_notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

SessionFileWalk::~SessionFileWalk() {
  m_open.reset();
  if (m_notify >= 0) ::close(m_notify);
}

std::unique_ptr<SessionFileWalk::OpenFolder> SessionFileWalk::open(Queued folder) {
  // The root may be a link (searched in its target); a subfolder never is followed. Never
  // blocks: a FIFO where a folder was is refused by O_DIRECTORY.
  const int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (folder.depth > 0 ? O_NOFOLLOW : 0);
  const int fd = ::open(folder.path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return nullptr;
  }
  // Watched before it is read: what is made meanwhile is either listed or noticed.
  watch(folder.path, folder.depth);
  auto opened = std::make_unique<OpenFolder>();
  opened->dir = dir;
  opened->path = std::move(folder.path);
  opened->depth = folder.depth;
  opened->toSkip = folder.skip;
  return opened;
}

bool SessionFileWalk::readEntry(OpenFolder& folder, const Visit& visit,
                                const std::function<bool(std::string, int)>& onFolder) {
  errno = 0;
  const dirent* entry = ::readdir(folder.dir);
  if (!entry) return false;
  ++m_entriesRead;
  ++folder.consumed;
  if (folder.toSkip > 0) {
    --folder.toSkip;
    return true;
  }
  const std::string_view name(entry->d_name);
  if (name.empty() || name.front() == '.') return true;
  const int depth = folder.depth + 1;
  if (depth > m_maxDepth) return true;
  bool isFolder = entry->d_type == DT_DIR;
  if (entry->d_type == DT_UNKNOWN) {  // file systems that do not say
    struct stat st {};
    if (::fstatat(::dirfd(folder.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    isFolder = S_ISDIR(st.st_mode);
  }
  if (isFolder) {
    // A folder at `depth` holds files one level deeper.
    if (depth < m_maxDepth && !onFolder(folder.path + "/" + entry->d_name, depth)) {
      return false;
    }
    return true;
  }
  if (!isSessionFileName(name)) return true;
  struct stat st {};
  if (::fstatat(::dirfd(folder.dir), entry->d_name, &st, 0) != 0) return true;
  if (S_ISDIR(st.st_mode)) return true;  // a link to a folder
  visit(folder.path + "/" + entry->d_name, infoOf(st));
  return true;
}

bool SessionFileWalk::step(std::size_t budget, const Visit& visit) {
  if (!m_started) {
    m_queued.assign(1, Queued{m_root, 0, 0});
    m_started = true;
  }
  while (budget > 0) {
    if (!m_open) {
      if (m_queued.empty()) {
        ++m_walks;
        m_started = false;
        return true;
      }
      Queued next = std::move(m_queued.back());
      m_queued.pop_back();
      --budget;
      ++m_entriesRead;
      m_open = open(std::move(next));
      if (m_open) m_open->base = m_queued.size();
      continue;
    }
    --budget;
    OpenFolder& folder = *m_open;
    const bool more = readEntry(folder, visit, [&](std::string path, int depth) {
      // No room, once this folder queued some: it is closed here and read again from this
      // entry after those. The first subfolder always finds room, so that the walk goes on.
      if (m_queued.size() >= kMaxQueuedFolders && m_queued.size() > folder.base) {
        m_queued.insert(m_queued.begin() + static_cast<std::ptrdiff_t>(folder.base),
                        Queued{folder.path, folder.depth, folder.consumed - 1});
        return false;
      }
      m_queued.push_back(Queued{std::move(path), depth, 0});
      m_queuedMost = std::max(m_queuedMost, m_queued.size());
      return true;
    });
    if (!more) m_open.reset();  // closed before the next folder is opened
  }
  return false;
}

void SessionFileWalk::watch(const std::string& path, int depth) {
  if (m_notify < 0 || m_watched.size() >= kMaxWatchedFolders) return;
  const std::uint32_t mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_ONLYDIR |
                             IN_EXCL_UNLINK | (depth > 0 ? IN_DONT_FOLLOW : 0);
  const int wd = ::inotify_add_watch(m_notify, path.c_str(), mask);
  if (wd >= 0) m_watched[wd] = {path, depth};
}

void SessionFileWalk::collectChanges() {
  if (m_notify < 0) return;
  // Read to the end (the kernel holds a bounded queue; past it, changes are left to the walk),
  // so that the latest change is never stuck behind a burst of older ones.
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (int reads = 0; reads < 256; ++reads) {
    const ssize_t got = ::read(m_notify, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_IGNORED) {
        m_watched.erase(event->wd);
        continue;
      }
      const auto watched = m_watched.find(event->wd);
      if (watched == m_watched.end() || event->len == 0) continue;
      const std::string_view name(event->name);
      if (name.empty() || name.front() == '.') continue;
      const auto& [folder, folderDepth] = watched->second;
      const int depth = folderDepth + 1;
      if (depth > m_maxDepth) continue;
      std::string path = folder + "/" + std::string(name);
      // Past the bound, the oldest waiting goes: the newest are the sessions at work.
      if (event->mask & IN_ISDIR) {
        if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && depth < m_maxDepth) {
          if (m_made.size() >= kMaxPendingChanges) m_made.erase(m_made.begin());
          m_made.push_back(Queued{std::move(path), depth, 0});
        }
      } else if (isSessionFileName(name) && !m_changedSet.contains(path)) {
        if (m_changed.size() >= kMaxPendingChanges) {
          m_changedSet.erase(m_changed.front());
          m_changed.pop_front();
        }
        m_changedSet.insert(path);
        m_changed.push_back(std::move(path));
      }
    }
  }
}

std::size_t SessionFileWalk::changes(std::size_t budget, const Visit& visit) {
  collectChanges();
  std::size_t visited = 0;
  const auto counted = [&](const std::string& path, const SessionFileInfo& info) {
    ++visited;
    visit(path, info);
  };
  // The latest first.
  while (budget > 0 && !m_changed.empty()) {
    const std::string path = std::move(m_changed.back());
    m_changed.pop_back();
    m_changedSet.erase(path);
    --budget;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    counted(path, infoOf(st));
  }
  // New folders, listed whole (the walk has not seen them); one open at a time, next to the
  // walk's own.
  while (budget > 0 && !m_made.empty()) {
    Queued made = std::move(m_made.back());
    m_made.pop_back();
    --budget;
    ++m_entriesRead;
    const std::unique_ptr<OpenFolder> folder = open(std::move(made));
    if (!folder) continue;
    bool more = true;
    while (more && budget > 0) {
      --budget;
      more = readEntry(*folder, counted, [&](std::string path, int depth) {
        if (m_made.size() < kMaxPendingChanges) m_made.push_back(Queued{std::move(path), depth, 0});
        return true;
      });
    }
    // Out of budget inside it: read again from there on the next call.
    if (more) m_made.push_back(Queued{folder->path, folder->depth, folder->consumed});
  }
  return visited;
}

}  // namespace zembrol
