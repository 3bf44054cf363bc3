/*
 * Plays scripted users against the enrollment prompt and checks whether a phone is let in, with
 * which keys, and what the alerts say. The fixture gives the prompt two callbacks: one records the
 * alert and returns the next scripted step, the other hands over the code expected at that moment.
 * Both work on fixture members, so a step can swap the expected code or move the clock while its
 * alert counts as open.
 */
#include "remote/enrollment_prompt.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/manual_clock.h"

namespace zembrol {
namespace {

using Ending = EnrollmentPrompt::Ending;
using testing::ManualClock;
using namespace std::chrono_literals;

// keys(1) holds 1s and 2s, keys(2) holds 2s and 3s: the pairs compare unequal, so an answer shows
// which enrollment it came from.
DeviceKeys keys(std::uint8_t n) { return {RemoteBytes(91, n), RemoteBytes(91, n + 1)}; }

const QString kRetry = QStringLiteral("\n\nThose digits don\u2019t match. Try again.");

// Plays the user: each alert gets the next scripted answer, after the step's own action.
class PromptTest : public ::testing::Test {
 protected:
  struct Step {
    Ending ending;
    QString typed;
    std::function<void()> during = {};  // what happens while the alert is open
  };

  // Builds a new prompt for each call, so wrong tries are counted afresh, while alerts keeps
  // growing until a test clears it. The callback holds steps by reference, so it must not run
  // after this method returns.
  EnrollmentPrompt::Answer confirm(std::deque<Step> steps, double codeAge = 12,
                                   const std::string& name = "Anna's phone") {
    EnrollmentPrompt prompt(
        [this, &steps](const EnrollmentPrompt::Alert& alert) {
          alerts.push_back(alert);
          // A script that runs out ends the alert as timed out, so one alert too many shows up in
          // the size of alerts instead of reading an empty deque.
          if (steps.empty()) return EnrollmentPrompt::AlertResult{Ending::timedOut, {}};
          Step step = std::move(steps.front());
          steps.pop_front();
          if (step.during) step.during();
          return EnrollmentPrompt::AlertResult{step.ending, step.typed};
        },
        clock);
    return prompt.confirmPhone(name, codeAge,
                               [this]() -> std::optional<EnrollmentPrompt::ExpectedCode> {
                                 ++expectedReads;
                                 return expected;
                               });
  }

