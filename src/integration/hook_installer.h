#pragma once
// ClaudeHookInstaller: writes, recognises and removes Zembrol's hook entries in an agent's JSON
// settings file (Claude Code's .claude/settings.json, Codex's .codex/hooks.json) and, for
// Claude Code, the status-line entry. Everything else in the file is carried through; every
// rewrite is backed up beside the file and replaced atomically (settings_file.h). One short-
// lived instance per setup action, on the main thread. No Qt.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zembrol {

// A command line is ours when it contains either marker (case-sensitive).
inline constexpr std::string_view kHelperMarkers[] = {"zembrol-hook-helper", "ZembrolHookHelper"};
bool containsHelperMarker(std::string_view command);

const std::vector<std::string>& claudeHookEvents();
const std::vector<std::string>& codexHookEvents();

enum class HookInstallerErrorCode {
  helperNotExecutable,
  statusLineInUse,  // StatusLineError.alreadyInUse
};

// The installer's own failures; file failures are SettingsFileError. what() is the description.
class HookInstallerError : public std::runtime_error {
 public:
  explicit HookInstallerError(HookInstallerErrorCode code, const std::string& helperPath = {});
  HookInstallerErrorCode code() const { return m_code; }

 private:
  HookInstallerErrorCode m_code;
};

class ClaudeHookInstaller {
 public:
  static constexpr int kHookTimeoutSeconds = 600;
  static constexpr int kCodexShortTimeoutSeconds = 3;  // Codex "SessionEnd" and "Interrupt"
  static constexpr std::string_view kStatusMessage = "Waiting for Zembrol";

  ClaudeHookInstaller(std::string settingsPath, std::string helperPath, std::string provider,
                      std::vector<std::string> events);

  const std::string& settingsPath() const { return m_settingsPath; }
  const std::string& helperPath() const { return m_helperPath; }

  // The file's object; an empty one when there is no file. Throws SettingsFileError.
  nlohmann::json readSettings() const;
  // One fresh entry of ours per event, replacing earlier ones; other hooks untouched.
  void installHooks() const;
  // Removes every entry of ours under every event key; writes even when there was none.
  void uninstallHooks() const;
  // Whether "statusLine" runs our helper; false on any failure.
  bool statusLineInstalled() const noexcept;
  // Throws HookInstallerError(statusLineInUse) when another status line is configured.
  void installStatusLine() const;
  // Removes "statusLine" only when it is ours; otherwise writes nothing.
  void removeStatusLine() const;
  // Backs up the current file beside itself and replaces it with `settings`, then reads it
  // back.
  void writeSettingsWithBackup(const nlohmann::json& settings) const;

  // `group` without our entries, or nothing when none of its entries survive.
  static std::optional<nlohmann::json> removeHelperEntries(const nlohmann::json& group);
  // '<path with ' as '\''>' --provider <provider>
  static std::string helperCommand(std::string_view helperPath, std::string_view provider);
  // The path inside a command of that form, or nothing when `command` has another form.
  static std::optional<std::string> helperPathInCommand(std::string_view command);

 private:
  nlohmann::json hookEntry(const std::string& event) const;
  void requireExecutableHelper() const;

  std::string m_settingsPath;
  std::string m_helperPath;
  std::string m_provider;
  std::vector<std::string> m_events;
};

// <home>/.claude/settings.json, provider "claude", claudeHookEvents().
ClaudeHookInstaller makeClaudeHookInstaller(const std::string& helperPath, const std::string& home);
// <home>/.codex/hooks.json, provider "codex", codexHookEvents().
ClaudeHookInstaller makeCodexHookInstaller(const std::string& helperPath, const std::string& home);

}  // namespace zembrol
