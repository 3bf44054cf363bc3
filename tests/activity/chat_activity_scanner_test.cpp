/*
 * Checks how ChatActivityScanner finds running answers and multiple-choice questions in the
 * windows of chat apps, and how it presses an option. Tests load a JSON tree into a
 * FakeAccessibility, then call scan(), which gives questions with lasting ids, or inspect(), which
 * looks at one app and exposes the root element of each card. press() takes a question from an
 * earlier scan and compares it with the screen again. The scanner remembers ids, answered widgets
 * and switched processes between scans, so the order of calls within a test matters. Time comes
 * from a manual clock moved by simulated call costs.
 */
#include "activity/chat_activity_scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_accessibility.h"
#include "support/manual_clock.h"

namespace zembrol {
namespace {

using nlohmann::json;
using testing::FakeAccessibility;
using Kind = ChatActivityScanner::Kind;
using Source = ChatActivityScanner::ChatSurface::Source;
using App = ChatActivityScanner::Application;

// Each pid must equal the one in the fixture that the app is used with. kChatGPT, kVisualization
// and kSrcdoc differ in nothing but the pid, so the scanner sees them as separate processes of one
// app.
const App kClaude{101, "com.anthropic.claudefordesktop", Kind::claude};
const App kClaudeListBox{102, "com.anthropic.claudefordesktop", Kind::claude};
const App kChatGPT{202, "com.openai.chat", Kind::chatGPT};
const App kCodex{303, "com.openai.codex", Kind::chatGPTWebView};
const App kVisualization{404, "com.openai.chat", Kind::chatGPT};
const App kSrcdoc{505, "com.openai.chat", Kind::chatGPT};

// One app whose focused window holds `children`.
json appWith(std::int32_t pid, const json& children) {
  // As the window is the focused one, kinds that read a single window find it too.
  json window{{"id", "w"}, {"role", "AXWindow"}, {"children", children}};
  json app{{"pid", pid}, {"focusedWindow", "w"}, {"windows", json::array({window})}};
  return json{{"apps", json::array({app})}};
}

// Keys in `extra` replace the defaults, so a caller can override the role as well as add a title.
json button(const std::string& id, const json& extra = json::object()) {
  json b{{"id", id}, {"role", "AXButton"}};
  b.update(extra);
  return b;
}

std::vector<std::string> labels(const DesktopChatQuestion& question) {
  std::vector<std::string> out;
  for (const auto& option : question.options) out.push_back(option.label);
  return out;
}

// Holds one tree and one scanner at a time. Tests that only need to see an app's cards use
// inspect(); those about ids, answers or pressing go through scan().
class ChatActivityScannerTest : public ::testing::Test {
 protected:
  void load(const json& fixture) {
    tree = std::make_unique<FakeAccessibility>(fixture, clock);
    // A new scanner starts without memory of earlier scans, but `ids` runs on: a second load in
    // the same test does not begin at "id-1" again. Predictable ids let tests compare whole
    // strings.
    scanner = std::make_unique<ChatActivityScanner>(
        *tree, clock, [this] { return "id-" + std::to_string(++ids); });
  }
  void loadFixture(const std::string& name) { load(FakeAccessibility::fixture(name)); }
  ChatActivityScanner::Inspection inspect(const App& app) {
    return scanner->inspect(app.pid, app.bundleID, app.kind);
  }

