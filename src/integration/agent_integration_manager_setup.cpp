// The manager's setup actions (install, remove and repair hooks, the Claude status line),
// OpenCode's ask rules and the connection self-test. Every action reports through
// lastActionMessage and never throws; the files are other programs' and are only ever
// replaced whole, with a backup beside them.

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "integration/agent_integration_manager.h"
#include "integration/agent_integration_manager_life.h"
#include "integration/helper_installation.h"
#include "integration/hook_installer.h"
#include "integration/opencode_permission_rules.h"
#include "integration/process_runner.h"
#include "integration/settings_file.h"
#include "model/localization.h"
#include "model/log.h"
#include "model/text.h"

namespace zembrol {
namespace {

using json = nlohmann::json;

// Session ids of the self-test are built from this text and recognised by it again in
// lastHookEventDate, so both must keep using the same constant.
constexpr std::string_view kSelfTestPrefix = "zembrol-self-test";
// The helper answers an event at once; this only bounds a helper that never exits.
constexpr std::chrono::milliseconds kSelfTestHelperDeadline{30000};

// `english` holds "%@" where the error's description goes; one table entry per text.
std::string withDescription(std::string_view english, const std::string& description) {
  // The text is looked up while "%@" is still in it, because the English text with its placeholder
  // is the table's key. Only the first placeholder is filled: "Remove failed: %@." with "disk
  // full" gives "Remove failed: disk full." A text without one comes back unchanged.
  std::string text = localized(english);
  if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, description);
  return text;
}

// The file as UTF-8 text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> readUtf8(const std::string& path) {
  try {
    auto text = settingsfile::readIfExists(path);
    if (!text || !text::isValidUtf8(*text)) return std::nullopt;
    return text;
  } catch (const SettingsFileError&) {
    return std::nullopt;
  }
}

bool fileContainsHelperMarker(const std::string& path) {
  // A file that cannot be read counts as having no marker, so the callers see its hooks as not
  // installed.
  const auto text = readUtf8(path);
  return text && containsHelperMarker(*text);
}

