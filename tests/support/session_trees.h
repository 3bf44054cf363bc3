#pragma once
// Session folders as a long-time user has them, for the observers' tests and benchmarks: Codex
// rollout files in YYYY/MM/DD folders, Claude Code transcripts in project folders, dated as
// asked, and read positions carried over from earlier runs. No gtest: benchmarks use it too.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/clock.h"

namespace zembrol::testing::sessiontrees {

namespace fs = std::filesystem;

// Sets a file's modification (and access) date.
inline void setModified(const fs::path& path, Date when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec time{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
  const timespec times[2] = {time, time};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("utimensat " + path.string());
}

inline void writeDated(const fs::path& path, const std::string& content, Date modified) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  setModified(path, modified);
}

// A session id in the shape Codex and Claude Code give them.
inline std::string sessionID(std::size_t index) {
  char id[48];
  std::snprintf(id, sizeof id, "0199a000-0000-7000-8000-%012zu", index % 1000000000000u);
  return id;
}

// `count` rollout files under `root` (the sessions folder), `perDay` to a YYYY/MM/DD folder,
// each holding `content` and dated `modified`. Their paths, in the order written.
inline std::vector<fs::path> writeRollouts(const fs::path& root, std::size_t count, Date modified,
                                           const std::string& content, std::size_t perDay = 100,
                                           std::size_t firstIndex = 0) {
  std::vector<fs::path> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t index = firstIndex + i;
    const std::size_t day = index / perDay;
    char folder[32];
    std::snprintf(folder, sizeof folder, "%04zu/%02zu/%02zu", 2020 + day / 372, 1 + day / 31 % 12,
                  1 + day % 31);
    paths.push_back(root / folder / ("rollout-2026-01-01T00-00-00-" + sessionID(index) + ".jsonl"));
    writeDated(paths.back(), content, modified);
  }
  return paths;
}

// `count` Claude Code transcripts under `root` (the projects folder), `perProject` to a project
// folder, each holding `content` and dated `modified`.
inline std::vector<fs::path> writeTranscripts(const fs::path& root, std::size_t count,
                                              Date modified, const std::string& content,
                                              std::size_t perProject = 100) {
  std::vector<fs::path> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(root / ("-home-user-project-" + std::to_string(i / perProject)) /
                    (sessionID(i) + ".jsonl"));
    writeDated(paths.back(), content, modified);
  }
  return paths;
}

// Read positions an earlier run kept for `count` rollout files that are gone since.
inline std::map<std::string, std::uint64_t> carriedOffsets(const fs::path& root,
                                                           std::size_t count) {
  std::map<std::string, std::uint64_t> offsets;
  for (std::size_t i = 0; i < count; ++i) {
    offsets.emplace((root / "2019/01/01" / ("rollout-gone-" + sessionID(i) + ".jsonl")).string(),
                    1000 + i);
  }
  return offsets;
}

// Writes `content` to a new file `name` in the folder open as `folder`.
inline void writeAt(int folder, const std::string& name, const std::string& content) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 ||
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error("write " + name);
  }
  ::close(fd);
}

// `levels` folders named "d" each inside the one before, from `root` down, made a level at a
// time (the whole path may be longer than a path can be); `atLevel` is called with each level
// (1: root/d) and the folder open there.
inline void makeFolderChain(const fs::path& root, int levels,
                            const std::function<void(int, int)>& atLevel = {}) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; level <= levels && fd >= 0; ++level) {
    if (::mkdirat(fd, "d", 0700) != 0 && errno != EEXIST) break;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd >= 0 && atLevel) atLevel(level, fd);
  }
  if (fd < 0) throw std::runtime_error("folder chain under " + root.string());
  ::close(fd);
}

// Removes what makeFolderChain made under `root` (with the files in it), a level at a time.
inline void removeFolderChain(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  while (fd >= 0) {
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      ::close(fd);
      fd = child;
      ++depth;
      continue;
    }
    if (depth == 0) break;
    // The deepest folder: its files go, then the folder itself from its parent.
    if (DIR* dir = ::fdopendir(::dup(fd))) {
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
          names.push_back(entry->d_name);
      }
      ::closedir(dir);
      for (const std::string& name : names) ::unlinkat(fd, name.c_str(), 0);
    }
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
    --depth;
  }
  if (fd >= 0) ::close(fd);
}

// While it lives, the process may open only `spare` more descriptors than it has open now.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    int highest = 2;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = m_saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit m_saved{};
};

}  // namespace zembrol::testing::sessiontrees
