/*
 * Turns a flat list of accessibility nodes into a question's prompt and the options that can be
 * pressed, or into nothing when the nodes don't look like one. parse() applies the size and role
 * limits, then hands the list to the list-box, card or group reader according to the app. The
 * group and card readers collect options themselves and share one step that picks the prompt from
 * the text before the first choice. parseEmbedded() is a separate entry with its own limits.
 * Labels are compared in normalised form, so the tables here must stay trimmed and lower-case. No
 * state is kept between calls.
 */
#include "activity/desktop_chat_choice_parser.h"

#include <algorithm>

#include "model/text.h"

namespace zembrol::DesktopChatChoiceParser {

namespace {

// One node with any of these roles, at any position, makes parse() refuse the whole list; the node
// is not just skipped.
const std::set<std::string>& disqualifyingRoles() {
  static const std::set<std::string> roles{"AXWebArea", "AXMenu", "AXMenuItem", "AXToolbar",
                                           "AXTabGroup"};
  return roles;
}

// The trailing space makes each entry match a whole word: "Select a plan" counts as a question,
// "Selected plan" does not.
const std::vector<std::string>& questionPrefixes() {
  static const std::vector<std::string> prefixes{"choose ", "select ", "pick ", "выберите ",
                                                 "укажите "};
  return prefixes;
}

// Searched for anywhere inside a label, unlike the label sets further down, which must match
// whole. The cut-off first entry therefore covers several endings of the verb.
const std::vector<std::string>& sendHints() {
  static const std::vector<std::string> hints{"выбор отправ",      "отправится как сообщение",
                                              "send your choice",  "send your selection",
                                              "sent as a message", "send the choice"};
  return hints;
}

char32_t lowerCodePoint(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;  // А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;  // Ѐ..Џ (Є, І, Ї among them)
  // Cyrillic letters beyond the basic ones come in upper/lower pairs (Ґ, Ғ, Қ, Ң, Ү, Ұ, Һ,
  // Ә, Ө ...); Ӏ stands alone and Ӂ..Ӎ pair odd with even.
  if (c == 0x4C0) return 0x4CF;
  // From here the odd code point is the capital: 0x4C1 gives 0x4C2, and 0x4C2 stays as it is.
  if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
  // Here the even code point is the capital: 0x490 gives 0x491. The gap from 0x482 to 0x489 holds
  // a sign and combining marks, which have no case.
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return (c % 2 == 0) ? c + 1 : c;
  }
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower-cases the two-byte Latin-1 and Cyrillic letters and ASCII; other bytes pass unchanged.
std::string lowered(std::string_view s) {
  // Two-byte letters stay two bytes long, so the output has the length of the input. For example
  // D0 94 decodes to U+0414, becomes U+0434 and is written as D0 B4.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(lowerCodePoint(b0));
      ++i;
      continue;
    }
    // The length test comes first so that a lead byte cut off at the end of the text is copied
    // instead of reading past it.
    if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      const char32_t c =
          (static_cast<char32_t>(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      // Refuses overlong forms: C1 81 would decode to 0x41, so its bytes are copied unchanged
      // instead of turning into a letter.
      if (c >= 0x80) {
        appendUtf8(out, lowerCodePoint(c));
        i += 2;
        continue;
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

bool isText(const Node& node) { return node.role == "AXHeading" || node.role == "AXStaticText"; }

// Looking at the last byte is enough: '?' is ASCII and can't be part of a longer UTF-8 character.
bool endsWithQuestionMark(std::string_view name) { return !name.empty() && name.back() == '?'; }

bool inSet(const std::set<std::string>& set, std::string_view name) {
  return set.contains(normalizedLabel(name));
}

// Compares the names exactly as read, without normalising. One repeated name makes the callers
// drop the whole question, not just the second option.
bool allNamesDifferent(const std::vector<Node>& options) {
  std::set<std::string> names;
  for (const Node& option : options) {
    if (!names.insert(option.name).second) return false;
  }
  return true;
}

// Ranks the text before the first option: the first one ending in a question mark, else the first
// heading, else the first text, else the name of node 0. With "Plan", a heading "Step 2" and
// "Which one?", the prompt is "Which one?" although it comes last.
std::optional<Parsed> withCommonPrompt(const std::vector<Node>& nodes, std::vector<Node> options,
                                       int firstOptionIndex) {
  const Node* firstQuestion = nullptr;
  const Node* firstHeading = nullptr;
  const Node* firstCandidate = nullptr;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (node.index >= firstOptionIndex || !isText(node) || node.name.empty()) continue;
    // The card's own controls can also appear as text; without this test "Next" could become the
    // prompt.
    if (inSet(questionCardControls(), node.name) || inSet(navigationLabels(), node.name)) continue;
    if (!firstQuestion && endsWithQuestionMark(node.name)) firstQuestion = &node;
    if (!firstHeading && node.role == "AXHeading") firstHeading = &node;
    if (!firstCandidate) firstCandidate = &node;
  }
  const Node* promptNode = firstQuestion    ? firstQuestion
                           : firstHeading   ? firstHeading
                           : firstCandidate ? firstCandidate
                                            : &nodes.front();
  std::string prompt = promptNode->name;
  // "Ok?" has three graphemes and is refused; "Why?" has four and passes.
  if (text::graphemeCount(prompt) <= 3) return std::nullopt;
  // Navigation buttons are in `options` too and count towards the limit.
  if (options.empty() || options.size() > kMaxOptions || !allNamesDifferent(options)) {
    return std::nullopt;
  }
  return Parsed{std::move(prompt), std::move(options)};
}

std::optional<Parsed> parseGroup(const std::vector<Node>& nodes) {
  std::vector<const Node*> choices;
  // Stays true while the group shows no navigation or free-text control, that is, nothing that
  // marks it as a question card by itself.
  bool plain = true;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if ((node.role == "AXRadioButton" || node.role == "AXCheckBox") && !node.name.empty()) {
      choices.push_back(&node);
    }
    const std::string label = normalizedLabel(node.name);
    if (navigationLabels().contains(label) || freeTextLabels().contains(label) ||
        (node.role == "AXTextArea" && label.find("tell chatgpt") != std::string::npos)) {
      plain = false;
    }
  }
  if (choices.empty()) return std::nullopt;
  const int firstChoice = choices.front()->index;
  // Without question text, only a group that shows card controls is accepted. With it, two choices
  // are enough, or a single one if card controls are present.
  bool hasQuestionText = false;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (node.index < firstChoice && isText(node) && endsWithQuestionMark(node.name)) {
      hasQuestionText = true;
      break;
    }
  }
  // A lone radio button under a question is a setting, not a card, unless the card shows
  // its own controls.
  if (hasQuestionText ? (plain && choices.size() < 2) : plain) return std::nullopt;
  // Choices and navigation buttons are gathered in one pass to keep their order in the list.
  // Disabled choices counted as evidence of a question above, but are not offered.
  std::vector<Node> options;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (!node.enabled) continue;
    // Compares addresses, so `node` must remain a reference into `nodes`; a copy would never be
    // found.
    const bool isChoice = std::find(choices.begin(), choices.end(), &node) != choices.end();
    if (isChoice || (node.role == "AXButton" && inSet(navigationLabels(), node.name))) {
      options.push_back(node);
    }
  }
  return withCommonPrompt(nodes, std::move(options), firstChoice);
}

std::optional<Parsed> parseClaudeCard(const std::vector<Node>& nodes) {
  // Includes node 0, which the loops below skip, so the container's own name or identifier can
  // mark the card.
  const bool isCard = std::any_of(nodes.begin(), nodes.end(), [](const Node& node) {
    return inSet(questionCardControls(), node.name) || node.identifier == "question-deck";
  });
  if (!isCard) return std::nullopt;
  std::vector<const Node*> choices;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (node.role != "AXButton" || node.name.empty()) continue;
    const std::string label = normalizedLabel(node.name);
    if (questionCardControls().contains(label) || navigationLabels().contains(label) ||
        freeTextLabels().contains(label)) {
      continue;
    }
    choices.push_back(&node);
  }
  // Disabled buttons still count here, so a card with two answers of which one is disabled remains
  // a question.
  if (choices.size() < 2) return std::nullopt;
  std::vector<Node> options;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (!node.enabled) continue;
    const bool isChoice = std::find(choices.begin(), choices.end(), &node) != choices.end();
    if (isChoice || (node.role == "AXButton" && inSet(navigationLabels(), node.name))) {
      options.push_back(node);
    }
  }
  return withCommonPrompt(nodes, std::move(options), choices.front()->index);
}

}  // namespace

