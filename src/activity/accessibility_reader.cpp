/*
 * Reads element trees that belong to other applications and turns them into plain data the scanner
 * can reason about. Each read may fail, so results pass through the typed accessors, which yield
 * nothing for a value of the wrong type. collectNodes flattens one container into parser nodes
 * paired with their elements, using attributes for the reads. A node's index equals its place in
 * that list, and pressableChoices relies on this to get from a parsed option back to its element.
 * WebURL::parse is a small splitter, not a full validator.
 */
#include "activity/accessibility_reader.h"

#include <algorithm>
#include <utility>

#include "model/text.h"

namespace zembrol {

namespace {

using DesktopChatChoiceParser::Node;

// Counted in graphemes, not bytes. A name of 900 is still taken; one of 901 is passed over and the
// next attribute is tried.
constexpr std::size_t kMaxNameLength = 900;

// collectNodes reads these by position: role at 0, children at 1.
const std::vector<std::string> kNodeAttributes{"AXRole", "AXChildren"};
// In the name lists the order is the priority, because the first usable text becomes the node's
// name.
const std::vector<std::string> kTextNameAttributes{"AXTitle", "AXDescription", "AXValue"};
// A field's AXValue is left out, so text typed into it does not become its name.
const std::vector<std::string> kFieldNameAttributes{"AXTitle", "AXDescription",
                                                    "AXPlaceholderValue"};
const std::vector<std::string> kOtherNameAttributes{"AXTitle", "AXDescription", "AXHelp"};
const std::vector<std::string> kIdentifierAttributes{"AXDOMIdentifier", "AXIdentifier"};
const std::vector<std::string> kOptionStateAttributes{"AXEnabled", "AXValue", "AXSelected"};

// Touches only the bytes A to Z, so UTF-8 sequences pass through unchanged and the locale has no
// influence.
std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool isSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) {
  return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

const std::vector<std::string>& nameAttributes(const std::string& role) {
  if (role == "AXStaticText" || role == "AXHeading") return kTextNameAttributes;
  if (role == "AXTextArea" || role == "AXTextField") return kFieldNameAttributes;
  return kOtherNameAttributes;
}

}  // namespace

// The pointer-returning accessors point into the value passed in, so that value must outlive the
// result.
const std::string* axString(const AXValue& value) { return std::get_if<std::string>(&value); }
std::optional<bool> axBool(const AXValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  return std::nullopt;
}
const AXElement* axElement(const AXValue& value) { return std::get_if<AXElement>(&value); }
const std::vector<AXElement>* axElements(const AXValue& value) {
  return std::get_if<std::vector<AXElement>>(&value);
}

std::optional<WebURL> WebURL::parse(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the test for
  // control characters and be refused.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return std::nullopt;
    }
  }
  WebURL url;
  url.absolute = text;
  std::string_view rest = text;
  const std::size_t colon = rest.find(':');
  // A colon alone does not make a scheme: "/a:b" starts with a slash and stays a relative
  // reference.
  if (colon != std::string_view::npos && colon > 0 && isSchemeStart(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeChar)) {
    url.scheme = lowerAscii(std::string(rest.substr(0, colon)));
    rest.remove_prefix(colon + 1);
  }
  // Cut before the authority is split off, so that a slash inside a query, as in "//h?x=/a",
  // cannot end the host or add a segment.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    // A bracketed IPv6 host contains colons itself; cutting at the first would leave "[" and
    // little else.
    if (!authority.starts_with('[')) authority = authority.substr(0, authority.find(':'));
    url.host = lowerAscii(std::string(authority));
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (!segment.empty()) url.pathSegments.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return url;
}

// Callers index the result by fixed positions, so both paths must return exactly names.size()
// values.
std::vector<AXValue> AccessibilityReader::attributes(const std::vector<std::string>& names,
                                                     const AXElement& element) {
  if (auto values = m_api.attributes(element, names)) {
    // A reply of the wrong length must not shift the values of later names.
    values->resize(names.size());
    return std::move(*values);
  }
  std::vector<AXValue> values;
  values.reserve(names.size());
  for (const std::string& name : names) {
    values.push_back(m_api.attribute(element, name).value_or(AXValue()));
  }
  return values;
}

std::optional<WebURL> AccessibilityReader::url(const AXElement& element) {
  const std::optional<AXValue> value = m_api.attribute(element, "AXURL");
  if (!value) return std::nullopt;
  if (const auto* url = std::get_if<AXURL>(&*value)) return WebURL::parse(url->text);
  if (const std::string* text = axString(*value)) return WebURL::parse(*text);
  return std::nullopt;
}

