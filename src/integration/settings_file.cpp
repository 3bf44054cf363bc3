/*
 * Reads an agent's JSON settings file, turns it into an object, and writes changed text back over
 * it, with an optional copy beside it first. An edit runs from readObject, which chains
 * readIfExists and parseObject, through the caller's changes to serialize and then
 * replaceAtomically. backup copies what is on disk at that moment, so it has to run before the
 * replacement; backupSuffix gives it a fresh name. Failures surface as SettingsFileError, whose
 * code tells which stage failed. The functions share no state, so only the order of calls ties
 * them together.
 */
#include "integration/settings_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "model/file_checks.h"
#include "model/file_io.h"
#include "model/json_value.h"

namespace zembrol::settingsfile {
namespace {

// Settings files are small; anything past this is not one we should load whole.
constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;
// Symbolic links followed before giving up (as the kernel's own ELOOP bound).
constexpr int kMaxLinkHops = 40;

using Fd = fileio::UniqueFd;

std::string errnoText(int error) { return std::strerror(error); }

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/x/a.json" gives "/x", "/a.json" gives "/", and a bare "a.json" gives ".", so the result can
// always be joined with "/" and a name.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

using fileio::writeAll;

// "line 3, column 7" out of the parser's message, or "" when it names no position.
std::string parsePosition(const std::string& message) {
  const auto start = message.find("line ");
  if (start == std::string::npos) return {};
  // Cutting at the colon also drops the rest of the parser's message, which can quote text from
  // the file, and that text may be a key.
  const auto end = message.find(':', start);
  return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::optional<std::string> readIfExists(const std::string& path) {
  const std::string name = baseName(path);
  // Never blocks: a FIFO planted at the path is refused, not waited on.
  fileio::ReadResult read = fileio::readRegularFile(path, kMaxSettingsFileBytes);
  switch (read.status) {
    case fileio::ReadStatus::ok:
      return std::move(read.bytes);
    case fileio::ReadStatus::missing:
      return std::nullopt;
    // Both leave the switch for the throw below, which adds the system's error text.
    case fileio::ReadStatus::failed:
    case fileio::ReadStatus::refused:
      break;
    case fileio::ReadStatus::notRegular:
      throw SettingsFileError(SettingsFileErrorCode::read, name + " is not a regular file");
    case fileio::ReadStatus::tooLarge:
      throw SettingsFileError(SettingsFileErrorCode::read, name + " is too large to edit");
  }
  throw SettingsFileError(SettingsFileErrorCode::read,
                          "Could not read " + name + ": " + errnoText(read.error));
}

template <class Json>
Json parseObject(std::string_view text, std::string_view name) {
  const std::string file(name);
  if (!jsonNestingWithin(text)) {
    throw SettingsFileError(SettingsFileErrorCode::parse, file + " is nested too deeply to edit");
  }
  // The parser would stop at a NUL byte and take what comes before it for the whole file;
  // rewriting that would drop the rest.
  if (text.find('\0') != std::string_view::npos) {
    throw SettingsFileError(SettingsFileErrorCode::parse,
                            file + " is not valid JSON (it holds a NUL byte)");
  }
  Json value;
  try {
    value = Json::parse(text);
  } catch (const typename Json::exception& error) {  // parse errors and numbers out of range
    const std::string position = parsePosition(error.what());
    throw SettingsFileError(
        SettingsFileErrorCode::parse,
        file + " is not valid JSON" + (position.empty() ? std::string() : " (" + position + ")"));
  }
  // Valid JSON such as [] or 3 gets this far, but has no keys to edit.
  if (!value.is_object()) {
    throw SettingsFileError(SettingsFileErrorCode::notObject,
                            file + " does not hold a JSON object");
  }
  return value;
}

template <class Json>
Json readObject(const std::string& path) {
  const auto text = readIfExists(path);
  // Only a missing file counts as empty settings. A file of zero bytes goes to the parser and is
  // reported as invalid JSON.
  if (!text) return Json::object();
  return parseObject<Json>(*text, baseName(path));
}

std::string resolvedTarget(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info {};
    // A path that does not exist ends the walk as well, which is how a dangling link yields its
    // target.
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    // st_size is the length of the link's text; where it is reported as 0, room for 255 bytes is
    // assumed. The extra byte exposes truncation: a 10-byte link gets 11 bytes, so a result of 11
    // means the text may have been cut and is not used.
    std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return current;
    std::string link(buffer.data(), static_cast<std::size_t>(n));
    // A relative link counts from the folder holding the link, not the working directory:
    // "/x/a.json" pointing to "../y/b.json" becomes "/x/../y/b.json". The ".." stays for the
    // kernel to resolve, since "/x" may itself be a link.
    current = link.starts_with('/') ? link : folderOf(current) + "/" + link;
  }
  return current;  // a loop: the write fails at rename with a clear error
}

std::string backup(const std::string& path, const std::string& suffix) {
  const std::string name = baseName(path);
  std::optional<std::string> content;
  try {
    content = readIfExists(path);
  } catch (const SettingsFileError& error) {
    // Same text, new code: callers see a failed backup, not a failed read.
    throw SettingsFileError(SettingsFileErrorCode::backup, error.what());
  }
  if (!content) return {};
  const std::string backupPath = path + "." + suffix;
  const auto fail = [&](int error) {
    return SettingsFileError(SettingsFileErrorCode::backup,
                             "Could not back up " + name + ": " + errnoText(error));
  };
  // O_EXCL makes a name clash fail here, so the unlink below can only remove a file this call
  // created.
  Fd fd(::open(backupPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw fail(errno);
  // fsync and close are checked too, because a write error may only show up there.
  if (!writeAll(fd.get(), *content) || ::fsync(fd.get()) != 0 || fd.close() != 0) {
    // Saved first, as unlink may overwrite errno.
    const int error = errno;
    ::unlink(backupPath.c_str());
    throw fail(error);
  }
  return backupPath;
}

void replaceAtomically(const std::string& path, std::string_view bytes, unsigned newFileMode) {
  const std::string target = resolvedTarget(path);
  // Taken from the resolved target, not from the link: rename cannot cross file systems, so the
  // temporary file must sit beside the file it replaces.
  const std::string folder = folderOf(target);
  const std::string name = baseName(path);
  // New folders are 0700: they may come to hold keys.
  if (const int error = fileio::createFolders(folder, 0700)) {
    throw SettingsFileError(SettingsFileErrorCode::createFolder,
                            "Could not create the folder " + folder + ": " + errnoText(error));
  }

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // The mask strips the file type from st_mode and keeps the permission, set-id and sticky bits.
  const mode_t mode = exists ? (existing.st_mode & 07777) : static_cast<mode_t>(newFileMode);

  fileio::ReplaceOptions options;
  options.temporary = folder + "/." + baseName(target) + ".zembrol-XXXXXX";
  options.mode = mode;
  // The file may hold keys: it never gets wider permissions than it had. Ownership is kept
  // where we are allowed to (root editing a user's file).
  if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    // Set only when the owner or group differs from ours, so an ordinary edit asks for no
    // ownership change.
    options.ownerUid = existing.st_uid;
    options.ownerGid = existing.st_gid;
  }
  if (const auto failure = fileio::replaceAtomically(target, bytes, std::move(options))) {
    throw SettingsFileError(SettingsFileErrorCode::write,
                            "Could not write " + name + ": " + errnoText(failure->error));
  }
}

template <class Json>
std::string serialize(const Json& object) {
  // Indents by two spaces and leaves non-ASCII text as UTF-8. With the replace handler, invalid
  // UTF-8 in a string becomes U+FFFD, where the default would throw.
  return object.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string randomHex(std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Two digits per byte, rounded up: a count of 3 takes 2 bytes, makes 4 digits and is cut to 3 at
  // the end.
  std::string bytes((count + 1) / 2, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Uniqueness is all a name needs; O_EXCL still refuses a clash.
      for (std::size_t i = filled; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(std::rand());
      }
      break;
    }
    // getrandom may deliver fewer bytes than asked; the loop requests the remainder.
    filled += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (const char byte : bytes) {
    // char may be signed, and a negative value would index outside kDigits. As unsigned, 0xA7
    // gives "A" then "7".
    const auto value = static_cast<unsigned char>(byte);
    hex += kDigits[value >> 4];
    hex += kDigits[value & 0x0F];
  }
  hex.resize(count);
  return hex;
}

std::string backupSuffix(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The stamp is only as fine as a second; the random digits keep apart two backups made within
  // the same one.
  return std::string("zembrol-backup-") + stamp + "-" + randomHex(8);
}

// The template bodies live in this source file, so other files can link only against the types
// listed here. json sorts its keys, while ordered_json keeps them in the order read, so an edit
// through it leaves the user's order alone.
template nlohmann::json parseObject<nlohmann::json>(std::string_view, std::string_view);
template nlohmann::ordered_json parseObject<nlohmann::ordered_json>(std::string_view,
                                                                    std::string_view);
template nlohmann::json readObject<nlohmann::json>(const std::string&);
template nlohmann::ordered_json readObject<nlohmann::ordered_json>(const std::string&);
template std::string serialize<nlohmann::json>(const nlohmann::json&);
template std::string serialize<nlohmann::ordered_json>(const nlohmann::ordered_json&);

}  // namespace zembrol::settingsfile
