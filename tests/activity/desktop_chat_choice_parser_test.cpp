/*
 * Feeds small hand-built accessibility trees to DesktopChatChoiceParser and checks which ones
 * count as a question card, with which prompt and options. The trees are flat node lists in
 * document order, made by card() from short Spec entries, and names() reduces a result to its
 * option names. parse() gets true as its second argument in the Claude tests and false in the
 * ChatGPT ones, and its third argument is the index of a list box, if there is one. parseListBox()
 * and parseEmbedded() are also called directly for their own limits.
 */
#include "activity/desktop_chat_choice_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrol {
namespace {

namespace parser = DesktopChatChoiceParser;
using parser::Node;

// A card built in document order: each entry is (role, name, depth), with optional identifier
// and state.
struct Spec {
  // The defaults describe an enabled, unselected child directly under the card's root, so most
  // entries need just a role and a name.
  Spec(std::string r, std::string n, int d = 1, std::string id = "", bool e = true, bool s = false)
      : role(std::move(r)),
        name(std::move(n)),
        depth(d),
        identifier(std::move(id)),
        enabled(e),
        selected(s) {}
  std::string role;
  std::string name;
  int depth;
  std::string identifier;
  bool enabled;
  bool selected;
};

std::vector<Node> card(const std::vector<Spec>& specs) {
  // Node 0 is the unnamed root at depth 0. Each id equals the node's index, so the first spec
  // becomes node 1.
  std::vector<Node> nodes{{0, "AXGroup", "", "", 0, true, false}};
  for (const Spec& spec : specs) {
    nodes.push_back({static_cast<int>(nodes.size()), spec.role, spec.name, spec.identifier,
                     spec.depth, spec.enabled, spec.selected});
  }
  return nodes;
}

// A refused card gives an empty list too, which lets a table of cases write "no card" as {}.
std::vector<std::string> names(const std::optional<parser::Parsed>& parsed) {
  std::vector<std::string> out;
  if (parsed) {
    for (const Node& node : parsed->options) out.push_back(node.name);
  }
  return out;
}

TEST(DesktopChatChoiceParser, BigCardsAndCardsHoldingMenusOrWebContentAreNone) {
  std::vector<Spec> radios{
      {"AXHeading", "Which one?"}, {"AXRadioButton", "A"}, {"AXRadioButton", "B"}};
  ASSERT_TRUE(parser::parse(card(radios), false, std::nullopt));

  // Filling up to 84 specs gives 85 nodes, since card() adds the root. That is the largest card
  // accepted; one more empty text tips it over.
  std::vector<Spec> filled = radios;
  while (filled.size() < 84) filled.push_back({"AXStaticText", ""});
  EXPECT_TRUE(parser::parse(card(filled), false, std::nullopt)) << "85 nodes";
  filled.push_back({"AXStaticText", ""});
  EXPECT_FALSE(parser::parse(card(filled), false, std::nullopt)) << "86 nodes";
  EXPECT_FALSE(parser::parse({}, false, std::nullopt));

  // One such node, even without a name, rules out a card that would otherwise parse.
  for (const char* role : {"AXMenu", "AXMenuItem", "AXToolbar", "AXTabGroup", "AXWebArea"}) {
    std::vector<Spec> with = radios;
    with.push_back({role, ""});
    EXPECT_FALSE(parser::parse(card(with), false, std::nullopt)) << role;
  }
}

TEST(DesktopChatChoiceParser, ChatGPTRadioGroups) {
  struct Case {
    const char* what;
    std::vector<Spec> specs;
    std::vector<std::string> options;  // empty: no card
  };
  // Two differently named choices under a question are enough. A single radio needs more, such as
  // a submit button, which is then offered as an option itself. Without a question, the card needs
  // a navigation button, a free-text choice or the "tell ChatGPT" field; that field lets the card
  // through but is not listed. Disabled radios are left out, and equal names refuse the whole
  // card.
  const std::vector<Case> cases{
      {"two radios under a question",
       {{"AXHeading", "Which plan?"}, {"AXRadioButton", "Monthly"}, {"AXRadioButton", "Yearly"}},
       {"Monthly", "Yearly"}},
      {"one radio under a question",
       {{"AXHeading", "Which plan?"}, {"AXRadioButton", "Monthly"}},
       {}},
      {"one radio and submit",
       {{"AXHeading", "Which plan?"}, {"AXRadioButton", "Monthly"}, {"AXButton", "submit"}},
       {"Monthly", "submit"}},
      {"no question, plain",
       {{"AXHeading", "Billing"}, {"AXRadioButton", "Monthly"}, {"AXRadioButton", "Yearly"}},
       {}},
      {"no question, navigation",
       {{"AXHeading", "Billing"},
        {"AXRadioButton", "Monthly"},
        {"AXRadioButton", "Yearly"},
        {"AXButton", "Next"}},
       {"Monthly", "Yearly", "Next"}},
      {"no question, free text",
       {{"AXHeading", "Billing"}, {"AXCheckBox", "Monthly"}, {"AXCheckBox", "Other…"}},
       {"Monthly", "Other…"}},
      {"no question, tell chatgpt",
       {{"AXHeading", "Billing"},
        {"AXRadioButton", "Monthly"},
        {"AXTextArea", "Or tell ChatGPT what to do"}},
       {"Monthly"}},
      {"disabled radio left out",
       {{"AXHeading", "Which plan?"},
        {"AXRadioButton", "Monthly", 1, "", false},
        {"AXRadioButton", "Yearly"},
        {"AXRadioButton", "Weekly"}},
       {"Yearly", "Weekly"}},
      {"two equal names",
       {{"AXHeading", "Which plan?"}, {"AXRadioButton", "Monthly"}, {"AXRadioButton", "Monthly"}},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(parser::parse(card(c.specs), false, std::nullopt)), c.options) << c.what;
  }
}

TEST(DesktopChatChoiceParser, PromptNeedsFourCharactersAndOptionsAreCapped) {
  const auto withPrompt = [](const std::string& prompt) {
    return parser::parse(
        card({{"AXHeading", prompt}, {"AXRadioButton", "A"}, {"AXRadioButton", "B"}}), false,
        std::nullopt);
  };
  // "Why?" is exactly at the minimum of four characters, while "Ok?" has three and is refused even
  // though it ends in a question mark.
  ASSERT_TRUE(withPrompt("Why?"));
  EXPECT_EQ(withPrompt("Why?")->prompt, "Why?");
  EXPECT_FALSE(withPrompt("Ok?"));
  EXPECT_TRUE(withPrompt("Где?")) << "four Cyrillic letters are four characters";

  std::vector<Spec> many{{"AXHeading", "Which one?"}};
  // Twelve options is the limit. A thirteenth refuses the whole card; the list is not cut down to
  // twelve.
  for (int i = 0; i < 12; ++i) many.push_back({"AXRadioButton", "Choice " + std::to_string(i)});
  EXPECT_EQ(names(parser::parse(card(many), false, std::nullopt)).size(), 12u);
  many.push_back({"AXRadioButton", "Choice 12"});
  EXPECT_FALSE(parser::parse(card(many), false, std::nullopt)) << "13 options";
}

TEST(DesktopChatChoiceParser, CommonPromptRule) {
  // The first text ending in "?" wins over an earlier heading; controls are never the prompt.
  auto parsed = parser::parse(card({{"AXHeading", "Dismiss question"},
                                    {"AXHeading", "Storage"},
                                    {"AXStaticText", "Which database should we use?"},
                                    {"AXButton", "PostgreSQL"},
                                    {"AXButton", "SQLite"},
                                    {"AXStaticText", "Is this a prompt?"}}),
                              true, std::nullopt);
  ASSERT_TRUE(parsed);
  // Three texts compete here: the heading "Storage" comes earlier but has no question mark, and
  // "Is this a prompt?" has one but comes later.
  EXPECT_EQ(parsed->prompt, "Which database should we use?");

  // No "?" text: the first heading; no text at all: the container's own name.
  parsed = parser::parse(card({{"AXStaticText", "Note"},
                               {"AXHeading", "Storage choice"},
                               {"AXButton", "A"},
                               {"AXButton", "B"},
                               {"AXButton", "dismiss question"}}),
                         true, std::nullopt);
  ASSERT_TRUE(parsed);
  // "Note" stands first, but with no question in the card a heading is preferred to plain text.
  EXPECT_EQ(parsed->prompt, "Storage choice");
  std::vector<Node> bare =
      card({{"AXButton", "A"}, {"AXButton", "B"}, {"AXButton", "Dismiss question"}});
  // Names the root that card() adds. The other nodes are all buttons, so it is the only place a
  // prompt can come from.
  bare[0].name = "Choose a storage";
  parsed = parser::parse(bare, true, std::nullopt);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->prompt, "Choose a storage");
}

