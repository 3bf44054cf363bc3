/*
 * Checks the value types that describe an agent's request and the decisions a user can give, and
 * the text trimming beneath typed answers. Enumerations have to survive the trip to their raw text
 * and back, and requests and decisions have to compare by content. A question offers an answer
 * template; typedAnswer() trims the user's text, cuts it to length and puts it in the template's
 * place, or gives nothing. The trimming tests at the end cover the Unicode and speed cases on
 * their own.
 */
#include "model/agent_models.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "model/text.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// An unknown, empty or differently cased text gives no value, so callers have to handle a missing
// result.
TEST(EnumerationsTest, RawValuesAreExactAndCaseSensitive) {
  EXPECT_EQ(fromRawValue<AgentProvider>("codex"), AgentProvider::codex);
  EXPECT_EQ(fromRawValue<AgentProvider>("Codex"), std::nullopt);
  EXPECT_EQ(fromRawValue<AgentProvider>("chatGPT"), AgentProvider::chatGPT);
  EXPECT_EQ(fromRawValue<AgentRequestOrigin>("claudeHook"), AgentRequestOrigin::claudeHook);
  EXPECT_EQ(fromRawValue<AgentRequestOrigin>("claudehook"), std::nullopt);
  EXPECT_EQ(fromRawValue<DecisionDeliveryState>(""), std::nullopt);
  EXPECT_EQ(rawValue(AgentRequestState::timedOut), "timedOut");
  // Every case survives the round trip, so the name tables match the declarations.
  for (auto type : allCases<AgentRequestType>())
    EXPECT_EQ(fromRawValue<AgentRequestType>(rawValue(type)), type);
  for (auto state : allCases<AgentRequestState>())
    EXPECT_EQ(fromRawValue<AgentRequestState>(rawValue(state)), state);
  // Pins the last case of the list, so a case added after it fails here.
  EXPECT_EQ(allCases<AgentRequestOrigin>().back(), AgentRequestOrigin::desktopChat);
}

TEST(EnumerationsTest, RisksSortMostDangerousFirstWithUnknownInTheMiddle) {
  auto risks = allCases<RequestRisk>();
  // std::sort does not keep the order of equal elements, so the expected list also relies on the
  // five ranks being distinct.
  std::sort(risks.begin(), risks.end(),
            [](RequestRisk a, RequestRisk b) { return sortRank(a) > sortRank(b); });
  const std::array expected{RequestRisk::destructive, RequestRisk::high, RequestRisk::unknown,
                            RequestRisk::medium, RequestRisk::low};
  EXPECT_EQ(risks, expected);
  EXPECT_TRUE(isLowOrMedium(RequestRisk::medium));
  // Unknown sorts between high and medium, but it must not pass as harmless enough to count as low
  // or medium.
  EXPECT_FALSE(isLowOrMedium(RequestRisk::unknown));
}

TEST(EnumerationsTest, LabelsAndTerminalStates) {
  EXPECT_EQ(label(AgentRequestType::fileWrite), "File write");
  EXPECT_EQ(label(AgentRequestType::multipleChoice), "Question");
  EXPECT_EQ(label(RequestRisk::destructive), "destructive");
  for (auto state : allCases<AgentRequestState>()) {
    // A request is open in just these two states; a newly added state has to be terminal or be
    // named here.
    const bool open = state == AgentRequestState::pending || state == AgentRequestState::answering;
    EXPECT_EQ(isTerminal(state), !open) << rawValue(state);
  }
}