bool isExecutableFile(const std::string& path) {
  // stat follows links, so a link to an executable file passes. The regular-file test is needed
  // because directories usually carry the execute bit as well.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string withFinalPeriod(std::string text) {
  // Lets an error description stand as a sentence of its own before another one: "disk full"
  // becomes "disk full." while "Disk full." and an empty text stay as they are.
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// Turns the reader's exception into an empty result, which the enable and disable actions take as
// the signal to leave the file untouched.
std::optional<opencoderules::Config> readOpenCodeConfig(const std::string& path) {
  try {
    return settingsfile::readObject<opencoderules::Config>(path);
  } catch (const SettingsFileError&) {
    return std::nullopt;
  }
}

// What OpenCode's rules were before enabling, kept in the user defaults for this config file.
constexpr const char* kOpenCodeOriginalKey = "openCodePermissionRulesOriginal";

std::optional<opencoderules::Original> keptOpenCodeOriginal(const UserDefaults* defaults,
                                                            const std::string& path) {
  const auto text = defaults ? defaults->stringForKey(kOpenCodeOriginalKey) : std::nullopt;
  if (!text) return std::nullopt;
  // With exceptions switched off, broken text parses to a discarded value, which is not an object
  // and so fails the first test below.
  const auto record = opencoderules::Config::parse(*text, nullptr, false);
  // The object test must come first, as value() throws on other types. The path must match too: a
  // record made for a config under /home/a is not applied to one under /home/b.
  if (!record.is_object() || record.value("file", "") != path || !record.contains("rules"))
    return std::nullopt;
  return opencoderules::originalFromJson(record["rules"]);
}

void keepOpenCodeOriginal(UserDefaults* defaults, const std::string& path,
                          const std::optional<opencoderules::Original>& original) {
  if (!defaults) return;
  // No original means that nothing is left to give back, so the record is removed. There is one
  // key for all config files, and storing a record replaces the one before it, whatever path that
  // had.
  if (!original) return defaults->removeValue(kOpenCodeOriginalKey);
  defaults->setString(kOpenCodeOriginalKey,
                      opencoderules::Config{{"file", path}, {"rules", toJson(*original)}}.dump());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

std::string AgentIntegrationManager::homeFolder() const { return m_services.homeDirectory; }

std::string AgentIntegrationManager::helperCopyDirectory() const {
  // Derived from the same support directory as the broker's options, so a manager set up with a
  // folder of its own keeps its helper copy there too.
  return HookHelperLocator::defaultDirectory(m_services.broker.applicationSupportDirectory);
}

namespace {
ApplicationBundle bundleAt(const std::string& directory) {
  // An empty directory stands for the bundle of the running program.
  return directory.empty() ? ApplicationBundle::main() : ApplicationBundle{directory};
}
}  // namespace

std::optional<std::string> AgentIntegrationManager::hookHelperPath() const {
  // The bundle is worked out anew at each call, so a directory given to setApplicationDirectory
  // counts from the next call on.
  return HookHelperLocator::helperURL(bundleAt(m_applicationDirectory), helperCopyDirectory());
}

void AgentIntegrationManager::refreshInstalledHelper() const {
  HookHelperLocator::refreshInstalledHelper(bundleAt(m_applicationDirectory),
                                            helperCopyDirectory());
}

std::string AgentIntegrationManager::helperUnavailableMessage() const {
  // Meant for use after hookHelperPath() came back empty. The disk image is tested first because
  // the user can cure that case by moving the app; other causes share the second text.
  if (bundleAt(m_applicationDirectory).runsFromDiskImage()) {
    return localized(
        "Install failed: move Zembrol.app to Applications (it is currently running from the disk "
        "image), then reopen it and try again.");
  }
  return localized("Install failed: ZembrolHookHelper is not embedded in this app bundle.");
}

// ---------------------------------------------------------------------------------------------
// Hooks and the status line

void AgentIntegrationManager::installClaudeHooks() {
  // The installed command names the helper by its path, so without a helper the action ends here,
  // before the settings are touched.
  const auto helper = hookHelperPath();
  if (!helper) return setLastActionMessage(helperUnavailableMessage());
  try {
    makeClaudeHookInstaller(*helper, homeFolder()).installHooks();
    setLastActionMessage(localized(
        "Hooks installed (backup saved next to settings.json). Restart running Claude sessions."));
  } catch (const std::exception& error) {
    logWarning("setup", std::string("zembrol.setup claude install failed reason=") + error.what());
    setLastActionMessage(
        withDescription("Install failed: %@. Settings were not modified.", error.what()));
  }
}

void AgentIntegrationManager::installCodexHooks() {
  // Follows the same steps as installClaudeHooks, but works on Codex's hooks.json, and its success
  // text asks for one more step, since the user has to trust the hook inside Codex.
  const auto helper = hookHelperPath();
  if (!helper) return setLastActionMessage(helperUnavailableMessage());
  try {
    makeCodexHookInstaller(*helper, homeFolder()).installHooks();
    setLastActionMessage(localized(
        "Codex hooks installed. Open Codex, review and trust the Zembrol hook (/hooks or Settings "
        "\u203A Hooks), then restart running Codex sessions."));
  } catch (const std::exception& error) {
    logWarning("setup", std::string("zembrol.setup codex install failed reason=") + error.what());
    setLastActionMessage(
        withDescription("Install failed: %@. hooks.json was not modified.", error.what()));
  }
}

void AgentIntegrationManager::removeClaudeHooks() {
  // Removal never runs the helper: any path anchors the installer.
  auto anchor = hookHelperPath();
  // When the helper is gone, Claude's own executable serves as the anchor, so hooks can still be
  // removed. Only when neither is found does the action give up, with the settings unread.
  if (!anchor) anchor = findAgentExecutable(kClaudeToolName, {}, m_services.agentSearch);
  if (!anchor)
    return setLastActionMessage(localized("Remove failed: nothing to anchor installer."));
  try {
    makeClaudeHookInstaller(*anchor, homeFolder()).uninstallHooks();
    setLastActionMessage(localized("Zembrol hooks removed; other hooks untouched."));
  } catch (const std::exception& error) {
    setLastActionMessage(
        withDescription("Remove failed: %@. Settings were not modified.", error.what()));
  }
}

void AgentIntegrationManager::removeCodexHooks() {
  auto anchor = hookHelperPath();
  // Codex's executable takes the place of a missing helper here, as Claude's does in
  // removeClaudeHooks.
  if (!anchor) anchor = findAgentExecutable(kCodexToolName, {}, m_services.agentSearch);
  if (!anchor)
    return setLastActionMessage(localized("Remove failed: nothing to anchor installer."));
  try {
    makeCodexHookInstaller(*anchor, homeFolder()).uninstallHooks();
    setLastActionMessage(localized("Zembrol Codex hooks removed; other hooks untouched."));
  } catch (const std::exception& error) {
    setLastActionMessage(
        withDescription("Remove failed: %@. hooks.json was not modified.", error.what()));
  }
}

void AgentIntegrationManager::enableClaudeLimits() {
  const auto helper = hookHelperPath();
  if (!helper) return setLastActionMessage(helperUnavailableMessage());
  try {
    makeClaudeHookInstaller(*helper, homeFolder()).installStatusLine();
    setLastActionMessage(
        localized("Claude limits enabled (backup saved). Restart running Claude sessions."));
  } catch (const std::exception& error) {
    setLastActionMessage(
        withDescription("%@ Settings were not modified.", withFinalPeriod(error.what())));
  }
}

void AgentIntegrationManager::disableClaudeLimits() {
  const auto helper = hookHelperPath();
  if (!helper) return;
  try {
    makeClaudeHookInstaller(*helper, homeFolder()).removeStatusLine();
    setLastActionMessage(localized("Claude limits turned off."));
  } catch (const std::exception& error) {
    setLastActionMessage(
        withDescription("Remove failed: %@. Settings were not modified.", error.what()));
  }
}

bool AgentIntegrationManager::claudeLimitsStatusLineInstalled() {
  const auto helper = hookHelperPath();
  // Without a helper there is no installer to ask, so the answer is false and the settings are not
  // looked at.
  return helper && makeClaudeHookInstaller(*helper, homeFolder()).statusLineInstalled();
}

bool AgentIntegrationManager::hooksInstalled(AgentProvider provider) const {
  // Installed means that the helper's marker occurs somewhere in the file's text; whether the
  // helper still runs is the question of installedHookNeedsRepair. The switch has no default, so a
  // compiler can warn when a provider is added.
  switch (provider) {
    case AgentProvider::claudeCode:
      return fileContainsHelperMarker(homeFolder() + "/.claude/settings.json");
    case AgentProvider::codex:
      return codexHooksInstalled();
    case AgentProvider::openCode:
    case AgentProvider::chatGPT:
      return false;
  }
  return false;
}

bool AgentIntegrationManager::codexHooksInstalled() const {
  return fileContainsHelperMarker(homeFolder() + "/.codex/hooks.json");
}

// Walks hooks, then event, group and entry down to each command, and answers true at the first one
// of ours whose helper is no longer an executable file. Parts with an unexpected shape are passed
// over, and a file that cannot be read needs no repair, because reinstalling could not mend it
// with certainty.
bool AgentIntegrationManager::installedHookNeedsRepair(const std::string& settingsPath) const {
  json settings;
  try {
    settings = settingsfile::readObject<json>(settingsPath);
  } catch (const SettingsFileError&) {
    return false;
  }
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return false;
  // One element that is not an object disqualifies the whole array: in a list of one good group
  // and the number 3, the good group is skipped too. An empty array passes and simply gives the
  // loops nothing to do.
  const auto allObjects = [](const json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_object(); });
  };
  for (const auto& [event, groups] : hooks->items()) {
    if (!allObjects(groups)) continue;
    for (const auto& group : groups) {
      const auto entries = group.find("hooks");
      if (entries == group.end() || !allObjects(*entries)) continue;
      for (const auto& entry : *entries) {
        const auto command = entry.find("command");
        // The string test guards get_ref below, which throws when the value has another type.
        if (command == entry.end() || !command->is_string()) continue;
        const auto& text = command->get_ref<const std::string&>();
        // Commands of other programs are left out, so a broken hook of theirs never triggers a
        // reinstall of ours.
        if (!containsHelperMarker(text)) continue;
        const auto path = ClaudeHookInstaller::helperPathInCommand(text);
        // A marked command from which no path can be read does not count as broken.
        if (path && !isExecutableFile(*path)) return true;
      }
    }
  }
  return false;
}

