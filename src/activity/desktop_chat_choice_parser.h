#pragma once
// DesktopChatChoiceParser: decides whether a flattened piece of a chat app's element tree is a
// multiple-choice card, and if so which text is the question and which elements the options.
// Three shapes: the Claude app's button card or "ask-user-option-" list box, the ChatGPT and
// Codex apps' radio and check-box groups, and small embedded widgets (a question followed by a
// few buttons). Labels are compared trimmed and lower-cased. Pure functions, any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zembrol::DesktopChatChoiceParser {

// One flattened element; node 0 is the container.
struct Node {
  int index = 0;
  std::string role;        // "" when the element reports none
  std::string name;        // 1 to 900 characters, trimmed, or ""
  std::string identifier;  // DOM identifier, else accessibility identifier, else ""
  int depth = 0;           // below the container
  bool enabled = true;
  bool selected = false;
  friend bool operator==(const Node&, const Node&) = default;
};

struct Parsed {
  std::string prompt;
  std::vector<Node> options;  // members of the given list (same index)
};

// A card never holds more nodes than this.
inline constexpr std::size_t kMaxNodes = 85;
inline constexpr std::size_t kMaxOptions = 12;

const std::set<std::string>& questionCardControls();
const std::set<std::string>& navigationLabels();
const std::set<std::string>& freeTextLabels();

// Trimmed of white space and line breaks, then lower-cased (Latin and Cyrillic letters).
std::string normalizedLabel(std::string_view label);

std::optional<Parsed> parse(const std::vector<Node>& nodes, bool fromClaude,
                            std::optional<int> listBoxPosition);
std::optional<Parsed> parseListBox(const std::vector<Node>& nodes, int position);
// `trusted`: the widget sits in an element labelled as an interactive visualization; others
// must say in their text that the choice will be sent.
std::optional<Parsed> parseEmbedded(const std::vector<Node>& nodes, bool trusted);

bool looksLikeQuestion(std::string_view text);
bool mentionsSendingChoice(const Node& node);
// The scanner takes a container whose options hold such a control as the complete card.
bool hasNavigationControl(const std::vector<Node>& options);

}  // namespace zembrol::DesktopChatChoiceParser