  testing::ManualClock clock;
  std::unique_ptr<FakeAccessibility> tree;
  std::unique_ptr<ChatActivityScanner> scanner;
  int ids = 0;
};

TEST_F(ChatActivityScannerTest, ClaudeButtonCardInTheFocusedWindowOnly) {
  loadFixture("claude_button_card.json");
  // The fixture has a second window with another question. One result here shows that for Claude
  // the focused window alone is read.
  auto result = scanner->scan({kClaude});
  EXPECT_EQ(result.generating, std::set<AgentProvider>{AgentProvider::claudeCode});
  ASSERT_EQ(result.questions.size(), 1u);
  const DesktopChatQuestion& question = result.questions[0];
  EXPECT_EQ(question.id, "desktop-chat:id-1");
  EXPECT_EQ(question.provider, AgentProvider::claudeCode);
  EXPECT_EQ(question.bundleID, "com.anthropic.claudefordesktop");
  EXPECT_EQ(question.prompt, "Which database should we use?");
  EXPECT_EQ(labels(question), (std::vector<std::string>{"PostgreSQL", "SQLite", "Next"}));
  // The card's "Next" button is listed as an option after the answers. Option ids are positions
  // written as text, so the third one is "2".
  EXPECT_EQ(question.options[2].id, "2");

  // Without a focused window the main window is read instead.
  tree->change("app-101", "AXFocusedWindow", nullptr);
  // The same scanner now reads another window. The first question and its running answer are both
  // gone from the result, because each scan reports just what it finds.
  result = scanner->scan({kClaude});
  ASSERT_EQ(result.questions.size(), 1u);
  EXPECT_EQ(result.questions[0].prompt, "Deploy now or later?");
  EXPECT_TRUE(result.generating.empty());

  // A card outside a Claude chat page is no card.
  tree->change("web2", "url", json{{"url", "https://claude.ai/settings/profile"}});
  // The card itself is unchanged; just the address of the page around it is no longer a chat.
  EXPECT_TRUE(scanner->scan({kClaude}).questions.empty());
}

TEST_F(ChatActivityScannerTest, ClaudeListBoxIsPlacedByIdentity) {
  loadFixture("claude_list_box.json");
  const auto result = scanner->scan({kClaudeListBox});
  ASSERT_EQ(result.questions.size(), 1u);
  EXPECT_EQ(result.questions[0].prompt, "Pick a test runner");
  EXPECT_EQ(labels(result.questions[0]), (std::vector<std::string>{"Jest", "Vitest", "Submit"}));
  // Options are numbered from 0, so this is "Vitest".
  EXPECT_TRUE(result.questions[0].options[1].selected);
  // Its root is the list box, not the card around it.
  const auto inspection = inspect(kClaudeListBox);
  // scan() does not give the root element, so the same app is inspected directly.
  ASSERT_EQ(inspection.questions.size(), 1u);
  EXPECT_EQ(tree->idOf(inspection.questions[0].root), "listbox");
}

TEST_F(ChatActivityScannerTest, ChatGPTRadioCardAndItsStopButton) {
  loadFixture("chatgpt_radio_group.json");
  auto result = scanner->scan({kChatGPT});
  // `generating` holds providers, not processes, so two apps of one provider would give one entry.
  EXPECT_EQ(result.generating, std::set<AgentProvider>{AgentProvider::chatGPT});
  ASSERT_EQ(result.questions.size(), 1u);
  EXPECT_EQ(result.questions[0].prompt, "Which plan fits you?");
  EXPECT_EQ(labels(result.questions[0]), (std::vector<std::string>{"Monthly", "Yearly", "Submit"}));
  // The selection is read from the radio buttons and stored with each option; press() later relies
  // on it to notice a change.
  EXPECT_TRUE(result.questions[0].options[0].selected);
  EXPECT_FALSE(result.questions[0].options[1].selected);
}

TEST_F(ChatActivityScannerTest, StopButtonsPerApp) {
  // `what` is printed on failure, since the loop would otherwise not tell which row failed.
  struct Case {
    const char* what;
    Kind kind;
    json stop;
    bool generating;
  };
  // Claude accepts its stop label anywhere in a text, while ChatGPT needs the whole label to
  // match, ignoring case and outer blanks. The identifier counts for ChatGPT alone. A button must
  // also be enabled and larger than 1 x 1 point, but a size that cannot be read does not rule it
  // out.
  const std::vector<Case> cases{
      {"Claude: stop label among other words", Kind::claude,
       button("s", {{"title", "Please Stop generating now"}}), true},
      {"ChatGPT: the label among other words", Kind::chatGPT,
       button("s", {{"title", "Please stop generating now"}}), false},
      {"ChatGPT: an equal label", Kind::chatGPT, button("s", {{"help", " Stop Streaming "}}), true},
      {"ChatGPT: the composer's identifier", Kind::chatGPT,
       button("s", {{"dom", "composer-stop-button"}}), true},
      {"Claude: the identifier alone", Kind::claude, button("s", {{"dom", "composer-stop-button"}}),
       false},
      {"ChatGPT: the short word", Kind::chatGPT, button("s", {{"title", "Stop"}}), false},
      {"disabled", Kind::chatGPT, button("s", {{"title", "Stop streaming"}, {"enabled", false}}),
       false},
      {"1 x 1 point", Kind::chatGPT, button("s", {{"title", "Stop streaming"}, {"size", {1, 1}}}),
       false},
      {"unreadable size", Kind::chatGPT,
       button("s", {{"title", "Остановить генерацию"}, {"failing", {"AXSize"}}}), true},
  };
  for (const Case& c : cases) {
    // A fresh tree and scanner per row, so no row depends on the one before.
    load(appWith(1, json::array({c.stop})));
    EXPECT_EQ(scanner->inspect(1, "x", c.kind).generating, c.generating) << c.what;
  }
  // An app without windows reports nothing.
  load(json{{"apps", json::array({json{{"pid", 1}}})}});
  const auto none = scanner->scan({{1, "com.openai.chat", Kind::chatGPT}});
  EXPECT_TRUE(none.generating.empty());
  EXPECT_TRUE(none.questions.empty());
}

TEST_F(ChatActivityScannerTest, CodexAppCountsStopsOnlyInChatSurfaces) {
  loadFixture("codex_app_surfaces.json");
  // With everything enabled, one stop button in a web chat is enough to report a running answer.
  auto inspection = inspect(kCodex);
  EXPECT_TRUE(inspection.generating) << "a stop in a ChatGPT web chat";
  ASSERT_EQ(inspection.questions.size(), 1u);
  EXPECT_EQ(inspection.questions[0].prompt, "Which branch should I push to?");

  // The web chat's stop no longer counts, which leaves the stops on the other surfaces to be
  // judged alone.
  tree->change("chat-stop", "enabled", false);
  EXPECT_FALSE(inspect(kCodex).generating) << "desktop surface without a composer, other surface";
  // The field's placeholder is what marks it as the composer. The stop buttons did not change
  // between the two checks.
  tree->change("field", "placeholder", "Ask ChatGPT");
  EXPECT_TRUE(inspect(kCodex).generating) << "desktop surface with its composer";

  // A chat page under /codex is another web page: no stop and no card counts there.
  tree->change("field", "placeholder", "Search");
  tree->change("chat-stop", "enabled", true);
  tree->change("chat", "url", json{{"url", "https://chatgpt.com/codex/tasks"}});
  // The path is now under /codex, the stop is enabled and the field is no composer, so the address
  // alone decides. The card found at the start of the test disappears for the same reason.
  inspection = inspect(kCodex);
  EXPECT_FALSE(inspection.generating);
  EXPECT_TRUE(inspection.questions.empty());
}

TEST_F(ChatActivityScannerTest, ManualAccessibilityIsRetriedOnlyWhileItCannotComplete) {
  json fixture = FakeAccessibility::fixture("codex_app_surfaces.json");
  // Answers to successive calls of the switch, in order. After -25204 the next scan tries again;
  // after another result, even an error, it stops. The final 0 is left for the call made once the
  // process was forgotten.
  fixture["apps"][0]["manualAccessibility"] = {-25204, -25204, -25200, 0};
  load(fixture);
  // Five scans make three calls: two are retried, the third ends it and the last two scans make
  // none.
  for (int i = 0; i < 5; ++i) scanner->scan({kCodex});
  EXPECT_EQ(tree->manualAccessibilityCalls(303), 3) << "two -25204, then a final error";
  // The process is listed although its final answer was an error: the set says that the switch is
  // settled, not that it worked.
  EXPECT_EQ(scanner->accessibleWebViewPIDs(), std::set<std::int32_t>{303});
  // A scan without the process drops its record, so a new process with the same pid would be
  // switched again.
  scanner->scan({});
  EXPECT_TRUE(scanner->accessibleWebViewPIDs().empty()) << "a process no longer scanned";
  scanner->scan({kCodex});
  // The count belongs to the tree and goes on from 3, so 4 means one new call.
  EXPECT_EQ(tree->manualAccessibilityCalls(303), 4);
  // Only the Codex app is switched.
  load(FakeAccessibility::fixture("chatgpt_radio_group.json"));
  scanner->scan({kChatGPT});
  EXPECT_EQ(tree->manualAccessibilityCalls(202), 0);
}

TEST_F(ChatActivityScannerTest, SurfacesAndHosts) {
  const auto url = [](const char* text) { return WebURL::parse(text); };
  struct Case {
    const char* url;  // nullptr: none
    Source source;
    bool claudeChat;
  };
  // No address at all and the host "-" of the app scheme mean the desktop surface; another app
  // host does not. A web chat needs https, and its /codex paths are excluded whatever their case.
  // For Claude, /new and a chat, also one inside a project, are chat pages; a project page or the
  // start page is not.
  const std::vector<Case> cases{
      {nullptr, Source::desktop, false},
      {"app://-/index.html", Source::desktop, false},
      {"app://x/index.html", Source::other, false},
      {"https://chatgpt.com/", Source::webChat, false},
      {"https://chatgpt.com/c/12", Source::webChat, false},
      {"https://chatgpt.com/CODEX/x", Source::other, false},
      {"http://chatgpt.com/c/12", Source::other, false},
      {"https://claude.ai/chat/1", Source::other, true},
      {"https://claude.ai/new", Source::other, true},
      {"https://claude.ai/project/7/chat/1", Source::other, true},
      {"https://claude.ai/project/7", Source::other, false},
      {"https://claude.ai/", Source::other, false},
      {"about:srcdoc", Source::other, false},
  };
  for (const Case& c : cases) {
    // A null address stands for an element without a URL and skips parsing.
    const auto parsed = c.url ? url(c.url) : std::nullopt;
    EXPECT_EQ(ChatActivityScanner::surfaceSource(parsed), c.source) << (c.url ? c.url : "none");
    EXPECT_EQ(ChatActivityScanner::isClaudeWebChat(parsed), c.claudeChat)
        << (c.url ? c.url : "none");
  }
}

TEST_F(ChatActivityScannerTest, WhereEmbeddedQuestionsMaySit) {
  using S = ChatActivityScanner::ChatSurface;
  struct Case {
    S surface;
    bool done;
    Kind kind;
    bool can;
  };
  // A surface that is done takes no further question, and an `other` surface takes none at all. In
  // these rows the two flags matter by app: on the desktop surface chatGPT is refused when both
  // are set, while chatGPTWebView is accepted with the first set and the second clear. In a web
  // chat the second flag is enough to refuse.
  const std::vector<Case> cases{
      {{Source::webChat, false, false}, false, Kind::chatGPT, true},
      {{Source::webChat, false, false}, true, Kind::chatGPT, false},
      {{Source::other, false, false}, false, Kind::chatGPT, false},
      {{Source::desktop, false, false}, false, Kind::chatGPT, true},
      {{Source::desktop, false, false}, false, Kind::chatGPTWebView, false},
      {{Source::desktop, true, false}, false, Kind::chatGPTWebView, true},
      {{Source::desktop, false, true}, false, Kind::chatGPT, true},
      {{Source::desktop, true, true}, false, Kind::chatGPT, false},
      {{Source::webChat, false, true}, false, Kind::chatGPT, false},
      {{Source::desktop, false, true}, false, Kind::chatGPTWebView, false},
  };
  // The rows have no names, so the index is printed on failure.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ChatActivityScanner::canHoldEmbeddedQuestion(cases[i].surface, cases[i].done,
                                                           cases[i].kind),
              cases[i].can)
        << "case " << i;
  }
}

