/*
 * Checks how AccessibilityReader turns a tree of accessibility elements into a flat list of nodes,
 * and how it treats values that are missing, failing or slow. Each test describes an app as JSON,
 * loads it into a FakeAccessibility and reads it through a reader built on that tree. Tree and
 * reader share one manual clock, so slow calls and deadlines are exact and need no real waiting.
 * Elements are found again by the "id" given in the JSON.
 */
#include "activity/accessibility_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_accessibility.h"
#include "support/manual_clock.h"

namespace zembrol {
namespace {

using nlohmann::json;
using testing::FakeAccessibility;

// One app (pid 1) whose window holds `container`.
json appWith(const json& container) {
  // "focusedWindow" names the window by its id, so the two "w" strings must stay equal.
  json window{{"id", "w"}, {"role", "AXWindow"}, {"children", json::array({container})}};
  json app{{"pid", 1}, {"focusedWindow", "w"}, {"windows", json::array({window})}};
  return json{{"apps", json::array({app})}};
}

// `elements` counts the container itself, so the loop starts at 1: groupOf(85) has 84 texts, "t1"
// to "t84".
json groupOf(int elements) {
  json children = json::array();
  for (int i = 1; i < elements; ++i)
    children.push_back({{"role", "AXStaticText"}, {"value", "t" + std::to_string(i)}});
  return {{"id", "c"}, {"role", "AXGroup"}, {"children", children}};
}

class AccessibilityReaderTest : public ::testing::Test {
 protected:
  // Replaces tree and reader together, because the reader refers to the tree it was built on. The
  // clock is not reset, so tests compare differences in time.
  void load(const json& fixture) {
    tree = std::make_unique<FakeAccessibility>(fixture, clock);
    reader = std::make_unique<AccessibilityReader>(*tree, clock);
  }
  // The deadline lies one second ahead on the manual clock, which is ample as long as a test sets
  // no cost per call.
  std::vector<CollectedNode> collect(const std::string& id, bool allowRoot = false) {
    return reader->collectNodes(tree->element(id), clock.continuousNow() + std::chrono::seconds(1),
                                allowRoot);
  }

  testing::ManualClock clock;
  std::unique_ptr<FakeAccessibility> tree;
  std::unique_ptr<AccessibilityReader> reader;
};

TEST_F(AccessibilityReaderTest, CollectsAtMost85ElementsInDocumentOrder) {
  load(appWith(groupOf(85)));
  const auto nodes = collect("c");
  // The container at index 0 plus 84 children make 85. One element more gives an empty list, not
  // the first 85, so a caller never sees part of a card.
  ASSERT_EQ(nodes.size(), 85u);
  EXPECT_EQ(nodes[0].node.depth, 0);
  EXPECT_EQ(nodes[1].node.name, "t1");
  EXPECT_EQ(nodes[84].node.index, 84);
  EXPECT_EQ(nodes[84].node.depth, 1);
  load(appWith(groupOf(86)));
  EXPECT_TRUE(collect("c").empty());

  // Nested children come right after their parent.
  load(appWith(
      {{"id", "c"},
       {"role", "AXGroup"},
       {"children",
        {{{"id", "a"},
          {"role", "AXGroup"},
          {"children", json::array({json{{"id", "a1"}, {"role", "AXButton"}, {"title", "A1"}}})}},
         {{"id", "b"}, {"role", "AXButton"}, {"title", "B"}}}}}));
  std::vector<std::string> order;
  for (const auto& pair : collect("c")) order.push_back(tree->idOf(pair.element));
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "a1", "b"}));
}

TEST_F(AccessibilityReaderTest, WebAreasAreContainersOnlyAtTheRoot) {
  const json web{{"id", "web"},
                 {"role", "AXWebArea"},
                 {"children", json::array({json{{"role", "AXButton"}, {"title", "Go"}}})}};
  load(appWith(web));
  // With allowRoot a web area may be the starting element, giving itself and its button, 2 nodes.
  // One found further down empties the whole result even with allowRoot set.
  EXPECT_TRUE(collect("web", false).empty());
  EXPECT_EQ(collect("web", true).size(), 2u);
  load(appWith({{"id", "c"}, {"role", "AXGroup"}, {"children", json::array({web})}}));
  EXPECT_TRUE(collect("c", true).empty()) << "a web area below the container";
}