const std::set<std::string>& questionCardControls() {
  static const std::set<std::string> labels{"dismiss question", "view question options",
                                            "hide question options", "закрыть вопрос",
                                            "показать варианты ответа"};
  return labels;
}

const std::set<std::string>& navigationLabels() {
  // These serve two ends: they are offered as options beside the answers, and they are barred from
  // becoming the prompt.
  static const std::set<std::string> labels{
      "submit",    "continue",   "next",  "skip",       "previous question", "next question",
      "отправить", "продолжить", "далее", "пропустить", "предыдущий вопрос", "следующий вопрос"};
  return labels;
}

const std::set<std::string>& freeTextLabels() {
  // Card and list-box answers with these names are left out, while in a group they only help to
  // show that it is a question. Normalising doesn't unify the ellipsis character with three dots,
  // hence both spellings.
  static const std::set<std::string> labels{"other",
                                            "other…",
                                            "other...",
                                            "другое",
                                            "другое…",
                                            "other option",
                                            "type your own answer here",
                                            "no, and tell chatgpt what to do differently",
                                            "другой вариант",
                                            "введите свой ответ",
                                            "нет, я скажу chatgpt, что сделать иначе"};
  return labels;
}

std::string normalizedLabel(std::string_view label) {
  return lowered(text::trimmedWhitespaceAndNewlines(label));
}