TEST_F(ChatActivityScannerTest, VisualizationWidgetsAndTheirAncestors) {
  loadFixture("embedded_visualization.json");
  auto result = scanner->scan({kVisualization});
  // The widget needs no Submit or Next button: its plain buttons are the options.
  ASSERT_EQ(result.questions.size(), 1u);
  EXPECT_EQ(result.questions[0].prompt, "Which chart should I draw?");
  EXPECT_EQ(labels(result.questions[0]), (std::vector<std::string>{"Bar", "Line", "Pie"}));

  // The label three levels up still marks it; four levels up does not, and then the widget
  // must say that the choice is sent.
  const auto nested = [](int levels) {
    // `levels` is the distance from the frame up to the labelled group. The loop starts at 1
    // because that group is itself one level: nested(3) puts two plain groups between them.
    json inner{{"id", "frame"},
               {"role", "AXWebArea"},
               {"url", "https://widgets.example/r"},
               {"children",
                json::array({json{{"role", "AXHeading"}, {"title", "Which chart?"}},
                             button("a", {{"title", "Bar"}}), button("b", {{"title", "Pie"}})})}};
    for (int i = 1; i < levels; ++i)
      inner = json{{"role", "AXGroup"}, {"children", json::array({inner})}};
    return json{{"role", "AXGroup"},
                {"description", "Interactive visualization"},
                {"children", json::array({inner})}};
  };
  load(appWith(9, json::array({nested(3)})));
  EXPECT_EQ(scanner->inspect(9, "com.openai.chat", Kind::chatGPT).questions.size(), 1u);
  load(appWith(9, json::array({nested(4)})));
  // The frame has no text saying that the choice is sent, so once the label is out of reach
  // nothing marks it as a question.
  EXPECT_TRUE(scanner->inspect(9, "com.openai.chat", Kind::chatGPT).questions.empty());
  // Claude does not look for widgets.
  load(appWith(9, json::array({nested(1)})));
  // Even with the label directly above the frame, where ChatGPT would accept it.
  EXPECT_TRUE(
      scanner->inspect(9, "com.anthropic.claudefordesktop", Kind::claude).questions.empty());
}

