#pragma once
// Small-file I/O shared by the code that edits files on disk: bounded reads that never block on
// a FIFO or device, and atomic replacement (temporary file beside the target, fsync, rename,
// fsync of the folder). Errors come back as an errno and the step that failed, so each caller
// keeps its own wording. No Qt.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct stat;

namespace zembrol::fileio {

// Owns a descriptor; closes it at the end unless close() was called first.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  ~UniqueFd() { close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return m_fd; }
  // The result of close(2); later calls do nothing and return 0.
  int close();
  // Hands the descriptor over (to fdopendir, fdopen): it is no longer closed here.
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// Writes all of `bytes`, retrying after EINTR. False with errno set on failure.
bool writeAll(int fd, std::string_view bytes);

// A seam for tests of a failing disk: the write (writeAll), fsync and rename calls that
// replaceAtomically makes go through these while a ScopedSystemCalls lives on the calling
// thread. An empty member keeps the real call. A replacement returns -1 and sets errno to fail.
struct SystemCalls {
  std::function<long(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to)> rename;
};

class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(SystemCalls calls);
  ~ScopedSystemCalls();
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

 private:
  SystemCalls m_calls;
  const SystemCalls* m_previous;
};

enum class ReadStatus {
  ok,
  missing,     // no file at the path (ENOENT on open)
  failed,      // open, fstat or read failed: `error` holds the errno
  notRegular,  // a FIFO, device, socket or folder
  refused,     // the caller's check of the file's stat refused it
  tooLarge,    // more than `maxBytes` (by its size, or by what was read)
};

struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  int error = 0;
  std::string bytes;  // the content when `status` is ok
};

enum class Oversized {
  refuse,    // a file past the bound is tooLarge, never judged on a part
  keepHead,  // the first `maxBytes` of it are the result
};

struct ReadOptions {
  Oversized oversized = Oversized::refuse;
  // Checked on the descriptor read from (after the regular-file check), so the file cannot be
  // swapped between the check and the read.
  std::function<bool(const struct stat&)> accept;
};

// Reads a regular file of at most `maxBytes`. The open cannot wait (O_NONBLOCK), so a FIFO
// planted at the path is refused rather than hanging the caller; it never becomes a
// controlling terminal (O_NOCTTY).
ReadResult readRegularFile(const std::string& path, std::size_t maxBytes,
                           const ReadOptions& options = {});
// The same into `result`, reusing the room of its `bytes`: a reader of many files keeps one.
void readRegularFile(const std::string& path, std::size_t maxBytes, ReadResult& result,
                     const ReadOptions& options = {});

enum class ReplaceStep { createTemporary, write, sync, close, rename };

struct ReplaceError {
  ReplaceStep step;
  int error;
};

struct ReplaceOptions {
  // The temporary file, in the target's folder. A name ending in "XXXXXX" is completed by
  // mkostemp; with `exactTemporaryName` it is created by that very name (O_EXCL, O_NOFOLLOW).
  std::string temporary;
  bool exactTemporaryName = false;
  // Permission bits of the new file, set with fchmod (the umask plays no part).
  unsigned mode = 0600;
  // When set, ownership given to the new file where we are allowed to (failure is ignored).
  std::optional<unsigned> ownerUid;
  std::optional<unsigned> ownerGid;
};

// Replaces `target` (taken as it is: no link is followed) with `bytes`: temporary file, mode
// and owner, write, fsync, close, rename over `target`, fsync of the folder. On failure the
// temporary file is removed and `target` is untouched. A failed fsync of the folder does not
// undo the rename and is not reported.
std::optional<ReplaceError> replaceAtomically(const std::string& target, std::string_view bytes,
                                              ReplaceOptions options);

// A file of our own that only we may read: makes the missing folders above `target` (0700),
// then replaces it atomically with a 0600 file beside it. False with `why` naming the failed
// step and the system's reason.
bool replacePrivateFile(const std::string& target, std::string_view bytes, std::string& why);

// Removes what a replacement of `target` killed midway left beside it: entries named
// "<target's name>.XXXXXX" (six letters and digits mixed, as mkostemp makes them) that are regular
// files of our own, looked at without following links, and last changed at least `age` ago (a
// write of another instance in flight is younger). At most `maximumEntries` folder entries are
// looked at. The number removed.
int removeLeftoverTemporaries(const std::string& target, std::chrono::seconds age,
                              std::size_t maximumEntries = 4096);

}  // namespace zembrol::fileio
