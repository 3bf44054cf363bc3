/*
 * Carries out the setup actions for the agents' hooks, the Claude status line and OpenCode's
 * permission rules, and answers the status questions about them. An install first finds the
 * helper's path, hands it to an installer for the agent's settings file, and turns the result or
 * the caught exception into one localized message for the report callback. OpenCode is handled
 * apart: its config is read, changed as JSON and written back, while the user defaults keep the
 * rules it had before. Blocking work runs through the background worker, and callbacks that touch
 * this object again first ask a shared lifeline whether it still exists.
 */
#include "integration/agent_setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>

#include "integration/helper_installation.h"
#include "integration/hook_installer.h"
#include "integration/opencode_permission_rules.h"
#include "model/process_runner.h"
#include "integration/settings_file.h"
#include "model/file_checks.h"
#include "model/localization.h"
#include "model/user_defaults.h"
#include "model/log.h"
#include "model/text.h"

namespace zembrol {
namespace {

using json = nlohmann::json;

// The helper answers an event at once; this only bounds a helper that never exits.
constexpr std::chrono::milliseconds kSelfTestHelperDeadline{30000};

// `english` holds "%@" where the error's description goes; one table entry per text.
std::string withDescription(std::string_view english, const std::string& description) {
  // The text is translated before the placeholder is filled, so a translation has to keep "%@";
  // without it the text is returned as it is and the description is dropped. One replacement is
  // made, so a "%@" inside the description itself stays literal.
  std::string text = localized(english);
  if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, description);
  return text;
}

// The file as UTF-8 text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> readUtf8(const std::string& path) {
  try {
    auto text = settingsfile::readIfExists(path);
    // The local variable does not hide the namespace of the same name here: a name before "::" is
    // looked up among namespaces and types, not variables.
    if (!text || !text::isValidUtf8(*text)) return std::nullopt;
    return text;
  } catch (const SettingsFileError&) {
    return std::nullopt;
  }
}

// This searches the raw text without parsing it, so a marker in a file that is not valid JSON
// still counts. A file that cannot be read counts as having no marker.
bool fileContainsHelperMarker(const std::string& path) {
  const auto text = readUtf8(path);
  return text && containsHelperMarker(*text);
}

// Lets an error text stand as a sentence of its own: "disk full" becomes "disk full.", while "disk
// full." and an empty text stay unchanged.
std::string withFinalPeriod(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// Turns the exception into an empty result, so that callers can stop before writing anything over
// a config they could not read.
std::optional<opencoderules::Config> readOpenCodeConfig(const std::string& path) {
  try {
    return settingsfile::readObject<opencoderules::Config>(path);
  } catch (const SettingsFileError&) {
    return std::nullopt;
  }
}

ApplicationBundle bundleAt(const std::string& directory) {
  return directory.empty() ? ApplicationBundle::main() : ApplicationBundle{directory};
}

}  // namespace

// The differences between the agents sit in this table, so installHooks and removeHooks can share
// one flow. The message texts are English keys; they are translated when reported, not when the
// table is built.
struct AgentSetup::HookTarget {
  const char* agent;      // for logs
  std::string_view tool;  // the agent's tool, anchoring a removal without helper
  // Both agents go through the same installer class; this function decides how it is set up for
  // the agent.
  ClaudeHookInstaller (*installer)(const std::string& helperPath, const std::string& home);
  const char* installed;
  const char* installFailed;  // "%@" = the reason
  const char* removed;
  const char* removeFailed;
};