TEST_F(ChatActivityScannerTest, SrcdocFramesMustSayTheChoiceIsSent) {
  loadFixture("srcdoc_frame.json");
  auto result = scanner->scan({kSrcdoc});
  ASSERT_EQ(result.questions.size(), 1u);
  EXPECT_EQ(result.questions[0].prompt, "Pick a colour for the banner");
  // The options and the heading stay as they were; losing this one sentence is enough to lose the
  // question.
  tree->change("note", "value", "Thanks for reading.");
  EXPECT_TRUE(scanner->scan({kSrcdoc}).questions.empty());
}

TEST_F(ChatActivityScannerTest, AnsweredWidgetsStayAnsweredWhileTheirProcessRuns) {
  loadFixture("embedded_visualization.json");
  auto result = scanner->scan({kVisualization});
  ASSERT_EQ(result.questions.size(), 1u);
  // The press goes to "Line", the second option. Its success is what records the widget as
  // answered.
  EXPECT_TRUE(scanner->press(result.questions[0], result.questions[0].options[1]));
  EXPECT_EQ(tree->presses(), std::vector<std::string>{"b-line"});
  EXPECT_EQ(scanner->answeredWidgetCount(), 1u);
  // The tree still holds the widget with its buttons, so the scanner's own record is what hides
  // it.
  EXPECT_TRUE(scanner->scan({kVisualization}).questions.empty()) << "still on screen, answered";
  // Answers are kept by pid. This list has pid 202 but not 404, so the answer given in 404 is
  // dropped, although both apps share one bundle id.
  scanner->scan({kChatGPT});  // the widget's process is gone from the list
  EXPECT_EQ(scanner->answeredWidgetCount(), 0u);
  // With the record gone, the unchanged widget counts as an open question again.
  EXPECT_EQ(scanner->scan({kVisualization}).questions.size(), 1u);
}