// In these cards a dismiss control marks the card, and its name is matched without regard to case
// or surrounding spaces. Two real choices are needed: "Next" is offered as an option but does not
// count towards them, so "A" with "Next" is refused.
TEST(DesktopChatChoiceParser, ClaudeButtonCards) {
  // Choices exclude the card's own controls and free-text entries; navigation is offered.
  auto parsed = parser::parse(card({{"AXHeading", "Which database?"},
                                    {"AXButton", "PostgreSQL"},
                                    {"AXButton", "SQLite"},
                                    {"AXButton", "Other"},
                                    {"AXButton", "  DISMISS question\n"},
                                    {"AXButton", "Next"}}),
                              true, std::nullopt);
  EXPECT_EQ(names(parsed), (std::vector<std::string>{"PostgreSQL", "SQLite", "Next"}));
  EXPECT_TRUE(parser::hasNavigationControl(parsed->options));

  // Not marked as a card, or marked by identifier only.
  EXPECT_FALSE(
      parser::parse(card({{"AXHeading", "Which database?"}, {"AXButton", "A"}, {"AXButton", "B"}}),
                    true, std::nullopt));
  // No dismiss button this time; the identifier on an unnamed group is enough to mark the card.
  EXPECT_TRUE(parser::parse(card({{"AXHeading", "Which database?"},
                                  {"AXButton", "A"},
                                  {"AXButton", "B"},
                                  {"AXGroup", "", 1, "question-deck"}}),
                            true, std::nullopt));
  // One choice is not enough.
  EXPECT_FALSE(parser::parse(card({{"AXHeading", "Which database?"},
                                   {"AXButton", "A"},
                                   {"AXButton", "Dismiss question"},
                                   {"AXButton", "Next"}}),
                             true, std::nullopt));
}

