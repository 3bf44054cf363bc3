// What the setup page's cards and the guide's steps say in each situation, as tables of
// inputs and the badges, states, texts and buttons they give.

#include "windows/setup_model.h"

#include <gtest/gtest.h>

#include "windows/setup_wording.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using State = SetupStepState;

// Every case measures its dates from this fixed instant and hands it over as `now`, so no card
// reads the system clock and texts such as "10 seconds ago" come out the same on each run.
const Date kNow = Date(std::chrono::seconds(1'800'000'000));

// Keeps the order of the steps, so comparing the result with a row's list also fails when a step
// is added, dropped or moved, not only when a state changes.
std::vector<State> states(const SetupCard& card) {
  std::vector<State> result;
  for (const SetupStep& step : card.steps) result.push_back(step.state);
  return result;
}

// Folds three facts into one string: whether there is a button, its label and whether it can be
// pressed. A step without a button gives "-", and a disabled "Turn on…" gives "Turn on…
// (disabled)", so a row can expect all of it with one word.
std::string buttonOf(const SetupStep& step) {
  if (!step.button) return "-";
  return step.button->label + (step.button->enabled ? "" : " (disabled)");
}

// Checks the whole card per situation, because the steps depend on each other: while the agent is
// not found the later steps must be blocked, and the badge must agree with them.
TEST(AgentSetupCardTest, EachSituationGivesItsBadgeStatesAndButtons) {
  struct Case {
    const char* name;
    AgentCardInput input;
    SetupBadge badge;
    std::vector<State> states;
    std::vector<std::string> buttons;
  };
  // The inputs below are copies of copies, each changing a few fields, so a field set here reaches
  // all of them. The agent is left at its default, for which the card must be Claude Code's: its
  // third button is "Turn on…" where Codex has "Open Codex".
  AgentCardInput nothing;
  nothing.now = kNow;
  AgentCardInput claudeHooks = nothing;
  claudeHooks.installed = true;
  claudeHooks.hooksInstalled = true;
  AgentCardInput codexHooks = claudeHooks;
  codexHooks.agent = AgentProvider::codex;
  // Being installed is not enough for the first Codex step to be done: with
  // authenticationRequired, for example, it would be actionNeeded. The readiness is therefore set
  // to ready here, so that the row shows the effect of the hooks alone.
  codexHooks.codexReadiness = CodexReadiness::of(CodexReadiness::Kind::ready);
  AgentCardInput codexNothing = nothing;
  codexNothing.agent = AgentProvider::codex;
  AgentCardInput working = claudeHooks;
  // These three fields are all that separates this input from claudeHooks. They take the third
  // step from actionNeeded with "Turn on…" to done with "Turn off", the fourth from waiting to
  // done, and the badge from orange to green.
  working.lastEvent = kNow - 3s;
  working.lastActivity = kNow - 3s;
  working.limitsShared = true;
  AgentCardInput setupNeeded = nothing;
  setupNeeded.installed = true;

  // A blocked step does not imply a disabled button. With nothing installed the second step is
  // blocked yet "Connect…" stays enabled, so hooks can be set up for an agent that was not found,
  // while the third step's button is disabled.
  const std::vector<Case> cases{
      {"nothing installed",
       nothing,
       {"Not installed", BadgeColor::gray},
       {State::actionNeeded, State::blocked, State::blocked, State::blocked},
       {"How to install", "Connect…", "Turn on… (disabled)", "-"}},
      {"Codex, nothing installed",
       codexNothing,
       {"Not installed", BadgeColor::gray},
       {State::actionNeeded, State::blocked, State::blocked, State::blocked},
       {"How to install", "Connect…", "Open Codex (disabled)", "-"}},
      {"installed, no hooks",
       setupNeeded,
       {"Setup needed", BadgeColor::orange},
       {State::done, State::actionNeeded, State::blocked, State::blocked},
       {"-", "Connect…", "Turn on… (disabled)", "-"}},
      {"Claude hooks, no event",
       claudeHooks,
       {"Almost there", BadgeColor::orange},
       {State::done, State::done, State::actionNeeded, State::waiting},
       {"-", "Disconnect", "Turn on…", "-"}},
      {"Codex hooks, no event",
       codexHooks,
       {"Almost there", BadgeColor::orange},
       {State::done, State::done, State::waiting, State::waiting},
       {"-", "Disconnect", "Open Codex", "-"}},
      {"events arriving",
       working,
       {"Connected", BadgeColor::green},
       {State::done, State::done, State::done, State::done},
       {"-", "Disconnect", "Turn off", "-"}},
  };
  for (const Case& c : cases) {
    // The expectations below carry no row name, and a failed EXPECT lets the loop go on, so the
    // trace is what tells which situation failed.
    SCOPED_TRACE(c.name);
    const SetupCard card = agentSetupCard(c.input);
    EXPECT_EQ(card.badge, c.badge);
    EXPECT_EQ(states(card), c.states);
    std::vector<std::string> buttons;
    for (const SetupStep& step : card.steps) buttons.push_back(buttonOf(step));
    EXPECT_EQ(buttons, c.buttons);
  }
}

// Steps are picked by position: 0 is the installation, 1 the hooks, 2 the agent's own step and 3
// the activity. Inserting a step means renumbering these indexes.
TEST(AgentSetupCardTest, TextsFollowTheAgentAndItsState) {
  AgentCardInput codex;
  codex.agent = AgentProvider::codex;
  codex.installed = true;
  codex.hooksInstalled = true;
  codex.now = kNow;
  SetupCard card = agentSetupCard(codex);
  EXPECT_EQ(card.steps[2].title, "Trust the hook in Codex");
  EXPECT_EQ(card.steps[3].title, "Waiting for the first event");
  EXPECT_EQ(card.steps[3].detail, "Start any task in Codex — this turns green by itself.");

  AgentCardInput claude;
  claude.installed = true;
  claude.hooksInstalled = true;
  // Three seconds is under the five from which relativeTime starts counting, so the text expected
  // below says "just now" and not "3 seconds ago".
  claude.lastEvent = kNow - 3s;
  claude.lastActivity = kNow - 3s;
  claude.now = kNow;
  card = agentSetupCard(claude);
  EXPECT_EQ(card.steps[0].title, "Claude Code found");
  EXPECT_EQ(card.steps[0].detail, "Ready to connect.");
  EXPECT_EQ(card.steps[3].detail,
            "Last activity just now. The top of your screen glows while Claude Code works.");
  // The detected version text takes the place of "Ready to connect." unchanged. The card has to be
  // asked for again, since `card` still holds what the input gave before this change.
  claude.claudeStatus = IntegrationConnectionStatus::detected("2.1.4 (Claude Code)");
  EXPECT_EQ(agentSetupCard(claude).steps[0].detail, "2.1.4 (Claude Code)");

  // Only `now` is set, so this also pins the defaults: an untouched input stands for Claude Code,
  // not installed.
  AgentCardInput missing;
  missing.now = kNow;
  EXPECT_EQ(agentSetupCard(missing).steps[0].title, "Claude Code is not installed");
  EXPECT_EQ(agentSetupCard(missing).steps[0].detail,
            "Install Claude Code, then reopen this window.");
}

// One state per row: the tick only when Codex is there and signed in, and never a tick over a
// line that asks to install or to sign in.
TEST(AgentSetupCardTest, CodexDetailFollowsItsReadiness) {
  using Kind = CodexReadiness::Kind;
  using S = SetupStepState;
  // `installed` and `readiness` are separate inputs that can contradict each other, and the rows
  // cover both kinds of conflict: a tool reported missing while Codex is found, and a connected
  // Codex that is not found.
  struct Case {
    CodexReadiness readiness;
    bool installed;
    std::string title;
    std::string detail;
    SetupStepState state;
  };
  // When Codex is not found, that decides alone: the last two rows differ in readiness, connected
  // and authenticationRequired, and still give the same title, detail and state. When it is found
  // but its command is not, the sign-in is unknown, so the step waits instead of showing a tick or
  // asking for something.
  const std::vector<Case> cases{
      // Its folder is found while no command-line tool is.
      {CodexReadiness::of(Kind::notInstalled), true, "Codex found",
       "Zembrol cannot read the Codex sign-in: the codex command was not found.", S::waiting},
      {CodexReadiness::degraded("cannot launch CLI"), true, "Codex needs attention",
       "Needs attention: cannot launch CLI", S::actionNeeded},
      {CodexReadiness::of(Kind::authenticationRequired), true, "Sign in to Codex",
       "Sign in to Codex first (open Codex and log in).", S::actionNeeded},
      {CodexReadiness::of(Kind::ready), true, "Codex found", "Signed in and ready.", S::done},
      {CodexReadiness::of(Kind::connected), false, "Codex is not installed",
       "Install the Codex app or CLI, then reopen this window.", S::actionNeeded},
      {CodexReadiness::of(Kind::authenticationRequired), false, "Codex is not installed",
       "Install the Codex app or CLI, then reopen this window.", S::actionNeeded},
  };
  for (const Case& c : cases) {
    AgentCardInput input;
    input.agent = AgentProvider::codex;
    input.installed = c.installed;
    input.codexReadiness = c.readiness;
    input.now = kNow;
    // Taken as a copy, so that the step outlives the card it comes from, which is gone at the end
    // of this statement.
    const SetupStep install = agentSetupCard(input).steps.front();
    EXPECT_EQ(install.title, c.title);
    EXPECT_EQ(install.detail, c.detail);
    EXPECT_EQ(install.state, c.state) << c.title;
    // Both sides are yes-or-no answers, so equality checks both directions: a detail that begins
    // with "Install" needs a title with "not installed", and such a title needs such a detail. A
    // new row is held to this rule even if its own expected texts break it.
    EXPECT_EQ(install.detail.find("Install") == 0,
              c.title.find("not installed") != std::string::npos)
        << "an install line only under the not-installed title";
  }
}

// The units are cut, not rounded: 150 seconds is two and a half minutes and reads "2 minutes ago",
// and 8 days reads "1 week ago". The singular is used for exactly one unit.
TEST(RelativeTimeTest, JustNowUnderFiveSecondsThenOurOwnWords) {
  // A negative value puts the event after `now`, as can happen when the clock is set back. It must
  // read "just now" and never give a negative count. The pairs 4 and 5, and 59 and 60, sit on
  // either side of a change of wording.
  const std::vector<std::pair<std::chrono::seconds, std::string>> cases{
      {-90s, "just now"},
      {0s, "just now"},
      {4s, "just now"},
      {5s, "5 seconds ago"},
      {59s, "59 seconds ago"},
      {60s, "1 minute ago"},
      {150s, "2 minutes ago"},
      {3600s, "1 hour ago"},
      {86400s * 2, "2 days ago"},
      {86400s * 8, "1 week ago"},
      {86400s * 400, "1 year ago"},
  };
  for (const auto& [ago, words] : cases) {
    EXPECT_EQ(relativeTime(kNow - ago, kNow), words) << ago.count();
  }
  // The table holds whole seconds only. This one falls between 4 and 5 and must stay on the "just
  // now" side, so 4.9 seconds may not be rounded up to "5 seconds ago".
  EXPECT_EQ(relativeTime(kNow - 4900ms, kNow), "just now");
}

TEST(OpenCodeSetupCardTest, EachSituationGivesItsBadgeStatesAndButtons) {
  // The inputs are filled by position: found, watching, asking for approval, last activity, now.
  // The first three are all bool, so swapping them still compiles and shows up only as a wrong
  // card.
  struct Case {
    const char* name;
    OpenCodeCardInput input;
    SetupBadge badge;
    std::vector<State> states;
    std::vector<std::string> buttons;
  };
  // The steps are judged separately here. Watching can be on while OpenCode is not found, which
  // leaves step two done under a "Not installed" badge, and approval can be turned on before
  // watching is. Activity marks the last step done even when OpenCode is not found, but does not
  // change the badge.
  const std::vector<Case> cases{
      {"not installed",
       {false, false, false, {}, kNow},
       {"Not installed", BadgeColor::gray},
       {State::actionNeeded, State::blocked, State::blocked, State::blocked},
       {"How to install", "Turn on (disabled)", "Turn on… (disabled)", "-"}},
      {"not installed, watching",
       {false, true, false, {}, kNow},
       {"Not installed", BadgeColor::gray},
       {State::actionNeeded, State::done, State::blocked, State::waiting},
       {"How to install", "-", "Turn on… (disabled)", "-"}},
      {"installed, not watching",
       {true, false, false, {}, kNow},
       {"Setup needed", BadgeColor::orange},
       {State::done, State::actionNeeded, State::actionNeeded, State::blocked},
       {"-", "Turn on", "Turn on…", "-"}},
      {"watching, no activity",
       {true, true, true, {}, kNow},
       {"Almost there", BadgeColor::orange},
       {State::done, State::done, State::done, State::waiting},
       {"-", "-", "Turn off", "-"}},
      {"activity while not found",
       {false, true, false, kNow - 10s, kNow},
       {"Not installed", BadgeColor::gray},
       {State::actionNeeded, State::done, State::blocked, State::done},
       {"How to install", "-", "Turn on… (disabled)", "-"}},
      {"activity",
       {true, true, false, kNow - 10s, kNow},
       {"Connected", BadgeColor::green},
       {State::done, State::done, State::actionNeeded, State::done},
       {"-", "-", "Turn on…", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SetupCard card = openCodeSetupCard(c.input);
    EXPECT_EQ(card.badge, c.badge);
    EXPECT_EQ(states(card), c.states);
    std::vector<std::string> buttons;
    for (const SetupStep& step : card.steps) buttons.push_back(buttonOf(step));
    EXPECT_EQ(buttons, c.buttons);
  }
  const SetupCard waiting = openCodeSetupCard({true, true, false, {}, kNow});
  EXPECT_EQ(waiting.steps[3].detail, "Start a task in OpenCode — this turns green by itself.");
  // OpenCode is not found in this input, yet its activity is still reported in full. Ten seconds
  // is past the "just now" limit, so the exact count appears.
  const SetupCard active = openCodeSetupCard({false, true, false, kNow - 10s, kNow});
  EXPECT_EQ(active.steps[3].title, "Working");
  EXPECT_EQ(
      active.steps[3].detail,
      "Last activity 10 seconds ago. The top of your screen glows violet while OpenCode works.");
}

// A list of requests OpenCode's server sent too long to read adds one quiet line and changes
// nothing else: the steps say how OpenCode is set up, and that has not changed.
TEST(OpenCodeSetupCardTest, ADroppedListOfRequestsAddsOneNoteAndNothingElse) {
  // One input with recent activity and one without, so the note is shown not to depend on whether
  // OpenCode has been heard from.
  const OpenCodeCardInput inputs[] = {{true, true, true, kNow - 10s, kNow},
                                      {true, true, false, {}, kNow}};
  for (const OpenCodeCardInput& input : inputs) {
    const SetupCard card = openCodeSetupCard(input);
    // Checked before the flag is set, so that the note found afterwards can only come from
    // requestListTooLong.
    EXPECT_EQ(card.note, "");
    OpenCodeCardInput dropping = input;
    dropping.requestListTooLong = true;
    SetupCard noted = openCodeSetupCard(dropping);
    EXPECT_EQ(noted.note,
              "OpenCode's server sent a list of requests too long to read, so some of its "
              "requests may not reach Zembrol. Answer them in OpenCode.");
    // With the note emptied the two cards must be equal as a whole. That covers the badge and the
    // steps without listing them, and fails if the flag ever alters one of them.
    noted.note.clear();
    EXPECT_EQ(noted, card);
  }
}

TEST(PermissionsSetupCardTest, AccessGrantedDuringTheRunAsksForARestart) {
  // The input is a pair: whether access is granted now, and whether it already was when the run
  // began. Only both together count as allowed. Granted now but not at the start, {true, false},
  // still reads "Setup needed" and offers "Restart".
  struct Case {
    InputMonitoringInput input;
    SetupBadge badge;
    std::string title;
    State state;
    std::string button;
  };
  const std::vector<Case> cases{
      {{false, false},
       {"Setup needed", BadgeColor::orange},
       "Allow touchpad access",
       State::actionNeeded,
       "Allow…"},
      {{true, false},
       {"Setup needed", BadgeColor::orange},
       "Restart Zembrol to finish",
       State::actionNeeded,
       "Restart"},
      {{true, true},
       {"Allowed", BadgeColor::green},
       "Touchpad access is allowed",
       State::done,
       "-"},
      // Revoked while running: asked for again.
      {{false, true},
       {"Setup needed", BadgeColor::orange},
       "Allow touchpad access",
       State::actionNeeded,
       "Allow…"},
  };
  for (const Case& c : cases) {
    const SetupCard card = permissionsSetupCard(c.input);
    EXPECT_EQ(card.badge, c.badge);
    // An ASSERT, because the lines below index the first step; with an empty list they would read
    // past its end.
    ASSERT_EQ(card.steps.size(), 1u);
    EXPECT_EQ(card.steps[0].title, c.title);
    EXPECT_EQ(card.steps[0].state, c.state);
    EXPECT_EQ(buttonOf(card.steps[0]), c.button);
  }
}

TEST(ConnectDialogTest, TitlesAndMessagesPerAgent) {
  EXPECT_EQ(connectDialogTitle(AgentProvider::claudeCode), "Connect Claude Code?");
  EXPECT_EQ(connectDialogTitle(AgentProvider::openCode), "Connect OpenCode?");
  // The message may be absent, which is why it is reached through `->`. Codex has one, and it must
  // name the file that will be changed; chatGPT has none, though it does have an install page.
  EXPECT_NE(connectDialogMessage(AgentProvider::codex)->find("~/.codex/hooks.json"),
            std::string::npos);
  EXPECT_FALSE(connectDialogMessage(AgentProvider::chatGPT));
  for (const AgentProvider agent : {AgentProvider::claudeCode, AgentProvider::codex,
                                    AgentProvider::openCode, AgentProvider::chatGPT}) {
    EXPECT_EQ(installPage(agent).rfind("https://", 0), 0u);
  }
}

TEST(LinuxWordingTest, TheTableSpeaksOfNoOtherDesktop) {
  // Walks the whole table, so a new entry is checked without touching this test. An entry whose
  // two sides are equal fails as well, since it would replace nothing.
  for (const auto& [original, shown] : setupwording::linuxWordingTable()) {
    EXPECT_NE(original, shown);
    // The search is a case-sensitive substring match. "Mac" therefore does not find "macOS", which
    // needs its own entry, but it does hit any longer word that begins with the same three
    // letters.
    for (const char* word :
         {"Mac", "macOS", "menu bar", "System Settings", "around the notch", "iPhone"}) {
      EXPECT_EQ(std::string(shown).find(word), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(launchAtLoginCaption(std::nullopt),
            "So the glow and approvals work right after you log in.");
  // The failure replaces the usual caption rather than being added to it, and the system's reason
  // is kept word for word at the end.
  EXPECT_EQ(launchAtLoginCaption(launchAtLoginFailure("No space left on device")),
            "Could not change this setting: No space left on device");
  // A value holding a placeholder is inserted as it is.
  EXPECT_EQ(setupwording::text("%1 found", {"%2"}), "%2 found");
}

// --- the guide --------------------------------------------------------------------------------

std::vector<std::string> titles(const GuideCard& card) {
  std::vector<std::string> result;
  for (const GuideRow& row : card.rows) result.push_back(row.title);
  return result;
}

// Flattens the buttons of all rows in order. A row without buttons leaves no trace, so the result
// does not tell which row a button belongs to, and unlike buttonOf it does not show whether one is
// disabled.
std::vector<std::string> buttons(const GuideCard& card) {
  std::vector<std::string> result;
  for (const GuideRow& row : card.rows) {
    for (const SetupButton& button : row.buttons) result.push_back(button.label);
  }
  return result;
}

TEST(GuideAgentCardTest, EachSituationGivesItsBadgeRowsAndButtons) {
  struct Case {
    const char* name;
    GuideAgentInput input;
    SetupBadge badge;
    std::vector<std::string> titles;
    std::vector<std::string> buttons;
  };
  // The badge's text and colour come from different facts: the text from whether the agent is
  // found, the colour from the hooks. Codex hooked but not found is therefore "Not installed" in
  // green, and Claude Code with neither is "Not installed" in orange.
  const std::vector<Case> cases{
      {"Claude Code without hooks",
       {AgentProvider::claudeCode, true, false, false},
       {"Not connected", BadgeColor::orange},
       {"Connect Zembrol"},
       {"Connect…"}},
      {"Codex hooked, no event",
       {AgentProvider::codex, true, true, false},
       {"Connected", BadgeColor::green},
       {"Connected to Zembrol", "Trust the hook in Codex"},
       {"Disconnect", "Open Codex"}},
      {"Codex hooked with events",
       {AgentProvider::codex, true, true, true},
       {"Connected", BadgeColor::green},
       {"Connected to Zembrol", "Codex trusts the hook"},
       {"Disconnect"}},
      // As after "Connect anyway…": no "Disconnect" and no trust row.
      {"Codex hooked but not found",
       {AgentProvider::codex, false, true, false},
       {"Not installed", BadgeColor::green},
       {"Codex is not installed"},
       {"How to install", "Connect anyway…"}},
      {"Claude Code not found",
       {AgentProvider::claudeCode, false, false, false},
       {"Not installed", BadgeColor::orange},
       {"Claude Code is not installed"},
       {"How to install", "Connect anyway…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuideCard card = guideAgentCard(c.input);
    EXPECT_EQ(card.badge, c.badge);
    EXPECT_EQ(titles(card), c.titles);
    EXPECT_EQ(buttons(card), c.buttons);
  }
  const GuideCard connect = guideAgentCard({AgentProvider::claudeCode, true, false, false});
  EXPECT_EQ(connect.rows[0].symbol, GuideSymbol::link);
  AgentCardInput setupPage;
  setupPage.installed = true;
  // The expected text is taken from the setup page's second step and not written out, so rewording
  // one of the two places alone makes this fail.
  EXPECT_EQ(connect.rows[0].detail, agentSetupCard(setupPage).steps[1].detail)
      << "the setup page's words for the same state";
}

TEST(GuideOpenCodeCardTest, EachSituationGivesItsBadgeRowsAndButtons) {
  struct Case {
    GuideOpenCodeInput input;
    SetupBadge badge;
    std::vector<std::string> titles;
    std::vector<std::string> buttons;
  };
  // When OpenCode is not found only the install row remains, even with watching on, and there is
  // no "Connect anyway…" as the other agents have. While watching, the single "Turn off" belongs
  // to the approval row, as the watching row has no button.
  const std::vector<Case> cases{
      {{true, false, false},
       {"Not connected", BadgeColor::orange},
       {"Turn on session watching", "Answer commands and edits from the top of your screen"},
       {"Turn on", "Turn on…"}},
      {{true, true, true},
       {"Connected", BadgeColor::green},
       {"Watching sessions (read-only)", "Commands and edits ask for approval"},
       {"Turn off"}},
      {{false, true, false},
       {"Not installed", BadgeColor::orange},
       {"OpenCode is not installed"},
       {"How to install"}},
  };
  for (const Case& c : cases) {
    const GuideCard card = guideOpenCodeCard(c.input);
    EXPECT_EQ(card.badge, c.badge);
    EXPECT_EQ(titles(card), c.titles);
    EXPECT_EQ(buttons(card), c.buttons);
  }
}

TEST(GuidePermissionRowsTest, NotificationsAndInputMonitoringRows) {
  using N = NotificationStatus;
  // Only provisional and authorized count as allowed; ephemeral is treated like a question not yet
  // answered. A denied status leads to the settings instead of asking again.
  const std::vector<std::tuple<N, std::string, std::string>> cases{
      {N::notDetermined, "Allow notifications", "Allow…"},
      {N::denied, "Allow notifications", "Open Settings"},
      {N::ephemeral, "Allow notifications", "Allow…"},
      {N::provisional, "Notifications are allowed", "-"},
      {N::authorized, "Notifications are allowed", "-"},
  };
  for (const auto& [status, title, button] : cases) {
    const GuideRow row = guideNotificationsRow(status);
    EXPECT_EQ(row.title, title);
    // The empty check has to come first, because front() on an empty list is undefined; "-" stands
    // for no button, as in buttonOf.
    EXPECT_EQ(row.buttons.empty() ? "-" : row.buttons.front().label, button);
  }
  // The same pair as in permissionsSetupCard, and the same titles for it, so the guide and the
  // setup page agree on when a restart is due.
  const GuideRow restart = guideInputMonitoringRow({true, false});
  EXPECT_EQ(restart.title, "Restart Zembrol to finish");
  EXPECT_EQ(restart.symbol, GuideSymbol::handDraw);
  EXPECT_EQ(restart.buttons.front().label, "Restart");
  const GuideRow allowed = guideInputMonitoringRow({true, true});
  EXPECT_EQ(allowed.title, "Touchpad access is allowed");
  EXPECT_TRUE(allowed.buttons.empty());
  EXPECT_EQ(guideLoginRow(std::string("Could not change this setting: x")).detail,
            "Could not change this setting: x");
}

TEST(GuideSummaryTest, FourLinesFromTheState) {
  using N = NotificationStatus;
  using Names = std::vector<std::string>;
  struct Case {
    GuideSummaryInput input;
    std::vector<bool> ok;
    std::string agents;
    std::string title;
  };
  // The four flags stand for touchpad access, notifications, agents and the login item, in that
  // order. The last row shows that the login item does not count for the title: it is off and the
  // title is still "You’re all set". Names are joined as "A and B" or "A, B and C", and with no
  // agent connected the missing ones are not listed.
  const std::vector<Case> cases{
      {{{true, true}, N::provisional, Names{"Claude Code", "Codex"}, Names{}, true},
       {true, true, true, true},
       "Connected: Claude Code and Codex",
       "You’re all set"},
      {{{true, false},
        N::ephemeral,
        Names{"OpenCode (read-only)"},
        Names{"Claude Code", "Codex"},
        false},
       {false, false, true, false},
       "Connected: OpenCode (read-only). Not connected: Claude Code and Codex.",
       "Setup is finished"},
      {{{false, false},
        N::notDetermined,
        Names{},
        Names{"Claude Code", "Codex", "OpenCode"},
        false},
       {false, false, false, false},
       "No agent is connected yet. Use “Connect Agents…” in the menu.",
       "Setup is finished"},
      {{{true, true}, N::authorized, Names{"Claude Code", "Codex", "OpenCode"}, Names{}, false},
       {true, true, true, false},
       "Connected: Claude Code, Codex and OpenCode",
       "You’re all set"},
  };
  for (const Case& c : cases) {
    const auto lines = guideSummary(c.input);
    // Guards lines[2] below, and fixes the number of lines that the rows' flags are compared with.
    ASSERT_EQ(lines.size(), 4u);
    std::vector<bool> ok;
    for (const auto& line : lines) ok.push_back(line.ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(lines[2].text, c.agents);
    EXPECT_EQ(guideDoneTitle(c.input), c.title);
  }
  // The arguments are Claude Code's hooks, Codex's hooks, watching, and OpenCode found. OpenCode
  // adds one only when the last two are both true, so this call counts Claude Code and OpenCode
  // and gives 2.
  EXPECT_EQ(connectedAgentCount(true, false, true, true), 2);
  EXPECT_EQ(connectedAgentCount(false, false, false, true), 0) << "not watched";
  EXPECT_EQ(connectedAgentCount(false, false, true, false), 0) << "not found";
  EXPECT_EQ(connectedAgentCount(true, true, true, true), 3);
}

// The last page tells the notifications as the permissions page's row does.
TEST(GuideSummaryTest, NotificationsLineSaysWhatTheRowSays) {
  using N = NotificationStatus;
  struct Case {
    N status;
    bool serviceMissing;
    std::string rowTitle;
    std::string line;
  };
  // A missing service matters only while the status is undecided. Once it is denied or authorized,
  // the flag changes neither the row nor the line, as the last two rows show.
  const std::vector<Case> cases{
      {N::notDetermined, true, "No notification service is running",
       "No notification service is running, so notifications are off."},
      {N::notDetermined, false, "Allow notifications",
       "Notifications are off. You can allow them in your desktop’s settings."},
      {N::denied, true, "Allow notifications",
       "Notifications are off. You can allow them in your desktop’s settings."},
      {N::authorized, true, "Notifications are allowed", "Notifications when an agent finishes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowTitle + " / " + std::to_string(c.serviceMissing));
    GuideSummaryInput input;
    input.notifications = c.status;
    input.notificationServiceMissing = c.serviceMissing;
    EXPECT_EQ(guideNotificationsRow(c.status, c.serviceMissing).title, c.rowTitle);
    EXPECT_EQ(guideSummary(input).at(1).text, c.line);
  }
}

// Each agent lands on one side, counted as connectedAgentCount counts it.
TEST(GuideSummaryTest, AgentsAreSortedIntoConnectedAndNot) {
  using Names = std::vector<std::string>;
  struct Case {
    GuideAgentsInput input;
    Names connected;
    Names unconnected;
  };
  // OpenCode needs to be both watched and found; the last two rows each take away one of these and
  // it moves to the other side. Its "(read-only)" suffix appears only when it is connected without
  // approvals, never in the unconnected list.
  const std::vector<Case> cases{
      {{false, false, true, true, false}, {"OpenCode (read-only)"}, {"Claude Code", "Codex"}},
      {{true, false, true, true, true}, {"Claude Code", "OpenCode"}, {"Codex"}},
      {{false, true, true, false, false}, {"Codex"}, {"Claude Code", "OpenCode"}},
      {{true, true, false, true, true}, {"Claude Code", "Codex"}, {"OpenCode"}},
  };
  for (const Case& c : cases) {
    GuideSummaryInput summary;
    // Filled beforehand to prove that sortGuideAgents replaces the lists. If it appended, a
    // summary filled a second time would name agents twice.
    summary.connectedAgents = {"stale"};
    sortGuideAgents(c.input, summary);
    EXPECT_EQ(summary.connectedAgents, c.connected);
    EXPECT_EQ(summary.unconnectedAgents, c.unconnected);
    // Ties the two functions together: if one changes its idea of a connected agent and the other
    // does not, the count and the names shown would disagree. The cast avoids comparing a signed
    // with an unsigned number.
    EXPECT_EQ(static_cast<int>(summary.connectedAgents.size()),
              connectedAgentCount(c.input.claudeHooks, c.input.codexHooks, c.input.observing,
                                  c.input.openCodeInstalled));
  }
}

TEST(GuideNavigationTest, ButtonsAndKeysPerStep) {
  using K = GuideKey;
  struct Case {
    GuideStep step;
    bool phone;
    GuideNavigation navigation;
  };
  // The phone flag is varied only for its own step, where it decides both label and key: without a
  // phone, going on is a skip bound to the cancel key, and with one it is an ordinary "Continue".
  const std::vector<Case> cases{
      {GuideStep::welcome, false, {false, "Get started", K::defaultAction, false}},
      {GuideStep::permissions, false, {true, "Continue", K::defaultAction, false}},
      {GuideStep::agents, false, {true, "Continue", K::defaultAction, false}},
      {GuideStep::phone, false, {true, "Skip for now", K::cancelAction, false}},
      {GuideStep::phone, true, {true, "Continue", K::defaultAction, false}},
      {GuideStep::done, true, {false, "Start using Zembrol", K::defaultAction, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guideNavigation(c.step, c.phone), c.navigation) << static_cast<int>(c.step);
  }
  // Steps are numbered from zero in the order of the guide, so 3 is the fourth one, the phone.
  // Reordering them changes what a number means, and a number outside the range gives no step
  // instead of the nearest one.
  EXPECT_EQ(guideStep(3), GuideStep::phone);
  EXPECT_FALSE(guideStep(7));
  EXPECT_FALSE(guideStep(-1));
}

}  // namespace
}  // namespace zembrol
