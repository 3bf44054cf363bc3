#include "integration/opencode_permission_rules.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "integration/settings_file.h"

namespace zembrol::opencoderules {
namespace {

constexpr std::string_view kAsk = "ask";
constexpr std::string_view kAllow = "allow";
constexpr std::string_view kCatchAll = "*";

// "permission" as its members in order; ordered_json cannot insert in the middle.
using Entries = std::vector<std::pair<std::string, Config>>;

// 0 allows (or is not an action OpenCode knows), 1 asks, 2 denies.
int strictness(const Config& action) {
  if (!action.is_string()) return 0;
  const auto& text = action.get_ref<const std::string&>();
  return text == "deny" ? 2 : text == kAsk ? 1 : 0;
}

bool isCatchAllPattern(std::string_view pattern) {
  return !pattern.empty() && pattern.find_first_not_of('*') == std::string_view::npos;
}

bool namesPermission(std::string key, std::string_view permission) {
  std::replace(key.begin(), key.end(), '\\', '/');
  return wildcardMatch(permission, key);
}

// The member of a pattern object that OpenCode reads last for every command.
template <class Json>
Json* lastCatchAll(Json& patterns) {
  Json* found = nullptr;
  for (auto& [pattern, action] : patterns.items()) {
    if (isCatchAllPattern(pattern)) found = &action;
  }
  return found;
}

std::optional<Config> catchAllOf(const Config& value) {
  if (value.is_string()) return value;
  if (!value.is_object()) return std::nullopt;
  const Config* all = lastCatchAll(value);
  return all ? std::optional(*all) : std::nullopt;
}

// "permission" as OpenCode reads it: a string is one action for every tool.
Entries entriesOf(const Config& permission) {
  Entries entries;
  if (permission.is_string()) {
    entries.emplace_back(std::string(kCatchAll), permission);
  } else if (permission.is_object()) {
    for (const auto& [key, value] : permission.items()) entries.emplace_back(key, value);
  }
  return entries;
}

Config objectOf(Entries entries) {
  Config object = Config::object();
  for (auto& [key, value] : entries) object[key] = std::move(value);
  return object;
}

void appendReplacing(Config& object, const std::string& key, const Config& value) {
  object.erase(key);
  object[key] = value;
}

// Makes `name`'s catch-all at least "ask" without weakening any rule. False when it already is.
bool tighten(Entries& entries, std::string_view name) {
  std::optional<std::size_t> decider, own;
  Config decided = std::string(kAllow);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first == name) own = i;
    if (!namesPermission(entries[i].first, name)) continue;
    if (auto action = catchAllOf(entries[i].second)) {
      decider = i;
      decided = std::move(*action);
    }
  }
  if (strictness(decided) >= 1) return false;
  const std::size_t after = decider ? *decider + 1 : 0;
  if (!own) {
    // Behind a wildcard rule ("ba*h") the new rule would override that rule's own patterns
    // too: it carries them, so they still decide what they decided; only the catch-all tightens.
    Config rule = std::string(kAsk);
    if (decider && entries[*decider].second.is_object()) {
      Config patterns = Config::object();
      patterns[std::string(kCatchAll)] = std::string(kAsk);
      for (const auto& [pattern, action] : entries[*decider].second.items())
        if (!isCatchAllPattern(pattern)) appendReplacing(patterns, pattern, action);
      if (patterns.size() > 1) rule = std::move(patterns);
    }
    entries.emplace(entries.begin() + static_cast<std::ptrdiff_t>(after), std::string(name),
                    std::move(rule));
    return true;
  }
  Config& value = entries[*own].second;
  if (own == decider) {
    // Its own catch-all decides and allows.
    if (value.is_object())
      *lastCatchAll(value) = std::string(kAsk);
    else
      value = std::string(kAsk);
    return true;
  }
  if (!decider || *own > *decider) {
    // Only specific patterns of its own; the catch-all goes in front of them, preceded by
    // copies of the patterns of wildcard rules in between, which then still decide what they
    // decided.
    if (!value.is_object()) {
      value = std::string(kAsk);
      return true;
    }
    Config patterns = Config::object();
    patterns[std::string(kCatchAll)] = std::string(kAsk);
    for (std::size_t i = after; i < *own; ++i) {
      if (!entries[i].second.is_object() || !namesPermission(entries[i].first, name)) continue;
      for (const auto& [pattern, action] : entries[i].second.items())
        appendReplacing(patterns, pattern, action);
    }
    for (const auto& [pattern, action] : value.items()) appendReplacing(patterns, pattern, action);
    value = std::move(patterns);
    return true;
  }
  // A wildcard rule after its own decides: its own rule moves right behind that one, at least
  // "ask". Nothing the moved rule says was in force before, so nothing gets weaker.
  Config moved = std::move(value);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*own));
  if (moved.is_object()) {
    if (Config* all = lastCatchAll(moved)) {
      if (strictness(*all) < 1) *all = std::string(kAsk);
    } else {
      Config patterns = Config::object();
      patterns[std::string(kCatchAll)] = std::string(kAsk);
      for (const auto& [pattern, action] : moved.items()) patterns[pattern] = action;
      moved = std::move(patterns);
    }
  } else if (strictness(moved) < 1) {
    moved = std::string(kAsk);
  }
  entries.emplace(entries.begin() + static_cast<std::ptrdiff_t>(*decider), std::string(name),
                  std::move(moved));
  return true;
}

