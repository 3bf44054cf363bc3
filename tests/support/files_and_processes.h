#pragma once
// Files a test writes and reads back, and telling when a process it started is gone.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zembrol::testing {

// Writes `bytes` as the whole file, creating its folders.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The permission bits of the file a path leads to.
inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The backups written beside `file` ("<name>.zembrol-backup-...").
inline std::vector<std::filesystem::path> backupsOf(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> found;
  if (!std::filesystem::exists(file.parent_path())) return found;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() +
                                                     ".zembrol-backup-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once `pid` no longer runs: gone, or a zombie waiting for a reaper that is not us.
inline bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace zembrol::testing
