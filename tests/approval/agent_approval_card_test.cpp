// The card's behaviour: which buttons a request gets, what clicks and keys send, the typed
// answer, expansion, the header's controls and the countdown.
#include "approval/agent_approval_card.h"

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTextEdit>
#include <QVariantAnimation>

#include "approval/click_guard.h"
#include "approval/panel_widgets.h"
#include "card_fixture.h"
#include "support/accessible_text.h"
#include "support/digit_widths.h"
#include "model/agent_action_wording.h"
#include "model/display_text.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::CardTest;
using testing::commandRequest;
using testing::hugeCommandRequest;
using testing::longestAccessibleName;
using testing::longestShownText;
using testing::optionAnswer;
using testing::questionRequest;

// Reads accessible names, not the drawn text, so an option with a description comes back as "Two.
// the second". The order given is kept, so comparing the result with a list checks both the
// wording and the order of the buttons.
std::vector<std::string> texts(const std::vector<QAbstractButton*>& buttons) {
  std::vector<std::string> out;
  for (QAbstractButton* b : buttons) out.push_back(b->accessibleName().toStdString());
  return out;
}

// Both left edges are mapped into the card's coordinates first, so the two widgets may have
// different parents. The left one's edge plus its width is the first pixel after it: at 20 and 100
// wide, with the right one at 130, the gap is 10. Overlapping widgets give a negative number.
int gapBetween(QWidget* card, QWidget* left, QWidget* right) {
  return right->mapTo(card, QPoint(0, 0)).x() -
         (left->mapTo(card, QPoint(0, 0)).x() + left->width());
}

TEST_F(CardTest, LowRiskActionsStandInOneRowTenApart) {
  show(commandRequest("ls", RequestRisk::low));
  const auto buttons = actionButtons();
  // The session wording is asked for with the provider and the test clock's time, not written out
  // here, so this test checks which buttons appear and in what order without fixing that text.
  const std::string session =
      AgentActionWording::words(AgentProvider::claudeCode, clock.now()).session;
  ASSERT_EQ(texts(buttons), (std::vector<std::string>{"Deny", "Allow once", session}));
  EXPECT_FALSE(card->actionsInColumn());
  for (QAbstractButton* b : buttons) {
    EXPECT_EQ(geometryInCard(b).top(), geometryInCard(buttons[0]).top());
    EXPECT_EQ(b->height(), 36);
  }
  EXPECT_EQ(gapBetween(card.get(), buttons[0], buttons[1]), 10);
  EXPECT_EQ(gapBetween(card.get(), buttons[1], buttons[2]), 10);
  // Flexible buttons share the content width.
  EXPECT_EQ(geometryInCard(buttons[0]).left(), 20);
  // QRect::right() is the last pixel inside the rectangle, hence the extra 1: with a card 360 wide
  // and a margin of 20, the content runs from pixel 20 to pixel 339.
  EXPECT_EQ(geometryInCard(buttons[2]).right(), 360 - 20 - 1);
}

TEST_F(CardTest, RiskyActionsGiveDenyAndAllowEqualWidthsFourteenApart) {
  for (RequestRisk risk : {RequestRisk::high, RequestRisk::destructive}) {
    SCOPED_TRACE(std::string(rawValue(risk)));
    show(commandRequest("rm -rf build", risk));
    const auto buttons = actionButtons();
    // The session button of the low-risk case must be missing here: a risky command may be allowed
    // once but not for the whole session.
    ASSERT_EQ(texts(buttons), (std::vector<std::string>{"Deny", "Allow once"}));
    EXPECT_GE(buttons[0]->width(), 96);
    EXPECT_EQ(buttons[0]->width(), buttons[1]->width());  // Deny is never the smaller target
    EXPECT_EQ(gapBetween(card.get(), buttons[0], buttons[1]), 14);
  }
}

