/*
 * Edits an agent's JSON settings so that its hooks, and optionally its status line, run the
 * helper. Each change reads the whole file, alters a copy in memory and passes it to
 * writeSettingsWithBackup; nothing is cached between calls. Entries are recognised by a marker in
 * their command text, not by comparison with the current helper path, so entries for a helper at
 * another path are found too. That works only if the installed helper path itself contains a
 * marker.
 */
#include "integration/hook_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "integration/settings_file.h"
#include "model/file_checks.h"

namespace zembrol {
namespace {

using json = nlohmann::json;

// The value as an array of objects; anything else (missing, another type, an array with one
// element that is not an object) counts as empty.
json arrayOfObjects(const json* value) {
  // One element of the wrong type empties the whole result, so callers can loop over it without
  // checking types again.
  if (!value || !value->is_array()) return json::array();
  for (const auto& element : *value) {
    if (!element.is_object()) return json::array();
  }
  return *value;
}

// Returns a pointer into `object`, valid only while that object lives and the member is not
// erased. A missing key and a non-object both give null.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Serves hook entries and the status line alike, since both keep their command line under
// "command". A missing or non-string command counts as someone else's.
bool commandIsOurs(const json& holder) {
  const json* command = member(holder, "command");
  return command && command->is_string() &&
         containsHelperMarker(command->get_ref<const std::string&>());
}

}  // namespace

bool containsHelperMarker(std::string_view command) {
  for (const auto marker : kHelperMarkers) {
    if (command.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// installHooks writes under these keys only, while uninstallHooks walks the keys found in the
// file. An event taken off the list is therefore no longer refreshed by an install but is still
// cleaned by an uninstall.
const std::vector<std::string>& claudeHookEvents() {
  static const std::vector<std::string> events{"SessionStart",      "SessionEnd",
                                               "UserPromptSubmit",  "PreToolUse",
                                               "PostToolUse",       "PostToolUseFailure",
                                               "PermissionRequest", "PermissionDenied",
                                               "Notification",      "Stop",
                                               "StopFailure",       "SubagentStart",
                                               "SubagentStop",      "Elicitation",
                                               "ElicitationResult", "ConfigChange"};
  return events;
}

const std::vector<std::string>& codexHookEvents() {
  static const std::vector<std::string> events{
      "SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse",   "PermissionRequest",
      "PostToolUse",  "Stop",       "SubagentStart",    "SubagentStop", "Interrupt"};
  return events;
}

namespace {
std::string describe(HookInstallerErrorCode code, const std::string& helperPath) {
  switch (code) {
    case HookInstallerErrorCode::helperNotExecutable:
      return "the hook helper " + helperPath + " is not an executable file";
    case HookInstallerErrorCode::statusLineInUse:
      return "You already have a Claude Code status line; Zembrol will not replace it.";
  }
  // Reached only by a value outside the enumerators, as the switch returns for both of them.
  return "unknown error";
}
}  // namespace

HookInstallerError::HookInstallerError(HookInstallerErrorCode code, const std::string& helperPath)
    : std::runtime_error(describe(code, helperPath)), m_code(code) {}

ClaudeHookInstaller::ClaudeHookInstaller(std::string settingsPath, std::string helperPath,
                                         std::string provider, std::vector<std::string> events)
    : m_settingsPath(std::move(settingsPath)),
      m_helperPath(std::move(helperPath)),
      m_provider(std::move(provider)),
      m_events(std::move(events)) {}

// Inside single quotes the shell treats every character literally except the quote itself, which
// is written by closing the quotes, adding an escaped quote and opening them again. The path
// /it's/h becomes '/it'\''s/h'. The provider is appended without quotes, so it must be a single
// plain shell word.
std::string ClaudeHookInstaller::helperCommand(std::string_view helperPath,
                                               std::string_view provider) {
  std::string command = "'";
  for (const char c : helperPath) {
    if (c == '\'')
      command += "'\\''";
    else
      command += c;
  }
  command += "' --provider ";
  command += provider;
  return command;
}

std::optional<std::string> ClaudeHookInstaller::helperPathInCommand(std::string_view command) {
  static constexpr std::string_view kSeparator = "' --provider ";
  if (!command.starts_with('\'')) return std::nullopt;
  const auto end = command.find(kSeparator);
  if (end == std::string_view::npos) return std::nullopt;
  // Skips the opening quote and stops before the closing one. For '/a/h' --provider claude the
  // separator starts at index 5, so four characters from index 1 give /a/h. Whatever follows the
  // separator is ignored, so a status-line command yields its path too.
  const std::string_view quoted = command.substr(1, end - 1);
  std::string path;
  for (std::size_t i = 0; i < quoted.size();) {
    // Undoes the four-character escape that helperCommand writes for one quote; everything else is
    // copied as it stands.
    if (quoted.substr(i).starts_with("'\\''")) {
      path += '\'';
      i += 4;
    } else {
      path += quoted[i++];
    }
  }
  return path;
}

json ClaudeHookInstaller::readSettings() const {
  return settingsfile::readObject<json>(m_settingsPath);
}

void ClaudeHookInstaller::requireExecutableHelper() const {
  if (!fileio::isExecutableFile(m_helperPath)) {
    throw HookInstallerError(HookInstallerErrorCode::helperNotExecutable, m_helperPath);
  }
}

json ClaudeHookInstaller::hookEntry(const std::string& event) const {
  // Both conditions must hold: "SessionEnd" gets 3 seconds for Codex but 600 for Claude Code.
  const bool shortTimeout =
      m_provider == "codex" && (event == "SessionEnd" || event == "Interrupt");
  return {{"type", "command"},
          {"command", helperCommand(m_helperPath, m_provider)},
          {"timeout", shortTimeout ? kCodexShortTimeoutSeconds : kHookTimeoutSeconds},
          {"statusMessage", kStatusMessage}};
}

std::optional<json> ClaudeHookInstaller::removeHelperEntries(const json& group) {
  json survivors = json::array();
  for (const auto& entry : arrayOfObjects(member(group, "hooks"))) {
    if (!commandIsOurs(entry)) survivors.push_back(entry);
  }
  // A group whose "hooks" is missing or empty ends here as well, so callers drop it along with
  // groups that held only our entries.
  if (survivors.empty()) return std::nullopt;
  // Starts from a copy of the group so that its other members survive; only "hooks" is replaced.
  json result = group;
  result["hooks"] = std::move(survivors);
  return result;
}

// Our old entries are removed before the new one is added, so repeated installs leave one entry
// per event instead of piling up. The helper is checked first, so a bad path throws before the
// settings are read or written.
void ClaudeHookInstaller::installHooks() const {
  requireExecutableHelper();
  json settings = readSettings();
  json hooks = json::object();
  if (const json* existing = member(settings, "hooks"); existing && existing->is_object()) {
    hooks = *existing;
  }
  for (const auto& event : m_events) {
    // The remaining groups keep their order and ours goes last: [ours, other] becomes [other,
    // ours].
    json groups = json::array();
    for (const auto& group : arrayOfObjects(member(hooks, event.c_str()))) {
      if (auto kept = removeHelperEntries(group)) groups.push_back(std::move(*kept));
    }
    groups.push_back({{"hooks", json::array({hookEntry(event)})}});
    hooks[event] = std::move(groups);
  }
  settings["hooks"] = std::move(hooks);
  writeSettingsWithBackup(settings);
}

// Needs no executable helper, so the entries can be removed after the helper itself is gone.
void ClaudeHookInstaller::uninstallHooks() const {
  json settings = readSettings();
  json hooks = json::object();
  if (const json* existing = member(settings, "hooks"); existing && existing->is_object()) {
    hooks = *existing;
  }
  json kept = json::object();
  for (const auto& [event, value] : hooks.items()) {
    json groups = json::array();
    for (const auto& group : arrayOfObjects(&value)) {
      if (auto survivor = removeHelperEntries(group)) groups.push_back(std::move(*survivor));
    }
    // An event left without groups loses its key. "hooks" itself stays, as an empty object if
    // nothing remains.
    if (!groups.empty()) kept[event] = std::move(groups);
  }
  settings["hooks"] = std::move(kept);
  writeSettingsWithBackup(settings);
}

bool ClaudeHookInstaller::statusLineInstalled() const noexcept {
  try {
    const json settings = readSettings();
    const json* statusLine = member(settings, "statusLine");
    return statusLine && statusLine->is_object() && commandIsOurs(*statusLine);
  } catch (...) {
    return false;  // any failure answers "not installed": the menu offers the install again
  }
}

void ClaudeHookInstaller::installStatusLine() const {
  requireExecutableHelper();
  json settings = readSettings();
  // A status line of ours passes this test and is overwritten below, which lets a repeated install
  // update the helper path.
  if (const json* statusLine = member(settings, "statusLine");
      statusLine && statusLine->is_object() && !commandIsOurs(*statusLine)) {
    throw HookInstallerError(HookInstallerErrorCode::statusLineInUse);
  }
  settings["statusLine"] = {{"type", "command"},
                            {"command", helperCommand(m_helperPath, m_provider) + " --statusline"}};
  writeSettingsWithBackup(settings);
}

// Returns before any write when the status line is absent or not ours, so no needless backup is
// made.
void ClaudeHookInstaller::removeStatusLine() const {
  json settings = readSettings();
  const json* statusLine = member(settings, "statusLine");
  if (!statusLine || !statusLine->is_object() || !commandIsOurs(*statusLine)) return;
  settings.erase("statusLine");
  writeSettingsWithBackup(settings);
}

void ClaudeHookInstaller::writeSettingsWithBackup(const json& settings) const {
  // Serialised before the disk is touched, and backed up before the replacement: if either step
  // throws, the settings file has not been replaced.
  const std::string text = settingsfile::serialize(settings);
  settingsfile::backup(m_settingsPath,
                       settingsfile::backupSuffix(std::chrono::system_clock::now()));
  settingsfile::replaceAtomically(m_settingsPath, text);
  (void)readSettings();
}

ClaudeHookInstaller makeClaudeHookInstaller(const std::string& helperPath,
                                            const std::string& home) {
  return ClaudeHookInstaller(home + "/.claude/settings.json", helperPath, "claude",
                             claudeHookEvents());
}

ClaudeHookInstaller makeCodexHookInstaller(const std::string& helperPath, const std::string& home) {
  return ClaudeHookInstaller(home + "/.codex/hooks.json", helperPath, "codex", codexHookEvents());
}

}  // namespace zembrol
