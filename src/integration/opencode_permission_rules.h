#pragma once
// The two "ask" rules that make OpenCode ask before shell commands and edits, in the form the
// installed OpenCode (1.x) loads: "permission": {"bash": "ask", "edit": "ask"}. OpenCode
// refuses a configuration holding the older "permissions" array, so that form is never
// written. OpenCode reads its rules in file order and the last matching one wins, so the
// user's key order is kept (ordered_json), and rules added here go in front of the user's
// own, which keep the last word, as the design's front-insertion did. Pure functions over
// the parsed configuration; the manager does the file work. No Qt.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zembrol::opencoderules {

using Config = nlohmann::ordered_json;

// OpenCode's published configuration schema, which OpenCode itself writes under "$schema".
inline constexpr std::string_view kSchemaURL = "https://opencode.ai/config.json";
// The permissions that get "ask", in the order they end up: shell commands, then edits.
inline constexpr std::array<std::string_view, 2> kAskedPermissions = {"bash", "edit"};

// Both rules present: "permission" is an object in which each of "bash" and "edit" is "ask",
// or a pattern object whose catch-all "*" is "ask".
bool enabled(const Config& config);
// Adds what is missing: a missing permission goes in front as "ask"; an existing one gets
// "ask" as its catch-all (a pattern object keeps its other patterns). A "permission" string
// (one action for every tool) becomes the equivalent {"*": ...} so it keeps applying to the
// other tools. Sets "$schema" when missing. Everything else is kept in its order.
Config enable(Config config);
// Removes exactly what enable() adds: "bash"/"edit" equal to "ask", or the "*": "ask" of
// their pattern objects (an emptied object goes); an emptied "permission" goes. A
// "permission" that is neither object nor string is removed, as OpenCode cannot load it.
Config disable(Config config);

// "opencode.json.zembrol-backup-<seconds since 1970>-<6 hex>"-style suffix after the name.
std::string backupSuffix(std::int64_t secondsSince1970);

}  // namespace zembrol::opencoderules