// `listBoxPosition` counts only for Claude, and a list box that fails to parse is not retried as a
// card.
std::optional<Parsed> parse(const std::vector<Node>& nodes, bool fromClaude,
                            std::optional<int> listBoxPosition) {
  // The empty check also protects withCommonPrompt(), which falls back on the first node.
  if (nodes.empty() || nodes.size() > kMaxNodes) return std::nullopt;
  for (const Node& node : nodes) {
    if (disqualifyingRoles().contains(node.role)) return std::nullopt;
  }
  if (fromClaude && listBoxPosition) return parseListBox(nodes, *listBoxPosition);
  return fromClaude ? parseClaudeCard(nodes) : parseGroup(nodes);
}

// `position` is a place in the vector, not a node's `index` field.
std::optional<Parsed> parseListBox(const std::vector<Node>& nodes, int position) {
  if (position < 0 || static_cast<std::size_t>(position) >= nodes.size()) return std::nullopt;
  const Node& listBox = nodes[static_cast<std::size_t>(position)];
  if (listBox.role != "AXListBox") return std::nullopt;
  // The list box's descendants are the run of deeper nodes right after it. With the box at
  // position 5 and depths 2, 3, 4, 3, 2 from there, `end` becomes 9 and positions 6 to 8 are
  // searched.
  std::size_t end = static_cast<std::size_t>(position) + 1;
  while (end < nodes.size() && nodes[end].depth > listBox.depth) ++end;
  std::vector<Node> options;
  for (std::size_t i = static_cast<std::size_t>(position) + 1; i < end; ++i) {
    const Node& node = nodes[i];
    if (node.identifier.starts_with("ask-user-option-") && !node.name.empty() &&
        !inSet(freeTextLabels(), node.name)) {
      options.push_back(node);
    }
  }
  if (options.size() < 2 || text::graphemeCount(listBox.name) < 4) return std::nullopt;
  // Navigation buttons count only after the last descendant, so one placed before or inside the
  // list box is not picked up.
  const int after =
      end > static_cast<std::size_t>(position) + 1 ? nodes[end - 1].index : listBox.index;
  for (const Node& node : nodes) {
    if (node.index > after && node.role == "AXButton" && inSet(navigationLabels(), node.name)) {
      options.push_back(node);
    }
  }
  // Runs after the two-answer test, so disabled answers help to prove the question but are never
  // offered.
  std::erase_if(options, [](const Node& node) { return !node.enabled; });
  if (options.empty() || options.size() > kMaxOptions || !allNamesDifferent(options)) {
    return std::nullopt;
  }
  return Parsed{listBox.name, std::move(options)};
}

// Needs a text that reads as a question, preferring a heading even when plain text comes earlier.
// Unless `trusted` is set, some text must also say that the choice will be sent.
std::optional<Parsed> parseEmbedded(const std::vector<Node>& nodes, bool trusted) {
  std::vector<const Node*> texts;
  for (const Node& node : nodes) {
    if (isText(node) && !node.name.empty()) texts.push_back(&node);
  }
  if (texts.empty()) return std::nullopt;
  const Node* prompt = nullptr;
  for (const Node* node : texts) {
    if (node->role == "AXHeading" && looksLikeQuestion(node->name)) {
      prompt = node;
      break;
    }
  }
  if (!prompt) {
    for (const Node* node : texts) {
      if (looksLikeQuestion(node->name)) {
        prompt = node;
        break;
      }
    }
  }
  if (!prompt) return std::nullopt;
  if (!trusted && std::none_of(texts.begin(), texts.end(),
                               [](const Node* node) { return mentionsSendingChoice(*node); })) {
    return std::nullopt;
  }
  // Only enabled, named buttons after the prompt are gathered, so unlike in the other readers a
  // disabled button doesn't count towards the minimum of two.
  std::vector<Node> options;
  for (const Node& node : nodes) {
    if (node.index > prompt->index && node.role == "AXButton" && node.enabled &&
        !node.name.empty()) {
      options.push_back(node);
    }
  }
  if (options.size() < 2 || options.size() > 8 || !allNamesDifferent(options)) return std::nullopt;
  return Parsed{prompt->name, std::move(options)};
}

// Normalising first lets "Pick one? " pass despite its trailing space, and capitals match the
// prefixes.
bool looksLikeQuestion(std::string_view text) {
  const std::string label = normalizedLabel(text);
  if (endsWithQuestionMark(label)) return true;
  return std::any_of(questionPrefixes().begin(), questionPrefixes().end(),
                     [&](const std::string& prefix) { return label.starts_with(prefix); });
}

bool mentionsSendingChoice(const Node& node) {
  const std::string label = normalizedLabel(node.name);
  return std::any_of(sendHints().begin(), sendHints().end(), [&](const std::string& hint) {
    return label.find(hint) != std::string::npos;
  });
}

// Needs the whole normalised name to match: "Next" counts, "Next steps" does not.
bool hasNavigationControl(const std::vector<Node>& options) {
  return std::any_of(options.begin(), options.end(),
                     [](const Node& node) { return inSet(navigationLabels(), node.name); });
}

}  // namespace zembrol::DesktopChatChoiceParser