TEST_F(CardTest, FourFlexibleActionsStandInAColumn) {
  // Three answers and Deny make four buttons, one more than the row takes. The second half of the
  // test drops Deny, and the same three answers go back to a row, which pins the change between
  // three and four.
  show(questionRequest({"A", "B", "C"}, {AgentDecision::deny()}));
  auto buttons = actionButtons();
  // A question lists its answers first, then the other actions.
  ASSERT_EQ(texts(buttons), (std::vector<std::string>{"A", "B", "C", "Deny"}));
  EXPECT_TRUE(card->actionsInColumn());
  EXPECT_EQ(buttons[0]->width(), 320);
  for (std::size_t i = 1; i < buttons.size(); ++i) {
    EXPECT_EQ(geometryInCard(buttons[i]).left(), 20);
    EXPECT_EQ(buttons[i]->width(), 320);
    // QRect::bottom() is the last pixel inside, so adding 1 gives the first pixel below and 8 is
    // the gap itself. A button at 100 that is 36 high ends at 135, and the next one starts at 144.
    EXPECT_EQ(geometryInCard(buttons[i]).top(), geometryInCard(buttons[i - 1]).bottom() + 1 + 8);
  }

  show(questionRequest({"A", "B", "C"}));
  EXPECT_FALSE(card->actionsInColumn());
  EXPECT_EQ(texts(actionButtons()), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(CardTest, QuestionShowsThreeOptionsUntilExpandedThenAllAsRows) {
  auto request =
      questionRequest({"One", "Two", "Three", "Four", "Five"}, {AgentDecision::cancel()});
  // The payload describes one option alone, "Two", at index 0 of its list, while the request has
  // it at index 1. The description must therefore be matched by label; matching by position would
  // put it on "One".
  request.providerPayload = *JSONValue::parse(
      R"({"tool_input":{"questions":[{"options":[{"label":"Two","description":"the second"}]}]}})");
  show(request);
  EXPECT_EQ(texts(actionButtons()), (std::vector<std::string>{"One", "Two", "Three", "Skip"}));

  click(button("Show in full"));
  ASSERT_TRUE(card->isExpanded());
  const auto rows = actionButtons();
  // The description becomes part of the row's accessible name, so the expanded row reads "Two. the
  // second" where the collapsed button read "Two".
  ASSERT_EQ(texts(rows),
            (std::vector<std::string>{"One", "Two. the second", "Three", "Four", "Five", "Skip"}));
  auto* two = static_cast<PanelButton*>(rows[1]);
  EXPECT_TRUE(two->isTall());
  EXPECT_EQ(two->description(), "the second");
  EXPECT_EQ(rows[0]->width(), 320);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(geometryInCard(rows[i]).top(), geometryInCard(rows[i - 1]).bottom() + 1 + 8);
  }
  // The gap before Skip is left open: it has to stand below the last answer, but is not held to
  // the 8 pixels between answers.
  EXPECT_GT(geometryInCard(rows[5]).top(), geometryInCard(rows[4]).bottom());
  // "Four" was not on the collapsed card, so this click also checks that a row revealed by the
  // expansion still stands for its own option.
  click(rows[3]);
  ASSERT_EQ(host.decisions.size(), 1u);
  EXPECT_EQ(host.decisions[0], optionAnswer("Which one?", JSONValue("Four")));
}

// Several options may be ticked, so each has a check box, not a round mark that reads as one
// choice of several; a ticked row stands out as a whole, not only by its small box.
TEST_F(CardTest, TickedOptionsHaveCheckBoxesAndAChosenRowLooksChosen) {
  // The box alone: the top edge runs on near the corner, where a ring has already turned away.
  QImage box(40, 40, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels. Without this fill the alpha checks below would read
  // leftovers, above all the one that wants the middle empty.
  box.fill(Qt::transparent);
  {
    // The painter lives in its own block so that it has finished with the image before the pixels
    // are read.
    QPainter painter(&box);
    painter.setRenderHint(QPainter::Antialiasing);
    drawChoiceBox(painter, QPointF(20, 20), 16, false, Qt::white);
  }
  // The box is 16 wide around (20, 20), so it spans 12 to 28. The middle of pixel (14, 13) lies
  // 5.5 left of and 6.5 above the centre, about 8.5 away. That is outside a ring of radius 8 but
  // close to the square's top edge, so ink here tells the two shapes apart.
  EXPECT_GT(qAlpha(box.pixel(14, 13)), 128) << "no square corner";
  EXPECT_GT(qAlpha(box.pixel(20, 12)), 128) << "no top edge";
  EXPECT_EQ(qAlpha(box.pixel(20, 20)), 0) << "an unticked box is empty";

  auto request = questionRequest({"Lint", "Unit tests", "E2E"}, {AgentDecision::cancel()});
  request.requestType = AgentRequestType::multipleChoice;
  show(request);
  QAbstractButton* lint = button("Lint");
  ASSERT_NE(lint, nullptr);
  const QImage before = lint->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  click(lint);
  // The button is looked up again after the click, so the test does not depend on the card keeping
  // the same widget when a tick changes.
  ASSERT_TRUE(button("Lint")->isChecked());
  const QImage after = button("Lint")->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  grab("card-multi-select-chosen-row");
  // The row's own edge, far from its box and its title, lights up.
  const auto edge = [](const QImage& image) {
    long sum = 0;
    for (int x = image.width() / 3; x < image.width() * 2 / 3; ++x) {
      // Grey is weighted by alpha, so a transparent pixel adds nothing whatever its colour. Two
      // pixel rows of the middle third are added up, which leaves out the rounded corners and the
      // check box at the side.
      sum += qGray(image.pixel(x, 0)) * qAlpha(image.pixel(x, 0)) / 255;
      sum += qGray(image.pixel(x, 1)) * qAlpha(image.pixel(x, 1)) / 255;
    }
    return sum;
  };
  // The top edge must gain on average about 40 grey levels per column of the middle third. For a
  // picture 320 wide that is 40 * 106 = 4240 in all, more than a slight change of shade would
  // give.
  EXPECT_GT(edge(after), edge(before) + 40 * (after.width() / 3))
      << "the chosen row looks as before";
}

// A multi-select question: clicks and Space tick options, and "Send", enabled once one is
// ticked, sends them together in the options' order; ticks outlive the expansion but not the
// request.
TEST_F(CardTest, AMultiSelectQuestionSendsEveryTickedOptionTogether) {
  auto request = questionRequest({"Lint", "Unit tests", "E2E", "Docs"}, {AgentDecision::cancel()});
  // The request type alone turns the fixture's question into one with several answers; the options
  // and the decisions stay as they were built.
  request.requestType = AgentRequestType::multipleChoice;
  show(request);
  // The limit of three options holds here too, so "Docs" is missing until the card is expanded.
  // Skip and Send are not counted against it and keep their places at the end.
  EXPECT_EQ(texts(actionButtons()),
            (std::vector<std::string>{"Lint", "Unit tests", "E2E", "Skip", "Send"}));
  EXPECT_TRUE(card->actionsInColumn());
  QAbstractButton* send = button("Send");
  ASSERT_NE(send, nullptr);
  EXPECT_FALSE(send->isEnabled());

  click(button("Lint"));
  EXPECT_TRUE(host.decisions.empty()) << "a tick answers nothing";
  EXPECT_TRUE(button("Lint")->isChecked());
  EXPECT_TRUE(button("Send")->isEnabled());
  grab("card-multi-select-collapsed");

  click(button("Show in full"));
  ASSERT_TRUE(card->isExpanded());
  EXPECT_EQ(texts(actionButtons()),
            (std::vector<std::string>{"Lint", "Unit tests", "E2E", "Docs", "Skip", "Send"}));
  EXPECT_TRUE(button("Lint")->isChecked()) << "the tick outlives the expansion";
  click(button("Docs"));
  QAbstractButton* e2e = button("E2E");
  // Space goes to the button that has the focus, so E2E is focused first. The key must do the same
  // as a click: tick the option and send nothing.
  e2e->setFocus(Qt::TabFocusReason);
  QTest::keyClick(e2e, Qt::Key_Space);
  settle();
  EXPECT_TRUE(host.decisions.empty());
  EXPECT_TRUE(button("E2E")->isChecked());
  click(button("Lint"));  // untick
  // Chosen items are indexes into the request's full list of options, not into the buttons shown:
  // E2E is 2 and Docs is 3. Lint, index 0, has just been unticked.
  EXPECT_EQ(card->chosenItems(), (std::set<int>{2, 3}));
  grab("card-multi-select-expanded");

  click(button("Send"));
  // Docs was ticked before E2E, yet E2E comes first in the answer. The list follows the order of
  // the options, whatever the order of the clicks.
  const auto both =
      AgentDecision::answer({{"Which one?", *JSONValue::parse(R"({"answers":["E2E","Docs"]})")}});
  EXPECT_EQ(host.decisions, (std::vector<AgentDecision>{both}));
  EXPECT_TRUE(card->isSubmitted());
  EXPECT_FALSE(button("Send")->isEnabled());
  // Once the answer is sent, neither Send nor a tick may reach the host again, so the count of
  // decisions stays at one.
  click(button("Send"));
  click(button("Lint"));
  EXPECT_EQ(host.decisions.size(), 1u) << "sent once";

  // Unticking the last one disables "Send" again; another request starts with none ticked.
  request.id = "question-2";
  // The changed id makes this another request on the same card, although its options are the same.
  // That is what clears the ticks and starts the click guard.
  card->setInputs(host.inputs(request));
  settle();
  EXPECT_TRUE(card->chosenItems().empty());
  click(button("Unit tests"));
  EXPECT_FALSE(button("Unit tests")->isChecked()) << "the click guard holds ticks too";
  clock.advance(1s);
  // Before the same click counts, time moves on and the pointer goes to the card's corner and back
  // onto the button, as a hand choosing it anew would.
  QTest::mouseMove(card.get(), card->rect().topLeft() + QPoint(5, 5));
  QTest::mouseMove(button("Unit tests"), button("Unit tests")->rect().center());
  click(button("Unit tests"));
  EXPECT_TRUE(button("Send")->isEnabled());
  click(button("Unit tests"));
  EXPECT_FALSE(button("Send")->isEnabled());
  click(button("Skip"));
  // The host still holds the answer to the first request, so the last decision is the one to look
  // at. Skip needs no tick: it works while Send is disabled.
  EXPECT_EQ(host.decisions.back(), AgentDecision::cancel());
}

TEST_F(CardTest, CardIsLabelledForAssistiveTechnology) {
  auto request = commandRequest("ls");
  // The decisions are set by hand so that the spoken list of actions is short and does not include
  // the session wording, which is asked for by provider and time.
  request.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce()};
  show(request);
  EXPECT_EQ(card->accessibleName(),
            "Claude Code, project P, command ls, Actions: Deny, Allow once");
}

TEST_F(CardTest, AHookCardAnswersOnceAndDimsItsActions) {
  show(commandRequest());
  QAbstractButton* allow = button("Allow once");
  // Three clicks follow one another, the last on a different button. The first one decides; had
  // Deny also been sent, the host would hold two contradicting answers to one request.
  click(allow);
  click(allow);
  click(button("Deny"));
  ASSERT_EQ(host.decisions.size(), 1u);
  EXPECT_EQ(host.decisions[0], AgentDecision::allowOnce());
  EXPECT_TRUE(card->isSubmitted());
  for (QAbstractButton* b : actionButtons()) EXPECT_FALSE(b->isEnabled());
}

TEST_F(CardTest, ObservedAndChatCardsStayLiveAfterAClick) {
  for (AgentRequestOrigin origin :
       {AgentRequestOrigin::desktopChat, AgentRequestOrigin::codexObserved}) {
    SCOPED_TRACE(std::string(rawValue(origin)));
    // The host outlives each round of the loop, so its record is emptied, or the second origin
    // would start with the two decisions of the first.
    host.decisions.clear();
    auto request = questionRequest({"Yes", "No"});
    request.origin = origin;
    show(request);
    click(button("Yes"));
    click(button("Yes"));
    // For these origins a click does not mark the card as submitted, so the second click is sent
    // as well and both decisions reach the host.
    EXPECT_EQ(host.decisions.size(), 2u);
    EXPECT_FALSE(card->isSubmitted());
  }
}

TEST_F(CardTest, OpenInLinkSendsOpenInAgentAndDisablesNothing) {
  auto request = commandRequest();
  // This decision is not drawn among the actions but as a link. Using it hands the request over
  // without answering it, so the card must stay unsubmitted and Allow must stay enabled.
  request.availableDecisions.push_back(AgentDecision::openInAgent());
  show(request);
  click(button("Open in Claude"));
  ASSERT_EQ(host.decisions.size(), 1u);
  EXPECT_EQ(host.decisions[0], AgentDecision::openInAgent());
  EXPECT_FALSE(card->isSubmitted());
  EXPECT_TRUE(button("Allow once")->isEnabled());
  // Offered alone: no actions, only the link.
  request.availableDecisions = {AgentDecision::openInAgent()};
  show(request);
  // With no decision left for a button, the actions area is not built at all, instead of being
  // left empty on the card.
  EXPECT_EQ(child("actionsArea"), nullptr);
  EXPECT_NE(button("Open in Claude"), nullptr);
  // After an answer the link is disabled with the rest.
  request.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::openInAgent()};
  show(request);
  click(button("Allow once"));
  EXPECT_FALSE(button("Open in Claude")->isEnabled());
}

