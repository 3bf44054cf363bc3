/*
 * Checks the functions that turn an approval request into what a card shows: its buttons, texts,
 * previews, countdown and colours. The tests take a request from the fixture's helpers, change the
 * fields that matter and compare the result with literal values, without building a card.
 * actionItems is the centre: it filters and orders the offered decisions, and its list is then
 * handed to accessibilitySummary. Time is passed in as an argument, so countdowns and wording are
 * tested at a fixed moment. The tests share no changing state and can run in any order.
 */
#include "approval/approval_card_values.h"

#include <gtest/gtest.h>

#include "approval/panel_style.h"
#include "card_fixture.h"
#include "model/agent_action_wording.h"
#include "model/risk_classifier.h"

namespace zembrol {
namespace {

using testing::commandRequest;
using testing::optionAnswer;
using testing::questionRequest;

// A fixed moment, 500000 hours after the clock's epoch. Deadlines below are counted from it, so
// results do not depend on when the tests run.
const Date kNow = Date(std::chrono::hours(500000));

// Reduces the items to their titles, so that one comparison covers their number, order and
// wording.
std::vector<std::string> titles(const std::vector<ActionItem>& items) {
  std::vector<std::string> out;
  for (const ActionItem& item : items) out.push_back(item.title);
  return out;
}

TEST(ActionItems, LowRiskOfferGivesDenyThenAllowOnceThenTheSessionWord) {
  const auto items = actionItems(commandRequest("ls", RequestRisk::low), kNow);
  // The session title is looked up with the same provider and moment that actionItems gets,
  // because the wording may depend on both. With another moment the two could disagree.
  const auto words = AgentActionWording::words(AgentProvider::claudeCode, kNow);
  // ASSERT and not EXPECT, because the lines below index the list and would read past its end if
  // an item were missing.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(titles(items), (std::vector<std::string>{"Deny", "Allow once", words.session}));
  EXPECT_EQ(items[0].kind, PanelButtonKind::deny());
  EXPECT_EQ(items[1].kind, PanelButtonKind::primary(AgentProvider::claudeCode));
  EXPECT_EQ(items[2].kind, PanelButtonKind::tinted(AgentProvider::claudeCode));
  for (int i = 0; i < 3; ++i) {
    // The id is the item's place in the finished list, counted from 0.
    EXPECT_EQ(items[i].id, i);
    EXPECT_TRUE(items[i].flexible);
    EXPECT_EQ(items[i].spoken, items[i].title);
  }
  EXPECT_EQ(items[0].decision, AgentDecision::deny());
  EXPECT_EQ(items[2].decision, AgentDecision::allowForSession());
}

TEST(ActionItems, RiskyRequestsGiveDenyAndAllowEqualWeightAndOfferNoSession) {
  for (RequestRisk risk : {RequestRisk::high, RequestRisk::destructive}) {
    SCOPED_TRACE(std::string(rawValue(risk)));
    const auto items = actionItems(commandRequest("rm -rf /tmp/x", risk), kNow);
    // The comparison is exact, so a session button slipping in as a third item fails here. It also
    // guards the two index reads that follow.
    ASSERT_EQ(titles(items), (std::vector<std::string>{"Deny", "Allow once"}));
    EXPECT_TRUE(items[0].flexible);
    EXPECT_TRUE(items[1].flexible);
  }
}

TEST(ActionItems, DenyOfferedLastOrTwiceGivesOneDenyFirst) {
  // The first offer checks that Deny is moved to the front, the second that a repeated Deny is
  // dropped. Allow once must survive both.
  const std::vector<std::vector<AgentDecision>> offers{
      {AgentDecision::allowOnce(), AgentDecision::deny()},
      {AgentDecision::deny(), AgentDecision::allowOnce(), AgentDecision::deny()},
  };
  for (const auto& offer : offers) {
    auto request = commandRequest();
    request.availableDecisions = offer;
    EXPECT_EQ(titles(actionItems(request, kNow)), (std::vector<std::string>{"Deny", "Allow once"}));
  }
}

TEST(ActionItems, CancelReadsCancelOnCommandsAndTheSkipWordOnQuestions) {
  // The title follows the request type, but the button kind is skip and the width is not flexible
  // in all four rows.
  const struct {
    AgentRequestType type;
    std::string title;
  } cases[] = {
      {AgentRequestType::bashCommand, "Cancel"},
      {AgentRequestType::singleChoice, "Skip"},
      {AgentRequestType::multipleChoice, "Skip"},
      {AgentRequestType::freeText, "Skip"},
  };
  for (const auto& c : cases) {
    auto request = commandRequest();
    request.requestType = c.type;
    request.availableDecisions = {AgentDecision::cancel()};
    const auto items = actionItems(request, kNow);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, c.title);
    EXPECT_EQ(items[0].kind, PanelButtonKind::skip());
    EXPECT_FALSE(items[0].flexible);
  }
}

TEST(ActionItems, AnswersByShape) {
  auto request = questionRequest({"Yes", "No"});
  // Three answers that give no usable title: an empty list, a number where text is expected, and a
  // bare string where an object with "answers" is expected. They must be left out, not shown as
  // blank buttons.
  const AgentDecision emptyAnswers =
      AgentDecision::answer({{"Q", JSONValue(JSONValue::Object{{"answers", JSONValue::Array{}}})}});
  const AgentDecision numberFirst = optionAnswer("Q", JSONValue(3));
  const AgentDecision notAnObject = AgentDecision::answer({{"Q", JSONValue("Yes")}});
  request.availableDecisions.push_back(emptyAnswers);
  request.availableDecisions.push_back(numberFirst);
  request.availableDecisions.push_back(notAnObject);
  // The typed answer is left out of the buttons as well; typedAnswerDecision finds it separately.
  // The permission grant and the offer to open the agent give no button here either.
  request.availableDecisions.push_back(AgentDecision::typedAnswerTemplate("Which one?"));
  request.availableDecisions.push_back(AgentDecision::grantPermissions(JSONValue(), false));
  request.availableDecisions.push_back(AgentDecision::openInAgent());
  request.availableDecisions.push_back(AgentDecision::cancel());
  const auto items = actionItems(request, kNow);
  ASSERT_EQ(titles(items), (std::vector<std::string>{"Yes", "No", "Skip"}));
  EXPECT_EQ(items[0].kind, PanelButtonKind::tinted(AgentProvider::claudeCode));
  EXPECT_EQ(items[1].kind, PanelButtonKind::deny());  // a plain refusal looks like deny
  EXPECT_TRUE(items[1].flexible);
  // Cancel is the last decision offered, yet gets id 2. Ids count the buttons made, not the
  // offers, so an id must not be used as an index into availableDecisions.
  EXPECT_EQ(items[2].id, 2);
}

TEST(ActionItems, AnswerTitlesAreSanitised) {
  const auto request = questionRequest({"Go\u202Eahead"});
  // U+202E makes the text after it run from right to left, which could disguise a title. It is
  // replaced by its visible code, not removed, so the reader can tell that something was there.
  EXPECT_EQ(actionItems(request, kNow).at(0).title, "Go⟦U+202E⟧ahead");
}

TEST(TypedAnswerDecision, FindsTheTemplateAmongTheOffers) {
  auto request = questionRequest({"A"});
  EXPECT_FALSE(typedAnswerDecision(request));
  request.availableDecisions.push_back(AgentDecision::typedAnswerTemplate("Which one?"));
  // An empty optional is unequal to any value, so this also proves that a template was found.
  EXPECT_EQ(typedAnswerDecision(request), AgentDecision::typedAnswerTemplate("Which one?"));
}

// Dereferences the result unchecked, so it is meant for literals that are known to parse.
JSONValue parse(const char* text) { return *JSONValue::parse(text); }

// The ticked options of a multi-select question go back as one answer, in the order given.
TEST(CombinedAnswer, JoinsChosenOptionsOfOneQuestionIntoOneAnswer) {
  // Builds the expected decision from a JSON list, giving the answer the same shape of question,
  // object and "answers" list that combinedAnswer has to produce.
  const auto answers = [](const std::string& question, const char* list) {
    return AgentDecision::answer(
        {{question, JSONValue(JSONValue::Object{{"answers", *JSONValue::parse(list)}})}});
  };
  // Combining is all or nothing: one entry that is for another question, has no text or is not an
  // answer gives nullopt, even next to a good one. The row "c", "a", "b" shows that the list is
  // neither sorted nor put back into offer order.
  const struct {
    const char* name;
    std::vector<AgentDecision> chosen;
    std::optional<AgentDecision> combined;
  } cases[] = {
      {"one", {optionAnswer("Q", JSONValue("a"))}, answers("Q", R"(["a"])")},
      {"three in order",
       {optionAnswer("Q", JSONValue("c")), optionAnswer("Q", JSONValue("a")),
        optionAnswer("Q", JSONValue("b"))},
       answers("Q", R"(["c","a","b"])")},
      {"none", {}, std::nullopt},
      {"another question",
       {optionAnswer("Q", JSONValue("a")), optionAnswer("R", JSONValue("b"))},
       std::nullopt},
      {"the typed template", {AgentDecision::typedAnswerTemplate("Q")}, std::nullopt},
      {"not an answer", {optionAnswer("Q", JSONValue("a")), AgentDecision::cancel()}, std::nullopt},
      {"an answer that is no text", {optionAnswer("Q", JSONValue(3))}, std::nullopt},
      {"an empty answer map", {AgentDecision::answer({})}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(combinedAnswer(c.chosen), c.combined);
  }

  auto multi = questionRequest({"a", "b"});
  EXPECT_FALSE(isMultipleChoice(multi));
  multi.requestType = AgentRequestType::multipleChoice;
  EXPECT_TRUE(isMultipleChoice(multi));
  // The type stays multipleChoice here, so the result turns on the offers alone: deny and
  // openInAgent are not options that can be ticked.
  multi.availableDecisions = {AgentDecision::deny(), AgentDecision::openInAgent()};
  EXPECT_FALSE(isMultipleChoice(multi)) << "no option to choose";
}

TEST(OptionDescriptions, ReadTheFirstQuestionOfThePayload) {
  // A tool_input with questions is used before the top level, and an empty one is passed over.
  // From there the first question alone counts: if it has no options, the second is not tried. An
  // entry needs a text label and a non-empty text description, otherwise it is skipped without
  // spoiling its neighbours.
  const struct {
    const char* name;
    const char* payload;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"tool_input",
       R"({"tool_input":{"questions":[{"options":[{"label":"A","description":"first"}]}]}})",
       {{"A", "first"}}},
      {"empty tool_input falls back",
       R"({"tool_input":{},"questions":[{"options":[{"label":"B","description":"top"}]}]})",
       {{"B", "top"}}},
      {"tool_input wins over top level",
       R"({"tool_input":{"questions":[{"options":[{"label":"A","description":"inner"}]}]},"questions":[{"options":[{"label":"B","description":"outer"}]}]})",
       {{"A", "inner"}}},
      {"empty and non-string descriptions are skipped",
       R"({"questions":[{"options":[{"label":"A","description":""},{"label":"B","description":3},{"label":"C"},{"label":4,"description":"x"},{"label":"D","description":"d"}]}]})",
       {{"D", "d"}}},
      {"a repeated label keeps the later",
       R"({"questions":[{"options":[{"label":"A","description":"one"},{"label":"A","description":"two"}]}]})",
       {{"A", "two"}}},
      {"empty questions", R"({"questions":[]})", {}},
      {"first question without options",
       R"({"questions":[{"question":"x"},{"options":[{"label":"A","description":"a"}]}]})",
       {}},
      {"not an object", R"(["questions"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request offers just "A", while some rows expect "B" or "D". The map comes from the
    // payload and is not matched against the offers.
    auto request = questionRequest({"A"});
    request.providerPayload = parse(c.payload);
    EXPECT_EQ(optionDescriptions(request), c.expected);
  }
}

TEST(LongSummary, CountsSanitisedCharactersAndLines) {
  // Three of these joined by two line feeds make 3 * 46 + 2 = 140 characters, exactly at both
  // limits, so the summary is not yet long.
  const std::string line46(46, 'a');
  // A summary is long above 140 characters or above 3 lines. "a\n\nb\n" has 5 characters, but its
  // three line feeds make 4 lines. U+200B is counted as the 8 characters of ⟦U+200B⟧, so 133 + 8 =
  // 141 is long. The letter e with its combining accent is one character, so 139 + 1 = 140 is not.
  const struct {
    const char* name;
    std::string summary;
    bool longSummary;
    std::size_t lines;
    std::size_t characters;
  } cases[] = {
      {"140 characters on 3 lines", line46 + "\n" + line46 + "\n" + line46, false, 3, 140},
      {"141 on one line", std::string(141, 'x'), true, 1, 141},
      {"3 lines and a trailing line feed", "a\n\nb\n", true, 4, 5},
      {"an invisible character counts in its visible form", std::string(133, 'x') + "\u200B", true,
       1, 141},
      {"grapheme clusters count once", std::string(139, 'x') + "e\u0301", false, 1, 140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = commandRequest(c.summary);
    EXPECT_EQ(isLongSummary(request), c.longSummary);
    const SummaryCounts counts = summaryCounts(request);
    EXPECT_EQ(counts.lines, c.lines);
    EXPECT_EQ(counts.characters, c.characters);
  }
  // One line takes the singular; the next call differs in that count alone and takes the plural.
  EXPECT_EQ(longCommandNotice({1, 141}),
            "Long command: 1 line, 141 characters. Show it in full before you allow it.");
  EXPECT_EQ(longCommandNotice({2, 141}),
            "Long command: 2 lines, 141 characters. Show it in full before you allow it.");
  EXPECT_FALSE(isLongSummary(questionRequest({"A"})));
}

// What a file write will write: its content, or its change line by line, bounded whatever the
// file's size, and nothing for input that is not a write.
TEST(WritePreview, ShowsTheContentOrTheChangeBounded) {
  using Object = JSONValue::Object;
  const auto s = [](std::string text) { return JSONValue(std::move(text)); };
  JSONValue::Array tenEdits;
  // Ten pairs, a0 to b0 up to a9 to b9. The preview shows the first eight, parted by blank lines,
  // and sums up the other two in a closing line.
  for (int i = 0; i < 10; ++i) {
    tenEdits.push_back(JSONValue(Object{{"old_string", s("a" + std::to_string(i))},
                                        {"new_string", s("b" + std::to_string(i))}}));
  }
  // In a change, the old lines come first with "- " and the new ones follow with "+ ", so a
  // two-line old text gives two "- " lines. An empty new_string adds no "+ " line at all. Input
  // without usable text gives no preview, not an empty one.
  const struct {
    const char* name;
    std::string tool;
    JSONValue input;
    std::optional<WritePreview::Kind> kind;
    std::string text;
  } cases[] = {
      {"new content", "Write",
       JSONValue(Object{{"file_path", s("x")}, {"content", s("int main() {}\n")}}),
       WritePreview::Kind::content, "int main() {}\n"},
      {"one edit", "Edit",
       JSONValue(Object{{"old_string", s("return 1;\nexit();")}, {"new_string", s("return 0;")}}),
       WritePreview::Kind::change, "- return 1;\n- exit();\n+ return 0;"},
      {"a deletion", "Edit", JSONValue(Object{{"old_string", s("gone")}, {"new_string", s("")}}),
       WritePreview::Kind::change, "- gone"},
      {"ten edits", "MultiEdit", JSONValue(Object{{"edits", JSONValue(tenEdits)}}),
       WritePreview::Kind::change,
       "- a0\n+ b0\n\n- a1\n+ b1\n\n- a2\n+ b2\n\n- a3\n+ b3\n\n- a4\n+ b4\n\n- a5\n+ b5\n\n"
       "- a6\n+ b6\n\n- a7\n+ b7\n… and 2 more changes"},
      {"a command", "Bash", JSONValue(Object{{"command", s("ls")}}), std::nullopt, ""},
      {"content not text", "Write", JSONValue(Object{{"content", JSONValue(3.0)}}), std::nullopt,
       ""},
      {"no input", "Write", JSONValue(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<WritePreview> preview =
        writePreview(testing::writeRequest(c.tool, c.input));
    // Presence is compared first. Rows that expect no preview then leave the loop body, which
    // keeps the dereferences below valid.
    ASSERT_EQ(preview.has_value(), c.kind.has_value());
    if (!preview) continue;
    EXPECT_EQ(preview->kind, *c.kind);
    EXPECT_EQ(preview->text, c.text);
  }
  // Megabytes: the head and the tail show, the preview stays small.
  const std::string huge = "FIRST" + std::string(3'000'000, 'x') + "LAST";
  // The content input is also passed under the tool name "Edit" and must still give a preview. The
  // second input holds the large text twice, so the bound has to cover the whole preview and not
  // one side of it.
  for (const JSONValue& input :
       {JSONValue(Object{{"content", s(huge)}}),
        JSONValue(Object{{"old_string", s(huge)}, {"new_string", s(huge)}})}) {
    const std::optional<WritePreview> preview = writePreview(testing::writeRequest("Edit", input));
    ASSERT_TRUE(preview);
    // The input is 3000009 bytes, so this fails if the text is passed through whole. Finding both
    // FIRST and LAST shows that the cut is made in the middle.
    EXPECT_LE(preview->text.size(), kMaxPreviewBytes + 16);
    EXPECT_NE(preview->text.find("FIRST"), std::string::npos);
    EXPECT_NE(preview->text.find("LAST"), std::string::npos);
  }
  // Sanitised like every text of the agent's.
  const auto hidden =
      writePreview(testing::writeRequest("Write", JSONValue(Object{{"content", s("a\u202Eb")}})));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->text, "a⟦U+202E⟧b");
}

TEST(CanExpand, QuestionsDetailsLongTextOrScope) {
  auto plain = commandRequest("ls");
  // The base case: a short command with neither scope nor details. The copies below change one
  // field at a time, so each reason is seen to be enough by itself.
  EXPECT_FALSE(canExpand(plain));
  auto scoped = plain;
  scoped.scope = "/home/me/project";
  EXPECT_TRUE(canExpand(scoped));
  auto detailed = plain;
  detailed.details = "more";
  EXPECT_TRUE(canExpand(detailed));
  EXPECT_TRUE(canExpand(commandRequest(std::string(141, 'x'))));
  // Just 7 characters, but 4 lines, one more than the limit.
  EXPECT_TRUE(canExpand(commandRequest("a\nb\nc\nd")));
  EXPECT_TRUE(canExpand(questionRequest({"A"})));
}

TEST(RiskReasons, DefaultReasonWhenTheClassifierGivesNone) {
  auto request = commandRequest("ls");
  request.requestType = AgentRequestType::planApproval;  // the classifier has nothing to say
  // The risk is set by hand on a type without reasons of its own, so the text can come from
  // nothing but the risk level.
  request.risk = RequestRisk::destructive;
  EXPECT_EQ(riskReasons(request), std::vector<std::string>{"Destructive action"});
  request.risk = RequestRisk::high;
  EXPECT_EQ(riskReasons(request), std::vector<std::string>{"High-risk action"});
  const auto command = commandRequest("rm -rf /", RequestRisk::destructive);
  // The expected reasons are read from the classifier, so its wording can change without breaking
  // this test. What is checked is that the default does not replace them.
  EXPECT_EQ(riskReasons(command), RiskClassifier::classify(command).reasons);
}

TEST(AccessibilitySummary, NamesAgentProjectCommandRiskAndActions) {
  auto request = commandRequest("ls");
  request.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce()};
  // The parts come in a fixed order, joined by commas. This first request gets no risk part; the
  // next one has it between the command and the actions.
  EXPECT_EQ(accessibilitySummary(request, actionItems(request, kNow)),
            "Claude Code, project P, command ls, Actions: Deny, Allow once");

  request.requestType = AgentRequestType::planApproval;
  request.risk = RequestRisk::high;
  EXPECT_EQ(accessibilitySummary(request, actionItems(request, kNow)),
            "Claude Code, project P, command ls, high risk: High-risk action, Actions: Deny, "
            "Allow once");

  // A question is read out by its own text, without the word "command" in front.
  const auto question = questionRequest({"A"});
  EXPECT_EQ(accessibilitySummary(question, actionItems(question, kNow)),
            "Claude Code, project P, Which one?, Actions: A");
}

TEST(ProviderNames, ShortNameIsTheFirstWord) {
  EXPECT_EQ(shortProviderName(AgentProvider::claudeCode), "Claude");
  EXPECT_EQ(shortProviderName(AgentProvider::codex), "Codex");
  EXPECT_EQ(shortProviderName(AgentProvider::openCode), "OpenCode");
  EXPECT_EQ(shortProviderName(AgentProvider::chatGPT), "ChatGPT");
  auto request = commandRequest();
  // Without a host app the short provider name is used; once one is set, its name takes over.
  EXPECT_EQ(openInText(request), "Open in Claude");
  request.hostApp = HostApp{"Ghostty", "com.example.ghostty"};
  EXPECT_EQ(openInText(request), "Open in Ghostty");
}

TEST(Countdown, FormatsRoundedUpMinutesAndSeconds) {
  // Seconds are rounded up before they are split: 59.5 becomes 60 and reads 1:00, and 0.2 reads
  // 0:01, so 0:00 appears when the time is really up. Times already past are held at 0:00. Minutes
  // do not roll over into hours, hence 60:00.
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0:00"},  {0.2, "0:01"},   {59, "0:59"}, {59.5, "1:00"},
               {61, "1:01"}, {3600, "60:00"}, {-3, "0:00"}};
  for (const auto& c : cases) EXPECT_EQ(formatCountdown(c.seconds), c.text) << c.seconds;
}

TEST(Countdown, LineAndBarAtAMoment) {
  using namespace std::chrono;
  // The cast is needed because a fractional duration does not turn into one of whole ticks by
  // itself. 75.2 s left rounds up to 76 s, or 1:16, while the bar uses the exact 75.2 / 150.4 =
  // 0.5.
  const EscalationInfo info{kNow + duration_cast<Date::duration>(duration<double>(75.2)),
                            duration<double>(150.4)};
  EXPECT_EQ(countdownText(info, kNow), "Moves to your phone in 1:16");
  EXPECT_DOUBLE_EQ(escalationFraction(info, kNow), 0.5);
  // The bar is clamped at both ends. 200 s later the time left is negative and gives 0; 200 s
  // earlier, 275.2 / 150.4 = 1.83 gives 1.
  EXPECT_EQ(escalationFraction(info, kNow + seconds(200)), 0);
  EXPECT_EQ(countdownText(info, kNow + seconds(200)), "Moves to your phone in 0:00");
  EXPECT_EQ(escalationFraction(info, kNow - seconds(200)), 1);
  const EscalationInfo noTotal{kNow + seconds(10), duration<double>(0)};
  // A total of 0 must not be divided by: the bar stays empty, while the text still counts the 10
  // s.
  EXPECT_EQ(escalationFraction(noTotal, kNow), 0);
  EXPECT_EQ(countdownText(noTotal, kNow), "Moves to your phone in 0:10");
}

TEST(PanelColors, CompositesAndBlends) {
  // White with alpha 0 must leave the base untouched, whatever its own colour.
  const QColor grey = composited(QColor(255, 255, 255, 0), panelBaseColor());
  EXPECT_EQ(grey, panelBaseColor());
  QColor white14 = Qt::white;
  white14.setAlphaF(0.14f);
  const QColor solid = composited(white14, panelBaseColor());
  // 11 + 34.16 = 45.16 for red. The tolerance of 0.6 allows for rounding to whole colour steps,
  // which is off by at most 0.5.
  EXPECT_NEAR(solid.redF() * 255, 11 + 244 * 0.14, 0.6);
  EXPECT_NEAR(solid.greenF() * 255, 10 + 245 * 0.14, 0.6);
  EXPECT_NEAR(solid.blueF() * 255, 9 + 246 * 0.14, 0.6);
  EXPECT_EQ(solid.alpha(), 255);
  EXPECT_EQ(composited(QColor(), panelBaseColor()).isValid(), false);

  const QColor riskText = panelRiskText(false);
  // Each channel goes 12 % of the way to white: 227 + 3.36 = 230.36 for red and 92 + 19.56 =
  // 111.56 for green.
  EXPECT_NEAR(riskText.redF() * 255, 227 + 28 * 0.12, 0.6);
  EXPECT_NEAR(riskText.greenF() * 255, 92 + 163 * 0.12, 0.6);
  EXPECT_EQ(panelRiskText(true), QColor(255, 194, 191));
  EXPECT_EQ(blendedWithWhite(QColor(10, 20, 30), 1.0), QColor(255, 255, 255));
}

TEST(PanelButtonKinds, EqualByCaseAndProvider) {
  EXPECT_NE(PanelButtonKind::primary(AgentProvider::claudeCode),
            PanelButtonKind::primary(AgentProvider::codex));
  EXPECT_NE(PanelButtonKind::tinted(AgentProvider::codex),
            PanelButtonKind::primary(AgentProvider::codex));
  EXPECT_EQ(PanelButtonKind::deny(), PanelButtonKind::deny());
  const EscalationInfo a{kNow, std::chrono::duration<double>(10)};
  const EscalationInfo b{kNow, std::chrono::duration<double>(20)};
  // The deadlines are the same, so the total must take part in the comparison too.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zembrol

#include <QFontInfo>
#include <QFontMetricsF>

namespace zembrol {
namespace {

// The card's sizes are Qt's logical pixels, whatever DPI the screen reports.
TEST(PanelFonts, SizesAreInPixels) {
  // QFontInfo reports the font Qt really picked, not the one asked for. A size given in points
  // would come out differently here on a screen with another DPI.
  EXPECT_EQ(QFontInfo(panelFont(24)).pixelSize(), 24);
  EXPECT_EQ(QFontInfo(panelFont(12, QFont::DemiBold)).pixelSize(), 12);
  EXPECT_EQ(QFontInfo(panelMonospacedFont(12)).pixelSize(), 12);
  const QFontMetricsF mono(panelMonospacedFont(12));
  // Equal widths for the narrowest and the widest letters show a real fixed-width font, which the
  // name of the requested family alone would not prove.
  EXPECT_EQ(mono.horizontalAdvance('i'), mono.horizontalAdvance('W'));
}

}  // namespace
}  // namespace zembrol
