#pragma once
// Small file-system questions and steps that several parts share. No Qt.

#include <sys/types.h>

#include <string>

namespace zembrol::fileio {

// A regular file (symbolic links followed) that this process may execute.
bool isExecutableFile(const std::string& path);

// mkdir -p: makes every missing folder of `folder` with `mode` (existing ones are left as they
// are). Returns 0 when `folder` is a folder afterwards, else the errno (ENOTDIR when a part is
// not a folder).
int createFolders(const std::string& folder, mode_t mode = 0700);

}  // namespace zembrol::fileio