TEST_F(CardTest, ANewRequestStartsAfresh) {
  auto request = questionRequest({"A"}, {AgentDecision::typedAnswerTemplate("Which one?")});
  request.scope = "/work";
  show(request);
  // Three kinds of state are built up before the change of request: a typed draft, the expansion
  // and a submitted answer. The answer is sent with the option button, so the draft is still
  // unsent text.
  QTest::keyClicks(named<QLineEdit>("Type your own answer").at(0), "draft");
  click(button("Show in full"));
  click(button("A"));
  ASSERT_TRUE(card->isSubmitted());
  ASSERT_TRUE(card->isExpanded());

  // The same request again keeps the state.
  card->setInputs(host.inputs(request));
  settle();
  EXPECT_TRUE(card->isSubmitted());
  EXPECT_EQ(card->typedText(), "draft");

  auto next = request;
  // The copy differs from the earlier request in its id alone. This shows that the id, and not any
  // change in the content, decides whether the card starts afresh.
  next.id = "question-2";
  card->setInputs(host.inputs(next));
  settle();
  EXPECT_FALSE(card->isSubmitted());
  EXPECT_FALSE(card->isExpanded());
  EXPECT_EQ(card->typedText(), "");
  // The field's own text is checked as well as the card's record of it; clearing one without the
  // other would leave the old draft on screen or in the next answer.
  EXPECT_EQ(named<QLineEdit>("Type your own answer").at(0)->text(), "");
  EXPECT_TRUE(button("A")->isEnabled());
}

TEST_F(CardTest, TypedAnswerOfOnlySpacesSendsNothing) {
  show(questionRequest({"A"}, {AgentDecision::typedAnswerTemplate("Which one?")}));
  QLineEdit* field = named<QLineEdit>("Type your own answer").at(0);
  EXPECT_EQ(field->placeholderText(), "Type your own answer");
  QAbstractButton* send = button("Send answer");
  ASSERT_NE(send, nullptr);
  EXPECT_FALSE(send->isEnabled());
  QTest::keyClicks(field, "   ");
  EXPECT_FALSE(send->isEnabled());
  // Return reaches the field directly and does not pass through the disabled Send button, so this
  // path needs its own check for text that is empty once trimmed.
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(host.decisions.empty());
  EXPECT_FALSE(card->isSubmitted());
}

TEST_F(CardTest, TypedAnswerIsTrimmedAndCutTo4000Characters) {
  show(questionRequest({"A"}, {AgentDecision::typedAnswerTemplate("Which one?")}));
  QLineEdit* field = named<QLineEdit>("Type your own answer").at(0);
  // The text is 5004 characters long: two spaces, 4000 of "a", 1000 of "b" and two more spaces.
  // Trimming must come before the cut. The other way round, the two leading spaces would use up
  // part of the limit and 3998 letters would be sent instead of 4000.
  const QString text = "  " + QString(4000, 'a') + QString(1000, 'b') + "  ";
  field->setText(text);
  QAbstractButton* send = button("Send answer");
  ASSERT_TRUE(send->isEnabled());
  click(send);
  ASSERT_EQ(host.decisions.size(), 1u);
  // An answer is keyed by the question and holds its text in an "answers" array, even when there
  // is one answer only, the same form a multi-select question uses.
  const AgentDecision expected = AgentDecision::answer(
      {{"Which one?", JSONValue(JSONValue::Object{
                          {"answers", JSONValue::Array{JSONValue(std::string(4000, 'a'))}}})}});
  EXPECT_EQ(host.decisions[0], expected);
  EXPECT_TRUE(card->isSubmitted());
  EXPECT_EQ(card->typedText(), text);  // the field keeps what was sent
  EXPECT_FALSE(send->isEnabled());
}

TEST_F(CardTest, ReturnInTheFieldSendsTheTypedAnswer) {
  show(questionRequest({"A"}, {AgentDecision::typedAnswerTemplate("Which one?")}));
  QLineEdit* field = named<QLineEdit>("Type your own answer").at(0);
  QTest::keyClicks(field, " blue ");
  QTest::keyClick(field, Qt::Key_Return);
  // The second Return finds the card already submitted and must not send the answer again.
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_EQ(host.decisions.size(), 1u);
  EXPECT_EQ(host.decisions[0],
            *AgentDecision::typedAnswerTemplate("Which one?").typedAnswer("blue"));
}

