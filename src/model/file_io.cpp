/*
 * Reads whole files within a size bound and replaces files so that a reader of the target sees the
 * old contents or the new, not a mixture. Replacement writes a temporary file, syncs it, renames
 * it over the target and then syncs the folder; a failure up to the rename removes the temporary
 * and reports the step. A crash in between can leave a temporary behind, which the clean-up at the
 * end recognises by its name, owner and age. Writing, syncing the file and renaming go through a
 * per-thread table that can stand in for the system calls.
 */
#include "model/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <utility>

#include "model/file_checks.h"

namespace zembrol::fileio {

namespace {

// Null means the real system calls. Each entry of the table may also be empty, and that call alone
// then falls through to the system.
thread_local const SystemCalls* t_systemCalls = nullptr;

ssize_t callWrite(int fd, const void* data, std::size_t size) {
  if (t_systemCalls && t_systemCalls->write) return t_systemCalls->write(fd, data, size);
  return ::write(fd, data, size);
}

int callFsync(int fd) {
  if (t_systemCalls && t_systemCalls->fsync) return t_systemCalls->fsync(fd);
  return ::fsync(fd);
}

int callRename(const char* from, const char* to) {
  if (t_systemCalls && t_systemCalls->rename) return t_systemCalls->rename(from, to);
  return ::rename(from, to);
}

}  // namespace

// The thread keeps a pointer into this object, and the earlier pointer is restored on destruction,
// so nested scopes must end in reverse order on the thread that made them.
ScopedSystemCalls::ScopedSystemCalls(SystemCalls calls)
    : m_calls(std::move(calls)), m_previous(std::exchange(t_systemCalls, &m_calls)) {}

ScopedSystemCalls::~ScopedSystemCalls() { t_systemCalls = m_previous; }

int UniqueFd::close() {
  // Forgotten before closing, so a second call returns 0 instead of closing a number that may by
  // then belong to another file.
  const int fd = std::exchange(m_fd, -1);
  return fd >= 0 ? ::close(fd) : 0;
}

// A write may take only part of the data: if 4 of 10 bytes go out, the next turn offers the
// remaining 6. On failure errno is still that of the write, which replaceAtomically reports.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = callWrite(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ReadResult readRegularFile(const std::string& path, std::size_t maxBytes,
                           const ReadOptions& options) {
  ReadResult result;
  readRegularFile(path, maxBytes, result, options);
  return result;
}

