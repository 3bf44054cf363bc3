/*
 * Finds the hook helper near the running program and keeps a verified copy of it in a per-user
 * folder. helperURL() and refreshInstalledHelper() both go through findHelperInBundle() and then
 * installHelperCopy(), which reads the source once, compares digests, replaces the copy if it
 * differs and reads it back. Copy failures travel as HelperCopyError and are caught by those two
 * callers, which fall back or leave things as they are. helperAvailable() answers from file checks
 * alone and never copies.
 */
#include "integration/helper_installation.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "integration/settings_file.h"
#include "model/file_io.h"
#include "model/app_paths.h"
#include "model/file_checks.h"
#include "model/random_id.h"

namespace zembrol {
namespace {

constexpr mode_t kCopyMode = 0700;
// The helper is a few megabytes; a file far past that is not our helper.
constexpr std::size_t kMaxHelperBytes = 256 * 1024 * 1024;

// Turns a C free function into a stateless deleter type, so the digest context is released on
// every return path.
template <auto Fn>
struct Deleter {
  void operator()(auto* p) const { Fn(p); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

std::optional<std::string> sha256(std::string_view bytes) {
  DigestContext context(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: the byte 0xAF becomes "af", and a 32-byte digest becomes 64 digits.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

// Genuine: a regular file owned by us or root that group and others cannot write.
bool genuine(const struct stat& info) {
  // Mode 0755 passes; 0775 fails because the group may write.
  return S_ISREG(info.st_mode) && (info.st_uid == ::geteuid() || info.st_uid == 0) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The bytes of a genuine helper, checked on the very descriptor they are read from, so the
// file cannot be swapped between the check and the read.
std::optional<std::string> readGenuine(const std::string& path) {
  fileio::ReadOptions options;
  options.accept = genuine;
  fileio::ReadResult read = fileio::readRegularFile(path, kMaxHelperBytes, options);
  if (read.status != fileio::ReadStatus::ok) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace

ApplicationBundle ApplicationBundle::main() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return {exe.parent_path().string()};
}

bool ApplicationBundle::runsFromDiskImage() const {
  // Compares whole path components, so /tmp/.mount_abc/usr/bin matches at its second folder while
  // /tmp/x.mount_abc does not.
  for (const auto& part : std::filesystem::path(directory)) {
    if (part.string().starts_with(".mount_")) return true;
  }
  return false;
}

std::vector<std::string> HookHelperLocator::candidates(const ApplicationBundle& bundle) {
  const std::string name(kHelperName);
  return {bundle.directory + "/../libexec/zembrol/" + name, bundle.directory + "/" + name,
          bundle.directory + "/../lib/zembrol/" + name};
}

std::optional<std::string> HookHelperLocator::findHelperInBundle(const ApplicationBundle& bundle) {
  if (bundle.directory.empty()) return std::nullopt;
  for (const auto& candidate : candidates(bundle)) {
    if (fileio::isExecutableFile(candidate)) {
      // Hooks keep this path in the agents' settings: no "..", no "." in it.
      std::error_code error;
      // For example, /opt/z/bin/../libexec/zembrol/ZembrolHookHelper becomes
      // /opt/z/libexec/zembrol/ZembrolHookHelper. Symbolic links are resolved too; on an error the
      // unnormalized candidate is still returned.
      const auto normal = std::filesystem::weakly_canonical(candidate, error);
      return error ? candidate : normal.string();
    }
  }
  return std::nullopt;
}

std::string HookHelperLocator::defaultDirectory(const std::string& applicationSupport) {
  std::string base = applicationSupport;
  if (base.empty()) base = applicationSupportDirectory().value_or("");
  return base.empty() ? std::string() : base + "/Zembrol/bin";
}

bool HookHelperLocator::verifyHelper(const std::string& path) {
  return readGenuine(path).has_value();
}

std::optional<std::string> HookHelperLocator::sha256OfFile(const std::string& path) {
  // Unlike readGenuine(), this does not look at owner or mode; installHelperCopy() checks those
  // itself before it compares digests.
  const fileio::ReadResult read = fileio::readRegularFile(path, kMaxHelperBytes);
  if (read.status != fileio::ReadStatus::ok) return std::nullopt;
  return sha256(read.bytes);
}

std::string HookHelperLocator::installHelperCopy(const std::string& source,
                                                 const std::string& directory) {
  // The digest and the copy are both made from these bytes, so a source that changes during the
  // installation cannot make them disagree.
  const auto bytes = readGenuine(source);
  if (!bytes) {
    throw HelperCopyError(HelperCopyErrorCode::untrusted,
                          "the hook helper " + source + " failed the genuineness check");
  }
  const auto sourceDigest = sha256(*bytes);
  // An empty digest must stop here: sha256OfFile() also returns nothing for an unreadable file,
  // and two empty results would compare equal below.
  if (!sourceDigest) throw HelperCopyError(HelperCopyErrorCode::readSource, "SHA-256 failed");

  int folderError = fileio::createFolders(directory, kCopyMode);
  // A folder that already existed may have another mode, so the mode is set even when nothing had
  // to be created.
  if (!folderError && ::chmod(directory.c_str(), kCopyMode) != 0) folderError = errno;
  if (folderError) {
    throw HelperCopyError(HelperCopyErrorCode::createFolder,
                          "could not create " + directory + ": " + std::strerror(folderError));
  }

  const std::string destination =
      directory + "/" + std::filesystem::path(source).filename().string();
  struct stat existing {};
  // lstat does not follow links, so a symbolic link at the destination is not a regular file and
  // gets replaced. Masking with 07777 makes set-id and sticky bits count as a difference. The
  // digest comes last because it reads the whole file.
  if (::lstat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      (existing.st_mode & 07777) == kCopyMode && existing.st_uid == ::geteuid() &&
      sha256OfFile(destination) == sourceDigest) {
    return destination;  // identical: leave its modification time alone
  }

  fileio::ReplaceOptions options;
  // The temporary file sits in the destination's own folder because a rename cannot cross file
  // systems, and the unique suffix keeps two simultaneous installations from sharing a name.
  options.temporary =
      directory + "/." + std::filesystem::path(source).filename().string() + "." + uniqueUuid();
  options.exactTemporaryName = true;
  options.mode = kCopyMode;
  // One rename over the old copy: the hook path never lacks a helper, and a helper running
  // from the old file keeps its own inode.
  if (const auto failure = fileio::replaceAtomically(destination, *bytes, std::move(options))) {
    throw HelperCopyError(
        HelperCopyErrorCode::write,
        "could not copy the hook helper: " + std::string(std::strerror(failure->error)));
  }
  // Reads the copy back from its final path; an unreadable copy yields no digest and so counts as
  // a mismatch too.
  if (sha256OfFile(destination) != sourceDigest) {
    throw HelperCopyError(HelperCopyErrorCode::mismatch,
                          "the copied hook helper differs from the original");
  }
  return destination;
}

std::optional<std::string> HookHelperLocator::helperURL(const ApplicationBundle& bundle,
                                                        const std::string& directory) {
  const auto helper = findHelperInBundle(bundle);
  if (!helper) return std::nullopt;
  if (!directory.empty()) {
    try {
      return installHelperCopy(*helper, directory);
    } catch (const HelperCopyError&) {
      // Falls through to the helper beside the application.
    }
  }
  // A path inside the mount disappears when the application exits, so it is not handed out as a
  // fallback.
  if (bundle.runsFromDiskImage()) return std::nullopt;
  return helper;
}

bool HookHelperLocator::helperAvailable(const ApplicationBundle& bundle,
                                        const std::string& directory) {
  const auto helper = findHelperInBundle(bundle);
  if (!helper) return false;
  // Off a temporary mount, helperURL() can fall back to the helper itself, so the state of the
  // copy does not matter.
  if (!bundle.runsFromDiskImage()) return true;
  if (directory.empty()) return false;
  const std::string copy = directory + "/" + std::filesystem::path(*helper).filename().string();
  return fileio::isExecutableFile(copy);
}

void HookHelperLocator::refreshInstalledHelper(const ApplicationBundle& bundle,
                                               const std::string& directory) {
  struct stat info {};
  // installHelperCopy() would create a missing folder, so this test keeps a launch from setting up
  // a copy where none was installed.
  if (directory.empty() || ::stat(directory.c_str(), &info) != 0) return;
  const auto helper = findHelperInBundle(bundle);
  if (!helper) return;
  try {
    installHelperCopy(*helper, directory);
  } catch (const HelperCopyError&) {
    // At launch a failed refresh changes nothing: the old copy keeps serving.
  }
}

}  // namespace zembrol