// Walks depth first with an explicit stack. It is all or nothing: a partial list could make the
// parser see a card with options missing.
std::vector<CollectedNode> AccessibilityReader::collectNodes(const AXElement& container,
                                                             ContinuousTime deadline,
                                                             bool allowRootWebArea,
                                                             const CancellationToken& cancel) {
  std::vector<CollectedNode> pairs;
  std::vector<std::pair<AXElement, int>> stack{{container, 0}};
  while (!stack.empty()) {
    // Copied rather than referenced, because pop_back destroys the entry.
    const auto [element, depth] = stack.back();
    stack.pop_back();
    // Tested before a node is added, so a container of exactly kMaxNodes succeeds, and one more
    // node still on the stack makes the result empty.
    if (pairs.size() >= DesktopChatChoiceParser::kMaxNodes || m_clock.continuousNow() >= deadline ||
        cancel.isCancelled()) {
      return {};
    }
    const std::vector<AXValue> basics = attributes(kNodeAttributes, element);
    const std::string* roleValue = axString(basics[0]);
    const std::string role = roleValue ? *roleValue : std::string();
    if (role == "AXWebArea" && (depth > 0 || !allowRootWebArea)) return {};

    Node node;
    node.index = static_cast<int>(pairs.size());
    node.role = role;
    node.depth = depth;
    // The role decides which attributes may name the node. Blank and overlong texts are skipped,
    // and the name stays empty if none fits.
    for (const AXValue& value : attributes(nameAttributes(role), element)) {
      const std::string* text = axString(value);
      if (!text) continue;
      std::string trimmed = text::trimmedWhitespaceAndNewlines(*text);
      const std::size_t length = text::graphemeCount(trimmed);
      if (length >= 1 && length <= kMaxNameLength) {
        node.name = std::move(trimmed);
        break;
      }
    }
    const std::vector<AXValue> identifiers = attributes(kIdentifierAttributes, element);
    if (const std::string* id = axString(identifiers[0])) {
      node.identifier = *id;
    } else if (const std::string* axId = axString(identifiers[1])) {
      node.identifier = *axId;
    }
    // Only nodes that may be options pay for this extra read; the others keep the defaults of
    // Node.
    if (role == "AXButton" || role == "AXRadioButton" || role == "AXCheckBox" ||
        node.identifier.starts_with("ask-user-option-")) {
      const std::vector<AXValue> state = attributes(kOptionStateAttributes, element);
      // An unreadable AXEnabled counts as enabled.
      node.enabled = axBool(state[0]).value_or(true);
      // AXSelected wins when it is a bool. Otherwise a numeric AXValue decides, where 1 means
      // selected and any other number does not.
      if (const auto selected = axBool(state[2])) {
        node.selected = *selected;
      } else if (const auto* number = std::get_if<std::int64_t>(&state[1])) {
        node.selected = *number == 1;
      }
    }
    pairs.push_back({std::move(node), element});
    if (const auto* children = axElements(basics[1])) {
      // Pushed in reverse because the stack pops the last entry first: children A, B, C are
      // visited as A, everything below A, then B.
      for (auto it = children->rbegin(); it != children->rend(); ++it) {
        stack.emplace_back(*it, depth + 1);
      }
    }
  }
  return pairs;
}

// `collected` must be the list the options were parsed from, since option.index is looked up in
// it. Options with an index outside it, or whose action names cannot be read, are dropped.
std::vector<CollectedNode> AccessibilityReader::pressableChoices(
    const std::vector<Node>& options, const std::vector<CollectedNode>& collected) {
  std::vector<CollectedNode> choices;
  for (const Node& option : options) {
    if (option.index < 0 || static_cast<std::size_t>(option.index) >= collected.size()) continue;
    const AXElement& element = collected[static_cast<std::size_t>(option.index)].element;
    const auto actions = m_api.actionNames(element);
    if (!actions || std::find(actions->begin(), actions->end(), "AXPress") == actions->end()) {
      continue;
    }
    choices.push_back({option, element});
  }
  return choices;
}

std::optional<std::size_t> AccessibilityReader::position(
    const AXElement& element, const std::vector<CollectedNode>& collected) {
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (collected[i].element == element) return i;
  }
  return std::nullopt;
}

bool AccessibilityReader::isVisibleSize(const AXValue& value) {
  if (const auto* size = std::get_if<AXSize>(&value)) {
    return size->width > 1.0 && size->height > 1.0;
  }
  return true;
}

}  // namespace zembrol
