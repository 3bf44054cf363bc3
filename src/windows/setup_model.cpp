/*
 * Turns plain facts about agents, permissions and phones into the cards, rows and texts that the
 * setup page and the welcome guide show. The functions keep no state and do no work on the system:
 * a button is a label with a SetupAction, which the page carries out before it asks for a new card
 * with fresh input. The setup page's cards list each step with its state, while the guide's cards
 * show rows for the present situation. For the guide's last page, sortGuideAgents() fills the
 * agent lists that guideSummary() and guideDoneTitle() read.
 */
#include "windows/setup_model.h"

#include <chrono>

#include "windows/setup_wording.h"

namespace zembrol {

namespace {

using setupwording::text;

std::string name(AgentProvider agent) { return std::string(displayName(agent)); }

SetupButton button(std::string_view label, SetupAction action, bool enabled = true) {
  return SetupButton{text(label), action, enabled};
}

SetupBadge badge(std::string_view label, BadgeColor color) { return {text(label), color}; }

constexpr std::string_view kInstallCodex = "Install the Codex app or CLI, then reopen this window.";

// The first step: whether the agent is there, and for Codex whether it is signed in. One state
// each: a tick only when the step is done.
SetupStep installStep(const AgentCardInput& in) {
  const std::string agent = name(in.agent);
  // Tested first, so the version and sign-in of a missing agent are not looked at. The texts know
  // two agents, Codex and otherwise Claude Code; OpenCode has its own card.
  if (!in.installed) {
    return {text("%1 is not installed", {agent}),
            in.agent == AgentProvider::codex
                ? text(kInstallCodex)
                : text("Install Claude Code, then reopen this window."),
            SetupStepState::actionNeeded, button("How to install", SetupAction::openInstallPage)};
  }
  if (in.agent == AgentProvider::claudeCode) {
    // The text is read just when the status is "detected" and carries one. A detected Claude Code
    // without a text, or a status of another kind, shows "Ready to connect." and still gets its
    // tick.
    const bool version = in.claudeStatus.kind() == IntegrationConnectionStatus::Kind::detected &&
                         in.claudeStatus.text();
    return {text("%1 found", {agent}),
            version ? *in.claudeStatus.text() : text("Ready to connect."),  // the version, verbatim
            SetupStepState::done,
            {}};
  }
  // Codex alone gets this far, as Claude Code returned above. Its step depends on the sign-in as
  // well as on the install.
  switch (in.codexReadiness.kind()) {
    case CodexReadiness::Kind::authenticationRequired:
      return {text("Sign in to Codex"),
              text("Sign in to Codex first (open Codex and log in)."),
              SetupStepState::actionNeeded,
              {}};
    case CodexReadiness::Kind::degraded:
      return {text("Codex needs attention"),
              text("Needs attention: %1", {in.codexReadiness.message()}),
              SetupStepState::actionNeeded,
              {}};
    case CodexReadiness::Kind::notInstalled:
      // Its folder is here but the sign-in check found no command to ask: no tick for that.
      return {text("%1 found", {agent}),
              text("Zembrol cannot read the Codex sign-in: the codex command was not found."),
              SetupStepState::waiting,
              {}};
    // These four share the tick below. Whether Zembrol's hooks are in place is told by the next
    // step of the card, so "disconnected" does not hold this one back.
    case CodexReadiness::Kind::installed:
    case CodexReadiness::Kind::ready:
    case CodexReadiness::Kind::connected:
    case CodexReadiness::Kind::disconnected:
      break;
  }
  return {text("%1 found", {agent}), text("Signed in and ready."), SetupStepState::done, {}};
}

// These details stand here because the setup page's cards and the guide's cards show the same
// sentences; a change to one reaches both pages.
constexpr std::string_view kHooksDetail =
    "Hooks are installed. Start a new session so it picks them up.";
constexpr std::string_view kConnectDetail =
    "Adds a small hook so Zembrol receives events and your answers.";
constexpr std::string_view kTrustDetail =
    "Codex runs a hook only after you approve it. Open Codex and type /hooks (terminal) or open "
    "Settings › Hooks (app), then trust “Zembrol”.";
constexpr std::string_view kRulesOnDetail =
    "OpenCode asks before running commands or editing files, and Zembrol shows each question "
    "with Allow Once / Deny.";
constexpr std::string_view kRulesOffDetail =
    "By default OpenCode runs commands and edits files without asking. Turn this on to approve "
    "them from the notch (optional).";

}  // namespace

// Made for Claude Code and Codex, which both connect through hooks. The card has four steps in a
// fixed order: install, hooks, then shared limits (Claude Code) or hook trust (Codex), and last
// activity. For example, a signed-in Codex with hooks but no event yet gets the badge "Almost
// there", two ticks and two waiting steps.
SetupCard agentSetupCard(const AgentCardInput& in) {
  const std::string agent = name(in.agent);
  const bool hasEvent = in.lastEvent.has_value();
  SetupCard card;
  // The order of the tests decides. A missing agent is gray even if its hooks are still in place;
  // the steps below go by the hooks themselves, so "Disconnect" stays on offer then.
  if (!in.installed) {
    card.badge = badge("Not installed", BadgeColor::gray);
  } else if (hasEvent && in.hooksInstalled) {
    // Events of an agent whose hooks were removed are history, not a connection.
    card.badge = badge("Connected", BadgeColor::green);
  } else if (in.hooksInstalled) {
    card.badge = badge("Almost there", BadgeColor::orange);
  } else {
    card.badge = badge("Setup needed", BadgeColor::orange);
  }

  card.steps.push_back(installStep(in));

  if (in.hooksInstalled) {
    card.steps.push_back({text("Connected to Zembrol"), text(kHooksDetail), SetupStepState::done,
                          button("Disconnect", SetupAction::disconnect)});
  } else {
    // "Connect…" stays enabled for an agent the checks do not find.
    card.steps.push_back({text("Connect Zembrol"), text(kConnectDetail),
                          in.installed ? SetupStepState::actionNeeded : SetupStepState::blocked,
                          button("Connect…", SetupAction::confirmConnect)});
  }

  if (in.agent == AgentProvider::claudeCode) {
    // Asked before the hooks, so shared limits can be turned off even after the hooks are removed.
    // Turning them on needs the hooks first: until then the step is blocked and its button
    // disabled.
    if (in.limitsShared) {
      card.steps.push_back(
          {text("Limits are shared"),
           text("Claude Code reports its 5-hour and weekly usage through its status line. Works "
                "in the terminal `claude` only (not in the Claude app or IDE extensions) and "
                "needs a Pro, Max or Ultra plan."),
           SetupStepState::done, button("Turn off", SetupAction::disableLimits)});
    } else {
      card.steps.push_back(
          {text("Show Claude limits on your iPhone"),
           text("Adds Zembrol as Claude Code’s status line (only if you have none) to read the "
                "remaining limits."),
           in.hooksInstalled ? SetupStepState::actionNeeded : SetupStepState::blocked,
           button("Turn on…", SetupAction::confirmLimits, in.hooksInstalled)});
    }
  } else if (in.agent == AgentProvider::codex) {
    // No trust setting is read. An event is taken as the proof, since Codex runs a hook only once
    // the user has approved it.
    if (hasEvent) {
      card.steps.push_back({text("Codex trusts the hook"),
                            text("Codex is sending events."),
                            SetupStepState::done,
                            {}});
    } else {
      // With the hooks in place the next move is the user's in Codex, so the step waits. Without
      // them there is nothing to trust yet, and both the step and its button are held back.
      card.steps.push_back({text("Trust the hook in Codex"), text(kTrustDetail),
                            in.hooksInstalled ? SetupStepState::waiting : SetupStepState::blocked,
                            button("Open Codex", SetupAction::openCodex, in.hooksInstalled)});
    }
  }

  if (hasEvent) {
    // The last activity is preferred and the last event stands in for it. With activity 2 minutes
    // ago and an event 1 hour ago the step says "2 minutes ago". hasEvent guarantees that
    // lastEvent can be read here.
    const std::string when = in.lastActivity ? relativeTime(*in.lastActivity, in.now)
                                             : relativeTime(*in.lastEvent, in.now);
    card.steps.push_back({text("Working"),
                          text("Last activity %1. The notch glows while %2 works.", {when, agent}),
                          SetupStepState::done,
                          {}});
  } else {
    card.steps.push_back({text("Waiting for the first event"),
                          text("Start any task in %1 — this turns green by itself.", {agent}),
                          in.hooksInstalled ? SetupStepState::waiting : SetupStepState::blocked,
                          {}});
  }
  return card;
}

// OpenCode has no hooks, so its card goes by watching and activity instead. The steps are install,
// watching, approval rules and activity. The rules have no part in the badge: an OpenCode with
// activity is "Connected" with or without them.
SetupCard openCodeSetupCard(const OpenCodeCardInput& in) {
  SetupCard card;
  if (!in.installed) {
    card.badge = badge("Not installed", BadgeColor::gray);
  } else if (in.lastActivity) {
    card.badge = badge("Connected", BadgeColor::green);
  } else if (in.observing) {
    card.badge = badge("Almost there", BadgeColor::orange);
  } else {
    card.badge = badge("Setup needed", BadgeColor::orange);
  }

  if (in.installed) {
    card.steps.push_back({text("OpenCode found"),
                          text("No hooks or plugins are needed."),
                          SetupStepState::done,
                          {}});
  } else {
    card.steps.push_back(
        {text("OpenCode is not installed"), text("Install OpenCode, then reopen this window."),
         SetupStepState::actionNeeded, button("How to install", SetupAction::openInstallPage)});
  }

  const std::string watchingDetail =
      text("Zembrol reads only whether an OpenCode session is busy. Message text is never read.");
  // Watching that is already on gets its tick without a look at the install. The install matters
  // just for turning it on, where it decides both the step's state and whether the button can be
  // pressed.
  if (in.observing) {
    card.steps.push_back(
        {text("Watching sessions (read-only)"), watchingDetail, SetupStepState::done, {}});
  } else {
    card.steps.push_back({text("Turn on session watching"), watchingDetail,
                          in.installed ? SetupStepState::actionNeeded : SetupStepState::blocked,
                          button("Turn on", SetupAction::turnOnWatching, in.installed)});
  }

  if (in.rulesEnabled) {
    card.steps.push_back({text("Commands and edits ask for approval"), text(kRulesOnDetail),
                          SetupStepState::done, button("Turn off", SetupAction::disableRules)});
  } else {
    // Carries the same action as "Connect…" on the other cards: after the question is confirmed,
    // connectAgent() enables OpenCode's rules. "Turn off" above has an action of its own.
    card.steps.push_back({text("Answer commands and edits from the notch"), text(kRulesOffDetail),
                          in.installed ? SetupStepState::actionNeeded : SetupStepState::blocked,
                          button("Turn on…", SetupAction::confirmConnect, in.installed)});
  }

  if (in.lastActivity) {
    card.steps.push_back({text("Working"),
                          text("Last activity %1. The notch glows violet while OpenCode works.",
                               {relativeTime(*in.lastActivity, in.now)}),
                          SetupStepState::done,
                          {}});
  } else {
    // Activity can be seen only through watching, so the step is blocked, not waiting, while
    // watching is off.
    card.steps.push_back({text("Waiting for activity"),
                          text("Start a task in OpenCode — this turns green by itself."),
                          in.observing ? SetupStepState::waiting : SetupStepState::blocked,
                          {}});
  }
  // Told only to the log, a dropped list would leave the user waiting for cards that never come.
  if (in.requestListTooLong) {
    card.note = text(
        "OpenCode's server sent a list of requests too long to read, so some of its requests "
        "may not reach Zembrol. Answer them in OpenCode.");
  }
  return card;
}

// Has three states: not granted, granted but in need of a restart, and in effect. Each one adds
// exactly one step, and guideInputMonitoringRow() relies on that when it takes the first step
// without a check.
SetupCard permissionsSetupCard(const InputMonitoringInput& in) {
  SetupCard card;
  // The condition covers both tests, because || binds tighter than ?:. Access that still needs a
  // restart therefore keeps the orange badge.
  card.badge = !in.granted || in.needsRestart() ? badge("Setup needed", BadgeColor::orange)
                                                : badge("Allowed", BadgeColor::green);
  if (!in.granted) {
    card.steps.push_back(
        {text("Allow Input Monitoring"),
         text("Without it the notch glow slides across the screen when you swipe between "
              "desktops. Zembrol only watches that one swipe to hide the glow; nothing is "
              "recorded or sent anywhere."),
         SetupStepState::actionNeeded, button("Allow…", SetupAction::requestInputMonitoring)});
  } else if (in.needsRestart()) {
    card.steps.push_back({text("Restart Zembrol to finish"),
                          text("macOS applies the permission after a restart."),
                          SetupStepState::actionNeeded, button("Restart", SetupAction::relaunch)});
  } else {
    card.steps.push_back({text("Input Monitoring is allowed"),
                          text("The glow hides itself while you swipe between desktops."),
                          SetupStepState::done,
                          {}});
  }
  return card;
}

// Picks the largest unit that fits at least once and drops the rest: 90 seconds give "1 minute
// ago" and 10 days give "1 week ago". A month counts as 30 days and a year as 365, so 364 days
// give 364 / 30 = 12, "12 months ago".
std::string relativeTime(Date date, Date now) {
  using namespace std::chrono;
  const auto seconds = duration_cast<std::chrono::seconds>(now - date).count();
  // Covers a date in the future as well, whose difference is negative, for instance when the clock
  // was set back.
  if (seconds < 5) return text("just now");
  struct Unit {
    long long seconds;
    std::string_view one;
    std::string_view many;
  };
  // Has to run from the largest unit to the smallest, since the first one with a count above zero
  // is used. With minutes ahead of hours, 7200 seconds would read "120 minutes ago" instead of "2
  // hours ago".
  static constexpr Unit kUnits[] = {
      {365LL * 86400, "1 year ago", "%1 years ago"}, {30LL * 86400, "1 month ago", "%1 months ago"},
      {7LL * 86400, "1 week ago", "%1 weeks ago"},   {86400, "1 day ago", "%1 days ago"},
      {3600, "1 hour ago", "%1 hours ago"},          {60, "1 minute ago", "%1 minutes ago"},
      {1, "1 second ago", "%1 seconds ago"},
  };
  // The table ends with one second and at least 5 seconds are left at this point, so the loop
  // finds a unit.
  for (const Unit& unit : kUnits) {
    const long long count = seconds / unit.seconds;
    if (count == 0) continue;
    return count == 1 ? text(unit.one) : text(unit.many, {std::to_string(count)});
  }
  return text("just now");
}

// The page behind each "How to install" button, opened by runSharedCardAction(). A value that
// matches no enumerator gets OpenCode's page.
std::string installPage(AgentProvider agent) {
  switch (agent) {
    case AgentProvider::claudeCode:
      return "https://docs.anthropic.com/en/docs/claude-code/overview";
    case AgentProvider::codex:
      return "https://developers.openai.com/codex";
    case AgentProvider::openCode:
      return "https://opencode.ai";
    case AgentProvider::chatGPT:
      return "https://openai.com/chatgpt/download/";
  }
  return "https://opencode.ai";
}

std::string connectDialogTitle(AgentProvider agent) { return text("Connect %1?", {name(agent)}); }

std::string disconnectDialogTitle(AgentProvider agent) {
  return text("Disconnect %1?", {name(agent)});
}

std::string disconnectDialogMessage(AgentProvider agent) {
  // Splits the agents as disconnectAgent() does, Codex on one side and Claude Code's file for the
  // rest, so the question names the file that is about to change.
  const std::string file =
      agent == AgentProvider::codex ? "~/.codex/hooks.json" : "~/.claude/settings.json";
  return text(
      "Zembrol removes its hooks from %1. A backup is saved next to it. %2 then asks "
      "in its own window again, and the notch no longer shows it.",
      {file, name(agent)});
}

// Each text tells what connectAgent() will change for that agent. ChatGPT has no message because
// connecting it does nothing there.
std::optional<std::string> connectDialogMessage(AgentProvider agent) {
  switch (agent) {
    case AgentProvider::claudeCode:
      return text(
          "Zembrol adds its hooks to ~/.claude/settings.json. A backup is saved next to it, your "
          "other settings are kept, and you can disconnect at any time.");
    case AgentProvider::codex:
      return text(
          "Zembrol adds its hooks to ~/.codex/hooks.json. A backup is saved next to it, your "
          "other hooks are kept, and you can disconnect at any time.");
    case AgentProvider::openCode:
      return text(
          "Adds rules to ~/.config/opencode/opencode.json so OpenCode asks before running "
          "commands or editing files. Zembrol then shows each question in the notch. A backup is "
          "saved, other settings are kept, and you can remove the rules any time.");
    case AgentProvider::chatGPT:
      return std::nullopt;
  }
  return std::nullopt;
}

// The same line under the switch holds either the failure or the usual explanation. Pass the text
// from switchLaunchAtLogin() as it is: launchAtLoginFailure() has already put the reason into its
// sentence.
std::string launchAtLoginCaption(const std::optional<std::string>& error) {
  return error ? *error : text("So the glow and approvals work right after you start your Mac.");
}

std::string launchAtLoginFailure(const std::string& reason) {
  return text("Could not change this setting: %1", {reason});
}

// --- the welcome guide ----------------------------------------------------------------------

std::optional<GuideStep> guideStep(int raw) {
  // Both ends are checked before the cast, which would otherwise produce a step that no case
  // handles. Valid numbers run from 0 to kGuideStepCount - 1.
  if (raw < 0 || raw >= kGuideStepCount) return std::nullopt;
  return static_cast<GuideStep>(raw);
}

// Simpler than agentSetupCard(): installed hooks count as "Connected" at once, without waiting for
// an event, so there is no "Almost there". A connected Codex that has sent nothing yet still gets
// an orange row asking for trust.
GuideCard guideAgentCard(const GuideAgentInput& in) {
  const std::string agent = name(in.agent);
  GuideCard card;
  const BadgeColor color = in.hooksInstalled ? BadgeColor::green : BadgeColor::orange;
  card.badge = !in.installed       ? badge("Not installed", color)
               : in.hooksInstalled ? badge("Connected", color)
                                   : badge("Not connected", color);
  if (!in.installed) {
    // "Connect anyway…" is for an agent that the install checks miss. It leads to the same
    // confirmation as the normal "Connect…".
    card.rows.push_back(
        {GuideSymbol::arrowDownCircle,
         GuideTint::secondary,
         text("%1 is not installed", {agent}),
         text("Install it, then reopen this guide from the Zembrol menu. If it is installed in an "
              "unusual place, you can connect anyway."),
         {button("How to install", SetupAction::openInstallPage),
          button("Connect anyway…", SetupAction::confirmConnect)}});
    return card;  // no "Disconnect" and no trust row for an agent it does not find
  }
  if (in.hooksInstalled) {
    card.rows.push_back({GuideSymbol::checkmarkCircleFill,
                         GuideTint::green,
                         text("Connected to Zembrol"),
                         text(kHooksDetail),
                         {button("Disconnect", SetupAction::disconnect)}});
  } else {
    card.rows.push_back({GuideSymbol::link,
                         GuideTint::secondary,
                         text("Connect Zembrol"),
                         text(kConnectDetail),
                         {button("Connect…", SetupAction::confirmConnect)}});
  }
  // Trust matters for Codex alone, and just when there is a hook to trust. As on the setup page,
  // an event is the proof.
  if (in.agent == AgentProvider::codex && in.hooksInstalled) {
    if (in.hasEvent) {
      card.rows.push_back({GuideSymbol::checkmarkCircleFill,
                           GuideTint::green,
                           text("Codex trusts the hook"),
                           text("Codex is sending events."),
                           {}});
    } else {
      card.rows.push_back({GuideSymbol::handRaised,
                           GuideTint::orange,
                           text("Trust the hook in Codex"),
                           text(kTrustDetail),
                           {button("Open Codex", SetupAction::openCodex)}});
    }
  }
  return card;
}

GuideCard guideOpenCodeCard(const GuideOpenCodeInput& in) {
  GuideCard card;
  // The approval rules are left out on purpose of colour and badge: an installed OpenCode that is
  // watched is green even when its rules are off.
  const bool good = in.installed && in.watching;
  const BadgeColor color = good ? BadgeColor::green : BadgeColor::orange;
  card.badge = !in.installed ? badge("Not installed", color)
               : in.watching ? badge("Connected", color)
                             : badge("Not connected", color);
  if (!in.installed) {
    // Unlike the card of the other agents this one has no "Connect anyway…", and the early return
    // keeps watching and rules from being offered.
    card.rows.push_back(
        {GuideSymbol::arrowDownCircle,
         GuideTint::secondary,
         text("OpenCode is not installed"),
         text("Install it, then reopen this guide from the Zembrol menu. You can skip it for now."),
         {button("How to install", SetupAction::openInstallPage)}});
    return card;
  }
  const std::string watchingDetail = text(
      "No hooks or plugins are needed. Zembrol reads only whether an OpenCode session is "
      "busy. Message text is never read.");
  if (in.watching) {
    card.rows.push_back({GuideSymbol::checkmarkCircleFill,
                         GuideTint::green,
                         text("Watching sessions (read-only)"),
                         watchingDetail,
                         {}});
  } else {
    card.rows.push_back({GuideSymbol::eye,
                         GuideTint::secondary,
                         text("Turn on session watching"),
                         watchingDetail,
                         {button("Turn on", SetupAction::turnOnWatching)}});
  }
  // The two buttons work differently: "Turn off" is done at once by runSharedCardAction(), while
  // "Turn on…" asks first and then goes through connectAgent().
  if (in.rulesEnabled) {
    card.rows.push_back({GuideSymbol::checkmarkCircleFill,
                         GuideTint::green,
                         text("Commands and edits ask for approval"),
                         text(kRulesOnDetail),
                         {button("Turn off", SetupAction::disableRules)}});
  } else {
    card.rows.push_back({GuideSymbol::checkmarkShield,
                         GuideTint::blue,
                         text("Answer commands and edits from the notch"),
                         text(kRulesOffDetail),
                         {button("Turn on…", SetupAction::confirmConnect)}});
  }
  return card;
}

// Provisional permission counts as allowed. The notifications row and the summary both ask here,
// so they cannot disagree about the same status.
bool notificationsAllowed(NotificationStatus status) {
  return status == NotificationStatus::authorized || status == NotificationStatus::provisional;
}

GuideRow guideInputMonitoringRow(const InputMonitoringInput& in) {
  // Texts and buttons as the setup page's step in the same state.
  const SetupStep step = permissionsSetupCard(in).steps.front();
  // Title, detail and button are copied from the setup page's step; symbol and tint are chosen
  // here. The green tick needs the same condition as that card's "Allowed" badge, so access that
  // awaits a restart stays orange.
  GuideRow row;
  row.title = step.title;
  row.detail = step.detail;
  if (step.button) row.buttons.push_back(*step.button);
  if (in.granted && !in.needsRestart()) {
    row.symbol = GuideSymbol::checkmarkCircleFill;
    row.tint = GuideTint::green;
  } else {
    row.symbol = GuideSymbol::handDraw;
    row.tint = GuideTint::orange;
  }
  return row;
}

// Tests in order: an allowed status wins even if the service is reported missing, and a missing
// service counts just while the status is undetermined. A denied status with a missing service
// therefore ends at "Open Settings", not at "Try Again".
GuideRow guideNotificationsRow(NotificationStatus status, bool serviceMissing) {
  if (notificationsAllowed(status)) {
    return {GuideSymbol::checkmarkCircleFill,
            GuideTint::green,
            text("Notifications are allowed"),
            text("Zembrol tells you when an agent finishes a long task."),
            {}};
  }
  if (serviceMissing && status == NotificationStatus::notDetermined) {
    return {GuideSymbol::bellBadge,
            GuideTint::orange,
            text("No notification service is running"),
            text("This desktop shows no notifications yet. Start its notification service (for "
                 "example dunst, mako or xfce4-notifyd, or log in to a full desktop session), "
                 "then press Try Again."),
            {button("Try Again", SetupAction::allowNotifications)}};
  }
  // The label depends on the status but the action is the same, and "Try Again" above uses it too.
  // The page has to look at the status to know what a press should do.
  return {GuideSymbol::bellBadge,
          GuideTint::red,
          text("Allow notifications"),
          text("Get a banner when an agent finishes a long task. You choose the minimum duration "
               "in Settings."),
          {status == NotificationStatus::denied
               ? button("Open Settings", SetupAction::allowNotifications)
               : button("Allow…", SetupAction::allowNotifications)}};
}

// An error takes the place of the explanation in the detail; title, symbol and tint stay the same.
// The row brings no button of its own.
GuideRow guideLoginRow(const std::optional<std::string>& error) {
  return {GuideSymbol::power,
          GuideTint::secondary,
          text("Open Zembrol at login"),
          launchAtLoginCaption(error),
          {}};
}

// OpenCode counts when it is both watched and installed, the rule sortGuideAgents() uses as well.
// With Claude Code's hooks, no Codex hooks, and watching on but OpenCode missing, the count is 1.
int connectedAgentCount(bool claudeHooks, bool codexHooks, bool observing, bool openCodeInstalled) {
  return (claudeHooks ? 1 : 0) + (codexHooks ? 1 : 0) + (observing && openCodeInstalled ? 1 : 0);
}

// Gives four lines in a fixed order: swiping, notifications, agents, phone. Each pairs a flag with
// the text for that state. The agent lists have to be filled by sortGuideAgents() beforehand, or
// the third line says that no agent is connected.
std::vector<GuideSummaryLine> guideSummary(const GuideSummaryInput& in) {
  std::vector<GuideSummaryLine> lines;
  // Granted now and at launch: access granted during this run takes effect after a restart.
  const bool switching = in.inputMonitoring.granted && in.inputMonitoring.grantedAtLaunch;
  lines.push_back({switching, switching ? text("Swipe between desktops")
                                        : text("Input Monitoring is off. You can allow it in "
                                               "Settings.")});
  const bool notifications = notificationsAllowed(in.notifications);
  // The same state as the notifications row: no settings can allow what no service shows.
  const bool serviceMissing =
      in.notificationServiceMissing && in.notifications == NotificationStatus::notDetermined;
  // The flag and the wording depend on the same value. When notifications are off, the text names
  // the missing service if that is the cause and points to the settings otherwise.
  lines.push_back(
      {notifications, notifications ? text("Notifications when an agent finishes")
                      : serviceMissing
                          ? text("No notification service is running, so notifications are off.")
                          : text("Notifications are off. You can allow them in System Settings.")});
  // Joins with commas and puts "and" before the last name: one name gives "A", two give "A and B",
  // three give "A, B and C". An empty list gives an empty string, though the callers below test
  // for that first.
  const auto names = [](const std::vector<std::string>& agents) {
    std::string joined;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (i > 0) joined += i + 1 == agents.size() ? text(" and ") : std::string(", ");
      joined += agents[i];
    }
    return joined;
  };
  const bool any = !in.connectedAgents.empty();
  // Without a connected agent the missing ones are not listed, just the hint where to connect.
  // With A connected and B and C not, the line reads "Connected: A. Not connected: B and C."
  lines.push_back({any, !any ? text("No agent is connected yet. Use “Connect Agents…” in the menu.")
                        : in.unconnectedAgents.empty()
                            ? text("Connected: %1", {names(in.connectedAgents)})
                            : text("Connected: %1. Not connected: %2.",
                                   {names(in.connectedAgents), names(in.unconnectedAgents)})});
  lines.push_back({in.phonePaired, in.phonePaired
                                       ? text("Phone paired")
                                       : text("No phone yet. Pair one any time in Settings › "
                                              "Phones.")});
  return lines;
}