TEST_F(ChatActivityScannerTest, AnsweredWidgetsAreCappedAt24) {
  // 25 conversations, each with one widget in its own window; answer them all.
  json windows = json::array();
  // The number goes into the ids and the prompt, so no two widgets are equal and each answer is
  // recorded separately.
  for (int i = 0; i < 25; ++i) {
    const std::string n = std::to_string(i);
    windows.push_back(
        {{"id", "w" + n},
         {"role", "AXWindow"},
         {"children",
          json::array({json{{"id", "viz" + n},
                            {"role", "AXWebArea"},
                            {"description", "Interactive visualization"},
                            {"children", json::array({json{{"role", "AXHeading"},
                                                           {"title", "Question " + n + "?"}},
                                                      button("a" + n, {{"title", "Yes"}}),
                                                      button("b" + n, {{"title", "No"}})})}}})}});
  }
  // No focused window is named: for ChatGPT all 25 windows are read, and each gives its own
  // question.
  load(json{{"apps", json::array({json{{"pid", 9}, {"windows", windows}}})}});
  const App app{9, "com.openai.chat", Kind::chatGPT};
  std::string firstAnswered;
  for (int answered = 0; answered < 25; ++answered) {
    auto result = scanner->scan({app});
    // Each answer hides one widget: 25 questions in the first round, 1 in the last. The cap is not
    // passed before the 25th press, so nothing comes back during the loop.
    ASSERT_EQ(result.questions.size(), static_cast<std::size_t>(25 - answered));
    // Kept to show later that the record dropped is the first one made and not some other.
    if (answered == 0) firstAnswered = result.questions[0].prompt;
    ASSERT_TRUE(scanner->press(result.questions[0], result.questions[0].options[0]));
  }
  // The 25th answer pushed out the first: 25 - 1 = 24.
  EXPECT_EQ(scanner->answeredWidgetCount(), 24u);
  // The oldest answer was forgotten: its widget shows again.
  const auto result = scanner->scan({app});
  ASSERT_EQ(result.questions.size(), 1u);
  EXPECT_EQ(result.questions[0].prompt, firstAnswered);
}

TEST_F(ChatActivityScannerTest, QuestionsKeepTheirIdWhileTheCardStays) {
  loadFixture("chatgpt_radio_group.json");
  const std::string id = scanner->scan({kChatGPT}).questions.at(0).id;
  // The second scan matches the card with the one it knows and reuses the id, so a caller can
  // follow a question across scans.
  EXPECT_EQ(scanner->scan({kChatGPT}).questions.at(0).id, id);
  tree->change("r-monthly", "value", 0);
  tree->change("r-yearly", "value", 1);
  // Both radio buttons were changed, as a real group does, so exactly one is selected at the time
  // of the scan.
  auto question = scanner->scan({kChatGPT}).questions.at(0);
  EXPECT_EQ(question.id, id) << "a new selection is the same card";
  EXPECT_TRUE(question.options[1].selected);
  tree->change("r-yearly", "title", "Every year");
  // A new option label makes it another question: an answer chosen for the old wording must not
  // reach the new one.
  EXPECT_NE(scanner->scan({kChatGPT}).questions.at(0).id, id);
  tree->change("q", "title", "Which plan suits you?");
  const std::string next = scanner->scan({kChatGPT}).questions.at(0).id;
  tree->change("q", "title", "Which plan fits you?");
  // Going back to the first wording changes the prompt again, so the id must differ from the one
  // just before.
  EXPECT_NE(scanner->scan({kChatGPT}).questions.at(0).id, next);
}