TEST(NormalizedAgentRequestTest, ActionableOnlyWhilePendingAndBeforeExpiry) {
  // A fixed time keeps the expiry comparisons independent of the real clock.
  const Date now = Date(1'800'000'000s);
  NormalizedAgentRequest request;
  request.createdAt = now - 24h * 365;
  EXPECT_TRUE(request.isActionable(now)) << "no expiry: actionable however old";
  request.expiresAt = now + 1s;
  EXPECT_TRUE(request.isActionable(now));
  request.expiresAt = now;
  EXPECT_FALSE(request.isActionable(now)) << "expiring exactly now";
  request.expiresAt = now + 1h;
  // The expiry is still an hour away, so the state alone has to make the request unavailable.
  request.state = AgentRequestState::answering;
  EXPECT_FALSE(request.isActionable(now));
}

TEST(NormalizedAgentRequestTest, EqualityCoversEveryField) {
  NormalizedAgentRequest a;
  a.id = "x";
  a.availableDecisions = {AgentDecision::allowOnce()};
  a.providerPayload = JSONValue(JSONValue::Object{{"k", 1}});
  NormalizedAgentRequest b = a;
  EXPECT_EQ(a, b);
  b.hostApp = HostApp{"Terminal", "org.example.terminal"};
  EXPECT_NE(a, b);
  // Going back to a before each change leaves one differing field per comparison, so a field left
  // out of the equality cannot hide behind another.
  b = a;
  b.providerPayload = JSONValue(JSONValue::Object{{"k", 2}});
  EXPECT_NE(a, b);
  b = a;
  b.expiresAt = Date(1s);
  EXPECT_NE(a, b);
}

TEST(AgentDecisionTest, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(AgentDecision::deny(), AgentDecision::deny());
  EXPECT_NE(AgentDecision::deny(), AgentDecision::cancel());
  // JSON numbers compare by value here, so 1 and 1.0 make equal decisions. The two pairs after it
  // differ in just the flag or just the answer text.
  EXPECT_EQ(AgentDecision::grantPermissions(JSONValue(JSONValue::Object{{"a", 1}}), true),
            AgentDecision::grantPermissions(JSONValue(JSONValue::Object{{"a", 1.0}}), true));
  EXPECT_NE(AgentDecision::grantPermissions(JSONValue(), true),
            AgentDecision::grantPermissions(JSONValue(), false));
  EXPECT_NE(AgentDecision::answer({{"q", JSONValue("a")}}),
            AgentDecision::answer({{"q", JSONValue("b")}}));
}

TEST(AgentDecisionTest, TypedAnswerTemplateHasTheShapeCardsFillIn) {
  const AgentDecision t = AgentDecision::typedAnswerTemplate("q1");
  ASSERT_EQ(t.kind(), AgentDecision::Kind::answer);
  ASSERT_EQ(t.answers().size(), 1u);
  // The empty string marks the place for the user's text, and typed set to true is what makes this
  // a template.
  EXPECT_EQ(t.answers().at("q1").dump(), R"({"answers":[""],"typed":true})");
}

TEST(AgentDecisionTest, TypedAnswerTrimsAndFillsTheTemplate) {
  const AgentDecision t = AgentDecision::typedAnswerTemplate("q1");
  const auto answer = t.typedAnswer("  \n yes\t\u2028 ");
  ASSERT_TRUE(answer);
  // The filled answer no longer carries the typed mark, so it cannot be filled a second time.
  EXPECT_EQ(*answer,
            AgentDecision::answer(
                {{"q1", JSONValue(JSONValue::Object{{"answers", JSONValue::Array{"yes"}}})}}));
  // The no-break space and the ideographic space count as white space too. Nothing is left, so
  // there is no answer, not an empty one.
  EXPECT_FALSE(t.typedAnswer(" \n\u00a0\u3000 ").has_value()) << "white space only";
  EXPECT_FALSE(t.typedAnswer("").has_value());
}

TEST(AgentDecisionTest, TypedAnswerNeedsATemplate) {
  // Four things that are no template: another kind of decision, an answer without the mark, one
  // whose mark is the text "true" and not a boolean, and one whose value is not an object.
  EXPECT_FALSE(AgentDecision::allowOnce().typedAnswer("yes"));
  const JSONValue untyped(JSONValue::Object{{"answers", JSONValue::Array{""}}});
  EXPECT_FALSE(AgentDecision::answer({{"q", untyped}}).typedAnswer("yes"));
  const JSONValue stringTyped(
      JSONValue::Object{{"answers", JSONValue::Array{""}}, {"typed", "true"}});
  EXPECT_FALSE(AgentDecision::answer({{"q", stringTyped}}).typedAnswer("yes"));
  EXPECT_FALSE(AgentDecision::answer({{"q", JSONValue("typed")}}).typedAnswer("yes"));
}

TEST(AgentDecisionTest, TypedAnswerKeepsAtMost4000CharactersNeverSplittingOne) {
  const AgentDecision t = AgentDecision::typedAnswerTemplate("q");
  // Follows the path to the first answer without checking any step, so call it only after
  // asserting that there is an answer.
  const auto textOf = [](const AgentDecision& d) {
    return *d.answers().at("q").find("answers")->asArray()->at(0).asString();
  };

  const auto letters = t.typedAnswer(std::string(5000, 'a'));
  ASSERT_TRUE(letters);
  EXPECT_EQ(textOf(*letters), std::string(4000, 'a'));

  // "e" + combining acute is one character of three bytes; a family emoji is one of many.
  std::string accented;
  // One character too many, at two code points each. A limit counted in code points would keep
  // 2000 of them, and one counted in bytes fewer still.
  for (int i = 0; i < 4001; ++i) accented += "e\u0301";
  const auto cut = t.typedAnswer(accented);
  ASSERT_TRUE(cut);
  EXPECT_EQ(text::graphemeCount(textOf(*cut)), 4000u);
  EXPECT_EQ(textOf(*cut).size(), 4000u * 3);

  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // The letters leave room for exactly one more character. The first family fits as a whole
  // although it is five code points, and the second is dropped.
  std::string emoji = std::string(3999, 'x') + family + family;
  const auto emojiCut = t.typedAnswer(emoji);
  ASSERT_TRUE(emojiCut);
  EXPECT_EQ(textOf(*emojiCut), std::string(3999, 'x') + family);
}

}  // namespace
}  // namespace zembrol

namespace zembrol {
namespace {

TEST(TextTest, TrimsUnicodeSpaceFromBothEndsInOnePass) {
  // The line separator, the ideographic space and U+0085 go as well, while the space between the
  // two words stays.
  EXPECT_EQ(text::trimmedWhitespaceAndNewlines(" \t\u00a0\u2028yes no\u3000\u0085\n"), "yes no");
  EXPECT_EQ(text::trimmedWhitespaceAndNewlines("\u180Eyes"), "\u180Eyes") << "not White_Space";
  EXPECT_EQ(text::trimmedWhitespaceAndNewlines(" \xff "), "\xff") << "ill-formed bytes are text";
  // A long run of inner space once made trimming quadratic: a million must go through at once.
  const std::string inner = "x" + std::string(1'000'000, ' ') + "y";
  EXPECT_EQ(text::trimmedWhitespaceAndNewlines(inner), inner);
  // With nothing but space the two ends meet, and the result has to be empty without reading past
  // the end.
  EXPECT_EQ(text::trimmedWhitespaceAndNewlines(std::string(1'000'000, ' ')), "");
}

}  // namespace
}  // namespace zembrol