namespace {

const AgentSetup::HookTarget& claudeTarget();
const AgentSetup::HookTarget& codexTarget();

// What OpenCode's rules were before enabling, kept in the user defaults for this config file.
constexpr const char* kOpenCodeOriginalKey = "openCodePermissionRulesOriginal";

// The record has the form {"file": path, "rules": ...}. One written for another config file, for
// example under a different home folder, is treated as no record, so its rules are not put into
// this file.
std::optional<opencoderules::Original> keptOpenCodeOriginal(const UserDefaults* defaults,
                                                            const std::string& path) {
  const auto text = defaults ? defaults->stringForKey(kOpenCodeOriginalKey) : std::nullopt;
  if (!text) return std::nullopt;
  // With exceptions turned off, text that does not parse gives a discarded value, which is_object
  // rejects. That test has to come first, because value() throws on anything but an object.
  const auto record = opencoderules::Config::parse(*text, nullptr, false);
  if (!record.is_object() || record.value("file", "") != path || !record.contains("rules"))
    return std::nullopt;
  return opencoderules::originalFromJson(record["rules"]);
}

// There is a single key for all paths, so storing a record replaces the one before it, even if
// that belonged to another file. An empty original deletes the record.
void keepOpenCodeOriginal(UserDefaults* defaults, const std::string& path,
                          const std::optional<opencoderules::Original>& original) {
  if (!defaults) return;
  if (!original) return defaults->removeValue(kOpenCodeOriginalKey);
  defaults->setString(kOpenCodeOriginalKey,
                      opencoderules::Config{{"file", path}, {"rules", toJson(*original)}}.dump());
}

}  // namespace

// The scheduler, clock, store, tracker and worker are held by reference and must outlive this
// object; the places and the report callback are its own.
AgentSetup::AgentSetup(Scheduler& scheduler, const Clock& clock, const AgentRequestStore& store,
                       const LiveActivityTracker& activity, BackgroundWork& work, Places places,
                       std::function<void(std::string)> report)
    : m_scheduler(scheduler),
      m_clock(clock),
      m_store(store),
      m_activity(activity),
      m_work(work),
      m_places(std::move(places)),
      m_report(std::move(report)),
      m_life(Lifeline<AgentSetup>::make(scheduler, *this)) {}

// Pending callbacks share ownership of the lifeline, not of this object. Ending it here is what
// makes their later get() return null instead of a dangling pointer.
AgentSetup::~AgentSetup() { m_life->end(); }

// ---------------------------------------------------------------------------------------------
// The helper

std::string AgentSetup::helperCopyDirectory() const {
  return HookHelperLocator::defaultDirectory(m_places.applicationSupportDirectory);
}

std::optional<std::string> AgentSetup::hookHelperPath() const {
  return HookHelperLocator::helperURL(bundleAt(m_places.applicationDirectory),
                                      helperCopyDirectory());
}

void AgentSetup::refreshInstalledHelper() const {
  HookHelperLocator::refreshInstalledHelper(bundleAt(m_places.applicationDirectory),
                                            helperCopyDirectory());
}

std::string AgentSetup::helperUnavailableMessage() const {
  // Meant to be asked after hookHelperPath has returned nothing. The disk image is tested first,
  // because there the helper may well be present and merely have no lasting place to be copied to.
  if (bundleAt(m_places.applicationDirectory).runsFromDiskImage()) {
    return localized(
        "Install failed: Zembrol is running from a temporary read-only mount, so its hook helper "
        "cannot be copied to a lasting place. Run Zembrol from a permanent folder and try again.");
  }
  return localized("Install failed: ZembrolHookHelper is missing beside the Zembrol program.");
}

// ---------------------------------------------------------------------------------------------
// Hooks and the status line

namespace {

const AgentSetup::HookTarget& claudeTarget() {
  // The values are matched by position, and the last four are all plain strings, so swapping two
  // of them still compiles but shows the wrong message. The static keeps the returned reference
  // valid after the call.
  static const AgentSetup::HookTarget target{
      "claudeCode",
      kClaudeToolName,
      &makeClaudeHookInstaller,
      "Hooks installed (backup saved next to settings.json). Restart running Claude sessions.",
      "Install failed: %@. Settings were not modified.",
      "Zembrol hooks removed; other hooks untouched.",
      "Remove failed: %@. Settings were not modified."};
  return target;
}

const AgentSetup::HookTarget& codexTarget() {
  static const AgentSetup::HookTarget target{
      "codex",
      kCodexToolName,
      &makeCodexHookInstaller,
      "Codex hooks installed. Open Codex, review and trust the Zembrol hook (/hooks or Settings "
      "\u203A Hooks), then restart running Codex sessions.",
      "Install failed: %@. hooks.json was not modified.",
      "Zembrol Codex hooks removed; other hooks untouched.",
      "Remove failed: %@. hooks.json was not modified."};
  return target;
}

}  // namespace