void AgentIntegrationManager::repairInstalledHooks() {
  const std::string claude = homeFolder() + "/.claude/settings.json";
  // Only a file that already carries the marker is considered, so a launch does not add hooks the
  // user never installed. The repair is the ordinary install action: it sets lastActionMessage,
  // and an installer error caught there does not keep Codex from its turn.
  if (fileContainsHelperMarker(claude) && installedHookNeedsRepair(claude)) {
    logInfo("setup", "zembrol.setup repair agent=claudeCode");
    installClaudeHooks();
  }
  const std::string codex = homeFolder() + "/.codex/hooks.json";
  if (codexHooksInstalled() && installedHookNeedsRepair(codex)) {
    logInfo("setup", "zembrol.setup repair agent=codex");
    installCodexHooks();
  }
}

// ---------------------------------------------------------------------------------------------
// OpenCode

std::string AgentIntegrationManager::openCodeConfigDirectory() const {
  return homeFolder() + "/.config/opencode";
}

bool AgentIntegrationManager::openCodePermissionRulesEnabled() const {
  // The file is read at each call, so an edit made by hand shows the next time. A file that cannot
  // be read or parsed counts as not enabled.
  const auto config = readOpenCodeConfig(openCodeConfigDirectory() + "/opencode.json");
  return config && opencoderules::enabled(*config);
}

