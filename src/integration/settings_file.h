#pragma once
// Safe edits of other programs' JSON files (the agents' settings, which may hold API keys):
// read whole, back up beside themselves, then replace atomically. The replacement is written
// to a temporary file in the folder of the resolved target, synced and renamed over it, so a
// reader sees the old file or the new one and never a part. A symbolic link stays a link (its
// target is rewritten) and the target keeps its permission bits. No Qt.

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zembrol {

enum class SettingsFileErrorCode {
  read,       // the file exists but cannot be read
  parse,      // not JSON
  notObject,  // JSON, but its top level is not an object
  createFolder,
  backup,
  write,
};

// what() is the description shown inside the status texts.
class SettingsFileError : public std::runtime_error {
 public:
  SettingsFileError(SettingsFileErrorCode code, const std::string& description)
      : std::runtime_error(description), m_code(code) {}
  SettingsFileErrorCode code() const { return m_code; }

 private:
  SettingsFileErrorCode m_code;
};

namespace settingsfile {

// The whole file, or nothing when there is no file at `path` (a dangling link counts as none).
// Throws SettingsFileError(read).
std::optional<std::string> readIfExists(const std::string& path);

// Parses `text` as a JSON object; `name` names the file in error descriptions. Throws
// SettingsFileError(parse / notObject). Deeply nested input is refused before parsing.
template <class Json>
Json parseObject(std::string_view text, std::string_view name);

// readIfExists + parseObject; no file gives an empty object.
template <class Json>
Json readObject(const std::string& path);

// The file a write to `path` changes: symbolic links followed (a dangling link gives its
// target); `path` itself when it is no link.
std::string resolvedTarget(const std::string& path);

// Copies the current file at `path` (if any) to `path` + "." + `suffix`, created new (never
// over an existing file), mode 0600. Returns the backup's path, or "" when there was no file.
// Throws SettingsFileError(backup).
std::string backup(const std::string& path, const std::string& suffix);

// Replaces the resolved target of `path` with `bytes` atomically (temporary file beside the
// target, fsync, rename, fsync of the folder). An existing target keeps its permission bits
// and owner; a new file gets `newFileMode`. Missing folders are created (0700 for new ones).
// Throws SettingsFileError(createFolder / write); on failure the old file is untouched.
void replaceAtomically(const std::string& path, std::string_view bytes,
                       unsigned newFileMode = 0600);

// Pretty-printed JSON text with a final line feed (keys in the order of the Json type).
template <class Json>
std::string serialize(const Json& object);

// The backup suffix "zembrol-backup-<yyyyMMdd-HHmmss>-<8 hex>" (local time, upper-case hex).
std::string backupSuffix(std::chrono::system_clock::time_point now);
// `count` random upper-case hexadecimal digits (from the kernel's random source).
std::string randomHex(std::size_t count);

}  // namespace settingsfile
}  // namespace zembrol