TEST_F(CardTest, LongCommandNoticeAndExpansion) {
  // Three lines of 46 characters and the two line breaks between them make 140, the longest
  // command that still gets no notice. The next case has 141 characters on a single line and gets
  // one.
  const std::string line46(46, 'a');
  show(commandRequest(line46 + "\n" + line46 + "\n" + line46));
  EXPECT_EQ(child("longCommandNotice"), nullptr);
  EXPECT_EQ(child("expandToggle"), nullptr);

  show(commandRequest(std::string(141, 'x')));
  auto* notice = qobject_cast<QTextEdit*>(child("longCommandNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->toPlainText(),
            "Long command: 1 line, 141 characters. Show it in full before you allow it.");

  // With six characters this command is far below the length limit, so the line count alone brings
  // up the notice. The trailing line break opens a fourth line, which is counted although it is
  // empty.
  show(commandRequest("a\nb\nc\n"));
  notice = qobject_cast<QTextEdit*>(child("longCommandNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->toPlainText().startsWith("Long command: 4 lines, "));
}

// Texts of 900 KB: the card draws and speaks bounded previews only, the command's two ends
// among them; the notice counts the whole command, and the risk row says it was too long to
// check in full. The request itself stays whole.
TEST_F(CardTest, AHugeRequestIsDrawnFromBoundedPreviews) {
  const NormalizedAgentRequest request = hugeCommandRequest();
  const qsizetype bound = static_cast<qsizetype>(kMaxPreviewBytes) + 64;  // and "Scope: "
  show(request);
  auto* command = qobject_cast<QTextEdit*>(child("commandText"));
  ASSERT_NE(command, nullptr);
  const QString shown = command->toPlainText();
  // The limit is in bytes while size() counts UTF-16 units. Text never has more units than UTF-8
  // bytes, so the byte limit also holds as an upper bound here.
  EXPECT_LE(shown.size(), static_cast<qsizetype>(kMaxShortPreviewBytes)) << "a few lines show";
  EXPECT_TRUE(shown.startsWith("echo QUJDREVG")) << shown.left(20).toStdString();
  EXPECT_TRUE(shown.endsWith("&& rm -rf /")) << shown.right(20).toStdString();
  // U+2026, the ellipsis, must be present: it marks that the middle has been left out, so the two
  // ends cannot be read as one continuous command.
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  auto* notice = qobject_cast<QTextEdit*>(child("longCommandNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->toPlainText().toStdString(),
            "Long command: 1 line, " + std::to_string(request.summary.size()) +
                " characters. Show it in full before you allow it.");
  auto* reasons = qobject_cast<QTextEdit*>(child("riskReasons"));
  ASSERT_NE(reasons, nullptr);
  EXPECT_EQ(reasons->toPlainText(),
            "Deletes a broad path (rm -rf) \u00B7 Deletes files recursively \u00B7 Too long to "
            "check in full");
  EXPECT_LE(longestShownText(card.get()), bound);
  // The card's accessible name joins several texts, such as the project, the command and the
  // actions, so it is allowed three times the bound of a single text.
  EXPECT_LE(longestAccessibleName(card.get()), 3 * bound);

  click(button("Show in full"));
  ASSERT_NE(child("scopeLine"), nullptr);
  ASSERT_NE(child("detailsLine"), nullptr);
  EXPECT_LE(qobject_cast<QTextEdit*>(child("commandText"))->toPlainText().size(),
            static_cast<qsizetype>(kMaxPreviewBytes));
  EXPECT_LE(longestShownText(card.get()), bound);
  EXPECT_LE(longestAccessibleName(card.get()), 3 * bound);
  // Shortening happens for display alone. The inputs the card holds must still equal the full
  // request.
  EXPECT_EQ(card->inputs().request, request);
}

// A question and an option label of 900 KB, with a description as long: bounded on the card,
// and the answer sent is the agent's whole label.
TEST_F(CardTest, AHugeQuestionIsDrawnFromBoundedPreviewsAndAnsweredWithTheWholeLabel) {
  const std::string label(900 * 1000, 'L');
  NormalizedAgentRequest request = questionRequest({label, "B"});
  request.summary = std::string(900 * 1000, 'Q');
  request.title = std::string(900 * 1000, 'H');
  // The payload carries the same long label as the request, because the label is what links a
  // description to its option.
  JSONValue::Object option{{"label", JSONValue(label)},
                           {"description", JSONValue(std::string(900 * 1000, 'D'))}};
  JSONValue::Object question{{"options", JSONValue::Array{JSONValue(std::move(option))}}};
  request.providerPayload = JSONValue(JSONValue::Object{
      {"tool_input",
       JSONValue(JSONValue::Object{{"questions", JSONValue::Array{JSONValue(question)}}})}});
  show(request);
  const qsizetype bound = static_cast<qsizetype>(kMaxPreviewBytes);
  EXPECT_LE(longestShownText(card.get()), bound);
  click(button("Show in full"));
  EXPECT_LE(longestShownText(card.get()), bound);
  EXPECT_LE(longestAccessibleName(card.get()), 3 * bound);

  PanelButton* answer = nullptr;
  for (QAbstractButton* b : actionButtons()) {
    // The button is found by how its text begins, since the text it draws is a shortened preview
    // and not the whole label.
    if (b->text().startsWith("LLL")) answer = qobject_cast<PanelButton*>(b);
  }
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(answer->description().startsWith("DDD")) << "found under the label as shown";
  click(answer);
  ASSERT_EQ(host.decisions.size(), 1u);
  // The decision must carry all 900,000 characters. An answer built from the button's text would
  // hold the shortened preview, which is not a label the agent offered.
  EXPECT_EQ(host.decisions[0], optionAnswer("Which one?", JSONValue(label)));
}

TEST_F(CardTest, ScopeAloneOffersTheToggleAndEachToggleAnnouncesTheLayout) {
  auto request = commandRequest("ls");
  request.scope = "/home/me/project";
  show(request);
  EXPECT_EQ(host.layoutChanges, 0);  // the first show is not a change
  EXPECT_EQ(child("detailsBlock"), nullptr);
  const int collapsedHeight = card->height();

  QAbstractButton* toggle = button("Show in full");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->toolTip(), "Show in full");
  click(toggle);
  // The host is told once for each toggle, so it can fit its panel to the new height. Opening and
  // closing the card therefore counts two changes.
  EXPECT_EQ(host.layoutChanges, 1);
  EXPECT_GT(card->height(), collapsedHeight);
  auto* scope = qobject_cast<QTextEdit*>(child("scopeLine"));
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->toPlainText(), "Scope: /home/me/project");
  EXPECT_EQ(child("detailsLine"), nullptr);

  click(button("Show less"));
  EXPECT_EQ(host.layoutChanges, 2);
  // Collapsing must give back exactly the height from before, with no space left behind by the
  // scope line.
  EXPECT_EQ(card->height(), collapsedHeight);
  EXPECT_NE(button("Show in full"), nullptr);
  EXPECT_TRUE(host.decisions.empty());
}

TEST_F(CardTest, ExpandedCommandScrollsBeyond220Pixels) {
  // Sixty lines are far more than fit in 220 pixels, so the expanded preview has to reach its
  // limit and scroll.
  std::string tall;
  for (int i = 0; i < 60; ++i) tall += "echo line " + std::to_string(i) + "\n";
  auto request = commandRequest(tall);
  request.details = "details as received \u202E";
  show(request);
  auto* collapsed = qobject_cast<PanelText*>(child("commandText"));
  ASSERT_NE(collapsed, nullptr);
  EXPECT_FALSE(collapsed->scrolls());
  click(button("Show in full"));
  auto* preview = qobject_cast<PanelText*>(child("commandText"));
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->height(), 220);
  EXPECT_TRUE(preview->scrolls());
  EXPECT_GT(preview->verticalScrollBar()->maximum(), 0);
  // The notice asks the user to show the command in full; once that is done it has nothing left to
  // ask and is gone.
  EXPECT_EQ(child("longCommandNotice"), nullptr);
  // Details are shown as received, not sanitised.
  EXPECT_EQ(qobject_cast<QTextEdit*>(child("detailsLine"))->toPlainText().toStdString(),
            "details as received \u202E");
}

TEST_F(CardTest, StartExpandedHoldsUntilTheUserToggles) {
  auto in = host.inputs(questionRequest({"A", "B", "C", "D"}));
  in.startExpanded = true;
  show(in);
  EXPECT_TRUE(card->isExpanded());
  EXPECT_NE(button("Show less"), nullptr);
  in.startExpanded = false;  // the host changes its mind before the user did anything
  card->setInputs(in);
  settle();
  EXPECT_FALSE(card->isExpanded());
  // The host's change of mind alters the card's height just as a click on the toggle would, so it
  // is announced as a layout change too.
  EXPECT_EQ(host.layoutChanges, 1);
}

TEST_F(CardTest, RiskRowShowsTheReasons) {
  const struct {
    RequestRisk risk;
    const char* text;
  } cases[] = {
      {RequestRisk::destructive, "Destructive action"},
      {RequestRisk::high, "High-risk action"},
      {RequestRisk::medium, nullptr},
      {RequestRisk::low, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.risk)));
    auto request = commandRequest("make plan", c.risk);
    request.requestType = AgentRequestType::planApproval;  // no classifier reasons
    show(request);
    auto* reasons = qobject_cast<QTextEdit*>(child("riskReasons"));
    if (!c.text) {
      // For medium and low risk the whole row is missing, not merely its text, so nothing on the
      // card hints at a warning.
      EXPECT_EQ(child("riskRow"), nullptr);
      continue;
    }
    ASSERT_NE(reasons, nullptr);
    EXPECT_EQ(reasons->toPlainText(), c.text);
  }
}

