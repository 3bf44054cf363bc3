// Question groups at their bounds: the hook of Claude's own "AskUserQuestion" fixture, with as
// many questions as each case asks for.

#include "integration/question_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "support/files_and_processes.h"
#include "support/json_text.h"

namespace zembrol {
namespace {

namespace adapter = ClaudeHookAdapter;
using testing::jsonText;
using testing::readFile;

const Date kReceived = Date(std::chrono::milliseconds(1767225600250));

// The fixture's request with `count` questions "Question 1?" .. "Question <count>?", each
// offering its own two labels.
JSONValue askingQuestions(std::size_t count) {
  JSONValue payload = jsonText(readFile(std::string(ZEMBROL_FIXTURES_DIR) +
                                        "/claude_permission_request_ask_user_question.json"));
  JSONValue::Array questions;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    questions.push_back(jsonText(R"({"question":"Question )" + n + R"(?","header":"H)" + n +
                                 R"(","options":[{"label":"Yes )" + n + R"("},{"label":"No )" + n +
                                 R"("}],"multiSelect":false})"));
  }
  auto& object = *payload.asObject();
  object["tool_use_id"] = "toolu_group";
  object["zembrol_provider"] = "claude";
  (*object["tool_input"].asObject())["questions"] = JSONValue(std::move(questions));
  return payload;
}

TEST(QuestionGroupTest, FromTwoToSixteenQuestionsEachIsARequestOfItsOwn) {
  for (const std::size_t count : {std::size_t{2}, adapter::kMaxGroupQuestions}) {
    SCOPED_TRACE(count);
    const JSONValue payload = askingQuestions(count);
    const auto group = adapter::questionGroup(payload, kReceived);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->items.size(), count);
    EXPECT_EQ(group->questions, *payload.find("tool_input")->find("questions"));
    for (std::size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string(i + 1);
      const NormalizedAgentRequest& request = group->items[i].request;
      EXPECT_EQ(group->items[i].question, "Question " + n + "?");
      EXPECT_EQ(request.id, "claude:toolu_group:q" + n);
      EXPECT_EQ(request.title, "H" + n + " (" + n + "/" + std::to_string(count) + ")");
      EXPECT_EQ(request.summary, "Question " + n + "?");
      EXPECT_EQ(request.origin, AgentRequestOrigin::claudeHook);
    }
  }
}

// A multi-select question of a group is a multiple-choice request; the others stay single.
TEST(QuestionGroupTest, AMultiSelectQuestionInAGroupIsMultipleChoice) {
  JSONValue payload = askingQuestions(3);
  auto& input = *(*payload.asObject())["tool_input"].asObject();
  JSONValue::Array questions = *input.at("questions").asArray();
  (*questions[1].asObject())["multiSelect"] = true;
  (*questions[2].asObject())["multiSelect"] = "true";
  input["questions"] = JSONValue(std::move(questions));
  const auto group = adapter::questionGroup(payload, kReceived);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->items.size(), 3u);
  EXPECT_EQ(group->items[0].request.requestType, AgentRequestType::singleChoice);
  EXPECT_EQ(group->items[1].request.requestType, AgentRequestType::multipleChoice);
  EXPECT_EQ(group->items[2].request.requestType, AgentRequestType::singleChoice);
  EXPECT_EQ(group->items[1].request.availableDecisions.size(), 5u) << "both options offered";
}

TEST(QuestionGroupTest, EveryAnswerOfASixteenQuestionGroupGoesBackTogether) {
  const JSONValue payload = askingQuestions(adapter::kMaxGroupQuestions);
  const auto group = adapter::questionGroup(payload, kReceived);
  ASSERT_TRUE(group);
  std::map<std::string, std::string> answers;
  for (const auto& item : group->items) answers[item.question] = "Yes";
  const JSONValue output = adapter::questionGroupOutput(group->questions, answers);
  const JSONValue& updated =
      *output.find("hookSpecificOutput")->find("decision")->find("updatedInput");
  EXPECT_EQ(*updated.find("questions"), group->questions);
  ASSERT_TRUE(updated.find("answers")->asObject());
  EXPECT_EQ(updated.find("answers")->asObject()->size(), adapter::kMaxGroupQuestions);
}

// One question, or more than any agent asks at once, is no group: the hook stays one request.
// Past the bound it offers only what the agent can still do itself.
TEST(QuestionGroupTest, OneQuestionOrSeventeenStayOneRequest) {
  for (const std::size_t count : {std::size_t{1}, adapter::kMaxGroupQuestions + 1}) {
    SCOPED_TRACE(count);
    const JSONValue payload = askingQuestions(count);
    EXPECT_FALSE(adapter::questionGroup(payload, kReceived));
    const auto request = adapter::normalizeHookPayload(payload, kReceived);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, "claude:toolu_group");
    if (count > 1) {
      EXPECT_EQ(request->availableDecisions,
                (std::vector<AgentDecision>{AgentDecision::deny(), AgentDecision::openInAgent()}));
    } else {
      EXPECT_EQ(request->summary, "Question 1?");
    }
  }
}

}  // namespace
}  // namespace zembrol
