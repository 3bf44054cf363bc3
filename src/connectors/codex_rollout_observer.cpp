#include "connectors/codex_rollout_observer.h"

#include <nlohmann/json.hpp>

#include "model/text.h"
#include "model/user_defaults.h"

namespace zembrol {
namespace {

constexpr const char* kOffsetsKey = "codexRolloutOffsets";

std::string encoded(const CodexRolloutObserver::Offsets& offsets) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [path, offset] : offsets) {
    if (text::isValidUtf8(path)) object[path] = offset;
  }
  return object.dump();
}

}  // namespace

CodexRolloutObserver::Offsets CodexRolloutObserver::loadOffsets(const UserDefaults& defaults) {
  const std::optional<DefaultsData> data = defaults.dataForKey(kOffsetsKey);
  if (!data) return {};
  const nlohmann::json object = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
  if (!object.is_object()) return {};
  Offsets offsets;
  for (const auto& [path, value] : object.items()) {
    // One value that is not an offset makes the whole map unreadable, as a typed decoder would.
    if (!value.is_number_unsigned()) return {};
    offsets[path] = value.get<std::uint64_t>();
  }
  return offsets;
}

void CodexRolloutObserver::storeOffsets(UserDefaults& defaults, const Offsets& offsets) {
  const std::string text = encoded(offsets);
  const DefaultsData data(text.begin(), text.end());
  if (defaults.dataForKey(kOffsetsKey) == data) return;
  defaults.setData(kOffsetsKey, data);
}

}  // namespace zembrol