void readRegularFile(const std::string& path, std::size_t maxBytes, ReadResult& result,
                     const ReadOptions& options) {
  std::string& bytes = result.bytes;
  bytes.clear();
  // Partly read contents are dropped on each failure, so bytes are left in the result only with
  // status ok.
  const auto fail = [&](ReadStatus status, int error = 0) {
    result.status = status;
    result.error = error;
    bytes.clear();
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The checks that follow use fstat on this
  // descriptor, so the file examined is the file read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return errno == ENOENT ? fail(ReadStatus::missing) : fail(ReadStatus::failed, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(ReadStatus::failed, errno);
  if (!S_ISREG(info.st_mode)) return fail(ReadStatus::notRegular);
  if (options.accept && !options.accept(info)) return fail(ReadStatus::refused);
  const bool refuse = options.oversized == Oversized::refuse;
  if (refuse && (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes)) {
    return fail(ReadStatus::tooLarge);
  }

  // Refusing: one byte past the bound, to notice a file that grew since fstat.
  const std::size_t limit =
      refuse && maxBytes < std::numeric_limits<std::size_t>::max() ? maxBytes + 1 : maxBytes;
  // Read straight into the buffer, sized by fstat and grown for a file that grew or, like
  // those under /proc, reports no size.
  constexpr std::size_t kRoomWithoutSize = 4096;
  // The spare byte lets the end of file be seen without growing: a 100-byte file gets 101, the
  // first read fills 100 and the next returns 0.
  const std::size_t room =
      info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : kRoomWithoutSize;
  bytes.resize(std::min(limit, room));
  std::size_t filled = 0;
  while (filled < limit) {
    // Doubling works because the buffer has at least one byte here: the loop runs only when limit
    // is above zero.
    if (filled == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ReadStatus::failed, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  // Reached when refusing, where the limit is one higher: with maxBytes 100, a 101st byte means
  // too large. Otherwise the contents simply stop at maxBytes.
  if (filled > maxBytes) return fail(ReadStatus::tooLarge);
  result.status = ReadStatus::ok;
  result.error = 0;
}

// The temporary must be on the target's file system, since rename cannot cross to another. Without
// exactTemporaryName its name must end in XXXXXX; mkostemp writes the chosen letters into
// options.temporary, which the later rename and unlink rely on.
std::optional<ReplaceError> replaceAtomically(const std::string& target, std::string_view bytes,
                                              ReplaceOptions options) {
  std::string& temporary = options.temporary;
  UniqueFd fd(options.exactTemporaryName
                  ? ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(options.mode))
                  : ::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return ReplaceError{ReplaceStep::createTemporary, errno};
  const auto fail = [&](ReplaceStep step, int error) {
    ::unlink(temporary.c_str());
    return ReplaceError{step, error};
  };
  // Ownership is best effort and comes before fchmod, because changing the owner can clear set-id
  // mode bits.
  if (options.ownerUid && options.ownerGid) {
    (void)::fchown(fd.get(), static_cast<uid_t>(*options.ownerUid),
                   static_cast<gid_t>(*options.ownerGid));
  }
  // fchmod sets the exact mode, whereas the mode given to open is reduced by the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0 || !writeAll(fd.get(), bytes)) {
    const int error = errno;
    fd.close();
    return fail(ReplaceStep::write, error);
  }
  // Synced before the rename; otherwise a crash could leave the target's name on a file whose data
  // never reached the disk.
  if (callFsync(fd.get()) != 0) {
    const int error = errno;
    fd.close();
    return fail(ReplaceStep::sync, error);
  }
  // Some file systems report a failed write only on close, so the old target is kept until this
  // succeeds.
  if (fd.close() != 0) return fail(ReplaceStep::close, errno);
  if (callRename(temporary.c_str(), target.c_str()) != 0) {
    return fail(ReplaceStep::rename, errno);
  }
  // The rename itself reaches the disk only with its folder.
  const auto slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : target.substr(0, slash);
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is not reported: the target has already been replaced.
  if (folderFd.get() >= 0) (void)::fsync(folderFd.get());
  return std::nullopt;
}

bool replacePrivateFile(const std::string& target, std::string_view bytes, std::string& why) {
  const std::filesystem::path path(target);
  const std::filesystem::path folder = path.parent_path();
  // The target needs a folder part: for a bare file name the folder is empty and createFolders
  // answers ENOENT.
  if (const int error = createFolders(folder.string(), 0700)) {
    why = "mkdir " + folder.string() + ": " + std::strerror(error);
    return false;
  }
  ReplaceOptions options;
  // Placed beside the target, which keeps the rename within one folder and gives the name that
  // removeLeftoverTemporaries looks for.
  options.temporary = (folder / (path.filename().string() + ".XXXXXX")).string();
  options.mode = 0600;
  const auto failure = replaceAtomically(target, bytes, std::move(options));
  if (!failure) return true;
  switch (failure->step) {
    case ReplaceStep::createTemporary:
      why = "create temporary file: ";
      break;
    case ReplaceStep::write:
      why = "write temporary file: ";
      break;
    case ReplaceStep::sync:
      why = "sync temporary file: ";
      break;
    case ReplaceStep::close:
      why = "close temporary file: ";
      break;
    case ReplaceStep::rename:
      why = "rename: ";
      break;
  }
  why += std::strerror(failure->error);
  return false;
}

namespace {

// mkostemp's six letters and digits. A word or a number alone ("backup", "202401") is more
// likely a name someone typed than mkostemp's mix, and is left alone.
bool isTemporarySuffix(std::string_view suffix) {
  bool lower = false, upper = false, digit = false;
  for (const char c : suffix) {
    if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return int(lower) + int(upper) + int(digit) >= 2;
}

}  // namespace

// The age keeps it away from a temporary that another writer is still filling. Returns how many
// files were removed, 0 also when the folder cannot be opened.
int removeLeftoverTemporaries(const std::string& target, std::chrono::seconds age,
                              std::size_t maximumEntries) {
  const std::filesystem::path path(target);
  const std::string prefix = path.filename().string() + ".";
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.get() < 0) return 0;
  DIR* entries = ::fdopendir(folderFd.get());
  if (!entries) return 0;
  // The directory stream now owns the descriptor and closedir closes it; without the release it
  // would be closed twice.
  const int dirFd = folderFd.release();
  const std::time_t now = std::time(nullptr);
  int removed = 0;
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(entries)) {
    // Counts every entry, matching or not, so a huge folder costs a bounded scan.
    if (++seen > maximumEntries) break;
    const std::string_view name(entry->d_name);
    // For the target "state.json" the prefix has 11 characters, so only names of 17 go further.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (!isTemporarySuffix(name.substr(prefix.size()))) continue;
    struct stat info {};
    if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (now - info.st_mtime < age.count()) continue;
    // unlinkat removes the name itself: a link put there meanwhile goes, never its target.
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(entries);
  return removed;
}

}  // namespace zembrol::fileio