TEST_F(CardTest, AgentTextIsNeverRichText) {
  auto request = questionRequest({"<b>bold</b>"});
  request.summary = "<img src=\"file:///etc/passwd\"> <b>Proceed?</b>";
  show(request);
  auto* summary = qobject_cast<QTextEdit*>(child("summaryBlock"));
  ASSERT_NE(summary, nullptr);
  // Rich text would have consumed the tags and left "Proceed?" behind. Getting the source back
  // character for character shows that the markup is displayed as plain letters and no image is
  // loaded from it.
  EXPECT_EQ(summary->toPlainText().toStdString(), request.summary);
  EXPECT_NE(button("<b>bold</b>"), nullptr);
}

TEST_F(CardTest, HeaderAloneShowsOneOfOneWithoutStepButtons) {
  show(commandRequest());
  auto* position = qobject_cast<ElidedLabel*>(child("positionText"));
  ASSERT_NE(position, nullptr);
  EXPECT_EQ(position->text(), "1 of 1");
  EXPECT_EQ(position->accessibleName(), "Request 1 of 1");
  EXPECT_EQ(button("Previous request"), nullptr);
  EXPECT_EQ(button("Next request"), nullptr);
  EXPECT_EQ(child("previewBadge"), nullptr);
  EXPECT_EQ(qobject_cast<ElidedLabel*>(child("sourceText"))->text(), "Claude Code · P");
}

TEST_F(CardTest, PagerStepsThroughTheHost) {
  auto in = host.inputs(commandRequest());
  // The queued count leaves out the request being shown, so the total is 2 + 1 = 3. The position
  // counts from one, which gives "2 of 3".
  in.queuedCount = 2;
  in.position = 2;
  show(in);
  EXPECT_EQ(qobject_cast<ElidedLabel*>(child("positionText"))->text(), "2 of 3");
  EXPECT_EQ(child("pager")->accessibleName(), "Request 2 of 3");
  click(button("Previous request"));
  click(button("Next request"));
  // The card sends a step of -1 or 1 and does not move by itself; which request comes next is for
  // the host to say through new inputs. That is why both buttons still work here, one after the
  // other.
  EXPECT_EQ(host.steps, (std::vector<int>{-1, 1}));
  EXPECT_TRUE(host.decisions.empty());
  EXPECT_FALSE(card->isSubmitted());
}

TEST_F(CardTest, QueuedWithoutSelectShowsTheTextAlone) {
  host.withSelect = false;
  auto in = host.inputs(commandRequest());
  in.queuedCount = 2;
  show(in);
  EXPECT_EQ(qobject_cast<ElidedLabel*>(child("positionText"))->text(), "1 of 3");
  // Without a way to select another request, step buttons would do nothing. The user still learns
  // from the text how many requests are waiting.
  EXPECT_EQ(button("Previous request"), nullptr);
  EXPECT_EQ(child("pager"), nullptr);
}

TEST_F(CardTest, PreviewRequestsCarryABadge) {
  auto request = commandRequest();
  request.origin = AgentRequestOrigin::preview;
  show(request);
  auto* badge = qobject_cast<ElidedLabel*>(child("previewBadge"));
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), "PREVIEW");
  EXPECT_GT(geometryInCard(badge).left(), geometryInCard(child("sourceText")).right());
}

TEST_F(CardTest, LongProjectNamesShortenInTheMiddle) {
  auto request = commandRequest();
  // Cutting in the middle keeps the agent's name at the front and the distinctive end of the
  // project's name. A cut at the end would lose "-END" and make long names with a common start
  // look alike.
  request.projectName = std::string(80, 'p') + "-END";
  show(request);
  auto* source = qobject_cast<ElidedLabel*>(child("sourceText"));
  const QString shown = source->shownText();
  EXPECT_TRUE(shown.contains(QStringLiteral("…")));
  EXPECT_TRUE(shown.startsWith("Claude"));
  EXPECT_TRUE(shown.endsWith("-END"));
  // However long the name is, it must give way to the header's controls: the collapse button stays
  // inside the right margin of 20 pixels.
  EXPECT_LE(geometryInCard(child("collapseButton")).right(), 360 - 20);
}

TEST_F(CardTest, CollapseDismissesOnceAndNeverDecides) {
  show(commandRequest());
  QAbstractButton* collapse = button("Collapse");
  ASSERT_NE(collapse, nullptr);
  EXPECT_EQ(collapse->toolTip(), "Collapse (request stays pending)");
  EXPECT_EQ(collapse->accessibleDescription(), "The request stays pending");
  click(collapse);
  // Dismissal has its own way to the host, apart from decisions, so closing the card leaves the
  // request open to be answered later.
  EXPECT_EQ(host.dismissals, 1);
  EXPECT_TRUE(host.decisions.empty());
  EXPECT_FALSE(card->isSubmitted());
}

TEST_F(CardTest, CountdownTicksOnTheSchedulerClock) {
  using namespace std::chrono;
  // Part of a second counts as a whole one: 75.2 s left shows as 1:16, and after one second 74.2 s
  // shows as 1:15. Another 80 s goes 5.8 s past the end, where the text stops at 0:00 and does not
  // turn negative.
  host.escalation = EscalationInfo{clock.now() + duration_cast<Date::duration>(75.2s), 120s};
  show(commandRequest());
  auto* text = qobject_cast<ElidedLabel*>(child("countdownText"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "Moves to your phone in 1:16");
  EXPECT_EQ(child("countdownRow")->accessibleName(), "Moves to your phone in 1:16");
  scheduler.advance(1s);
  EXPECT_EQ(text->text(), "Moves to your phone in 1:15");
  scheduler.advance(80s);
  EXPECT_EQ(text->text(), "Moves to your phone in 0:00");
  // A tick changes the text of the existing label and not the card's size, so the host is not
  // asked to lay out its panel every second.
  EXPECT_EQ(host.layoutChanges, 0);
}

TEST_F(CardTest, TheCardItsPagerCountdownAndActionsAreEachOneGroupHoldingItsChildren) {
  host.escalation = EscalationInfo{clock.now() + 75s, 120s};
  ApprovalCardInputs in = host.inputs(commandRequest());
  in.queuedCount = 2;
  in.position = 1;
  show(std::move(in));
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(card.get());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->role(), QAccessible::Grouping);
  EXPECT_EQ(root->text(QAccessible::Name), card->accessibleName());
  EXPECT_FALSE(card->accessibleName().isEmpty());
  EXPECT_GE(root->childCount(), 1);
  struct Case {
    const char* name;
    QString label;  // empty: none asked for
  };
  for (const Case& c : {Case{"pager", "Request 1 of 3"}, Case{"actionsArea", {}},
                        Case{"countdownRow", "Moves to your phone in 1:15"}}) {
    QWidget* widget = child(c.name);
    ASSERT_NE(widget, nullptr) << c.name;
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(widget);
    EXPECT_EQ(group->role(), QAccessible::Grouping) << c.name;
    if (!c.label.isEmpty()) {
      EXPECT_EQ(group->text(QAccessible::Name), c.label) << c.name;
    }
    // The groups may sit under other accessible elements, so it is enough for each to be somewhere
    // inside the card's own tree.
    EXPECT_TRUE(testing::accessiblyInside(group, root)) << c.name;
    const QList<QWidget*> children = widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    EXPECT_GE(children.size(), 1) << c.name;
    // The count and the match together rule out both kinds of mistake: a child that assistive
    // technology cannot reach, and an extra element that has no widget among the direct children.
    EXPECT_EQ(group->childCount(), children.size()) << c.name;
    EXPECT_EQ(testing::accessibleChildrenAmong(group, children), children.size()) << c.name;
  }
}