void AgentSetup::installHooks(const HookTarget& target) {
  assert(m_life->onOwnerThread());
  const auto helper = hookHelperPath();
  if (!helper) return report(helperUnavailableMessage());
  // The success message comes after the installer has returned, so it is skipped when the
  // installer throws. Catching std::exception also covers errors other than SettingsFileError, so
  // these too end as a message.
  try {
    target.installer(*helper, m_places.home).installHooks();
    report(localized(target.installed));
  } catch (const std::exception& error) {
    logWarning("setup", std::string("zembrol.setup ") + target.agent +
                            " install failed reason=" + error.what());
    report(withDescription(target.installFailed, error.what()));
  }
}

void AgentSetup::removeHooks(const HookTarget& target) {
  assert(m_life->onOwnerThread());
  // Removal never runs the helper: any path anchors the installer.
  auto anchor = hookHelperPath();
  // When the helper is gone, the agent's own executable serves as the path the installer needs.
  // Removal therefore still works after the helper has been deleted, as long as the agent is
  // found.
  if (!anchor) anchor = findAgentExecutable(target.tool, {}, m_places.agentSearch);
  if (!anchor) return report(localized("Remove failed: nothing to anchor installer."));
  try {
    target.installer(*anchor, m_places.home).uninstallHooks();
    report(localized(target.removed));
  } catch (const std::exception& error) {
    report(withDescription(target.removeFailed, error.what()));
  }
}

void AgentSetup::installClaudeHooks() { installHooks(claudeTarget()); }
void AgentSetup::installCodexHooks() { installHooks(codexTarget()); }
void AgentSetup::removeClaudeHooks() { removeHooks(claudeTarget()); }
void AgentSetup::removeCodexHooks() { removeHooks(codexTarget()); }

void AgentSetup::enableClaudeLimits() {
  const auto helper = hookHelperPath();
  if (!helper) return report(helperUnavailableMessage());
  try {
    makeClaudeHookInstaller(*helper, m_places.home).installStatusLine();
    report(localized("Claude limits enabled (backup saved). Restart running Claude sessions."));
  } catch (const std::exception& error) {
    // This template has no period after "%@", unlike the other failure texts, so the reason must
    // bring its own: "disk full" gives "disk full. Settings were not modified."
    report(withDescription("%@ Settings were not modified.", withFinalPeriod(error.what())));
  }
}

void AgentSetup::disableClaudeLimits() {
  const auto helper = hookHelperPath();
  if (!helper) return;
  try {
    makeClaudeHookInstaller(*helper, m_places.home).removeStatusLine();
    report(localized("Claude limits turned off."));
  } catch (const std::exception& error) {
    report(withDescription("Remove failed: %@. Settings were not modified.", error.what()));
  }
}

bool AgentSetup::claudeLimitsStatusLineInstalled() {
  // Asked every 2 s while the setup window is shown: the helper is looked for, not copied.
  const ApplicationBundle bundle = bundleAt(m_places.applicationDirectory);
  if (!HookHelperLocator::helperAvailable(bundle, helperCopyDirectory())) return false;
  // The path in the bundle serves only to build the installer for the query. If the bundle holds
  // no helper, the answer is false without looking at the settings.
  const auto anchor = HookHelperLocator::findHelperInBundle(bundle);
  return anchor && makeClaudeHookInstaller(*anchor, m_places.home).statusLineInstalled();
}

