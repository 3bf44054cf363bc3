#pragma once
// What the "Connect your agents" page and the welcome guide show, as plain functions of a small
// input record: badges, step states, texts and buttons. The widgets only draw these records, so
// every rule is tested here without a window. No Qt.

#include <optional>
#include <string>
#include <vector>

#include "integration/integration_status.h"
#include "model/agent_models.h"
#include "model/clock.h"

namespace zembrol {

// The state of one setup step, shown as its symbol.
enum class SetupStepState { done, actionNeeded, waiting, blocked };

enum class BadgeColor { green, orange, gray };

struct SetupBadge {
  std::string text;
  BadgeColor color = BadgeColor::gray;
  friend bool operator==(const SetupBadge&, const SetupBadge&) = default;
};

// What a button does; the view carries it out for the card's agent.
enum class SetupAction {
  openInstallPage,
  confirmConnect,  // opens the connect confirmation for the card's agent
  disconnect,
  confirmLimits,  // opens "Turn on Claude limits?"
  disableLimits,
  openCodex,
  turnOnWatching,
  disableRules,
  requestInputMonitoring,
  relaunch,
  allowNotifications,
};

struct SetupButton {
  std::string label;
  SetupAction action = SetupAction::openInstallPage;
  bool enabled = true;
  friend bool operator==(const SetupButton&, const SetupButton&) = default;
};

struct SetupStep {
  std::string title;
  std::string detail;
  SetupStepState state = SetupStepState::blocked;
  std::optional<SetupButton> button;
  friend bool operator==(const SetupStep&, const SetupStep&) = default;
};

struct SetupCard {
  SetupBadge badge;
  std::vector<SetupStep> steps;
  // One quiet line under the steps, for what the user should know that no step shows; empty:
  // none.
  std::string note;
  friend bool operator==(const SetupCard&, const SetupCard&) = default;
};

// --- the setup page -------------------------------------------------------------------------

// One tick's view of Claude Code or Codex.
struct AgentCardInput {
  AgentProvider agent = AgentProvider::claudeCode;
  bool installed = false;
  bool hooksInstalled = false;
  std::optional<Date> lastEvent;     // self-test events left out
  std::optional<Date> lastActivity;  // the later of that and the last sighting
  Date now;
  bool limitsShared = false;  // Claude Code only
  IntegrationConnectionStatus claudeStatus = IntegrationConnectionStatus::notDetected();
  CodexReadiness codexReadiness = CodexReadiness::of(CodexReadiness::Kind::notInstalled);
};

// Install, hook, limits (Claude Code) or trust (Codex), activity.
SetupCard agentSetupCard(const AgentCardInput& input);

struct OpenCodeCardInput {
  bool installed = false;
  bool observing = false;
  bool rulesEnabled = false;
  std::optional<Date> lastActivity;
  Date now;
  // Its server's list of requests was too long to read, and was dropped.
  bool requestListTooLong = false;
};

// Install, session watching, rules, activity; a note while a list of requests is dropped.
SetupCard openCodeSetupCard(const OpenCodeCardInput& input);

struct InputMonitoringInput {
  bool granted = false;          // now
  bool grantedAtLaunch = false;  // fixed for the process
  bool needsRestart() const { return granted && !grantedAtLaunch; }
};

// "Switching desktops": badge and the one Input Monitoring step.
SetupCard permissionsSetupCard(const InputMonitoringInput& input);

// "just now" under 5 s (and for dates ahead of `now`), else "<n> <unit> ago".
std::string relativeTime(Date date, Date now);

// The page an agent's "How to install" opens.
std::string installPage(AgentProvider agent);

// "Connect Claude Code?" and the message of the connect confirmation; ChatGPT has none.
std::string connectDialogTitle(AgentProvider agent);
std::optional<std::string> connectDialogMessage(AgentProvider agent);
// "Disconnect Claude Code?" and what it does to the agent's file (Claude Code and Codex).
std::string disconnectDialogTitle(AgentProvider agent);
std::string disconnectDialogMessage(AgentProvider agent);

// The login switch's second line: the last failure, else the usual caption.
std::string launchAtLoginCaption(const std::optional<std::string>& error);
// "Could not change this setting: " and the reason.
std::string launchAtLoginFailure(const std::string& reason);

// --- the welcome guide ----------------------------------------------------------------------

enum class GuideStep { welcome = 0, permissions = 1, agents = 2, phone = 3, done = 4 };
inline constexpr int kGuideStepCount = 5;
// The step of a raw value, none outside 0...4.
std::optional<GuideStep> guideStep(int raw);

// The guide's own symbols and tints.
enum class GuideSymbol {
  checkmarkCircleFill,
  link,
  arrowDownCircle,
  handRaised,
  eye,
  checkmarkShield,
  handDraw,
  bellBadge,
  power,
  sparkles,
  iphone,
};
enum class GuideTint { green, orange, blue, red, secondary };

struct GuideRow {
  GuideSymbol symbol = GuideSymbol::checkmarkCircleFill;
  GuideTint tint = GuideTint::secondary;
  std::string title;
  std::string detail;
  std::vector<SetupButton> buttons;  // none, one, or a stack of two
  friend bool operator==(const GuideRow&, const GuideRow&) = default;
};

struct GuideCard {
  SetupBadge badge;  // green when good, else orange
  std::vector<GuideRow> rows;
  friend bool operator==(const GuideCard&, const GuideCard&) = default;
};

struct GuideAgentInput {
  AgentProvider agent = AgentProvider::claudeCode;
  bool installed = false;
  bool hooksInstalled = false;
  bool hasEvent = false;
};
GuideCard guideAgentCard(const GuideAgentInput& input);

struct GuideOpenCodeInput {
  bool installed = false;
  bool watching = false;
  bool rulesEnabled = false;
};
GuideCard guideOpenCodeCard(const GuideOpenCodeInput& input);

// What the desktop says about our notifications.
enum class NotificationStatus { notDetermined, denied, authorized, provisional, ephemeral };
bool notificationsAllowed(NotificationStatus status);

GuideRow guideInputMonitoringRow(const InputMonitoringInput& input);
// `serviceMissing`: "Allow…" was pressed and no notification service answered on the bus.
GuideRow guideNotificationsRow(NotificationStatus status, bool serviceMissing = false);
// The login row's texts; its control is the switch.
GuideRow guideLoginRow(const std::optional<std::string>& error);

// Claude Code and Codex when their hooks are in their settings files, plus OpenCode when
// watched and found; ChatGPT never counts.
int connectedAgentCount(bool claudeHooks, bool codexHooks, bool observing, bool openCodeInstalled);

struct GuideSummaryLine {
  bool ok = false;
  std::string text;
  friend bool operator==(const GuideSummaryLine&, const GuideSummaryLine&) = default;
};
struct GuideSummaryInput {
  InputMonitoringInput inputMonitoring;
  NotificationStatus notifications = NotificationStatus::notDetermined;
  // The agents by the names the line shows, in the guide's order.
  std::vector<std::string> connectedAgents;
  std::vector<std::string> unconnectedAgents;
  bool phonePaired = false;
  // As guideNotificationsRow's `serviceMissing`: the line then says what the row says.
  bool notificationServiceMissing = false;
};
// Desktop switching, notifications, agents (which are connected and which are not), phone.
std::vector<GuideSummaryLine> guideSummary(const GuideSummaryInput& input);
// "You’re all set" only when no agent is left unconnected.
std::string guideDoneTitle(const GuideSummaryInput& input);

// Which of Claude Code, Codex and OpenCode are connected (as connectedAgentCount counts them)
// and which are not; OpenCode without its approval rules is "OpenCode (read-only)".
struct GuideAgentsInput {
  bool claudeHooks = false;
  bool codexHooks = false;
  bool observing = false;
  bool openCodeInstalled = false;
  bool openCodeRules = false;
};
void sortGuideAgents(const GuideAgentsInput& input, GuideSummaryInput& into);

enum class GuideKey { defaultAction, cancelAction };
struct GuideNavigation {
  bool backShown = false;
  std::string primary;
  GuideKey key = GuideKey::defaultAction;
  bool finishes = false;  // "Start using Zembrol"
  friend bool operator==(const GuideNavigation&, const GuideNavigation&) = default;
};
GuideNavigation guideNavigation(GuideStep step, bool phonePaired);

}  // namespace zembrol
