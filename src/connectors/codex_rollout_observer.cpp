/*
 * Keeps the read positions between runs as one JSON object in a file of its own. Reading yields
 * either every position or an empty map, so a damaged file costs the positions and nothing else.
 * Both writers go through replaceFile: the regular save encodes a map, while the move out of the
 * user defaults copies the stored text unparsed, so bad content there first shows when
 * readOffsetsFile reads the file.
 */
#include "connectors/codex_rollout_observer.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "model/file_io.h"
#include "model/json_value.h"
#include "model/log.h"
#include "model/text.h"
#include "model/user_defaults.h"

namespace zembrol {
namespace {

void logOffsets(const std::string& message) { logWarning("codex", "zembrol.codex " + message); }

std::string encoded(const CodexRolloutObserver::Offsets& offsets) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [path, offset] : offsets) {
    // dump() throws on a string that is not UTF-8, so one such path would lose the whole save.
    if (text::isValidUtf8(path)) object[path] = offset;
  }
  return object.dump() + "\n";
}

bool replaceFile(const std::string& path, std::string_view bytes) {
  std::string why;
  if (fileio::replacePrivateFile(path, bytes, why)) return true;
  logOffsets("cannot write read positions path=" + path + " reason=" + why);
  return false;
}

}  // namespace

CodexRolloutObserver::Offsets CodexRolloutObserver::readOffsetsFile(const std::string& path) {
  const fileio::ReadResult read = fileio::readRegularFile(path, kMaxOffsetsFileBytes);
  switch (read.status) {
    case fileio::ReadStatus::ok:
      break;
    case fileio::ReadStatus::missing:
      return {};
    case fileio::ReadStatus::tooLarge:
      logOffsets("read positions dropped path=" + path + " reason=larger than " +
                 std::to_string(kMaxOffsetsFileBytes) + " bytes");
      return {};
    case fileio::ReadStatus::failed:
    case fileio::ReadStatus::notRegular:
    case fileio::ReadStatus::refused:
      logOffsets("read positions dropped path=" + path + " reason=unreadable");
      return {};
  }
  const std::string& text = read.bytes;
  const nlohmann::json object = safeToParseJson(text)
                                    ? nlohmann::json::parse(text, nullptr, false)
                                    : nlohmann::json(nlohmann::json::value_t::discarded);
  // Text that fails safeToParseJson and text that fails to parse both arrive here as a discarded
  // value; an empty file gives an empty map without a log line.
  if (!object.is_object()) {
    if (!text.empty())
      logOffsets("read positions dropped path=" + path + " reason=not a JSON object");
    return {};
  }
  Offsets offsets;
  for (const auto& [file, value] : object.items()) {
    // One value that is not an offset makes the whole map unreadable, as a typed decoder would.
    if (!value.is_number_unsigned()) {
      logOffsets("read positions dropped path=" + path + " reason=not an offset");
      return {};
    }
    // Both maps sort by the same string order, so each entry belongs at the end and needs no
    // search.
    offsets.emplace_hint(offsets.end(), file, value.get<std::uint64_t>());
  }
  return offsets;
}

bool CodexRolloutObserver::writeOffsetsFile(const std::string& path, const Offsets& offsets) {
  return replaceFile(path, encoded(offsets));
}

void CodexRolloutObserver::moveOffsetsOutOfDefaults(UserDefaults& defaults,
                                                    const std::string& path) {
  const std::optional<DefaultsData> data = defaults.dataForKey(kLegacyOffsetsKey);
  // A key holding something other than data passes this test: nothing is copied, yet the key is
  // removed below.
  if (!data && std::holds_alternative<std::monostate>(defaults.value(kLegacyOffsetsKey))) return;
  struct stat info {};
  // lstat does not follow links, so even a dangling symbolic link counts as an existing file.
  const bool fileExists = ::lstat(path.c_str(), &info) == 0;
  // The text moves as it is; it is read (and pruned) by the observer, off the main thread.
  if (data && !fileExists &&
      !replaceFile(path,
                   std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
    return;  // kept in the defaults for the next try
  }
  defaults.removeValue(kLegacyOffsetsKey);
}

}  // namespace zembrol