void AgentIntegrationManager::enableOpenCodePermissionRules() {
  struct stat info {};
  // lstat also sees a link whose target is missing. The check comes before opencode.json is read,
  // so the action stops even when both files exist.
  if (::lstat((openCodeConfigDirectory() + "/opencode.jsonc").c_str(), &info) == 0) {
    return setLastActionMessage(
        localized("Your OpenCode config is opencode.jsonc, which Zembrol does not edit. Add "
                  "\"permission\": {\"bash\": \"ask\", \"edit\": \"ask\"} to it yourself."));
  }
  const std::string path = openCodeConfigDirectory() + "/opencode.json";
  const auto config = readOpenCodeConfig(path);
  if (!config) {
    return setLastActionMessage(
        localized("opencode.json is not valid JSON, so Zembrol left it untouched."));
  }
  const auto enabled = opencoderules::enable(*config);
  // The original is recorded only after the file was really replaced; otherwise the record would
  // describe a change that never happened.
  if (writeOpenCodeConfig(settingsfile::serialize(enabled),
                          "OpenCode will now ask before running commands or editing files. "
                          "Restart OpenCode to apply.")) {
    // The earlier record goes in as well: when enabling is repeated, the file just read may
    // already hold our rules and no longer show what stood there before.
    keepOpenCodeOriginal(m_services.defaults, path,
                         opencoderules::originalOf(
                             *config, enabled, keptOpenCodeOriginal(m_services.defaults, path)));
  }
}

void AgentIntegrationManager::disableOpenCodePermissionRules() {
  const std::string path = openCodeConfigDirectory() + "/opencode.json";
  const auto config = readOpenCodeConfig(path);
  if (!config) {
    return setLastActionMessage(
        localized("opencode.json is not valid JSON, so Zembrol left it untouched."));
  }
  const auto original = keptOpenCodeOriginal(m_services.defaults, path);
  if (writeOpenCodeConfig(settingsfile::serialize(opencoderules::disable(*config, original)),
                          "OpenCode no longer asks before every command or edit (restart "
                          "OpenCode to apply).")) {
    // The record is dropped only after a successful write, so a failed attempt can be repeated
    // with it. The test also spares a record that belongs to another config file, since that one
    // was read as absent above.
    if (original) keepOpenCodeOriginal(m_services.defaults, path, std::nullopt);
  }
}