  ManualClock clock;
  std::optional<EnrollmentPrompt::ExpectedCode> expected =
      EnrollmentPrompt::ExpectedCode{"0427", keys(1)};
  std::vector<EnrollmentPrompt::Alert> alerts;
  int expectedReads = 0;
};

TEST_F(PromptTest, NoExpectedCodeRefusesWithoutAnAlert) {
  expected.reset();
  EXPECT_EQ(confirm({{Ending::allow, "0427"}}), EnrollmentPrompt::Answer{});
  EXPECT_TRUE(alerts.empty());
}

TEST_F(PromptTest, TheMatchingCodeAllowsTheKeysItWasMadeFrom) {
  EXPECT_EQ(confirm({{Ending::allow, "0427"}}), (EnrollmentPrompt::Answer{true, keys(1)}));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Is this your phone?");
  EXPECT_EQ(alerts[0].informativeText,
            QString::fromUtf8("\u201cAnna's phone\u201d wants to connect and answer requests. The "
                              "code was shown 12 seconds ago. Type the 4 digits that this phone "
                              "shows now. If your phone shows no digits, or you did not just scan "
                              "the code yourself, choose Don\u2019t allow."));
  EXPECT_EQ(alerts[0].closeAfter, 120s);
}

TEST_F(PromptTest, WrongDigitsBringANewAlertAndThreeOfThemRefuse) {
  const auto answer = confirm({{Ending::allow, "1111"},
                               {Ending::allow, "2222"},
                               {Ending::allow, "3333"},
                               {Ending::allow, "0427"}});
  // The right code in the fourth step is never reached, and the refusal still names the keys that
  // were turned down.
  EXPECT_EQ(answer, (EnrollmentPrompt::Answer{false, keys(1)}));
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_FALSE(alerts[0].informativeText.endsWith(kRetry));
  EXPECT_TRUE(alerts[1].informativeText.endsWith(kRetry));
  EXPECT_TRUE(alerts[2].informativeText.endsWith(kRetry));

  alerts.clear();
  EXPECT_EQ(confirm({{Ending::allow, "9"}, {Ending::allow, "0427"}}),
            (EnrollmentPrompt::Answer{true, keys(1)}));
  EXPECT_EQ(alerts.size(), 2u);
}

TEST_F(PromptTest, RefusalsNameTheKeysWaitingWhenTheAlertEnded) {
  struct Case {
    const char* name;
    Ending ending;
  };
  for (const Case& c :
       {Case{"don't allow", Ending::dontAllow}, Case{"timed out", Ending::timedOut}}) {
    SCOPED_TRACE(c.name);
    // Set again in each round, because the round before ends with no expected code.
    expected = EnrollmentPrompt::ExpectedCode{"0427", keys(1)};
    // The phone re-enrolls while the alert is open.
    const auto answer = confirm({{c.ending, "0427", [&] { expected = {{"5555", keys(2)}}; }}});
    // 0427 was right when the alert opened, yet the ending alone refuses. The keys are those
    // waiting after the alert closed, hence keys(2).
    EXPECT_EQ(answer, (EnrollmentPrompt::Answer{false, keys(2)}));

    expected = EnrollmentPrompt::ExpectedCode{"0427", keys(1)};
    EXPECT_EQ(confirm({{c.ending, "", [&] { expected.reset(); }}}), EnrollmentPrompt::Answer{});
  }
}

// A typed code is judged against, and answered with, what was expected when its alert opened. The
// refusals tested above take the keys waiting afterwards instead.
TEST_F(PromptTest, AReEnrollmentDuringAnAttemptChangesTheNextAttemptsCode) {
  // The old code typed after the phone re-enrolled: "Allow" is about the old keys.
  EXPECT_EQ(confirm({{Ending::allow, "0427",
                      [&] {
                        expected = {{"5555", keys(2)}};
                      }}}),
            (EnrollmentPrompt::Answer{true, keys(1)}));

  // A wrong code instead: the next attempt asks for the new code.
  expected = EnrollmentPrompt::ExpectedCode{"0427", keys(1)};
  // The second alert already expects 5555, so 0427 fails there, and 5555 passes on the third and
  // last try.
  EXPECT_EQ(confirm({{Ending::allow, "0000",
                      [&] {
                        expected = {{"5555", keys(2)}};
                      }},
                     {Ending::allow, "0427"},
                     {Ending::allow, "5555"}}),
            (EnrollmentPrompt::Answer{true, keys(2)}));

  // Gone after a wrong code: refused with no keys, no further alert.
  alerts.clear();
  expected = EnrollmentPrompt::ExpectedCode{"0427", keys(1)};
  EXPECT_EQ(confirm({{Ending::allow, "0000", [&] { expected.reset(); }}, {Ending::allow, "0427"}}),
            EnrollmentPrompt::Answer{});
  EXPECT_EQ(alerts.size(), 1u);
}

// A wrong code does not renew the window: 120 s less 70 s leaves 50 s for the second alert, and
// 49.5 s more leaves half a second for the third.
TEST_F(PromptTest, AllAttemptsShareOne120SecondWindowOfAtLeastOneSecondEach) {
  const auto answer = confirm({{Ending::allow, "1", [&] { clock.advance(70s); }},
                               {Ending::allow, "2", [&] { clock.advance(49'500ms); }},
                               {Ending::timedOut, "", [&] { clock.advance(1s); }}});
  EXPECT_FALSE(answer.accepted);
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[1].closeAfter, 50s);
  EXPECT_EQ(alerts[2].closeAfter, 1s);  // 0.5 s left, shown for at least 1 s
}

TEST(EnrollmentPromptText, TheCodeFieldKeepsTheFirstFourNumericCharacters) {
  struct Case {
    QString typed;
    QString kept;
  };
  // Letters and separators are dropped before counting, so "12a-3 4" gives 1234. Arabic-Indic
  // digits count as numeric and stay as typed, not turned into ASCII.
  const Case cases[] = {
      {"12a-3 4", "1234"},
      {"123456", "1234"},
      {QString::fromUtf8("\u0661\u0662\u0663\u0664\u0665"),
       QString::fromUtf8("\u0661\u0662\u0663\u0664")},
      {"abc", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EnrollmentPrompt::filteredCode(c.typed), c.kept) << c.typed.toStdString();
}

// The code field lets these digits through, so the comparison has to turn them down. They read
// 1234 in their own script, so a match by numeric value would fail here.
TEST_F(PromptTest, DigitsOfAnotherScriptNeverMatch) {
  expected = EnrollmentPrompt::ExpectedCode{"1234", keys(1)};
  const QString arabicIndic = QString::fromUtf8("\u0661\u0662\u0663\u0664");
  EXPECT_FALSE(confirm({{Ending::allow, arabicIndic},
                        {Ending::allow, arabicIndic},
                        {Ending::allow, arabicIndic}})
                   .accepted);
}

TEST(EnrollmentPromptText, AgeAndNameAreShownShortAndSafe) {
  struct Case {
    std::string name;
    double age;
    const char* head;
  };
  // The age loses its fraction and never goes below 0. Of several lines in a name the first with
  // text is kept and trimmed, a long name is cut, and an empty one becomes "Phone".
  const Case cases[] = {
      {"Pixel", 75.9,
       "\u201cPixel\u201d wants to connect and answer requests. The code was shown 75 "},
      {"Pixel", -3,
       "\u201cPixel\u201d wants to connect and answer requests. The code was shown 0 "},
      {"\n  Work phone  \nsecond line", 1, "\u201cWork phone\u201d wants"},
      {std::string(50, 'x'), 1, "\u201cxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\u201d wants"},
      {"", 1, "\u201cPhone\u201d wants"},
  };
  for (const Case& c : cases) {
    const QString text = EnrollmentPrompt::informativeText(c.name, c.age, {});
    EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.head))) << text.toStdString();
  }
}

}  // namespace
}  // namespace zembrol
