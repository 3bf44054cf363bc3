#pragma once
// A disk that fails at one step of an atomic replacement, through the file layer's seam. The
// write step first writes part of the bytes, as a disk filling up does.

#include <cerrno>
#include <memory>
#include <string_view>

#include <unistd.h>

#include "model/file_io.h"

namespace zembrol::testing {

enum class DiskFailure { write, fsync, rename };

inline std::string_view nameOf(DiskFailure failure) {
  switch (failure) {
    case DiskFailure::write:
      return "write";
    case DiskFailure::fsync:
      return "fsync";
    case DiskFailure::rename:
      return "rename";
  }
  return "?";
}

inline constexpr DiskFailure kDiskFailures[] = {DiskFailure::write, DiskFailure::fsync,
                                                DiskFailure::rename};

inline fileio::SystemCalls failingAt(DiskFailure failure) {
  fileio::SystemCalls calls;
  switch (failure) {
    case DiskFailure::write: {
      auto calledBefore = std::make_shared<bool>(false);
      calls.write = [calledBefore](int fd, const void* data, std::size_t size) -> long {
        if (!*calledBefore && size > 1) {
          *calledBefore = true;
          return ::write(fd, data, size / 2);
        }
        errno = ENOSPC;
        return -1;
      };
      break;
    }
    case DiskFailure::fsync:
      calls.fsync = [](int) {
        errno = EIO;
        return -1;
      };
      break;
    case DiskFailure::rename:
      calls.rename = [](const char*, const char*) {
        errno = EIO;
        return -1;
      };
      break;
  }
  return calls;
}

}  // namespace zembrol::testing