TEST(DesktopChatChoiceParser, ClaudeListBox) {
  const auto listBox = [](const std::string& prompt, const std::string& otherName,
                          bool skipEnabled) {
    // The list box is node 1, right after the root, which is why the calls below pass 1. The
    // options are groups one level deeper, carrying numbered identifiers, while "Skip" and
    // "Submit" sit beside the list box.
    std::vector<Node> nodes = card({{"AXListBox", prompt},
                                    {"AXGroup", "Jest", 2, "ask-user-option-0"},
                                    {"AXGroup", "Vitest", 2, "ask-user-option-1", true, true},
                                    {"AXGroup", otherName, 2, "ask-user-option-2"},
                                    {"AXButton", "Skip", 1, "", skipEnabled},
                                    {"AXButton", "Submit"}});
    return nodes;
  };
  auto parsed = parser::parse(listBox("Pick a runner", "OTHER", false), true, 1);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->prompt, "Pick a runner");
  // "OTHER" is dropped whatever its case, and "Skip" because it is disabled here; the next check
  // enables it and it appears before "Submit". The prompt is the list box's own name and needs no
  // question mark.
  EXPECT_EQ(names(parsed), (std::vector<std::string>{"Jest", "Vitest", "Submit"}));
  EXPECT_TRUE(parsed->options[1].selected);
  EXPECT_EQ(names(parser::parse(listBox("Pick a runner", "oThEr", true), true, 1)),
            (std::vector<std::string>{"Jest", "Vitest", "Skip", "Submit"}));
  EXPECT_FALSE(parser::parse(listBox("Pic", "Other", false), true, 1)) << "three characters";
  // Index 2 is the first option group, not a list box. The card has seven nodes, so 99 below lies
  // past the end and must give no result.
  EXPECT_FALSE(parser::parseListBox(listBox("Pick a runner", "Other", false), 2))
      << "not a list box";
  EXPECT_FALSE(parser::parseListBox(listBox("Pick a runner", "Other", false), 99));
}