// "You’re all set" needs at least one connected agent and none left over. Two empty lists give
// "Setup is finished". Permissions, notifications and the phone play no part in the title.
std::string guideDoneTitle(const GuideSummaryInput& in) {
  return in.unconnectedAgents.empty() && !in.connectedAgents.empty() ? text("You’re all set")
                                                                     : text("Setup is finished");
}

// Puts the three agents into the connected or the unconnected list. Both lists are emptied first,
// so a repeated call replaces the names instead of doubling them; the other fields of the summary
// are left alone.
void sortGuideAgents(const GuideAgentsInput& in, GuideSummaryInput& into) {
  into.connectedAgents.clear();
  into.unconnectedAgents.clear();
  // An empty `shown` means the agent's normal name. The condition picks one of the two lists by
  // reference, so the name is added to the summary itself and not to a copy.
  const auto sort = [&](AgentProvider agent, bool connected, std::string shown) {
    (connected ? into.connectedAgents : into.unconnectedAgents)
        .push_back(shown.empty() ? name(agent) : std::move(shown));
  };
  // The order of these calls is the order of the names in the summary line.
  sort(AgentProvider::claudeCode, in.claudeHooks, {});
  sort(AgentProvider::codex, in.codexHooks, {});
  // OpenCode that is watched without its rules is listed as "OpenCode (read-only)", because its
  // questions do not come to the notch. If it is not watched or not installed, it goes to the
  // unconnected list under its plain name.
  const bool watched = in.observing && in.openCodeInstalled;
  sort(AgentProvider::openCode, watched,
       watched && !in.openCodeRules ? text("OpenCode (read-only)") : std::string());
}

// Gives the button label, its key and the flags for one step of the guide. The first flag is true
// for the steps between the first and the last, and the last flag is true for the final step
// alone.
GuideNavigation guideNavigation(GuideStep step, bool phonePaired) {
  switch (step) {
    case GuideStep::welcome:
      return {false, text("Get started"), GuideKey::defaultAction, false};
    case GuideStep::permissions:
    case GuideStep::agents:
      return {true, text("Continue"), GuideKey::defaultAction, false};
    case GuideStep::phone:
      // With a paired phone the step continues like the others. Without one the button says "Skip
      // for now" and takes the cancel key, so the default key does not skip the pairing.
      return phonePaired
                 ? GuideNavigation{true, text("Continue"), GuideKey::defaultAction, false}
                 : GuideNavigation{true, text("Skip for now"), GuideKey::cancelAction, false};
    case GuideStep::done:
      return {false, text("Start using Zembrol"), GuideKey::defaultAction, true};
  }
  // Same as the welcome step, for a value that matches no enumerator.
  return {false, text("Get started"), GuideKey::defaultAction, false};
}

}  // namespace zembrol