// `object` with `key` = `value` as its first member. (ordered_json keeps insertion order and
// has no insert-at-front.)
Config withFirst(const Config& object, std::string_view key, Config value) {
  Config result = Config::object();
  result[std::string(key)] = std::move(value);
  for (const auto& [name, member] : object.items()) {
    if (name != key) result[name] = member;
  }
  return result;
}

std::optional<Config> memberOf(const Config& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  return *it;
}

}  // namespace

bool wildcardMatch(std::string_view text, std::string_view pattern) {
  const auto plain = [](std::string_view t, std::string_view p) {
    // Greedy with one back-track point: linear in practice, never exponential.
    std::size_t ti = 0, pi = 0, starP = std::string_view::npos, starT = 0;
    while (ti < t.size()) {
      if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
        ++ti;
        ++pi;
      } else if (pi < p.size() && p[pi] == '*') {
        starP = pi++;
        starT = ti;
      } else if (starP != std::string_view::npos) {
        pi = starP + 1;
        ti = ++starT;
      } else {
        return false;
      }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
  };
  if (plain(text, pattern)) return true;
  return pattern.ends_with(" *") && plain(text, pattern.substr(0, pattern.size() - 2));
}

std::string catchAllAction(const Config& config, std::string_view permission) {
  std::string action(kAllow);
  const auto it = config.find("permission");
  if (it == config.end()) return action;
  for (const auto& [key, value] : entriesOf(*it)) {
    if (!namesPermission(key, permission)) continue;
    if (const auto found = catchAllOf(value))
      action = found->is_string() ? found->get<std::string>() : found->dump();
  }
  return action;
}

std::string decision(const Config& config, std::string_view permission, std::string_view command) {
  std::string action(kAllow);
  const auto it = config.find("permission");
  if (it == config.end()) return action;
  const auto take = [&](const Config& value) {
    action = value.is_string() ? value.get<std::string>() : value.dump();
  };
  for (const auto& [key, value] : entriesOf(*it)) {
    if (!namesPermission(key, permission)) continue;
    if (value.is_string()) {
      take(value);
    } else if (value.is_object()) {
      for (const auto& [pattern, rule] : value.items()) {
        std::string slashed = pattern;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        if (wildcardMatch(command, slashed)) take(rule);
      }
    }
  }
  return action;
}

bool enabled(const Config& config) {
  return std::all_of(kAskedPermissions.begin(), kAskedPermissions.end(),
                     [&](auto name) { return strictness(catchAllAction(config, name)) >= 1; });
}

Config enable(Config config) {
  const auto it = config.find("permission");
  Entries entries = it == config.end() ? Entries{} : entriesOf(*it);
  bool changed = it == config.end() || !(it->is_object() || it->is_string());
  // From the last to the first, each behind the same rule: "bash" ends up before "edit".
  for (auto name = kAskedPermissions.rbegin(); name != kAskedPermissions.rend(); ++name)
    changed = tighten(entries, *name) || changed;
  if (changed) config["permission"] = objectOf(std::move(entries));
  if (!config.contains("$schema")) config = withFirst(config, "$schema", std::string(kSchemaURL));
  return config;
}

Config toJson(const Original& original) {
  Config record = Config::object();
  if (original.permission) record["permission"] = *original.permission;
  if (original.written) record["written"] = *original.written;
  record["schemaAdded"] = original.schemaAdded;
  return record;
}

std::optional<Original> originalFromJson(const Config& record) {
  if (!record.is_object()) return std::nullopt;
  const auto schemaAdded = record.find("schemaAdded");
  if (schemaAdded == record.end() || !schemaAdded->is_boolean()) return std::nullopt;
  return Original{memberOf(record, "permission"), memberOf(record, "written"),
                  schemaAdded->get<bool>()};
}

Original originalOf(const Config& before, const Config& after,
                    const std::optional<Original>& kept) {
  const std::optional<Config> previous = memberOf(before, "permission");
  const bool inForce = kept && kept->written == previous;
  const auto schema = memberOf(before, "$schema");
  Original original;
  original.permission = inForce ? kept->permission : previous;
  original.written = memberOf(after, "permission");
  original.schemaAdded = (!schema && after.contains("$schema")) ||
                         (inForce && kept->schemaAdded && schema == Config(kSchemaURL));
  return original;
}

Config disable(Config config, const std::optional<Original>& original) {
  if (!original) return config;
  if (memberOf(config, "permission") == original->written) {
    if (original->permission)
      config["permission"] = *original->permission;
    else
      config.erase("permission");
  } else if (const auto it = config.find("permission"); it != config.end() && it->is_object() &&
                                                        original->written &&
                                                        original->written->is_object()) {
    // Changed since: only what is still as written goes back.
    Config& permission = *it;
    const Config before =
        original->permission ? objectOf(entriesOf(*original->permission)) : Config::object();
    for (const auto name : kAskedPermissions) {
      const std::string key(name);
      const auto now = permission.find(key);
      const auto written = original->written->find(key);
      if (now == permission.end() || written == original->written->end() || *now != *written)
        continue;
      if (const auto was = before.find(key); was != before.end())
        *now = *was;
      else
        permission.erase(key);
    }
    if (permission.empty() && !original->permission) config.erase("permission");
  }
  if (original->schemaAdded) {
    if (const auto schema = config.find("$schema");
        schema != config.end() && *schema == Config(kSchemaURL)) {
      config.erase("$schema");
    }
  }
  return config;
}

std::string backupSuffix(std::int64_t secondsSince1970) {
  return "zembrol-backup-" + std::to_string(secondsSince1970) + "-" + settingsfile::randomHex(6);
}

}  // namespace zembrol::opencoderules