TEST(DesktopChatChoiceParser, EmbeddedWidgets) {
  const auto widget = [](int buttons, const std::string& note) {
    // The plain text comes first on purpose: the prompt has to be the heading after it.
    std::vector<Spec> specs{{"AXStaticText", "Intro"}, {"AXHeading", "Which chart should I draw?"}};
    if (!note.empty()) specs.push_back({"AXStaticText", note});
    for (int i = 0; i < buttons; ++i) specs.push_back({"AXButton", "Chart " + std::to_string(i)});
    return card(specs);
  };
  // With true as the second argument no note is needed, and just the number of buttons decides:
  // two to eight are accepted, one or nine refused.
  EXPECT_FALSE(parser::parseEmbedded(widget(1, ""), true));
  EXPECT_EQ(names(parser::parseEmbedded(widget(2, ""), true)).size(), 2u);
  EXPECT_EQ(names(parser::parseEmbedded(widget(8, ""), true)).size(), 8u);
  EXPECT_FALSE(parser::parseEmbedded(widget(9, ""), true));
  // Untrusted widgets must say the choice is sent.
  EXPECT_FALSE(parser::parseEmbedded(widget(3, "Have fun"), false));
  // The note is matched without regard to case, and the Russian wording below is accepted as well.
  // It opens the widget for use but does not become the prompt.
  ASSERT_TRUE(parser::parseEmbedded(widget(3, "Your SELECTION will be sent as a message"), false));
  EXPECT_EQ(parser::parseEmbedded(widget(3, "Ваш выбор отправится как сообщение"), false)->prompt,
            "Which chart should I draw?");
  // Buttons before the prompt are not options.
  std::vector<Node> early = card(
      {{"AXButton", "Back"}, {"AXHeading", "Select a size"}, {"AXButton", "S"}, {"AXButton", "M"}});
  // "Back" stands before the heading and is left out. "Select a size" serves as the prompt
  // although it has no question mark.
  EXPECT_EQ(names(parser::parseEmbedded(early, true)), (std::vector<std::string>{"S", "M"}));
}

TEST(DesktopChatChoiceParser, QuestionTest) {
  // Surrounding whitespace is ignored, so the question mark still counts as the last character.
  EXPECT_TRUE(parser::looksLikeQuestion("  Ready?\n"));
  EXPECT_TRUE(parser::looksLikeQuestion("Choose a colour"));
  EXPECT_TRUE(parser::looksLikeQuestion("ВЫБЕРИТЕ вариант"));
  // The opening verb must be a whole word: "Choose a colour" passes, while "Chooser" merely begins
  // with the same letters.
  EXPECT_FALSE(parser::looksLikeQuestion("Chooser"));
  EXPECT_FALSE(parser::looksLikeQuestion("Done."));
}

}  // namespace
}  // namespace zembrol