bool AgentIntegrationManager::writeOpenCodeConfig(const std::string& text,
                                                  const std::string& successMessage) {
  const std::string path = openCodeConfigDirectory() + "/opencode.json";
  try {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    // The backup must come first: if it throws, the replacement below is not reached and the
    // config keeps its content.
    settingsfile::backup(path, opencoderules::backupSuffix(seconds));
    settingsfile::replaceAtomically(path, text);
    // Callers pass the English text, which is translated here. The result tells them whether their
    // record of the original rules may change too.
    setLastActionMessage(localized(successMessage));
    return true;
  } catch (const SettingsFileError& error) {
    setLastActionMessage(withDescription("Could not update the OpenCode config: %@", error.what()));
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Connection self-test

void AgentIntegrationManager::runConnectionCheck(std::function<void(bool, std::string)> done) {
  const auto helper = hookHelperPath();
  if (!helper) {
    // Early failures call `done` before this method returns, while later outcomes arrive from the
    // scheduler; a caller has to cope with both.
    return done(false,
                localized("The hook helper is missing from the app bundle. Reinstall Zembrol."));
  }
  struct stat info {};
  // An empty path means that no broker has started yet. Otherwise this only shows that something
  // exists at the path; whether it answers is left for the helper run to prove.
  if (m_brokerPath.empty() || ::lstat(m_brokerPath.c_str(), &info) != 0) {
    return done(false, localized("The local connection is not running. Restart Zembrol."));
  }
  // Each run gets an id of its own, so an event left in the store by an earlier run cannot make
  // this one pass.
  const std::string sessionID = std::string(kSelfTestPrefix) + "-" + settingsfile::randomHex(6);

  ProcessRequest request;
  request.argv = {*helper, "--provider", "claude"};
  // The JSON is joined without escaping, which works because the id is a fixed prefix, a dash and
  // hex digits. Any other source for the id would need escaping.
  request.standardInput =
      R"({"hook_event_name":"SessionStart","session_id":")" + sessionID + R"(","cwd":"/"})";
  request.standardError = StandardErrorMode::discarded;
  request.deadline = kSelfTestHelperDeadline;
  // The helper must reach this broker, also when it serves a folder other than the default.
  if (!m_services.broker.applicationSupportDirectory.empty()) {
    request.environment["XDG_DATA_HOME"] = m_services.broker.applicationSupportDirectory;
  }
  // Off this thread: the helper's envelope is handled here while it runs.
  std::thread([life = m_life, request = std::move(request), sessionID,
               done = std::move(done)]() mutable {
    // Blocks this detached thread until the helper ends or its deadline passes. The thread may
    // outlive the manager, so it uses only what it captured and leaves the rest to the posted
    // task.
    const ProcessResult result = runProcess(request);
    // Both parts are needed: a helper that starts but exits with 1 is reported with the same
    // message as one that never started.
    const bool ran = result.started && result.exitStatus == 0;
    life->post([life, ran, sessionID, done = std::move(done)]() mutable {
      AgentIntegrationManager* manager = life->get();
      // When the manager is gone, `done` is dropped without being called.
      if (!manager) return;
      if (!ran) return done(false, localized("The hook helper could not start."));
      manager->pollConnectionCheck(sessionID, 0, std::move(done));
    });
  }).detach();
}

void AgentIntegrationManager::pollConnectionCheck(std::string sessionID, int polls,
                                                  std::function<void(bool, std::string)> done) {
  // Looks before it waits, so an event that arrived while the helper ran passes at once. The
  // session id alone decides the match.
  for (const auto& event : m_store.events()) {
    if (event.sessionID == sessionID) {
      return done(true, localized("Connection check passed: helper \u2192 Zembrol works."));
    }
  }
  // Waits through the scheduler and not by sleeping, because this same thread has to stay free to
  // take in the event it is waiting for.
  m_services.scheduler->scheduleAfter(
      kConnectionCheckPollInterval,
      [life = m_life, sessionID = std::move(sessionID), polls, done = std::move(done)]() mutable {
        AgentIntegrationManager* manager = life->get();
        if (!manager) return;
        // With 20 polls 0.1 s apart, the looks fall at about 0, 0.1 and so on up to 1.9 s, as
        // `polls` goes from 0 to 19. The next callback finds 19 + 1 = 20 and reports failure at
        // about 2 s without looking again.
        if (polls + 1 >= kConnectionCheckPolls) {
          return done(false,
                      localized("Zembrol did not receive the test event. Try restarting Zembrol."));
        }
        manager->pollConnectionCheck(std::move(sessionID), polls + 1, std::move(done));
      });
}

std::optional<Date> AgentIntegrationManager::lastHookEventDate(AgentProvider provider) const {
  std::optional<Date> latest;
  for (const auto& event : m_store.events()) {
    if (event.provider != provider || event.sessionID.starts_with(kSelfTestPrefix)) continue;
    // Compares every matching event, so the order in the store does not matter: times 10:00, 10:05
    // and 10:02 give 10:05. With no match the result stays empty.
    if (!latest || event.occurredAt > *latest) latest = event.occurredAt;
  }
  return latest;
}

std::optional<Date> AgentIntegrationManager::lastActivityDate(AgentProvider provider) const {
  std::optional<Date> latest = lastHookEventDate(provider);
  // The empty check precedes the comparison, so a missing hook date is not dereferenced. A hook at
  // 10:00 and a sighting at 10:03 give 10:03; if only one exists it is returned, and with neither
  // the result is empty.
  if (const auto seen = m_liveActivity.lastSeen(provider); seen && (!latest || *seen > *latest)) {
    latest = seen;
  }
  return latest;
}

}  // namespace zembrol
