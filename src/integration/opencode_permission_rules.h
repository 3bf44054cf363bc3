#pragma once
// The two "ask" rules that make OpenCode ask before shell commands and edits, in the form the
// installed OpenCode (1.x) loads: "permission": {"bash": "ask", "edit": "ask"}. OpenCode
// refuses a configuration holding the older "permission" array, so that form is never
// written. OpenCode turns "permission" into rules in file order and the last rule that
// matches decides; a permission named with wildcards ("*") matches every tool. Enabling only
// ever tightens: what the user denies or asks stays exactly as written, and the "ask" goes
// where it decides only what nothing stricter of the user's decides. Disabling gives back
// the user's own rules from a record of what they were (kept by the caller, so it survives a
// restart). Pure functions over the parsed configuration; the manager does the file work. No Qt.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zembrol::opencoderules {

using Config = nlohmann::ordered_json;

// OpenCode's published configuration schema, which OpenCode itself writes under "$schema".
inline constexpr std::string_view kSchemaURL = "https://opencode.ai/config.json";
// The permissions that get "ask", in the order they end up: shell commands, then edits.
inline constexpr std::array<std::string_view, 2> kAskedPermissions = {"bash", "edit"};

// OpenCode's wildcard match of a permission name or command against a rule's pattern: "*" is
// any text, "?" one character, and a pattern ending in " *" also matches without that tail.
bool wildcardMatch(std::string_view text, std::string_view pattern);

// What OpenCode does for `permission` (one of kAskedPermissions) when no more specific pattern
// decides: the catch-all of the last rule naming it, "allow" (OpenCode's own default) when
// none does. Any other text is returned as written.
std::string catchAllAction(const Config& config, std::string_view permission);

// What OpenCode decides for `command` (or file) under `permission`: the action of the last
// rule naming both, "allow" when none does. Any other text is returned as written.
std::string decision(const Config& config, std::string_view permission, std::string_view command);

// Both permissions ask (or deny) where no more specific pattern of the user's decides.
bool enabled(const Config& config);
// Makes both permissions at least "ask" and weakens nothing: an allowing catch-all of the
// permission's own becomes "ask"; one that only a wildcard rule of the user's (say "*":
// "allow") decides gets a rule of its own right after it. A "permission" that is neither
// object nor string (OpenCode cannot load it) is replaced. Sets "$schema" when missing.
// Everything else is kept in its order; an enabled configuration is returned unchanged.
Config enable(Config config);

// What disable() needs to give back what the user had: "permission" before enabling (none:
// there was none), the one enable() wrote, and whether enable() added "$schema".
struct Original {
  std::optional<Config> permission;
  std::optional<Config> written;
  bool schemaAdded = false;
  friend bool operator==(const Original&, const Original&) = default;
};
Config toJson(const Original& original);
// Nothing when `record` is not one that toJson() wrote.
std::optional<Original> originalFromJson(const Config& record);

// The record to keep once `after` = enable(before) is written. `kept` is the record of an
// earlier enable(): while what it wrote is still there, the user's rules are still those it
// holds.
Original originalOf(const Config& before, const Config& after, const std::optional<Original>& kept);

// Gives back the user's own rules: where "permission" is still as enable() wrote it, the
// original whole; where the user has changed it since, only "bash" and "edit" that are still as
// written. Removes "$schema" when enable() added it and it is unchanged. Without a record nothing
// can be told apart from the user's own rules, and the configuration is returned unchanged.
Config disable(Config config, const std::optional<Original>& original);

// "opencode.json.zembrol-backup-<seconds since 1970>-<6 hex>"-style suffix after the name.
std::string backupSuffix(std::int64_t secondsSince1970);

}  // namespace zembrol::opencoderules
