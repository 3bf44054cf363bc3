/*
 * Checks how a DesktopChatQuestion turns into a NormalizedAgentRequest and when two questions
 * count as equal. Each test starts from the same two-option question, changes what it needs and
 * compares the result of normalizedRequest() or the question itself. The creation time is passed
 * in, so the expected request can be written out in full.
 */
#include "activity/desktop_chat_question.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace zembrol {
namespace {

// Each option is a control id, a label and a selected flag. One is selected and one is not, so
// both ways of showing an option get covered.
DesktopChatQuestion claudeQuestion() {
  return DesktopChatQuestion{"desktop-chat:6F1C2D3E-0000-4000-8000-000000000001",
                             AgentProvider::claudeCode,
                             "com.anthropic.claudefordesktop",
                             "Which database should I use?",
                             {{"1", "Postgres", false}, {"2", "SQLite", true}}};
}

// The answer is keyed by the question's id and carries two things: the text shown to the user
// under "answers" and the option's control id under "control".
AgentDecision optionAnswer(const std::string& questionID, const std::string& shown,
                           const std::string& control) {
  return AgentDecision::answer(
      {{questionID, JSONValue::Object{{"answers", JSONValue::Array{JSONValue(shown)}},
                                      {"control", JSONValue(control)}}}});
}

TEST(DesktopChatQuestionTest, BecomesAPendingSingleChoiceRequest) {
  const Date now = testing::ManualClock().now();
  const DesktopChatQuestion question = claudeQuestion();

  NormalizedAgentRequest expected;
  expected.id = question.id;
  expected.provider = AgentProvider::claudeCode;
  expected.providerRequestID = question.id;
  expected.sessionID = "desktop-chat:claudeCode";
  expected.projectName = "Claude";
  expected.requestType = AgentRequestType::singleChoice;
  expected.title = "Question";
  expected.summary = "Which database should I use?";
  expected.risk = RequestRisk::unknown;
  // The check mark belongs to the shown text of the selected option; its control id stays plain
  // "2". Opening the app comes last, after the options in their own order.
  expected.availableDecisions = {optionAnswer(question.id, "Postgres", "1"),
                                 optionAnswer(question.id, "✓ SQLite", "2"),
                                 AgentDecision::openInAgent()};
  expected.createdAt = now;
  expected.state = AgentRequestState::pending;
  expected.deliveryStatus = DecisionDeliveryState::notSent;
  expected.origin = AgentRequestOrigin::desktopChat;
  expected.providerPayload = nullptr;
  expected.hostApp = HostApp{"Claude", "com.anthropic.claudefordesktop"};

  const NormalizedAgentRequest request = question.normalizedRequest(now);
  EXPECT_EQ(request, expected);
  // These fields are left at their defaults in expected, so the equality above proves only that
  // both sides agree. Here the defaults themselves are pinned.
  EXPECT_FALSE(request.turnID.has_value());
  EXPECT_FALSE(request.expiresAt.has_value());
  EXPECT_TRUE(request.details.empty());
  EXPECT_TRUE(request.scope.empty());
}

TEST(DesktopChatQuestionTest, ProjectAndSessionFollowTheProvider) {
  // Among these providers only chatGPT gets its own app name; codex is shown as "Claude" too,
  // though its session id still names codex.
  const std::tuple<AgentProvider, const char*, const char*> cases[] = {
      {AgentProvider::chatGPT, "ChatGPT", "desktop-chat:chatGPT"},
      {AgentProvider::claudeCode, "Claude", "desktop-chat:claudeCode"},
      {AgentProvider::codex, "Claude", "desktop-chat:codex"},
  };
  for (const auto& [provider, project, session] : cases) {
    DesktopChatQuestion question = claudeQuestion();
    question.provider = provider;
    question.bundleID = "com.example.chat";
    const NormalizedAgentRequest request = question.normalizedRequest(Date());
    EXPECT_EQ(request.provider, provider);
    EXPECT_EQ(request.projectName, project);
    EXPECT_EQ(request.sessionID, session);
    EXPECT_EQ(request.hostApp, (HostApp{project, "com.example.chat"}));
  }
}

TEST(DesktopChatQuestionTest, WithoutOptionsOnlyOpeningTheAppIsOffered) {
  DesktopChatQuestion question = claudeQuestion();
  question.options.clear();
  EXPECT_EQ(question.normalizedRequest(Date()).availableDecisions,
            std::vector<AgentDecision>{AgentDecision::openInAgent()});
}

TEST(DesktopChatQuestionTest, AChangedOptionMakesADifferentQuestion) {
  // The manager re-files a question's request only when the question is no longer equal.
  const DesktopChatQuestion question = claudeQuestion();
  EXPECT_EQ(question, claudeQuestion());
  DesktopChatQuestion reselected = question;
  // Equality covers the selected flag, and below also the order of the options.
  reselected.options[0].selected = true;
  EXPECT_NE(question, reselected);
  DesktopChatQuestion reordered = question;
  std::swap(reordered.options[0], reordered.options[1]);
  EXPECT_NE(question, reordered);
}

}  // namespace
}  // namespace zembrol
