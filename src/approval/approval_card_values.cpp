/*
 * Turns a request into the plain values that the card draws and speaks: buttons, reasons,
 * previews, counts and countdown texts. Nothing is stored between calls, so a result is as current
 * as the request and time passed in. The answer helpers read one JSON shape, a question key mapped
 * to an object with "answers" or "typed", and actionItems(), combinedAnswer() and
 * typedAnswerDecision() all rely on them. Agent text is cut by displayPreview() or shownText()
 * before it is shown, while the decisions keep the full labels. Texts with numbers or names in
 * them go through fillPlaceholders() after translation.
 */
#include "approval/approval_card_values.h"

#include <algorithm>
#include <cmath>

#include "model/agent_action_wording.h"
#include "model/display_text.h"
#include "model/localization.h"
#include "model/risk_classifier.h"
#include "model/text.h"

namespace zembrol {

bool isRisky(RequestRisk risk) {
  return risk == RequestRisk::high || risk == RequestRisk::destructive;
}

// Judged by the decisions on offer and not by requestType: one answer among them is enough.
// isMultipleChoice() therefore tests both.
bool isQuestion(const NormalizedAgentRequest& request) {
  return std::any_of(
      request.availableDecisions.begin(), request.availableDecisions.end(),
      [](const AgentDecision& d) { return d.kind() == AgentDecision::Kind::answer; });
}

namespace {

// The first entry of an answer map, when it is an object.
const JSONValue::Object* firstAnswerObject(const AgentDecision& decision) {
  // An empty map has no first entry, so it is ruled out before begin() is read. Only the first
  // question of an answer is looked at; further entries are ignored.
  if (decision.kind() != AgentDecision::Kind::answer || decision.answers().empty()) return nullptr;
  return decision.answers().begin()->second.asObject();
}

bool isTypedTemplate(const AgentDecision& decision) {
  const JSONValue::Object* object = firstAnswerObject(decision);
  if (!object) return false;
  const auto typed = object->find("typed");
  // The value must be a boolean and true. An entry with "typed" set to false is treated as an
  // ordinary answer.
  return typed != object->end() && typed->second.asBool() && *typed->second.asBool();
}

// From {"answers": ["Yes", "No"]} this gives "Yes". A missing key, an empty array or a first
// element that is not a string gives nothing, and callers then leave the decision out.
std::optional<std::string> firstAnswer(const AgentDecision& decision) {
  const JSONValue::Object* object = firstAnswerObject(decision);
  if (!object) return std::nullopt;
  const auto answers = object->find("answers");
  if (answers == object->end()) return std::nullopt;
  const JSONValue::Array* array = answers->second.asArray();
  if (!array || array->empty() || !array->front().asString()) return std::nullopt;
  return *array->front().asString();
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<ActionItem> actionItems(const NormalizedAgentRequest& request, Date now) {
  std::vector<ActionItem> items;
  const auto add = [&](AgentDecision decision, std::string title, PanelButtonKind kind,
                       bool flexible) {
    // Read before the push, so the id equals the index the item is about to get.
    const int id = static_cast<int>(items.size());
    // The title is copied and not moved, as it fills both the shown and the spoken text.
    items.push_back({id, std::move(decision), title, kind, flexible, title});
  };
  const auto& offered = request.availableDecisions;
  const bool risky = isRisky(request.risk);
  const auto title = [&](const AgentDecision& d) {
    return AgentActionWording::title(d, request.provider, request.requestType).value_or("");
  };

  const bool offersDeny = std::any_of(offered.begin(), offered.end(), [](const AgentDecision& d) {
    return d.kind() == AgentDecision::Kind::deny;
  });
  // However many denies are offered, one button stands for them. The loop below skips that kind,
  // or deny would appear twice.
  if (offersDeny) {
    // Never a smaller target than the allow beside it, whatever the risk.
    add(AgentDecision::deny(), AgentActionWording::words(request.provider, now).deny,
        PanelButtonKind::deny(), true);
  }
  for (const AgentDecision& decision : offered) {
    switch (decision.kind()) {
      // No button comes from these three: deny was added above, and the other two are left out of
      // the list.
      case AgentDecision::Kind::deny:
      case AgentDecision::Kind::grantPermissions:
      case AgentDecision::Kind::openInAgent:
        break;
      case AgentDecision::Kind::allowOnce:
        add(decision, title(decision), PanelButtonKind::primary(request.provider), true);
        break;
      case AgentDecision::Kind::allowForSession:
        // A risky request can still be allowed once, but gets no button that allows it for the
        // whole session.
        if (!risky) add(decision, title(decision), PanelButtonKind::tinted(request.provider), true);
        break;
      case AgentDecision::Kind::cancel:
        add(decision, title(decision), PanelButtonKind::skip(), false);
        break;
      case AgentDecision::Kind::answer: {
        // A template for typed text has no fixed label to put on a button; typedAnswerDecision()
        // finds it instead.
        if (isTypedTemplate(decision)) break;
        const std::optional<std::string> answer = firstAnswer(decision);
        if (!answer) break;
        // The decision goes in whole while the title is only a short preview, so a long label is
        // cut on the button but not in what is sent.
        add(decision, answerTitle(*answer),
            AgentActionWording::isPlainRefusal(*answer) ? PanelButtonKind::deny()
                                                        : PanelButtonKind::tinted(request.provider),
            true);
        break;
      }
    }
  }
  return items;
}

bool isAnswerItem(const ActionItem& item) {
  return item.decision.kind() == AgentDecision::Kind::answer;
}

bool isMultipleChoice(const NormalizedAgentRequest& request) {
  return request.requestType == AgentRequestType::multipleChoice && isQuestion(request);
}

// Choosing {"Q": {"answers": ["A"]}} and {"Q": {"answers": ["B"]}} gives {"Q": {"answers": ["A",
// "B"]}}. One unsuitable entry rejects the whole choice instead of being dropped, so no partial
// answer goes out. Repeated labels are kept.
std::optional<AgentDecision> combinedAnswer(const std::vector<AgentDecision>& chosen) {
  std::optional<std::string> key;
  JSONValue::Array labels;
  for (const AgentDecision& decision : chosen) {
    const std::optional<std::string> label = firstAnswer(decision);
    if (!label || isTypedTemplate(decision)) return std::nullopt;
    // firstAnswer() returned a label, so the map has a first entry and begin() can be read.
    const std::string& question = decision.answers().begin()->first;
    if (key && *key != question) return std::nullopt;
    key = question;
    labels.emplace_back(*label);
  }
  if (!key) return std::nullopt;
  JSONValue::Object entry{{"answers", JSONValue(std::move(labels))}};
  return AgentDecision::answer({{*key, JSONValue(std::move(entry))}});
}

// The default is added whatever the risk level, so the list is never empty. A caller that wants
// reasons for risky requests only must test isRisky() first, as accessibilityDescription() does.
std::vector<std::string> riskReasons(const NormalizedAgentRequest& request) {
  std::vector<std::string> reasons = RiskClassifier::classify(request).reasons;
  if (reasons.empty()) {
    reasons.push_back(request.risk == RequestRisk::destructive ? "Destructive action"
                                                               : "High-risk action");
  }
  // Translated last, so that the default reason goes through the same step as the classifier's.
  for (std::string& reason : reasons) reason = localized(reason);
  return reasons;
}

std::string riskReasonsLine(const NormalizedAgentRequest& request) {
  std::string line;
  for (const std::string& reason : riskReasons(request)) {
    if (!line.empty()) line += " · ";
    line += reason;
  }
  return line;
}

std::optional<AgentDecision> typedAnswerDecision(const NormalizedAgentRequest& request) {
  for (const AgentDecision& decision : request.availableDecisions) {
    if (isTypedTemplate(decision)) return decision;
  }
  return std::nullopt;
}

std::map<std::string, std::string> optionDescriptions(const NormalizedAgentRequest& request) {
  std::map<std::string, std::string> descriptions;
  const JSONValue& payload = request.providerPayload;
  if (!payload.isObject()) return descriptions;
  const JSONValue* questions = nullptr;
  const JSONValue* toolInput = payload.find("tool_input");
  if (toolInput && toolInput->asObject() && !toolInput->asObject()->empty()) {
    questions = toolInput->find("questions");
  }
  // Also reached when a filled tool_input has no "questions" of its own: the payload itself is
  // then searched.
  if (!questions) questions = payload.find("questions");
  if (!questions || !questions->asArray() || questions->asArray()->empty()) return descriptions;
  const JSONValue* options = questions->asArray()->front().find("options");
  if (!options || !options->asArray()) return descriptions;
  for (const JSONValue& option : *options->asArray()) {
    const std::string* label = option.findString("label");
    const std::string* description = option.findString("description");
    if (!label || !description || description->empty()) continue;
    // Keyed by the cut title, so a button can look up its description by the text it shows. Labels
    // that are the same after the cut share one entry, and the last one wins.
    descriptions[answerTitle(*label)] = displayPreview(*description);
  }
  return descriptions;
}

namespace {

// `text` with `prefix` before each of its lines.
std::string prefixedLines(std::string_view text, std::string_view prefix) {
  // "a\nb" with "- " becomes "- a\n- b\n". An empty text gives one line with just the prefix, and
  // a line feed at the end adds such a line too, because the piece after it counts.
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // find() returns npos on the last line; min() turns that into the end of the text, which ends
    // the loop below.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.append(prefix).append(text.substr(start, end - start)).push_back('\n');
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<WritePreview> writePreview(const NormalizedAgentRequest& request) {
  const JSONValue* input =
      request.providerPayload.isObject() ? request.providerPayload.find("tool_input") : nullptr;
  // A payload without an object as its tool input is not a write, and the card then shows no
  // preview.
  if (!input || !input->isObject()) return std::nullopt;
  // A content string settles it: the edits are not looked at even when both are there.
  if (const std::string* content = input->findString("content")) {
    return WritePreview{WritePreview::Kind::content, shownText(*content)};
  }
  // One edit, or a list of them.
  std::vector<const JSONValue*> edits;
  // A single edit keeps its two strings directly in the tool input, so the input itself stands in
  // the list as an edit.
  if (input->findString("old_string") || input->findString("new_string")) edits.push_back(input);
  std::size_t listed = 0;
  if (const JSONValue* list = input->find("edits"); list && list->asArray()) {
    listed = list->asArray()->size();
    for (const JSONValue& edit : *list->asArray()) {
      // The cap covers the single edit too. Only pointers into the request are kept, so it must
      // stay unchanged while they are used.
      if (edits.size() == kMaxShownEdits) break;
      if (edit.isObject()) edits.push_back(&edit);
    }
  }
  if (edits.empty()) return std::nullopt;
  // Every side of every edit gets an equal share of the preview's bytes.
  const std::size_t share = std::max<std::size_t>(kMaxPreviewBytes / (2 * edits.size()), 64);
  std::string text;
  for (const JSONValue* edit : edits) {
    // The previous edit already ends in a line feed, so one more makes an empty line between two
    // edits.
    if (!text.empty()) text += "\n";
    const std::string* before = edit->findString("old_string");
    const std::string* after = edit->findString("new_string");
    // An empty side is skipped: a pure insertion shows only "+ " lines and a pure removal only "-
    // " lines.
    if (before && !before->empty()) text += prefixedLines(shownText(*before, share), "- ");
    if (after && !after->empty()) text += prefixedLines(shownText(*after, share), "+ ");
  }
  if (listed > edits.size()) {
    text += fillPlaceholders(localized("… and %lld more changes"),
                             {std::to_string(listed - edits.size())});
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return WritePreview{WritePreview::Kind::change, std::move(text)};
}

std::string shownText(std::string_view agentText, std::size_t maxBytes) {
  // Cut first and sanitised second, so the cost of sanitising is bounded by maxBytes and not by
  // the length of the agent's text.
  return sanitizedDisplayText(displayPreview(agentText, maxBytes));
}

std::string shownSummary(const NormalizedAgentRequest& request, std::size_t maxBytes) {
  return shownText(request.summary, maxBytes);
}

std::string answerTitle(std::string_view label) { return shownText(label, kMaxShortPreviewBytes); }

namespace {

// Sanitising keeps every line feed and makes none ("\r\n" becomes "\n"), so the lines are
// counted in the text as received.
std::size_t summaryLineCount(std::string_view summary) {
  // An empty summary counts as one line, and "a\n" as two, because the piece after the last line
  // feed counts.
  return 1 + static_cast<std::size_t>(std::count(summary.begin(), summary.end(), '\n'));
}

}  // namespace

SummaryCounts summaryCounts(const NormalizedAgentRequest& request) {
  const std::string_view summary = request.summary;
  const std::size_t lines = summaryLineCount(summary);
  if (summary.size() > kMaxPreviewBytes) return {lines, text::codePointCount(summary)};
  return {lines, text::graphemeCount(sanitizedDisplayText(summary))};
}

bool isLongSummary(const NormalizedAgentRequest& request) {
  if (isQuestion(request)) return false;
  const SummaryCounts counts = summaryCounts(request);
  // The two limits differ in kind: 140 characters are still short and 141 are long, while the
  // fourth line already makes a summary long.
  return counts.characters > kLongSummaryCharacters || counts.lines >= kLongSummaryLines;
}

bool canExpand(const NormalizedAgentRequest& request) {
  // The cheap tests come first; the summary is counted only when none of them has settled the
  // matter.
  if (isQuestion(request)) return true;
  if (!request.details.empty()) return true;
  if (writePreview(request)) return true;  // what it will write shows expanded
  // Bytes are never fewer than characters, so only a short summary needs counting.
  if (request.summary.size() > kMaxPreviewBytes ||
      text::graphemeCount(request.summary) > kLongSummaryCharacters) {
    return true;
  }
  if (summaryLineCount(request.summary) >= kLongSummaryLines) return true;
  return !request.scope.empty();
}

// Both wordings take the same two values in the same order, lines and then characters. Only the
// line count chooses between singular and plural.
std::string longCommandNotice(const SummaryCounts& counts) {
  return fillPlaceholders(
      localized(
          counts.lines == 1
              ? "Long command: %lld line, %lld characters. Show it in full before you allow it."
              : "Long command: %lld lines, %lld characters. Show it in full before you allow it."),
      {std::to_string(counts.lines), std::to_string(counts.characters)});
}

std::string shortProviderName(AgentProvider provider) {
  const std::string_view name = displayName(provider);
  // Without a space find() gives npos and substr() returns the whole name. A name that starts with
  // a space would give an empty first word, so the full name is used then.
  const std::size_t space = name.find(' ');
  const std::string_view first = name.substr(0, space);
  return std::string(first.empty() ? name : first);
}

std::string sourceText(const NormalizedAgentRequest& request) {
  return fillPlaceholders(localized("%@ · %@"),
                          {std::string(displayName(request.provider)),
                           displayPreview(request.projectName, kMaxShortPreviewBytes)});
}

std::string openInText(const NormalizedAgentRequest& request) {
  const std::string app = request.hostApp
                              ? displayPreview(request.hostApp->name, kMaxShortPreviewBytes)
                              : shortProviderName(request.provider);
  return localized("Open in ") + app;
}

std::string positionText(int position, int queuedCount) {
  // queuedCount leaves out the request on show, hence the + 1: position 2 with 4 others queued
  // reads as 2 of 5.
  return fillPlaceholders(localized("%lld of %lld"),
                          {std::to_string(position), std::to_string(queuedCount + 1)});
}

std::string positionAccessibilityText(int position, int queuedCount) {
  return fillPlaceholders(localized("Request %lld of %lld"),
                          {std::to_string(position), std::to_string(queuedCount + 1)});
}

std::string accessibilitySummary(const NormalizedAgentRequest& request,
                                 const std::vector<ActionItem>& items) {
  std::vector<std::string> parts;
  parts.push_back(fillPlaceholders(localized("%@, project %@"),
                                   {std::string(displayName(request.provider)),
                                    displayPreview(request.projectName, kMaxShortPreviewBytes)}));
  const std::string summary = displayPreview(request.summary, kMaxShortPreviewBytes);
  // A question is spoken as it stands, while anything else is announced as a command.
  parts.push_back(isQuestion(request) ? summary
                                      : fillPlaceholders(localized("command %@"), {summary}));
  std::vector<std::string> titles;
  for (const ActionItem& item : items) titles.push_back(item.title);
  return accessibilityDescription(std::move(parts), request, titles);
}

// Takes `leading` by value and appends to it, so a caller can move its list in. The order is the
// order in which it is spoken: the caller's parts, the risk, then the actions.
std::string accessibilityDescription(std::vector<std::string> leading,
                                     const NormalizedAgentRequest& request,
                                     const std::vector<std::string>& actionTitles) {
  if (isRisky(request.risk)) {
    leading.push_back(
        fillPlaceholders(localized("high risk: %@"), {joined(riskReasons(request), ", ")}));
  }
  leading.push_back(fillPlaceholders(localized("Actions: %@"), {joined(actionTitles, ", ")}));
  return joined(leading, ", ");
}

std::string formatCountdown(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // also NaN
  // Rounded up, so 0:00 appears only when no time is left. 59.2 becomes 60 and reads "1:00", and
  // 65 reads "1:05".
  const long long whole = static_cast<long long>(std::ceil(seconds));
  const long long rest = whole % 60;
  return std::to_string(whole / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

namespace {
double secondsLeft(const EscalationInfo& escalation, Date now) {
  // Negative once the deadline has passed; both callers turn that into zero.
  return std::chrono::duration<double>(escalation.deadline - now).count();
}
}  // namespace

std::string countdownText(const EscalationInfo& escalation, Date now) {
  return localized("Moves to your phone in ") + formatCountdown(secondsLeft(escalation, now));
}

double escalationFraction(const EscalationInfo& escalation, Date now) {
  const double total = escalation.total.count();
  // Written as a negation so that NaN is caught as well as zero and negative totals, none of which
  // may reach the division. With 45 seconds left of 60 the result is 0.75.
  if (!(total > 0)) return 0;
  return std::clamp(secondsLeft(escalation, now) / total, 0.0, 1.0);
}

std::string_view shownRequestTitle(std::string_view title) {
  // The request's own title stays as the agent gave it: answers are routed by it.
  if (title == "Permission required" || title == "Permission requested") {
    return "Permission request";
  }
  // The result points into the caller's text, which must live as long as the view is used.
  return title;
}

// For "%lld of %lld" with 2 and 5, the first value goes in at 0 and the search resumes at 1, which
// gives "2 of 5". Surplus values are ignored, and placeholders without a value stay in the text.
std::string fillPlaceholders(std::string text, const std::vector<std::string>& values) {
  std::size_t from = 0;
  for (const std::string& value : values) {
    const std::size_t integer = text.find("%lld", from);
    const std::size_t object = text.find("%@", from);
    // npos is the largest value, so min() picks whichever placeholder was found, or the earlier
    // one when both were.
    const std::size_t at = std::min(integer, object);
    if (at == std::string::npos) break;
    const std::size_t length = at == integer ? 4 : 2;
    text.replace(at, length, value);
    // The search goes on behind the inserted value, so a "%@" inside a project name or command is
    // not taken for a placeholder.
    from = at + value.size();
  }
  return text;
}

}  // namespace zembrol