// A card reused for another request: the old content leaves shrinking to 0.97 as it fades and
// the new one comes from 0.97, with the queue's spring (0.12 s ease-in-out under Reduce
// Motion); hidden, the swap ends at once. The same request updated in place does not swap.
TEST_F(CardTest, AnotherRequestSwapsTheContentWithTheSpringAndAFade) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "reduce motion" : "standard");
    preferences.set({.reduceMotion = reduce});
    show(commandRequest("ls"));
    // Both command requests come with the same id, so the change from "ls" to "pwd" updates the
    // card in place, without the swap.
    card->setInputs(host.inputs(commandRequest("pwd")));
    EXPECT_EQ(card->findChild<QWidget*>("contentSwap"), nullptr) << "same request: in place";

    NormalizedAgentRequest other = commandRequest("git push");
    other.id = "req-2";
    card->setInputs(host.inputs(other));
    auto* swap = card->findChild<QWidget*>("contentSwap");
    ASSERT_NE(swap, nullptr);
    // A QPointer turns null when the animation is deleted, which lets the test see below that
    // hiding the card really ended it. A plain pointer would be left dangling.
    QPointer<QVariantAnimation> motion = swap->findChild<QVariantAnimation*>("zembrol.motion");
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion->duration(), reduce ? 120 : 650);
    // The animation is paused and set to fixed times by hand, so the pictures do not depend on how
    // fast the machine runs. A third of the way is 216 ms of 650, or 40 ms of 120.
    motion->pause();
    motion->setCurrentTime(0);
    const QImage start = card->grab().toImage();
    motion->setCurrentTime(motion->duration() / 3);
    EXPECT_NE(card->grab().toImage(), start) << "the pictures move";
    card->hide();
    settle();
    EXPECT_TRUE(motion.isNull());
    EXPECT_EQ(card->findChild<QWidget*>("contentSwap"), nullptr);
    card->show();
    settle();
    QWidget* actions = child("actionsArea");
    ASSERT_NE(actions, nullptr);
    // The walk goes from the actions up to the card, because an effect left on any widget in
    // between would still fade everything below it.
    for (QWidget* w = actions; w != card.get(); w = w->parentWidget()) {
      EXPECT_EQ(w->graphicsEffect(), nullptr) << "the content is itself again";
    }
  }
}

TEST_F(CardTest, ThePagerAndTheCountdownDrawDigitsOfEqualWidth) {
  // The object stays alive for the whole test, so the labels are built under an application font
  // whose digits differ in width; equal widths then have to come from the card's own choice of
  // font.
  const testing::ProportionalDigitsAppFont appFont;
  host.escalation = EscalationInfo{clock.now() + 75s, 120s};
  ApprovalCardInputs in = host.inputs(commandRequest());
  in.queuedCount = 10;
  in.position = 8;
  show(std::move(in));
  for (const char* name : {"positionText", "countdownText"}) {
    auto* label = qobject_cast<ElidedLabel*>(child(name));
    ASSERT_NE(label, nullptr) << name;
    EXPECT_TRUE(testing::digitsOfEqualWidth(label->textFont())) << name;
  }
}

// Qt 6.4 has no tabular-figures switch: the font is kept when its digits are even already,
// and any installed family comes back with even digits at the size and weight asked for.
TEST(PanelDigitsFont, EveryInstalledFamilyComesBackWithDigitsOfEqualWidth) {
  // The families are those installed on the machine running the test, so the set differs from one
  // machine to another while the rule stays the same.
  for (const QString& family : QFontDatabase::families()) {
    QFont font(family);
    font.setPointSizeF(11);
    font.setWeight(QFont::DemiBold);
    // Measured before the call, so that a font which needed no change can be told from one that
    // did.
    const bool evenAlready = testing::digitsOfEqualWidth(font);
    const QFont digits = withMonospacedDigits(font);
    EXPECT_TRUE(testing::digitsOfEqualWidth(digits)) << family.toStdString();
    if (evenAlready) {
      EXPECT_EQ(digits, font) << family.toStdString();
    }
    EXPECT_EQ(digits.pointSizeF(), 11) << family.toStdString();
    EXPECT_EQ(digits.weight(), QFont::DemiBold) << family.toStdString();
  }
  const QFont system = panelDigitsFont(11, QFont::Medium);
  EXPECT_TRUE(testing::digitsOfEqualWidth(system));
  // The family has to be kept only when its digits are already even; otherwise a replacement is
  // correct and its name is left open.
  if (testing::digitsOfEqualWidth(QGuiApplication::font())) {
    EXPECT_EQ(system.family(), QGuiApplication::font().family()) << "the system font is kept";
  }
}

TEST_F(CardTest, CountdownRowComesAndGoesWithTheEscalation) {
  show(commandRequest());
  EXPECT_EQ(child("countdownRow"), nullptr);
  const int plainHeight = card->height();
  host.escalation = EscalationInfo{clock.now() + 30s, 30s};
  // Nobody tells the card about the escalation. It asks the host again on its one-second tick, so
  // the row appears, and later goes, at the tick after the change.
  scheduler.advance(1s);
  settle();
  ASSERT_NE(child("countdownRow"), nullptr);
  EXPECT_EQ(host.layoutChanges, 1);
  EXPECT_GT(card->height(), plainHeight);
  host.escalation.reset();
  scheduler.advance(1s);
  settle();
  EXPECT_EQ(child("countdownRow"), nullptr);
  EXPECT_EQ(host.layoutChanges, 2);
  EXPECT_EQ(card->height(), plainHeight);
}

TEST_F(CardTest, OnlyAShownCardTicksAndTheBarOnlyWithAnEscalation) {
  using namespace std::chrono;
  show(commandRequest());
  // Even without an escalation one timer has to run, or the card would never notice that one had
  // begun.
  EXPECT_EQ(scheduler.scheduledTimers(), 1u) << "the countdown, watching for an escalation";
  host.escalation = EscalationInfo{clock.now() + duration_cast<Date::duration>(75.2s), 120s};
  scheduler.advance(1s);
  settle();
  EXPECT_EQ(scheduler.scheduledTimers(), 2u) << "and the bar, once one has begun";
  auto* text = qobject_cast<ElidedLabel*>(child("countdownText"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "Moves to your phone in 1:15");

  card->hide();
  EXPECT_EQ(scheduler.scheduledTimers(), 0u) << "a hidden card does not tick";
  // While the card is hidden, 30 s pass and the text stays at 1:15, as no timer is there to change
  // it. Of the 74.2 s left before, 44.2 s remain, which shows as 0:45.
  scheduler.advance(30s);
  EXPECT_EQ(text->text(), "Moves to your phone in 1:15");
  card->show();
  // The clock is not moved here, just the work already due is run. The correct text must therefore
  // come from showing the card, not from the next tick a second later.
  scheduler.runPending();
  EXPECT_EQ(text->text(), "Moves to your phone in 0:45") << "shown again, it is right at once";
  EXPECT_EQ(scheduler.scheduledTimers(), 2u);
}

TEST_F(CardTest, DestroyedCardLeavesNoTimerBehind) {
  host.escalation =
      EscalationInfo{clock.now() + std::chrono::seconds(30), std::chrono::seconds(30)};
  show(commandRequest());
  EXPECT_EQ(scheduler.scheduledTimers(), 2u) << "the countdown and the bar";
  card.reset();
  EXPECT_EQ(scheduler.scheduledTimers(), 0u);
  // Time runs on after the card is gone. A callback left with the scheduler would now run on a
  // destroyed object.
  scheduler.advance(5s);
}

}  // namespace
}  // namespace zembrol