TEST_F(AccessibilityReaderTest, NamesIdentifiersAndOptionState) {
  // 901 characters are too many for a name, so the button below is named by its description,
  // trimmed of blanks and the line break.
  const std::string longTitle(901, 'x');
  load(appWith(
      {{"id", "c"},
       {"role", "AXGroup"},
       {"children",
        {{{"id", "long"},
          {"role", "AXButton"},
          {"title", longTitle},
          {"description", " Short name \n"}},
         {{"id", "text"}, {"role", "AXStaticText"}, {"title", "   "}, {"value", "From value"}},
         {{"id", "field"},
          {"role", "AXTextField"},
          {"placeholder", "Type here"},
          {"help", "not used"}},
         {{"id", "box1"}, {"role", "AXCheckBox"}, {"title", "One"}, {"value", 1}},
         {{"id", "box0"}, {"role", "AXCheckBox"}, {"title", "Zero"}, {"value", 0}},
         {{"id", "sel"},
          {"role", "AXRadioButton"},
          {"title", "Sel"},
          {"value", 1},
          {"selected", false}},
         {{"id", "unread"},
          {"role", "AXButton"},
          {"title", "U"},
          {"enabled", false},
          {"failing", json::array({"AXEnabled"})}},
         {{"id", "off"}, {"role", "AXButton"}, {"title", "Off"}, {"enabled", false}},
         {{"id", "opt"},
          {"role", "AXGroup"},
          {"title", "Opt"},
          {"dom", "ask-user-option-3"},
          {"identifier", "ax-id"},
          {"enabled", false}},
         {{"id", "axid"}, {"role", "AXGroup"}, {"identifier", "ax-id"}, {"enabled", false}}}}}));
  const auto nodes = collect("c");
  // The container is node 0, so nodes[i] is the i-th of the ten children below it.
  ASSERT_EQ(nodes.size(), 11u);
  EXPECT_EQ(nodes[1].node.name, "Short name");
  EXPECT_EQ(nodes[2].node.name, "From value");
  EXPECT_EQ(nodes[3].node.name, "Type here");
  EXPECT_TRUE(nodes[4].node.selected);
  EXPECT_FALSE(nodes[5].node.selected);
  // This radio button has value 1 but "selected" false, so the value counts only where AXSelected
  // cannot be read, as for the two check boxes.
  EXPECT_FALSE(nodes[6].node.selected) << "AXSelected, when it reads, decides";
  EXPECT_TRUE(nodes[7].node.enabled) << "an unreadable AXEnabled counts as enabled";
  EXPECT_FALSE(nodes[8].node.enabled);
  // The DOM identifier wins over the accessibility identifier when an element has both; the last
  // group has just the latter and uses it.
  EXPECT_EQ(nodes[9].node.identifier, "ask-user-option-3");
  EXPECT_FALSE(nodes[9].node.enabled) << "options by identifier have their state read";
  EXPECT_EQ(nodes[10].node.identifier, "ax-id");
  EXPECT_TRUE(nodes[10].node.enabled) << "a plain group's state is not read";
}

TEST_F(AccessibilityReaderTest, AFailingMultiReadFallsBackToSingleReads) {
  load(appWith({{"id", "b"},
                {"role", "AXButton"},
                {"title", "Go"},
                {"multiFails", true},
                {"failing", json::array({"AXDescription"})}}));
  const auto values =
      reader->attributes({"AXRole", "AXDescription", "AXTitle", "AXHelp"}, tree->element("b"));
  // The result has one entry per requested name, in the order asked. A failing attribute and an
  // absent one both leave an empty AXValue, so positions never shift.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], AXValue(std::string("AXButton")));
  EXPECT_EQ(values[1], AXValue());
  EXPECT_EQ(values[2], AXValue(std::string("Go")));
  EXPECT_EQ(values[3], AXValue());
  ASSERT_EQ(collect("b").size(), 1u);
  EXPECT_EQ(collect("b")[0].node.name, "Go");
}

