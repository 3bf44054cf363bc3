/*
 * Asks the kernel whether a path can be run, and builds a chain of folders from the top down.
 */
#include "model/file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace zembrol::fileio {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // Folders can pass X_OK as well, hence the regular-file test first.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

int createFolders(const std::string& folder, mode_t mode) {
  if (folder.empty()) return ENOENT;
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(folder)) {
    if (part.empty()) continue;  // the empty name after a trailing slash
    partial /= part;
    // EEXIST also covers a plain file in the way; the next mkdir or the final stat then leads to
    // ENOTDIR.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace zembrol::fileio