bool AgentSetup::hooksInstalled(AgentProvider provider) const {
  switch (provider) {
    case AgentProvider::claudeCode:
      return fileContainsHelperMarker(m_places.home + "/.claude/settings.json");
    case AgentProvider::codex:
      return codexHooksInstalled();
    // These two have no hook file that is checked here, so the answer is a fixed false.
    case AgentProvider::openCode:
    case AgentProvider::chatGPT:
      return false;
  }
  // The switch has no default case, so a compiler can warn when a provider is added without a
  // branch. This line covers values outside the enumeration.
  return false;
}

bool AgentSetup::codexHooksInstalled() const {
  return fileContainsHelperMarker(m_places.home + "/.codex/hooks.json");
}

// Walks {"hooks": {event: [{"hooks": [{"command": "..."}]}]}} and stops at the first command of
// ours whose helper file is not executable any more. Parts of another shape are passed over, since
// users and other programs write to this file too. A file that cannot be read gives false, so a
// repair leaves it alone.
bool AgentSetup::installedHookNeedsRepair(const std::string& settingsPath) const {
  json settings;
  try {
    settings = settingsfile::readObject<json>(settingsPath);
  } catch (const SettingsFileError&) {
    return false;
  }
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return false;
  // An empty array passes and simply gives the loops nothing to do. A single element that is not
  // an object makes the whole array be skipped, not just that element.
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
        // The type test has to precede get_ref, which throws when the value is not a string.
        if (command == entry.end() || !command->is_string()) continue;
        const auto& text = command->get_ref<const std::string&>();
        // Commands without the marker belong to others and are ignored, even if their program is
        // missing.
        if (!containsHelperMarker(text)) continue;
        // A marked command from which no path can be read does not count as broken; the search
        // goes on with the next entry.
        const auto path = ClaudeHookInstaller::helperPathInCommand(text);
        if (path && !fileio::isExecutableFile(*path)) return true;
      }
    }
  }
  return false;
}

// Repairing means installing again, with the same messages as the button. The marker must already
// be in the file, so hooks are not added for an agent that had none, and a file whose helper still
// works is neither rewritten nor reported on.
void AgentSetup::repairInstalledHooks() {
  const std::string claude = m_places.home + "/.claude/settings.json";
  if (fileContainsHelperMarker(claude) && installedHookNeedsRepair(claude)) {
    logInfo("setup", "zembrol.setup repair agent=claudeCode");
    installClaudeHooks();
  }
  const std::string codex = m_places.home + "/.codex/hooks.json";
  if (codexHooksInstalled() && installedHookNeedsRepair(codex)) {
    logInfo("setup", "zembrol.setup repair agent=codex");
    installCodexHooks();
  }
}

// ---------------------------------------------------------------------------------------------
// OpenCode

std::string AgentSetup::openCodeConfigDirectory() const {
  return m_places.home + "/.config/opencode";
}

// A config that cannot be read counts as not enabled.
bool AgentSetup::openCodePermissionRulesEnabled() const {
  const auto config = readOpenCodeConfig(openCodeConfigDirectory() + "/opencode.json");
  return config && opencoderules::enabled(*config);
}

void AgentSetup::enableOpenCodePermissionRules() {
  struct stat info {};
  // lstat does not follow links, so a symbolic link with this name counts as present even when its
  // target is missing. The check comes before opencode.json is read, so nothing is written beside
  // a config in the other format.
  if (::lstat((openCodeConfigDirectory() + "/opencode.jsonc").c_str(), &info) == 0) {
    return report(
        localized("Your OpenCode config is opencode.jsonc, which Zembrol does not edit. Add "
                  "\"permission\": {\"bash\": \"ask\", \"edit\": \"ask\"} to it yourself."));
  }
  const std::string path = openCodeConfigDirectory() + "/opencode.json";
  const auto config = readOpenCodeConfig(path);
  if (!config) {
    return report(localized("opencode.json is not valid JSON, so Zembrol left it untouched."));
  }
  const auto enabled = opencoderules::enable(*config);
  // The record of the earlier rules is stored only once the file has been written. After a failed
  // write both the file's rules and the previous record stand as they were.
  if (writeOpenCodeConfig(settingsfile::serialize(enabled),
                          "OpenCode will now ask before running commands or editing files. "
                          "Restart OpenCode to apply.")) {
    keepOpenCodeOriginal(
        m_places.defaults, path,
        opencoderules::originalOf(*config, enabled, keptOpenCodeOriginal(m_places.defaults, path)));
  }
}