TEST_F(ChatActivityScannerTest, TwoEqualCardsOnScreenKeepTwoIds) {
  json fixture = FakeAccessibility::fixture("chatgpt_radio_group.json");
  // A copy of the whole window, given its own ids below, because the fake finds elements by id and
  // a repeated id would be ambiguous.
  json second = fixture["apps"][0]["windows"][0];
  second["id"] = "w2";
  second["children"][0]["id"] = "content2";
  second["children"][0]["children"][0]["id"] = "card2";
  second["children"][0]["children"][0]["children"] = json::array(
      {json{{"role", "AXHeading"}, {"title", "Which plan fits you?"}},
       json{{"role", "AXRadioGroup"},
            {"children",
             json::array({json{{"role", "AXRadioButton"}, {"title", "Monthly"}, {"value", 1}},
                          json{{"role", "AXRadioButton"}, {"title", "Yearly"}}})}},
       json{{"role", "AXButton"}, {"title", "Submit"}}});
  // Keeps just the card and drops whatever else the copied window held beside it.
  second["children"][0]["children"] = json::array({second["children"][0]["children"][0]});
  fixture["apps"][0]["windows"].push_back(second);
  load(fixture);
  // The cards have the same prompt and options, so their content cannot tell them apart. The
  // second pass shows that neither takes over the other's id and that no third id is made.
  for (int scan = 0; scan < 2; ++scan) {
    const auto questions = scanner->scan({kChatGPT}).questions;
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].id, "desktop-chat:id-1");
    EXPECT_EQ(questions[1].id, "desktop-chat:id-2");
  }
}

TEST_F(ChatActivityScannerTest, ClimbingFromAnAnchor) {
  // The prefix keeps the ids of two groups in one tree apart.
  const auto radios = [](const std::string& prefix, const std::string& a, const std::string& b) {
    return json{{"role", "AXRadioGroup"},
                {"id", prefix + "group"},
                {"children", json::array({json{{"role", "AXRadioButton"}, {"title", a}},
                                          json{{"role", "AXRadioButton"}, {"title", b}}})}};
  };
  const json question{{"role", "AXHeading"}, {"title", "Which size fits?"}};
  // The card's own level gives the question; a wider level with another question is a
  // neighbour and ends the climb with the first.
  json card{{"id", "card"},
            {"role", "AXGroup"},
            {"children", json::array({question, radios("a", "S", "M")})}};
  // A complete card of its own, with its own question, placed beside the first.
  json other{{"role", "AXGroup"},
             {"children", json::array({json{{"role", "AXHeading"}, {"title", "Which colour?"}},
                                       radios("b", "Red", "Blue")})}};
  load(appWith(
      1, json::array({json{
             {"id", "outer"}, {"role", "AXGroup"}, {"children", json::array({card, other})}}})));
  auto inspection = scanner->inspect(1, "com.openai.chat", Kind::chatGPT);
  ASSERT_EQ(inspection.questions.size(), 1u) << "the surface is done after its first question";
  EXPECT_EQ(inspection.questions[0].prompt, "Which size fits?");
  // The climb looked at "outer" too, met the second question there and kept the level below.
  EXPECT_EQ(tree->idOf(inspection.questions[0].root), "card");

  // The same question one level up, with a Submit button: the climb ends there, with that
  // level's question.
  json upper{
      {"id", "upper"},
      {"role", "AXGroup"},
      {"children", json::array({json{{"role", "AXGroup"},
                                     {"children", json::array({question, radios("a", "S", "M")})}},
                                button("submit", {{"title", "Submit"}})})}};
  load(appWith(1, json::array({upper})));
  inspection = scanner->inspect(1, "com.openai.chat", Kind::chatGPT);
  ASSERT_EQ(inspection.questions.size(), 1u);
  // Both levels give the same prompt, so the wider one wins. Its root takes in the Submit button,
  // which becomes the third choice after S and M.
  EXPECT_EQ(tree->idOf(inspection.questions[0].root), "upper");
  EXPECT_EQ(inspection.questions[0].choices.size(), 3u);

  // At most six levels: a prompt seven levels above the anchor is never reached.
  const auto deep = [&](int wraps) {
    // The question and "Next" sit in the outermost group, `wraps` + 1 levels above the radio
    // group: deep(5) puts them at the sixth level, deep(6) at the seventh.
    json inner = radios("d", "S", "M");
    for (int i = 0; i < wraps; ++i)
      inner = json{{"role", "AXGroup"}, {"children", json::array({inner})}};
    return json{{"role", "AXGroup"},
                {"children", json::array({question, inner, button("n", {{"title", "Next"}})})}};
  };
  load(appWith(1, json::array({deep(5)})));
  EXPECT_EQ(scanner->inspect(1, "com.openai.chat", Kind::chatGPT).questions.size(), 1u);
  load(appWith(1, json::array({deep(6)})));
  EXPECT_TRUE(scanner->inspect(1, "com.openai.chat", Kind::chatGPT).questions.empty())
      << "the question and its Next are a seventh level up";
}

