#pragma once
// HookHelperLocator: finds ZembrolHookHelper beside the application, keeps a per-user copy of
// it at a path that stays valid when the application moves or is updated, and hands out the
// path the agents' hooks run. Linux has no code signatures; a helper counts as genuine when it
// is a regular file owned by the user (or root) that neither group nor others can write, and
// the copy must be byte-identical to it (SHA-256). When the copy cannot be made, hooks run the
// helper beside the application. Main thread; no Qt.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zembrol {

// Where the running application lives: the folder of the Zembrol program (build/bin in the
// build tree, <prefix>/bin once installed). Plays the part of the application bundle.
struct ApplicationBundle {
  std::string directory;

  // The folder of /proc/self/exe; "" when it cannot be read.
  static ApplicationBundle main();
  // Run from an AppImage's read-only mount (a ".mount_" folder), the counterpart of a
  // translocated application: nothing can rely on its path staying valid.
  bool runsFromDiskImage() const;
};

enum class HelperCopyErrorCode {
  untrusted,  // the helper beside the application failed the genuineness check
  createFolder,
  readSource,
  write,
  mismatch,  // the copy read back does not hash like the source
};

class HelperCopyError : public std::runtime_error {
 public:
  HelperCopyError(HelperCopyErrorCode code, const std::string& what)
      : std::runtime_error(what), m_code(code) {}
  HelperCopyErrorCode code() const { return m_code; }

 private:
  HelperCopyErrorCode m_code;
};

class HookHelperLocator {
 public:
  static constexpr std::string_view kHelperName = "ZembrolHookHelper";

  // In search order, standing for Contents/Helpers, Contents/MacOS and Contents/Resources:
  // <dir>/../libexec/zembrol/, <dir>/ (the build tree), <dir>/../lib/zembrol/.
  static std::vector<std::string> candidates(const ApplicationBundle& bundle);
  // The first candidate that is an executable regular file.
  static std::optional<std::string> findHelperInBundle(const ApplicationBundle& bundle);
  // <applicationSupport>/Zembrol/bin; "" when there is no Application Support folder.
  // `applicationSupport` "" means applicationSupportDirectory().
  static std::string defaultDirectory(const std::string& applicationSupport = {});

  // The helper path for the hooks: the per-user copy in `directory` (made or refreshed now),
  // else the helper beside the application, else nothing (no helper, or the copy failed while
  // running from a disk image).
  static std::optional<std::string> helperURL(const ApplicationBundle& bundle,
                                              const std::string& directory);
  // Whether helperURL would give a path, told without reading or copying anything: the helper
  // is in the bundle and, on a temporary mount, its copy is in `directory` already. For the
  // status a window re-reads every few seconds; the helper is megabytes long.
  static bool helperAvailable(const ApplicationBundle& bundle, const std::string& directory);
  // Copies a genuine `source` into `directory` as 0700, unless an identical 0700 copy is there.
  // The new copy replaces the old one with a single rename. Returns the copy's path; throws
  // HelperCopyError.
  static std::string installHelperCopy(const std::string& source, const std::string& directory);
  // At launch: refreshes the copy only when `directory` exists. Never fails.
  static void refreshInstalledHelper(const ApplicationBundle& bundle, const std::string& directory);

  // The genuineness check of a helper file.
  static bool verifyHelper(const std::string& path);
  // SHA-256 of the file's bytes as 64 lower-case hex digits; nothing when unreadable.
  static std::optional<std::string> sha256OfFile(const std::string& path);
};

}  // namespace zembrol
