/*
 * Turns a pending request into the buttons, overflow menu entries and spoken or drawn labels of a
 * queue cell, and shortens a command line to a given width. For a question, the buttons and the
 * menu draw on one filtered answer list, so both must be asked with the same `expanded` value or
 * an answer may show twice or not at all. Other requests get fixed deny and allow buttons, and the
 * menu takes the wider choices. Command shortening is separate: it splits the text into fixed and
 * shrinkable pieces, then searches for the largest cut that fits. No function keeps request state,
 * so results have to be asked for again when the request, the time or the expansion changes.
 */
#include "approval/queue_texts.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QRegularExpression>

#include "approval/approval_card_values.h"
#include "model/agent_action_wording.h"
#include "model/display_text.h"
#include "model/localization.h"

namespace zembrol {

namespace {

// Looks only at the first entry of the answers map. Null covers a decision of another kind and an
// empty map, so callers must test the result before using it. The pointer refers into the
// decision's own data.
const JSONValue::Object* firstAnswerObject(const AgentDecision& decision) {
  if (decision.kind() != AgentDecision::Kind::answer || decision.answers().empty()) return nullptr;
  return decision.answers().begin()->second.asObject();
}

// A missing `typed` key, a value that is not a boolean and a plain false all count as an ordinary
// option; only an explicit true marks a template.
bool isTypedTemplate(const JSONValue::Object& object) {
  const auto typed = object.find("typed");
  return typed != object.end() && typed->second.asBool() && *typed->second.asBool();
}

// Yields nothing when `answers` is missing, is not an array, is empty or starts with something
// other than a string. Later elements are ignored.
std::optional<std::string> firstAnswerText(const JSONValue::Object& object) {
  const auto answers = object.find("answers");
  if (answers == object.end()) return std::nullopt;
  const JSONValue::Array* array = answers->second.asArray();
  if (!array || array->empty() || !array->front().asString()) return std::nullopt;
  return *array->front().asString();
}

bool offers(const NormalizedAgentRequest& request, AgentDecision::Kind kind) {
  return std::any_of(request.availableDecisions.begin(), request.availableDecisions.end(),
                     [kind](const AgentDecision& d) { return d.kind() == kind; });
}

// Shared by the button row and the menu: the row stops at this index and the menu starts at it, so
// in a collapsed cell each answer lands in exactly one of them.
constexpr std::size_t kInlineAnswerOptions = 2;

// A question's answer options as buttons, in the offered order.
std::vector<CellAction> answerActions(const NormalizedAgentRequest& request) {
  std::vector<CellAction> actions;
  for (const AgentDecision& decision : request.availableDecisions) {
    const JSONValue::Object* object = firstAnswerObject(decision);
    // A typed template has no fixed text to put on a button, so it is left out here and therefore
    // also from the menu.
    if (!object || isTypedTemplate(*object)) continue;
    const std::optional<std::string> text = firstAnswerText(*object);
    if (!text) continue;
    const std::string title = answerTitle(*text);
    // The refusal test runs on the title as shown, not on the raw answer text, so the button's
    // colour agrees with what the user reads.
    actions.push_back({decision, title,
                       AgentActionWording::isPlainRefusal(title)
                           ? PanelButtonKind::deny()
                           : PanelButtonKind::tinted(request.provider)});
  }
  return actions;
}

}  // namespace

std::vector<CellAction> cellActions(const NormalizedAgentRequest& request, Date now,
                                    bool expanded) {
  std::vector<CellAction> actions;
  const auto& offered = request.availableDecisions;
  if (isQuestion(request)) {
    actions = answerActions(request);
    // With five answers a collapsed cell keeps the first two as buttons and cellMenuEntries lists
    // the other three. Expanded, all five stay.
    if (!expanded && actions.size() > kInlineAnswerOptions) {
      actions.erase(actions.begin() + kInlineAnswerOptions, actions.end());
    }
    // Added after the cut, so the cancel button never uses up one of the inline places: a
    // collapsed cell can show two answers plus this one.
    const auto cancel = std::find_if(offered.begin(), offered.end(), [](const AgentDecision& d) {
      return d.kind() == AgentDecision::Kind::cancel;
    });
    if (cancel != offered.end()) {
      std::string title =
          AgentActionWording::title(*cancel, request.provider, request.requestType).value_or("");
      // Reached both when the wording has no title for this decision and when the title is empty,
      // so the button is never blank.
      if (title.empty()) title = localized("Skip");
      actions.push_back({*cancel, title, PanelButtonKind::skip()});
    }
    return actions;
  }
  // The wording depends on the provider and on `now`, so the titles can differ between two calls
  // for the same request.
  const AgentActionWording::Words words = AgentActionWording::words(request.provider, now);
  // This list, not the order of the offered decisions, sets the button order: deny comes first,
  // then allow. A kind that was not offered is skipped, so the result may hold one button or none.
  for (const AgentDecision::Kind kind :
       {AgentDecision::Kind::deny, AgentDecision::Kind::allowOnce}) {
    const auto found = std::find_if(offered.begin(), offered.end(),
                                    [kind](const AgentDecision& d) { return d.kind() == kind; });
    if (found == offered.end()) continue;
    if (kind == AgentDecision::Kind::deny) {
      actions.push_back({*found, words.deny, PanelButtonKind::deny()});
    } else {
      actions.push_back({*found,
                         request.requestType == AgentRequestType::planApproval
                             ? localized("Approve plan")
                             : words.allowOnce,
                         PanelButtonKind::primary(request.provider)});
    }
  }
  return actions;
}

std::vector<CellMenuEntry> cellMenuEntries(const NormalizedAgentRequest& request, Date now,
                                           bool expanded) {
  std::vector<CellMenuEntry> entries;
  if (!expanded && isQuestion(request)) {
    const std::vector<CellAction> answers = answerActions(request);
    for (std::size_t i = kInlineAnswerOptions; i < answers.size(); ++i) {
      entries.push_back({CellMenuEntry::Kind::answer, answers[i].title, answers[i].decision});
    }
  }
  // A risky request never gets the session-wide choice here, even when the agent offers it.
  if (offers(request, AgentDecision::Kind::allowForSession) && !isRisky(request.risk)) {
    entries.push_back({CellMenuEntry::Kind::session,
                       AgentActionWording::words(request.provider, now).session,
                       AgentDecision::allowForSession()});
  }
  if (offers(request, AgentDecision::Kind::openInAgent)) {
    entries.push_back({CellMenuEntry::Kind::openInAgent,
                       fillPlaceholders(localized("Open in %@"), {appName(request)}),
                       AgentDecision::openInAgent()});
  }
  return entries;
}

// Builds the real entries rather than repeating their conditions, so the answer can't drift from
// what the menu would hold under the default expansion.
bool hasMoreActions(const NormalizedAgentRequest& request, Date now) {
  return !cellMenuEntries(request, now).empty();
}

std::string appName(const NormalizedAgentRequest& request) {
  if (request.hostApp) return displayPreview(request.hostApp->name, kMaxShortPreviewBytes);
  return shortProviderName(request.provider);
}

std::string queueCellAccessibilitySummary(const NormalizedAgentRequest& request,
                                          const std::string& age,
                                          const std::vector<CellAction>& actions) {
  std::vector<std::string> parts;
  const std::string project = displayPreview(request.projectName, kMaxShortPreviewBytes);
  parts.push_back(fillPlaceholders(localized("%@, %@"), {project, age}));
  parts.push_back(shownSummary(request, kMaxShortPreviewBytes));
  std::vector<std::string> titles;
  // Titles come from the actions passed in, so the spoken text names the same buttons the caller
  // shows, including any cut made for a collapsed cell.
  for (const CellAction& action : actions) titles.push_back(action.title);
  return accessibilityDescription(std::move(parts), request, titles);
}

std::string queueHeaderAccessibilityText(AgentProvider provider, int count, bool hasRisky) {
  // Only a count of exactly 1 takes the singular; zero reads as plural. The risk note brings its
  // own comma, so leaving it out leaves no stray punctuation.
  return fillPlaceholders(localized(count == 1 ? "%@, %lld request%@" : "%@, %lld requests%@"),
                          {std::string(displayName(provider)), std::to_string(count),
                           hasRisky ? localized(", risky") : std::string()});
}

std::string queueFooterMoreText(int hidden) {
  return fillPlaceholders(localized("+%lld more"), {std::to_string(hidden)});
}

std::string queueFooterRiskyText(int hiddenRisky) {
  return fillPlaceholders(localized("\u00b7 %lld risky"), {std::to_string(hiddenRisky)});
}

std::string queueFooterAccessibilityText(int hidden, int hiddenRisky) {
  if (hiddenRisky > 0) {
    return fillPlaceholders(localized("%lld more, %lld risky"),
                            {std::to_string(hidden), std::to_string(hiddenRisky)});
  }
  return fillPlaceholders(localized("%lld more"), {std::to_string(hidden)});
}

// Gives only the number; queueChipAgentsText supplies the word as a separate string, so the two
// must be given the same count.
std::string queueChipCountText(int hiddenAgents) {
  return fillPlaceholders(localized("+%lld"), {std::to_string(hiddenAgents)});
}

std::string queueChipAgentsText(int hiddenAgents) {
  return localized(hiddenAgents == 1 ? "agent" : "agents");
}

std::string queueChipAccessibilityText(int hiddenAgents, int hiddenRequests) {
  return fillPlaceholders(localized("%lld more agents, %lld requests"),
                          {std::to_string(hiddenAgents), std::to_string(hiddenRequests)});
}

namespace {

// A run of the command: kept whole, or free to shrink.
struct CommandPiece {
  // Pieces follow the order of the command, and their texts put end to end give it back exactly.
  QString text;
  bool keep;
};

bool isCommandOperator(QChar c) {
  return c == QLatin1Char('|') || c == QLatin1Char('&') || c == QLatin1Char(';');
}

// The word split around its URL's host (and scheme, unless `withScheme` is false: the host
// matters more), if it holds one.
void appendWord(std::vector<CommandPiece>& pieces, const QString& word, bool verb,
                bool withScheme) {
  // Group 1 is the scheme with its slashes, group 2 runs up to the first slash, question mark or
  // hash, so a port stays with the host. The expression is static so that it is built once, not
  // for every word.
  static const QRegularExpression url(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)([^/?#]*)"));
  // A command name is kept whole even if it looks like a URL; the empty match sends it down the
  // plain path.
  const QRegularExpressionMatch match = verb ? QRegularExpressionMatch() : url.match(word);
  if (!match.hasMatch()) {
    pieces.push_back({word, verb});
    return;
  }
  const int kept = withScheme ? 0 : 2;
  if (match.capturedStart(kept) > 0)
    pieces.push_back({word.left(match.capturedStart(kept)), false});
  pieces.push_back({match.captured(kept), true});
  if (match.capturedEnd() < word.size()) pieces.push_back({word.mid(match.capturedEnd()), false});
}

std::vector<CommandPiece> commandPieces(const QString& command, bool withScheme) {
  std::vector<CommandPiece> pieces;
  bool verbNext = true;
  qsizetype i = 0;
  while (i < command.size()) {
    const qsizetype start = i;
    if (command[i].isSpace()) {
      while (i < command.size() && command[i].isSpace()) ++i;
      pieces.push_back({command.mid(start, i - start), true});
    } else if (isCommandOperator(command[i])) {
      while (i < command.size() && isCommandOperator(command[i])) ++i;
      pieces.push_back({command.mid(start, i - start), true});
      // Whatever follows a pipe, an ampersand or a semicolon starts a new command, so its first
      // word is protected too.
      verbNext = true;
    } else {
      while (i < command.size() && !command[i].isSpace() && !isCommandOperator(command[i])) ++i;
      const QString word = command.mid(start, i - start);
      appendWord(pieces, word, verbNext, withScheme);
      // In "sudo rm -rf" both "sudo" and "rm" are kept and "-rf" may shrink. A "sudo" that appears
      // later as an argument does not protect the word after it.
      verbNext = verbNext && word == QLatin1String("sudo");
    }
  }
  return pieces;
}

// The pieces with every shrinkable one cut to at most `keep` characters around a "…".
QString joinedPieces(const std::vector<CommandPiece>& pieces, qsizetype keep) {
  QString out;
  for (const CommandPiece& piece : pieces) {
    if (piece.keep || piece.text.size() <= keep) {
      out += piece.text;
      continue;
    }
    // The tail gets the odd character: a file name or a flag's value ends there.
    const qsizetype head = keep / 2;
    // With `keep` 5, "abcdefgh" becomes "ab…fgh". The ellipsis comes on top of `keep`, and at 0
    // the piece is reduced to the ellipsis alone.
    out += piece.text.left(head) + QStringLiteral("…") + piece.text.right(keep - head);
  }
  return out;
}

}  // namespace

namespace {

// The widest even cut of the shrinkable pieces that fits, or the tightest one.
QString shortenedCommand(const std::vector<CommandPiece>& pieces, const QFontMetricsF& metrics,
                         double width) {
  // Stays 0 when every piece is fixed; the search is then skipped and the command comes back
  // unchanged.
  qsizetype longest = 0;
  for (const CommandPiece& piece : pieces) {
    if (!piece.keep) longest = std::max(longest, piece.text.size());
  }
  // The widest even cut that fits: the width only grows with what each piece keeps.
  qsizetype low = 0, high = longest;
  while (low < high) {
    // Rounds up so that the range always shrinks. With low 3 and high 4, rounding down would test
    // 3 again and, if it fits, loop forever.
    const qsizetype mid = (low + high + 1) / 2;
    if (metrics.horizontalAdvance(joinedPieces(pieces, mid)) <= width) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  // A cut of 0 may never have been measured as fitting, so the caller has to check the width of
  // the result itself.
  return joinedPieces(pieces, low);
}

}  // namespace

// Tries the gentlest form first: the whole command, then fixed schemes and hosts, then fixed hosts
// only. The metrics must be those of the font the text is drawn with, or the fit does not hold.
QString elideCommand(const QString& command, const QFontMetricsF& metrics, double width) {
  if (metrics.horizontalAdvance(command) <= width) return command;
  QString shortened = shortenedCommand(commandPieces(command, true), metrics, width);
  if (metrics.horizontalAdvance(shortened) <= width) return shortened;
  // Too narrow for the schemes as well: the hosts stay.
  shortened = shortenedCommand(commandPieces(command, false), metrics, width);
  if (metrics.horizontalAdvance(shortened) <= width) return shortened;
  // Last resort when even the fixed pieces are too wide: cuts from the right, so later command
  // names and hosts can be lost.
  return metrics.elidedText(shortened, Qt::ElideRight, width);
}

}  // namespace zembrol