TEST_F(AccessibilityReaderTest, PressableChoicesNeedThePressAction) {
  load(appWith({{"id", "c"},
                {"role", "AXGroup"},
                {"children",
                 {{{"id", "a"}, {"role", "AXButton"}, {"title", "A"}},
                  {{"id", "b"},
                   {"role", "AXButton"},
                   {"title", "B"},
                   {"actions", json::array({"AXShowMenu"})}},
                  {{"id", "d"}, {"role", "AXButton"}, {"title", "D"}, {"actionsFail", true}}}}}));
  const auto nodes = collect("c");
  // nodes[0] is the container, so the options are nodes 1 to 3.
  std::vector<DesktopChatChoiceParser::Node> options{nodes[1].node, nodes[2].node, nodes[3].node};
  const auto pressable = reader->pressableChoices(options, nodes);
  // B offers another action and D's action list cannot be read, so both are dropped. A lists no
  // actions in its JSON and still counts as pressable.
  ASSERT_EQ(pressable.size(), 1u);
  EXPECT_EQ(tree->idOf(pressable[0].element), "a");
  // A position is the index in the collected list: c is 0, a is 1, b is 2. The window was not
  // collected, so it has none.
  EXPECT_EQ(AccessibilityReader::position(tree->element("b"), nodes), 2u);
  EXPECT_FALSE(AccessibilityReader::position(tree->element("w"), nodes));
}

TEST_F(AccessibilityReaderTest, VisibleSizesAndURLs) {
  // Both sides must be larger than 1 point: 1 fails and 1.5 passes. A value that is missing or is
  // no size counts as visible.
  EXPECT_FALSE(AccessibilityReader::isVisibleSize(AXSize{1, 40}));
  EXPECT_FALSE(AccessibilityReader::isVisibleSize(AXSize{40, 1}));
  EXPECT_TRUE(AccessibilityReader::isVisibleSize(AXSize{1.5, 40}));
  EXPECT_TRUE(AccessibilityReader::isVisibleSize(AXValue()));
  EXPECT_TRUE(AccessibilityReader::isVisibleSize(AXOtherValue{}));

  load(appWith({{"id", "c"},
                {"role", "AXGroup"},
                {"children",
                 {{{"id", "u1"}, {"url", "https://ChatGPT.com/c/1?x=2"}},
                  {{"id", "u2"}, {"attributes", {{"AXURL", "about:srcdoc"}}}},
                  {{"id", "u3"}, {"attributes", {{"AXURL", "not a url"}}}},
                  {{"id", "u4"}, {"attributes", {{"AXURL", 4}}}}}}}));
  const auto u1 = reader->url(tree->element("u1"));
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->scheme, "https");
  // The host is lower-cased, and the query is no part of the path segments.
  EXPECT_EQ(u1->host, "chatgpt.com");
  EXPECT_EQ(u1->pathSegments, (std::vector<std::string>{"c", "1"}));
  ASSERT_TRUE(reader->url(tree->element("u2")));
  EXPECT_EQ(reader->url(tree->element("u2"))->absolute, "about:srcdoc");
  // Text that does not parse, a number in place of text, and a missing attribute all give no URL.
  EXPECT_FALSE(reader->url(tree->element("u3")));
  EXPECT_FALSE(reader->url(tree->element("u4")));
  EXPECT_FALSE(reader->url(tree->element("c")));
}

TEST_F(AccessibilityReaderTest, AReadSlowerThanTheTimeOutIsAbsentAfterIt) {
  load(appWith({{"id", "c"}, {"role", "AXGroup"}, {"cost", 0.4}}));
  // The time-out is set on the application element and holds for the elements below it.
  tree->setMessagingTimeout(tree->applicationElement(1), std::chrono::duration<double>(0.15));
  const auto before = clock.continuousNow();
  EXPECT_FALSE(tree->attribute(tree->element("c"), "AXRole"));
  // The call would take 0.4 s but is cut off at 0.15 s, and the clock moves by just that much.
  EXPECT_EQ(clock.continuousNow() - before, std::chrono::milliseconds(150));
  // A card not read completely before its deadline gives nothing.
  load(appWith(groupOf(10)));
  // At 0.01 s a call, 100 ms is too short for all ten elements, while one second is enough. Nodes
  // read before the deadline are thrown away, not returned.
  tree->setCostPerCall(0.01);
  EXPECT_TRUE(reader
                  ->collectNodes(tree->element("c"),
                                 clock.continuousNow() + std::chrono::milliseconds(100), false)
                  .empty());
  EXPECT_EQ(
      reader
          ->collectNodes(tree->element("c"), clock.continuousNow() + std::chrono::seconds(1), false)
          .size(),
      10u);
}

}  // namespace
}  // namespace zembrol
