#include "integration/opencode_permission_rules.h"

#include "integration/settings_file.h"

namespace zembrol::opencoderules {
namespace {

constexpr std::string_view kAsk = "ask";
constexpr std::string_view kCatchAll = "*";

bool isAsk(const Config& value) {
  return value.is_string() && value.get_ref<const std::string&>() == kAsk;
}

bool ruleOf(const Config& permission, std::string_view name) {
  const auto it = permission.find(std::string(name));
  if (it == permission.end()) return false;
  if (isAsk(*it)) return true;
  if (!it->is_object()) return false;
  const auto all = it->find(std::string(kCatchAll));
  return all != it->end() && isAsk(*all);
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

}  // namespace

bool enabled(const Config& config) {
  const auto it = config.find("permission");
  if (it == config.end() || !it->is_object()) return false;
  for (const auto name : kAskedPermissions) {
    if (!ruleOf(*it, name)) return false;
  }
  return true;
}

Config enable(Config config) {
  Config permission = Config::object();
  if (const auto it = config.find("permission"); it != config.end()) {
    if (it->is_object())
      permission = *it;
    else if (it->is_string())
      permission = Config{{std::string(kCatchAll), *it}};
  }
  // From the last to the first, each missing one in front: "bash" ends up before "edit".
  for (auto name = kAskedPermissions.rbegin(); name != kAskedPermissions.rend(); ++name) {
    const std::string key(*name);
    if (ruleOf(permission, key)) continue;
    const auto it = permission.find(key);
    if (it == permission.end()) {
      permission = withFirst(permission, key, std::string(kAsk));
    } else if (it->is_object()) {
      if (it->contains(std::string(kCatchAll)))
        (*it)[std::string(kCatchAll)] = std::string(kAsk);
      else
        *it = withFirst(*it, kCatchAll, std::string(kAsk));
    } else {
      *it = std::string(kAsk);
    }
  }
  config["permission"] = std::move(permission);
  if (!config.contains("$schema")) config = withFirst(config, "$schema", std::string(kSchemaURL));
  return config;
}

Config disable(Config config) {
  const auto it = config.find("permission");
  if (it == config.end() || it->is_string()) return config;
  if (!it->is_object()) {
    config.erase("permission");
    return config;
  }
  Config& permission = *it;
  for (const auto name : kAskedPermissions) {
    const std::string key(name);
    const auto rule = permission.find(key);
    if (rule == permission.end()) continue;
    if (isAsk(*rule)) {
      permission.erase(key);
    } else if (rule->is_object()) {
      const auto all = rule->find(std::string(kCatchAll));
      if (all != rule->end() && isAsk(*all)) {
        rule->erase(std::string(kCatchAll));
        if (rule->empty()) permission.erase(key);
      }
    }
  }
  if (permission.empty()) config.erase("permission");
  return config;
}

std::string backupSuffix(std::int64_t secondsSince1970) {
  return "zembrol-backup-" + std::to_string(secondsSince1970) + "-" + settingsfile::randomHex(6);
}

}  // namespace zembrol::opencoderules