namespace zembrol {
namespace {

TEST_F(CardTest, SpaceOnAFocusedButtonAnswers) {
  show(testing::commandRequest());
  QAbstractButton* allow = button("Allow once");
  allow->setFocus(Qt::TabFocusReason);
  QTest::keyClick(allow, Qt::Key_Space);
  ASSERT_EQ(host.decisions.size(), 1u);
  EXPECT_EQ(host.decisions[0], AgentDecision::allowOnce());
}

// The chevron's turn: animated on a notch card (its animation is stepped by hand here), at
// once on a corner card and under Reduce Motion.
TEST_F(CardTest, ExpandChevronTurnsWithTheExpansion) {
  const struct {
    ApprovalCardStyle style;
    bool reduceMotion;
    bool animates;
  } cases[] = {
      {ApprovalCardStyle::notch, false, true},
      {ApprovalCardStyle::notch, true, false},
      {ApprovalCardStyle::corner, false, false},
  };
  for (const auto& c : cases) {
    // The number tells the cases apart in a failure message: the tens are the style and the last
    // digit is 1 under Reduce Motion.
    SCOPED_TRACE(static_cast<int>(c.style) * 10 + c.reduceMotion);
    preferences.set({.reduceMotion = c.reduceMotion});
    auto in = host.inputs(testing::questionRequest({"A"}));
    in.style = c.style;
    show(in);
    EXPECT_EQ(static_cast<SymbolButton*>(button("Show in full"))->rotation(), 0);
    click(button("Show in full"));
    // The toggle changes its name with the state, so after the click it has to be looked up as
    // "Show less".
    auto* toggle = static_cast<SymbolButton*>(button("Show less"));
    ASSERT_NE(toggle, nullptr);
    auto* turn = toggle->findChild<QVariantAnimation*>();
    EXPECT_EQ(turn != nullptr, c.animates);
    if (turn) {
      EXPECT_EQ(turn->duration(), 300);
      EXPECT_EQ(turn->easingCurve().type(), QEasingCurve::BezierSpline);
      EXPECT_LT(toggle->rotation(), 180);
      // Half of the 300 ms has passed, yet more than half of the 180 degrees is done, which a
      // steady turn would not give.
      turn->setCurrentTime(150);
      EXPECT_GT(toggle->rotation(), 90);  // the curve is quick to start
      turn->setCurrentTime(300);
    }
    EXPECT_EQ(toggle->rotation(), 180);
    EXPECT_TRUE(card->isExpanded());
  }
}

}  // namespace
}  // namespace zembrol

namespace zembrol {
namespace {

// The coordinator answers a decision by showing the next request on the same card.
TEST_F(CardTest, HostMayShowTheNextRequestFromInsideDecide) {
  auto first = testing::commandRequest("ls");
  auto second = testing::commandRequest("pwd");
  second.id = "req-2";
  auto in = host.inputs(first);
  // The card is still handling the click when it is given new inputs here. What it does after this
  // call returns must not touch the second request.
  in.decide = [&](const AgentDecision& d) {
    host.decisions.push_back(d);
    card->setInputs(host.inputs(second));
  };
  show(in);
  click(button("Allow once"));
  ASSERT_EQ(host.decisions.size(), 1u);
  EXPECT_EQ(card->inputs().request.id, "req-2");
  // The first request's answer must not mark the second as submitted, which would happen if the
  // card set that state after the host's call without noticing that the request had changed.
  EXPECT_FALSE(card->isSubmitted());
  click(button("Deny"));  // at once: this card showed another request a moment ago
  EXPECT_EQ(host.decisions.size(), 1u);
  // Waiting for exactly the quiet period is enough; the click at the very end of it already
  // counts.
  clock.advance(ClickGuard::kQuietPeriod);
  click(button("Deny"));
  ASSERT_EQ(host.decisions.size(), 2u);
  EXPECT_EQ(host.decisions[1], AgentDecision::deny());
}

// A double-click on Deny answers the request that was under the pointer, and the next one
// only once the user has seen it: after a short moment, for which its buttons look inactive.
// A hand that keeps the pointer still is not made to move it.
TEST_F(CardTest, AClickOnTheNextRequestWaitsForAMomentWhileTheButtonsLookInactive) {
  std::vector<NormalizedAgentRequest> queue;
  for (const char* id : {"req-1", "req-2", "req-3"}) {
    queue.push_back(testing::commandRequest("rm -rf build", RequestRisk::high));
    queue.back().id = id;
  }
  std::vector<std::string> answered;
  std::size_t next = 0;
  // The type is spelled out because the lambda refers to itself: each decision builds the inputs
  // for the next request, whose own decide does the same until the queue is used up.
  std::function<ApprovalCardInputs()> inputsForNext = [&] {
    auto in = host.inputs(queue.at(next));
    in.decide = [&](const AgentDecision& d) {
      // The id is read before the next inputs are set. Read afterwards, it would name the request
      // that has just appeared, not the one that was answered.
      answered.push_back(card->inputs().request.id);
      host.decisions.push_back(d);
      if (++next < queue.size()) card->setInputs(inputsForNext());
    };
    return in;
  };
  show(inputsForNext());
  const QRect spot = geometryInCard(button("Deny"));
  QCursor::setPos(button("Deny")->mapToGlobal(button("Deny")->rect().center()));
  const auto clickDeny = [&] {
    QAbstractButton* deny = button("Deny");
    // If the next request's Deny had moved, the click would miss it and the test would pass
    // without showing anything. An assertion in a lambda ends the lambda alone, so here it skips
    // the click.
    ASSERT_EQ(geometryInCard(deny), spot) << "the next request's Deny under the pointer";
    QTest::mouseClick(deny, Qt::LeftButton, {}, deny->rect().center());
    settle();
  };
  // The first press and release answer req-1 and bring up req-2 under the pointer. The rest of the
  // double-click, and the separate click after it, must then be ignored.
  QTest::mouseDClick(button("Deny"), Qt::LeftButton, {}, button("Deny")->rect().center());
  settle();
  clickDeny();
  EXPECT_EQ(answered, (std::vector<std::string>{"req-1"}));
  EXPECT_TRUE(card->clickGuard().isArmed());
  // Every action looks inactive while it ignores clicks, and is not disabled (focus stays).
  for (QAbstractButton* action : actionButtons()) {
    EXPECT_TRUE(looksInactive(action)) << action->text().toStdString();
    EXPECT_TRUE(action->isEnabled());
  }
  // The new request's content has faded in (a motion of real time): what shows is the card.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card->findChild<QGraphicsOpacityEffect*>(); }, 5000));
  const QImage faded = grab("card-click-guard-armed");
  // Adds up the grey values over the area of Deny as a measure of how bright it looks. The live
  // button must exceed the faded one by more than a tenth: over 1100 against 1000.
  const auto ink = [&](const QImage& image) {
    const QRect area = geometryInCard(button("Deny"));
    long sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) sum += qGray(image.pixel(x, y));
    }
    return sum;
  };

  // The moment ends by itself, the pointer resting where it was.
  scheduler.advance(ClickGuard::kQuietPeriod);
  EXPECT_FALSE(card->clickGuard().isArmed());
  for (QAbstractButton* action : actionButtons()) EXPECT_FALSE(looksInactive(action));
  const QImage live = grab("card-click-guard-lifted");
  EXPECT_GT(ink(live), ink(faded) * 11 / 10) << "Deny looks as it did while ignoring clicks";
  clickDeny();  // the pointer has not moved
  EXPECT_EQ(answered, (std::vector<std::string>{"req-1", "req-2"}));
  // And the moment starts again for the third.
  clickDeny();
  EXPECT_EQ(answered, (std::vector<std::string>{"req-1", "req-2"}));
  EXPECT_TRUE(looksInactive(button("Deny")));
}