TEST_F(ChatActivityScannerTest, ABigCardIsNoQuestion) {
  // The heading and the radio group are the first two of the 84 children, so 82 texts are added to
  // fill up the card.
  json children = json::array(
      {json{{"role", "AXHeading"}, {"title", "Which size fits?"}},
       json{{"role", "AXRadioGroup"},
            {"children", json::array({json{{"role", "AXRadioButton"}, {"title", "S"}},
                                      json{{"role", "AXRadioButton"}, {"title", "M"}}})}}});
  while (children.size() < 84) children.push_back({{"role", "AXStaticText"}, {"value", "x"}});
  // 1 card + 84 children + 2 radios = 87 elements.
  load(appWith(1, json::array({json{{"role", "AXGroup"}, {"children", children}}})));
  EXPECT_TRUE(scanner->inspect(1, "com.openai.chat", Kind::chatGPT).questions.empty());
  // Removes two filler texts from the end; the question and its radio buttons stay. That leaves 1
  // + 82 + 2 = 85, the largest card that is read.
  children.erase(children.end() - 2, children.end());
  load(appWith(1, json::array({json{{"role", "AXGroup"}, {"children", children}}})));
  EXPECT_EQ(scanner->inspect(1, "com.openai.chat", Kind::chatGPT).questions.size(), 1u)
      << "85 elements";
}

TEST_F(ChatActivityScannerTest, HeadingsClimbAtMostFourAncestors) {
  // `wraps` is the number of steps from the heading up to the widget's group. That group is the
  // last step, so the loop adds one group fewer: widget(4) has three between them.
  const auto widget = [](int wraps) {
    json heading{{"role", "AXHeading"}, {"title", "Which plan?"}};
    for (int i = 1; i < wraps; ++i)
      heading = json{{"role", "AXGroup"}, {"children", json::array({heading})}};
    return json{{"role", "AXGroup"},
                {"children", json::array({heading,
                                          json{{"role", "AXStaticText"},
                                               {"value", "Your choice will be sent as a message"}},
                                          button("a", {{"title", "Basic"}}),
                                          button("b", {{"title", "Pro"}})})}};
  };
  load(appWith(1, json::array({widget(4)})));
  EXPECT_EQ(scanner->inspect(1, "com.openai.chat", Kind::chatGPT).questions.size(), 1u);
  load(appWith(1, json::array({widget(5)})));
  // The text and both buttons are the same as before; the heading is just one ancestor too deep to
  // belong to them.
  EXPECT_TRUE(scanner->inspect(1, "com.openai.chat", Kind::chatGPT).questions.empty());
}

TEST_F(ChatActivityScannerTest, WalkBudgets) {
  // Siblings without names or children: they form no card, so the number of reads shows how far
  // the walk came.
  const auto flat = [](int count) {
    json children = json::array();
    for (int i = 0; i < count; ++i) children.push_back({{"role", "AXGroup"}});
    return children;
  };
  // Claude: the focused and main window reads, then one read per visited node.
  load(appWith(1, flat(3000)));
  // The result does not matter here, just the reads it cost. Calls cost no time in this part, so
  // the node limit stops the walk and not the clock.
  scanner->inspect(1, "x", Kind::claude);
  EXPECT_EQ(tree->reads(), 2 + 1800) << "at most 1800 nodes";

  load(appWith(1, flat(3000)));
  tree->setCostPerCall(0.001);
  scanner->inspect(1, "x", Kind::claude);
  // At 0.001 s a read, 0.55 s allow 550 nodes, well below the limit of 1800. The two window reads
  // come on top, so the budget starts after them.
  EXPECT_EQ(tree->reads(), 2 + 550) << "0.55 s";

  load(appWith(1, flat(3000)));
  tree->setCostPerCall(0.001);
  scanner->inspect(1, "x", Kind::chatGPTWebView);
  // The same tree and cost, but a longer budget: 0.85 / 0.001 = 850 nodes.
  EXPECT_EQ(tree->reads(), 4 + 850)
      << "0.85 s for the Codex app (after the switch and 3 window reads)";

  // A read slower than the messaging time-out comes back empty after 0.15 s: the node's
  // multi-read and the two single reads it falls back to.
  load(appWith(1, json::array({json{{"role", "AXGroup"}, {"cost", 1.0}}})));
  const auto before = clock.continuousNow();
  scanner->inspect(1, "x", Kind::claude);
  // Three reads cut off at 150 ms make 450 ms, where waiting for each in full would take 3 s.
  EXPECT_EQ(clock.continuousNow() - before, std::chrono::milliseconds(3 * 150));
}