void AgentSetup::disableOpenCodePermissionRules() {
  const std::string path = openCodeConfigDirectory() + "/opencode.json";
  const auto config = readOpenCodeConfig(path);
  if (!config) {
    return report(localized("opencode.json is not valid JSON, so Zembrol left it untouched."));
  }
  const auto original = keptOpenCodeOriginal(m_places.defaults, path);
  // Without a kept record, disable gets an empty original and has to work from the config alone.
  if (writeOpenCodeConfig(settingsfile::serialize(opencoderules::disable(*config, original)),
                          "OpenCode no longer asks before every command or edit (restart "
                          "OpenCode to apply).")) {
    // The record is dropped only after a successful write, so a failed attempt can be repeated
    // with the same original rules.
    if (original) keepOpenCodeOriginal(m_places.defaults, path, std::nullopt);
  }
}

// Both directions end here. The result tells the caller whether the kept record may be changed;
// the message to the user has been sent by then in either case.
bool AgentSetup::writeOpenCodeConfig(const std::string& text, const std::string& successMessage) {
  const std::string path = openCodeConfigDirectory() + "/opencode.json";
  try {
    // The cast cuts off fractions, so 12.9 s becomes 12, and two writes within one second pass the
    // same number to backupSuffix. The time comes from the injected clock, not straight from the
    // system.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(m_clock.now().time_since_epoch()).count();
    // The backup must come first: if it throws, the replacement is not reached and the config
    // keeps its content.
    settingsfile::backup(path, opencoderules::backupSuffix(seconds));
    settingsfile::replaceAtomically(path, text);
    report(localized(successMessage));
    return true;
  } catch (const SettingsFileError& error) {
    report(withDescription("Could not update the OpenCode config: %@", error.what()));
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Connection self-test

void AgentSetup::runConnectionCheck(const std::string& brokerPath,
                                    std::function<void(bool, std::string)> done) {
  assert(m_life->onOwnerThread());
  const auto helper = hookHelperPath();
  if (!helper) {
    return done(false, localized("The hook helper is missing beside the Zembrol program. "
                                 "Reinstall Zembrol."));
  }
  struct stat info {};
  // This shows only that something exists at the path, not that a broker is listening. Whether
  // events really arrive is settled by the polling afterwards.
  if (brokerPath.empty() || ::lstat(brokerPath.c_str(), &info) != 0) {
    return done(false, localized("The local connection is not running. Restart Zembrol."));
  }
  // A fresh random part for each run keeps the polling from matching an event left in the store by
  // an earlier check.
  const std::string sessionID =
      std::string(kSelfTestSessionPrefix) + "-" + settingsfile::randomHex(6);

  ProcessRequest request;
  request.argv = {*helper, "--provider", "claude"};
  // The ID is pasted in without JSON escaping. Hex digits need none, but the prefix must stay free
  // of quotes and backslashes.
  request.standardInput =
      R"({"hook_event_name":"SessionStart","session_id":")" + sessionID + R"(","cwd":"/"})";
  request.standardError = StandardErrorMode::discarded;
  request.deadline = kSelfTestHelperDeadline;
  // The helper must reach this broker, also when it serves a folder other than the default.
  if (!m_places.applicationSupportDirectory.empty()) {
    request.environment["XDG_DATA_HOME"] = m_places.applicationSupportDirectory;
  }
  // Off this thread: the helper's envelope is handled here while it runs. Stopping the work
  // kills the helper.
  m_work.run(
      [request = std::move(request)](const CancellationToken& cancelled) mutable {
        // The token exists only once the work runs, so it is added to the request here, which is
        // why the lambda is mutable.
        request.cancelled = cancelled;
        const ProcessResult result = runProcess(request);
        // A helper that starts but ends with a nonzero status counts as a failure too, and no
        // polling follows.
        return result.started && result.exitStatus == 0;
      },
      [life = m_life, sessionID, done = std::move(done)](bool ran) mutable {
        // If the setup object is gone, `done` is dropped without being called, so a caller must
        // not rely on getting an answer after destroying it.
        AgentSetup* setup = life->get();
        if (!setup) return;
        if (!ran) return done(false, localized("The hook helper could not start."));
        setup->pollConnectionCheck(sessionID, 0, std::move(done));
      });
}

// Looks at the store once, then schedules at most one further look, so a match ends the chain. The
// first look comes right after the helper has exited, without a delay. The arguments are taken by
// value so that they can be moved from one step to the next.
void AgentSetup::pollConnectionCheck(std::string sessionID, int polls,
                                     std::function<void(bool, std::string)> done) {
  for (const auto& event : m_store.events()) {
    if (event.sessionID == sessionID) {
      return done(true, localized("Connection check passed: helper \u2192 Zembrol works."));
    }
  }
  m_scheduler.scheduleAfter(
      kConnectionCheckPollInterval,
      [life = m_life, sessionID = std::move(sessionID), polls, done = std::move(done)]() mutable {
        AgentSetup* setup = life->get();
        if (!setup) return;
        // The count starts at 0, so the store is read for polls 0 to 19, at about 0 to 1.9 s. The
        // timer after the 20th look finds 19 + 1 >= 20 and reports failure at about 2 s, without
        // reading the store again.
        if (polls + 1 >= kConnectionCheckPolls) {
          return done(false,
                      localized("Zembrol did not receive the test event. Try restarting Zembrol."));
        }
        setup->pollConnectionCheck(std::move(sessionID), polls + 1, std::move(done));
      });
}

std::optional<Date> AgentSetup::lastHookEventDate(AgentProvider provider) const {
  return m_store.lastEventDate(provider);
}

std::optional<Date> AgentSetup::lastActivityDate(AgentProvider provider) const {
  std::optional<Date> latest = lastHookEventDate(provider);
  // The later of the two dates wins: a hook event at 10:00 and activity seen at 10:05 give 10:05.
  // If one is missing the other is used, and with neither the result is empty.
  if (const auto seen = m_activity.lastSeen(provider); seen && (!latest || *seen > *latest)) {
    latest = seen;
  }
  return latest;
}

// ---------------------------------------------------------------------------------------------
// Detection

void AgentSetup::detectAgents(
    std::function<void(IntegrationConnectionStatus, IntegrationConnectionStatus)> done) {
  // Carries both results from the worker to the callback as one value.
  struct Found {
    IntegrationConnectionStatus claude;
    IntegrationConnectionStatus codex;
  };
  // The search places and shell options are copied, so the worker does not read members while the
  // owner thread may be using them. The completion touches no member and therefore has no lifeline
  // check: `done` can still be called after this object is gone, and must guard whatever it uses
  // itself.
  m_work.run(
      [search = m_places.agentSearch,
       shell = m_places.loginShell](const CancellationToken& cancelled) mutable {
        shell.cancelled = cancelled;
        // OpenCode's tool is asked for as well, although just the other two are probed below.
        refreshFromLoginShell({std::string(kClaudeToolName), std::string(kCodexToolName),
                               std::string(kOpenCodeToolName)},
                              shell);
        const auto probe = [&](std::string_view name) {
          const auto path = findAgentExecutable(name, {}, search);
          // An agent counts as detected as soon as its executable is found; the version is looked
          // up afterwards, with a deadline for each probe.
          return path ? IntegrationConnectionStatus::detected(
                            cliVersion(*path, kVersionProbeDeadline, cancelled))
                      : IntegrationConnectionStatus::notDetected();
        };
        // Braced initializers run from left to right, so Claude is probed before Codex and the
        // waiting times of the two add up.
        return Found{probe(kClaudeToolName), probe(kCodexToolName)};
      },
      [done = std::move(done)](Found found) {
        done(std::move(found.claude), std::move(found.codex));
      });
}

}  // namespace zembrol