// Escape is Deny, never Allow; Space presses the focused button and nothing else; a card
// that opens holds the focus itself, so no button is pressed unseen.
TEST_F(CardTest, EscapeDeniesAndSpacePressesOnlyTheFocusedButton) {
  auto risky = testing::commandRequest("rm -rf build", RequestRisk::destructive);
  show(risky);
  card->activateWindow();
  // QApplication::focusWidget() reports a widget only in an active window, so the focus checks
  // have to wait until the window system has made it active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(card.get()));
  EXPECT_EQ(QApplication::focusWidget(), card.get()) << "no button holds the focus";
  QTest::keyClick(card.get(), Qt::Key_Space);
  EXPECT_TRUE(host.decisions.empty());
  QTest::keyClick(card.get(), Qt::Key_Escape);
  EXPECT_EQ(host.decisions, (std::vector<AgentDecision>{AgentDecision::deny()}));

  host.decisions.clear();
  // The card is shown anew because the earlier Deny has left it submitted, and a submitted card
  // would send nothing more.
  show(risky);
  card->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(card.get()));
  QAbstractButton* allow = button("Allow once");
  allow->setFocus(Qt::TabFocusReason);
  // Allow has the focus, yet Escape must end as Deny: the key is not taken as a press of the
  // focused button.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);  // from a focused button too
  EXPECT_EQ(host.decisions, (std::vector<AgentDecision>{AgentDecision::deny()}));

  host.decisions.clear();
  show(risky);
  card->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(card.get()));
  button("Deny")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_EQ(host.decisions, (std::vector<AgentDecision>{AgentDecision::deny()}));

  // A question without a deny: Escape answers nothing.
  host.decisions.clear();
  // "Later" may read like a refusal but is just another option. Escape looks for a deny decision,
  // finds none and must not pick an answer in its place.
  show(testing::questionRequest({"Yes", "Later"}));
  QTest::keyClick(card.get(), Qt::Key_Escape);
  EXPECT_TRUE(host.decisions.empty());
}

// Rows rebuilt under a focused button (the next request on the same card) leave the focus with
// the card, never on a button of the new request.
TEST_F(CardTest, TheNextRequestFindsNoButtonFocused) {
  show(testing::commandRequest("ls"));
  card->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(card.get()));
  // Both commands may be allowed once. Were the focus to pass to the new request's button, the
  // Space below would approve the destructive command before it had been read.
  button("Allow once")->setFocus(Qt::TabFocusReason);
  auto next = testing::commandRequest("rm -rf /", RequestRisk::destructive);
  next.id = "req-next";
  next.scope = "/work/project";
  card->setInputs(host.inputs(next));
  settle();
  EXPECT_EQ(QApplication::focusWidget(), card.get());
  QTest::keyClick(card.get(), Qt::Key_Space);
  EXPECT_TRUE(host.decisions.empty());

  // The expand toggle pressed from the keyboard keeps the focus on the toggle.
  ASSERT_NE(button("Show in full"), nullptr);
  button("Show in full")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  settle();
  EXPECT_TRUE(card->isExpanded());
  // The toggle is found under its new name, so a second Space would collapse the card again
  // without the user having to tab back to it.
  EXPECT_EQ(QApplication::focusWidget(), button("Show less"));
}

// A notch card grows and shrinks with the panel's curve, drawn down to its height meanwhile;
// the host's panel goes straight for the end. A corner card and Reduce Motion change at once,
// and nothing runs once the card has settled or hidden.
TEST_F(CardTest, ANotchCardsExpansionMovesWithThePanelCurve) {
  auto notch = host.inputs(testing::questionRequest({"A", "B"}));
  notch.style = ApprovalCardStyle::notch;
  // The long summary ensures that there is more to show when expanded; without a difference in
  // height there would be no motion to observe.
  notch.request.summary = "Which of the two should I use for the build? " + std::string(300, 'x');
  show(notch);
  const int collapsed = card->height();
  click(button("Show in full"));
  QPointer<QVariantAnimation> motion = card->expansionMotion();
  ASSERT_NE(motion, nullptr);
  EXPECT_EQ(motion->objectName(), "zembrol.motion");
  EXPECT_EQ(motion->duration(), 300);
  EXPECT_EQ(motion->easingCurve(), panelEasingCurve());
  // The settled height is the one the card will have when the motion ends. It is known at once, so
  // the host can size its panel while the card is still moving.
  const int expanded = card->settledHeight();
  ASSERT_GT(expanded, collapsed);
  motion->pause();
  motion->setCurrentTime(0);
  // At time 0 the mask cuts the drawing to the collapsed height, so the card seems not to have
  // grown yet. At 60 of 300 ms it must lie strictly between the two heights.
  EXPECT_EQ(card->mask().boundingRect().height(), collapsed);
  motion->setCurrentTime(60);
  const int early = card->mask().boundingRect().height();
  EXPECT_GT(early, collapsed);
  EXPECT_LT(early, expanded);
  grab("card-notch-expanding");
  motion->setCurrentTime(300);
  settle();
  EXPECT_TRUE(motion.isNull());
  EXPECT_EQ(card->height(), expanded);
  // An empty mask means that the widget is not clipped at all. One left behind would cut the card
  // off the next time its height changed.
  EXPECT_TRUE(card->mask().isEmpty());
  grab("card-notch-expanded");

  click(button("Show less"));
  motion = card->expansionMotion();
  ASSERT_NE(motion, nullptr);
  motion->pause();
  motion->setCurrentTime(100);
  // On the way down the card keeps its full height and just the mask shrinks, so the content is
  // not squeezed while it is still visible. The real height drops once the motion has ended.
  EXPECT_EQ(card->height(), expanded) << "tall enough for the way down";
  EXPECT_LT(card->settledHeight(), expanded);
  const int between = card->mask().boundingRect().height();
  EXPECT_LT(between, expanded);
  EXPECT_GT(between, card->settledHeight());
  grab("card-notch-collapsing");
  card->hide();  // a hidden card ends its motion at once
  settle();
  EXPECT_TRUE(motion.isNull());
  EXPECT_EQ(card->height(), card->settledHeight());
  EXPECT_TRUE(card->mask().isEmpty());

  const struct {
    ApprovalCardStyle style;
    bool reduceMotion;
  } atOnce[] = {{ApprovalCardStyle::corner, false}, {ApprovalCardStyle::notch, true}};
  for (const auto& c : atOnce) {
    SCOPED_TRACE(static_cast<int>(c.style) * 10 + c.reduceMotion);
    preferences.set({.reduceMotion = c.reduceMotion});
    auto in = notch;
    in.style = c.style;
    show(in);
    click(button("Show in full"));
    EXPECT_EQ(card->expansionMotion(), nullptr);
    EXPECT_EQ(card->height(), card->settledHeight());
    EXPECT_TRUE(card->mask().isEmpty());
  }
}

// A file write shows, expanded, what it will write; collapsed, only its path.
TEST_F(CardTest, AnExpandedFileWriteShowsWhatItWillWrite) {
  using Object = JSONValue::Object;
  show(testing::writeRequest(
      "Edit", JSONValue(Object{{"file_path", JSONValue("/work/project/src/main.cpp")},
                               {"old_string", JSONValue("return 1;")},
                               {"new_string", JSONValue("return 0;")}})));
  EXPECT_EQ(child("writePreview"), nullptr);
  click(button("Show in full"));
  auto* text = qobject_cast<QTextEdit*>(child("writeText"));
  ASSERT_NE(text, nullptr);
  // An edit is shown as a small diff: the old text marked with a minus and the new text with a
  // plus, the removal first.
  EXPECT_EQ(text->toPlainText(), "- return 1;\n+ return 0;");
  auto* heading = qobject_cast<QTextEdit*>(child("writeHeading"));
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->toPlainText(), "Change to make:");
  grab("card-file-edit-expanded");

  // The head and the tail differ from the two million letters between them, so finding both proves
  // that the preview is cut in the middle and keeps the two ends of the file.
  const std::string huge = "// head\n" + std::string(2'000'000, 'y') + "\n// tail";
  show(testing::writeRequest("Write", JSONValue(Object{{"content", JSONValue(huge)}})));
  click(button("Show in full"));
  text = qobject_cast<QTextEdit*>(child("writeText"));
  ASSERT_NE(text, nullptr);
  EXPECT_LE(text->toPlainText().size(), static_cast<qsizetype>(kMaxPreviewBytes));
  EXPECT_TRUE(text->toPlainText().startsWith("// head"));
  EXPECT_TRUE(text->toPlainText().endsWith("// tail"));
  EXPECT_LE(text->height(), 220 + 2) << "a scroll box of bounded height";
  grab("card-file-write-expanded");
}

}  // namespace
}  // namespace zembrol
