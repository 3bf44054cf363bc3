/*
 * Replays snapshots and patches onto a local list of requests. apply() takes one change: a
 * snapshot replaces the list and the revision outright, while patches first have their base
 * revision compared, then are cut down to the part under "requests" and passed one by one through
 * applyPatch(), which descends the JSON tree with walk(). Malformed input is skipped rather than
 * thrown on, and the outcome tells the caller whether to report, ask again or do nothing.
 */
#include "connectors/codex_conversation_stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace zembrol {
namespace {

using json = nlohmann::json;

// Gives a whole number as int64: 7 and 7.0 both give 7, while 7.5, a string or an unsigned value
// above INT64_MAX gives none.
std::optional<std::int64_t> integerOf(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound stays under 2^63, about 9.22e18, because casting a double outside the int64 range
    // is undefined.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> memberInteger(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? std::nullopt : integerOf(*found);
}

// An array position: an integer, a number's whole part, or a decimal string.
std::optional<std::int64_t> positionOf(const json& key) {
  if (key.is_number_integer()) return integerOf(key);
  if (key.is_number_float()) {
    const double d = key.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (key.is_string()) {
    const std::string& text = key.get_ref<const std::string&>();
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars accepts no leading plus, so it is stepped over: "+3" gives 3. "3x" gives none,
    // because parsing stops before the end.
    if (begin != end && *begin == '+') ++begin;
    std::int64_t position = 0;
    const auto [stop, error] = std::from_chars(begin, end, position);
    if (begin == end || error != std::errc() || stop != end) return std::nullopt;
    return position;
  }
  return std::nullopt;
}

bool isArrayOfObjects(const json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(),
                                         [](const json& element) { return element.is_object(); });
}

// Each level moves the child out, patches it and puts it back, so the caller gets the whole tree.
// A step that does not fit returns its node as it was. Replacing ["a", 1] with 9 in {"a": [5, 6]}
// enters "a", then sets position 1, giving {"a": [5, 9]}.
json walk(const std::string& op, const json* value, const json& path, std::size_t at, json node) {
  const json replacement = value ? *value : json(nullptr);
  // Reached only when the patch's path is empty, since the recursion stops at the last key. The
  // whole value is then replaced, or becomes null for "remove".
  if (at == path.size()) return op != "remove" && value ? *value : json(nullptr);
  const json& key = path[at];
  const bool last = at + 1 == path.size();
  if (node.is_array()) {
    const auto position = positionOf(key);
    if (!position) return node;
    const auto count = static_cast<std::int64_t>(node.size());
    const bool inside = *position >= 0 && *position < count;
    if (!last) {
      if (!inside) return node;
      node[static_cast<std::size_t>(*position)] =
          walk(op, value, path, at + 1, std::move(node[static_cast<std::size_t>(*position)]));
      return node;
    }
    if (op == "add") {
      // Only "add" tolerates a position out of range: in an array of 3, position 10 appends and -2
      // inserts at the front.
      const auto clamped = std::clamp<std::int64_t>(*position, 0, count);
      node.insert(node.begin() + clamped, replacement);
    } else if (op == "replace" && inside) {
      node[static_cast<std::size_t>(*position)] = replacement;
    } else if (op == "remove" && inside) {
      node.erase(static_cast<std::size_t>(*position));
    }
    return node;
  }
  if (node.is_object()) {
    if (!key.is_string()) return node;
    const std::string& member = key.get_ref<const std::string&>();
    if (last) {
      if (op == "remove")
        node.erase(member);
      else
        node[member] = replacement;
      return node;
    }
    const auto found = node.find(member);
    if (found == node.end()) return node;
    *found = walk(op, value, path, at + 1, std::move(*found));
    return node;
  }
  return node;
}

}  // namespace

json CodexConversationStream::applyPatch(const json& patch, json value) {
  if (!patch.is_object()) return value;
  const auto op = patch.find("op");
  const auto path = patch.find("path");
  if (op == patch.end() || !op->is_string() || path == patch.end() || !path->is_array())
    return value;
  const auto given = patch.find("value");
  return walk(op->get<std::string>(), given == patch.end() ? nullptr : &*given, *path, 0,
              std::move(value));
}

CodexConversationStream::Outcome CodexConversationStream::apply(const json& change) {
  if (!change.is_object()) return Outcome::unchanged;
  const auto type = change.find("type");
  if (type == change.end() || !type->is_string()) return Outcome::unchanged;

  if (*type == "snapshot") {
    // A snapshot without a usable revision clears the old one, which lets the next patches through
    // without a base check.
    revision = memberInteger(change, "revision");
    requests.clear();
    const auto state = change.find("conversationState");
    if (state != change.end() && state->is_object()) {
      const auto list = state->find("requests");
      if (list != state->end() && isArrayOfObjects(*list))
        requests.assign(list->begin(), list->end());
    }
    return Outcome::changed;
  }
  if (*type != "patches") return Outcome::unchanged;

  const auto base = memberInteger(change, "baseRevision");
  // Checked before anything is touched, so a resync leaves both list and revision as they were.
  // When either number is absent there is nothing to compare and the patches are applied.
  if (base && revision && *base != *revision) return Outcome::resync;

  json root(requests);
  bool applied = false;
  const auto patches = change.find("patches");
  if (patches != change.end() && patches->is_array()) {
    for (const json& patch : *patches) {
      if (!patch.is_object()) continue;
      const auto path = patch.find("path");
      if (path == patch.end() || !path->is_array() || path->empty() || (*path)[0] != "requests")
        continue;
      json inner = json::object();
      if (const auto op = patch.find("op"); op != patch.end()) inner["op"] = *op;
      // The tree being patched is the list itself, so the leading "requests" is dropped:
      // ["requests", 0, "id"] becomes [0, "id"], and ["requests"] alone becomes an empty path that
      // replaces the list.
      inner["path"] = json(path->begin() + 1, path->end());
      if (const auto value = patch.find("value"); value != patch.end()) inner["value"] = *value;
      root = applyPatch(inner, std::move(root));
      applied = true;
    }
  }
  // Moves on even when no patch touched the requests; otherwise the next base revision would not
  // match and force a needless resync.
  if (const auto next = memberInteger(change, "revision")) revision = next;
  if (!applied) return Outcome::unchanged;
  requests.clear();
  // If the patches left something other than an array of objects, the list ends up empty and still
  // counts as changed.
  if (isArrayOfObjects(root)) requests.assign(root.begin(), root.end());
  return Outcome::changed;
}

}  // namespace zembrol
