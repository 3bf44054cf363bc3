#pragma once
// What the approval card derives from a request, apart from any widget: the action items with
// the agent's own words, risk reasons, question-option descriptions, the long-command test,
// the accessibility label and the countdown texts. Pure functions of their arguments (the
// wording reads the agents' language settings, cached); main thread.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/panel_style.h"
#include "model/agent_models.h"
#include "model/clock.h"
#include "model/display_text.h"

namespace zembrol {

enum class ApprovalCardStyle { corner, notch };

// Summaries longer than this, in characters, count as long.
inline constexpr std::size_t kLongSummaryCharacters = 140;
// A summary of this many lines or more counts as long.
inline constexpr std::size_t kLongSummaryLines = 4;
// Answer options shown on a question card before it is expanded.
inline constexpr std::size_t kCollapsedAnswerOptions = 3;
// Flexible actions from this count on stand in a column.
inline constexpr std::size_t kColumnActionCount = 4;

// One clickable action of the card.
struct ActionItem {
  int id = 0;  // position in the list
  AgentDecision decision;
  std::string title;
  PanelButtonKind kind;
  bool flexible = false;
  std::string spoken;  // always the title
};

bool isRisky(RequestRisk risk);
bool isQuestion(const NormalizedAgentRequest& request);

// The actions in display order: one deny first when offered, then each offered decision that
// has a button. `now` picks the agent's wording.
std::vector<ActionItem> actionItems(const NormalizedAgentRequest& request, Date now);

// The answer items and the others, each in list order.
bool isAnswerItem(const ActionItem& item);

// A question whose options are chosen together and sent at once.
bool isMultipleChoice(const NormalizedAgentRequest& request);
// The offered answers the user chose, in the order given, as one answer to their question
// ({key: {"answers": [each label]}}); nothing when none is chosen or one is not a plain answer
// to the same question.
std::optional<AgentDecision> combinedAnswer(const std::vector<AgentDecision>& chosen);

// The classifier's reasons, or the one default reason, localised.
std::vector<std::string> riskReasons(const NormalizedAgentRequest& request);
// The same reasons on one line, " · " between them.
std::string riskReasonsLine(const NormalizedAgentRequest& request);

// The offered decision that takes typed text, if any.
std::optional<AgentDecision> typedAnswerDecision(const NormalizedAgentRequest& request);

// Option title as the card shows it (answerTitle of the label) -> the description's preview,
// from the first question of the payload's AskUserQuestion input.
std::map<std::string, std::string> optionDescriptions(const NormalizedAgentRequest& request);

// What a file write will put in its file, for the expanded card: the new content, or the
// change (each replaced text's lines with "- ", its replacement's with "+ "), read from the
// payload's tool input. Sanitised previews of at most about kMaxPreviewBytes in all, so any
// size of file costs the same; at most kMaxShownEdits edits, then a count of the rest.
struct WritePreview {
  enum class Kind { content, change };
  Kind kind = Kind::content;
  std::string text;
};
inline constexpr std::size_t kMaxShownEdits = 8;
std::optional<WritePreview> writePreview(const NormalizedAgentRequest& request);

// What the views draw of a text the agent wrote: its preview (model/display_text.h) of at most
// `maxBytes`, sanitised. Never the whole text, which may be of any length; the request keeps that
// for the agent.
std::string shownText(std::string_view agentText, std::size_t maxBytes = kMaxPreviewBytes);
std::string shownSummary(const NormalizedAgentRequest& request,
                         std::size_t maxBytes = kMaxPreviewBytes);
// The title of an answer option's button: a short preview of its label.
std::string answerTitle(std::string_view label);

// Counts of the sanitised summary: lines (pieces between line feeds, empty ones included) and
// user-perceived characters; for a summary longer than its preview, its code points (counting
// clusters over megabytes would cost far more than the card may).
struct SummaryCounts {
  std::size_t lines = 0;
  std::size_t characters = 0;
};
SummaryCounts summaryCounts(const NormalizedAgentRequest& request);
bool isLongSummary(const NormalizedAgentRequest& request);
bool canExpand(const NormalizedAgentRequest& request);
// "Long command: N lines, M characters. ...", localised.
std::string longCommandNotice(const SummaryCounts& counts);

std::string shortProviderName(AgentProvider provider);
// "<provider> · <project>".
std::string sourceText(const NormalizedAgentRequest& request);
// "Open in " and the host app's name, else the short provider name.
std::string openInText(const NormalizedAgentRequest& request);
std::string positionText(int position, int queuedCount);
std::string positionAccessibilityText(int position, int queuedCount);

std::string accessibilitySummary(const NormalizedAgentRequest& request,
                                 const std::vector<ActionItem>& items);
// `leading`, then the high-risk reasons of a risky request and "Actions: " with the action
// titles, all joined by ", ": the end the card's and the queue cell's summaries share.
std::string accessibilityDescription(std::vector<std::string> leading,
                                     const NormalizedAgentRequest& request,
                                     const std::vector<std::string>& actionTitles);

// Whole minutes, ":" and two-digit seconds, of the seconds rounded up; negative counts as 0.
std::string formatCountdown(double seconds);
// "Moves to your phone in M:SS" at `now`.
std::string countdownText(const EscalationInfo& escalation, Date now);
// The part of the wait still ahead at `now`, 0 to 1; 0 when `total` is not positive.
double escalationFraction(const EscalationInfo& escalation, Date now);

// The title a card or cell shows: the agents' three words for a permission ask ("Permission
// required", "Permission requested", "Permission request") read as one; others as given.
std::string_view shownRequestTitle(std::string_view title);

// A localised text with "%lld" or "%@" placeholders filled in order.
std::string fillPlaceholders(std::string text, const std::vector<std::string>& values);

}  // namespace zembrol