TEST_F(ChatActivityScannerTest, QuestionBudgets) {
  // Each phase gets its own budget: a card that costs more to read than 0.43 s gives none.
  loadFixture("chatgpt_radio_group.json");
  // The cost is set after loading because each load makes a new tree. At 0.015 s a call the card
  // is read in time; at twice that it is not, and no partial question is returned.
  tree->setCostPerCall(0.015);
  EXPECT_EQ(inspect(kChatGPT).questions.size(), 1u);
  tree->setCostPerCall(0.03);
  EXPECT_TRUE(inspect(kChatGPT).questions.empty());

  loadFixture("embedded_visualization.json");
  // A widget has a smaller budget of its own, so a cost of 0.025 s is already too much here, less
  // than the 0.03 s used for the card above.
  tree->setCostPerCall(0.015);
  EXPECT_EQ(inspect(kVisualization).questions.size(), 1u);
  tree->setCostPerCall(0.025);
  EXPECT_TRUE(inspect(kVisualization).questions.empty()) << "the widget takes longer than 0.3 s";
}

TEST_F(ChatActivityScannerTest, PressChecksTheCardAgain) {
  loadFixture("chatgpt_radio_group.json");
  const DesktopChatQuestion question = scanner->scan({kChatGPT}).questions.at(0);

  // The id is changed both in the option and in the question that holds it. Otherwise the press
  // would be refused because the option is not one of the question's, and the number check would
  // not be reached.
  DesktopChatQuestion::Option wrongId = question.options[1];
  wrongId.id = "1x";
  DesktopChatQuestion withWrongId = question;
  withWrongId.options[1] = wrongId;
  EXPECT_FALSE(scanner->press(withWrongId, wrongId)) << "not a decimal integer";
  // Same id and label as the real option, but marked as selected, which the real one is not: an
  // option must match in all its fields.
  EXPECT_FALSE(scanner->press(question, {"1", "Yearly", true})) << "not one of its options";
  DesktopChatQuestion unknown = question;
  unknown.id = "desktop-chat:unknown";
  // The content still fits the card on screen, but no question was given out under this id.
  EXPECT_FALSE(scanner->press(unknown, unknown.options[1]));

  // One change made on screen between the scan and the press.
  struct Change {
    const char* id;
    const char* key;
    json value;
  };
  // The prompt, the label of the option and its selection are changed in turn. Each alone must
  // stop the press, as the user decided on what was shown before.
  for (const Change& change : std::vector<Change>{{"q", "title", "Which plan suits you?"},
                                                  {"r-yearly", "title", "Annual"},
                                                  {"r-yearly", "value", 1}}) {
    // Loads the tree again so that one change does not add to the next, and so that the list of
    // presses starts empty.
    loadFixture("chatgpt_radio_group.json");
    const DesktopChatQuestion seen = scanner->scan({kChatGPT}).questions.at(0);
    tree->change(change.id, change.key, change.value);
    EXPECT_FALSE(scanner->press(seen, seen.options[1])) << change.id << " " << change.key;
    // A false result alone would not prove that the button was left alone.
    EXPECT_TRUE(tree->presses().empty());
  }

  loadFixture("chatgpt_radio_group.json");
  const DesktopChatQuestion seen = scanner->scan({kChatGPT}).questions.at(0);
  // The same steps without a change in between succeed, so the refusals above come from the
  // changes.
  EXPECT_TRUE(scanner->press(seen, seen.options[1]));
  EXPECT_EQ(tree->presses(), std::vector<std::string>{"r-yearly"});
  EXPECT_EQ(scanner->answeredWidgetCount(), 0u) << "a card, not a widget";
}

}  // namespace
}  // namespace zembrol
