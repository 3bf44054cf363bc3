// OpenCode's two ask rules over any configuration: enabling weakens nothing OpenCode decides and
// leaves both permissions asking at least; enabling twice changes nothing more; disabling with
// the record of what the rules were gives back the very same JSON (keys, values, order).
//
// Input: the bytes of opencode.json. Decisions are probed for every permission and pattern the
// file names, plus a few of no rule's.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "integration/opencode_permission_rules.h"

namespace {

using namespace zembrol;
using opencoderules::Config;

int strictness(const std::string& action) { return action == "deny" ? 2 : action == "ask" ? 1 : 0; }

// The names OpenCode might ask about and the commands it might be asked for.
void collectProbes(const Config& config, std::set<std::string>& permissions,
                   std::set<std::string>& commands) {
  permissions = {"bash", "edit", "read", "webfetch", "*"};
  commands = {"", "x", "ls", "git push", "rm -rf /", "src/a.txt"};
  const auto it = config.find("permission");
  if (it == config.end() || !it->is_object()) return;
  for (const auto& [key, value] : it->items()) {
    permissions.insert(key);
    if (!value.is_object()) continue;
    for (const auto& [pattern, action] : value.items()) {
      commands.insert(pattern);
      if (pattern.ends_with(" *")) commands.insert(pattern.substr(0, pattern.size() - 2));
    }
  }
}

bool isAsked(std::string_view permission) {
  for (const auto name : opencoderules::kAskedPermissions) {
    if (name == permission) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Config before = Config::parse(text, nullptr, false);
  if (!before.is_object()) return 0;

  const Config after = opencoderules::enable(before);
  FUZZ_CHECK(opencoderules::enabled(after));
  for (const auto name : opencoderules::kAskedPermissions)
    FUZZ_CHECK(strictness(opencoderules::catchAllAction(after, name)) >= 1);

  std::set<std::string> permissions, commands;
  collectProbes(before, permissions, commands);
  for (const auto& permission : permissions) {
    for (const auto& command : commands) {
      const std::string was = opencoderules::decision(before, permission, command);
      const std::string now = opencoderules::decision(after, permission, command);
      // The asked permissions only ever get stricter; every other tool is left exactly as is.
      if (isAsked(permission))
        FUZZ_CHECK(strictness(now) >= strictness(was));
      else
        FUZZ_CHECK(now == was);
    }
  }

  const Config again = opencoderules::enable(after);
  FUZZ_CHECK(again == after);

  const auto original = opencoderules::originalOf(before, after, std::nullopt);
  FUZZ_CHECK(opencoderules::originalFromJson(opencoderules::toJson(original)) == original);
  FUZZ_CHECK(opencoderules::disable(after, original).dump() == before.dump());
  const auto kept = opencoderules::originalOf(after, again, original);
  FUZZ_CHECK(opencoderules::disable(again, kept).dump() == before.dump());

  // Without a record nothing is taken away.
  FUZZ_CHECK(opencoderules::disable(after, std::nullopt) == after);
  return 0;
}
