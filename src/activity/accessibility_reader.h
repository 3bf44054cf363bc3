#pragma once
// AccessibilityReader: how the chat scanner reads other applications' element trees, where
// any read may fail, time out or give a value of an unexpected type. Robust multi-attribute
// reads, an element's URL, the flattening of a candidate card into parser nodes, and the way
// back from parsed options to elements that can be pressed.
//
// Used on the scanner's thread only; keeps no state of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "activity/desktop_chat_choice_parser.h"
#include "model/cancellation.h"
#include "model/clock.h"
#include "platform/accessibility.h"

namespace zembrol {

// The parts of a URL the scanner looks at.
struct WebURL {
  std::string absolute;                   // as given
  std::string scheme;                     // lower case; "" for a relative reference
  std::string host;                       // lower case; "" when there is no authority
  std::vector<std::string> pathSegments;  // without empty segments

  // Nothing for text that is no URL (empty, spaces, characters a URL never holds).
  static std::optional<WebURL> parse(const std::string& text);
};

struct CollectedNode {
  DesktopChatChoiceParser::Node node;
  AXElement element;
};

class AccessibilityReader {
 public:
  AccessibilityReader(AccessibilityApi& api, const Clock& clock) : m_api(api), m_clock(clock) {}

  // One value per name, in order: a failed multi-read falls back to one read per name, where
  // a failed read leaves a null value.
  std::vector<AXValue> attributes(const std::vector<std::string>& names, const AXElement& element);
  std::optional<WebURL> url(const AXElement& element);
  // The container and its descendants in document order, at most 85; empty when the
  // container is bigger, holds a web area (the container itself may be one when
  // `allowRootWebArea`), or was not read completely before `deadline`.
  std::vector<CollectedNode> collectNodes(const AXElement& container, ContinuousTime deadline,
                                          bool allowRootWebArea,
                                          const CancellationToken& cancel = {});
  // The parsed options whose element can be pressed, in order.
  std::vector<CollectedNode> pressableChoices(
      const std::vector<DesktopChatChoiceParser::Node>& options,
      const std::vector<CollectedNode>& collected);
  static std::optional<std::size_t> position(const AXElement& element,
                                             const std::vector<CollectedNode>& collected);
  // A size of at most one point in either direction is invisible; anything else counts as
  // visible.
  static bool isVisibleSize(const AXValue& value);

  AccessibilityApi& api() { return m_api; }

 private:
  AccessibilityApi& m_api;
  const Clock& m_clock;
};

// Typed views of read values; nothing when the value has another type.
const std::string* axString(const AXValue& value);
std::optional<bool> axBool(const AXValue& value);
const AXElement* axElement(const AXValue& value);
const std::vector<AXElement>* axElements(const AXValue& value);

}  // namespace zembrol
