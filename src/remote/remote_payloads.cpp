/*
 * Turns agent requests and decisions into the plain records a phone is sent, and converts those
 * and the phone's answers to and from JSON. A request becomes a cleaned and shortened payload,
 * from which the smaller card is derived; a request with its decision becomes a history record.
 * The builders read their arguments and return new values, keeping no state. Each JSON writer has
 * a reader with the same keys, so a field has to be changed in both; nested records are converted
 * by their own pair.
 */
#include "remote/remote_payloads.h"

#include "model/display_text.h"
#include "model/risk_classifier.h"
#include "model/text.h"
#include "remote/payload_json.h"

namespace zembrol {

using namespace payloadjson;

// ---- builders -----------------------------------------------------------------------------------

std::string providerDisplayName(AgentProvider provider) {
  // No default branch, so a compiler can warn when a new provider lacks a name; a value outside
  // the enumeration falls through to an empty string.
  switch (provider) {
    case AgentProvider::claudeCode:
      return "Claude Code";
    case AgentProvider::codex:
      return "Codex";
    case AgentProvider::openCode:
      return "OpenCode";
    case AgentProvider::chatGPT:
      return "ChatGPT";
  }
  return {};
}

// Cleans the texts to be displayed and copies the rest. The options are the caller's, moved in
// unchanged and in order.
RemoteRequestPayload makeRequestPayload(const NormalizedAgentRequest& request,
                                        std::vector<RemoteOption> options, RemoteDate now) {
  RemoteRequestPayload payload;
  payload.id = request.id;
  payload.provider = std::string(rawValue(request.provider));
  payload.providerName = providerDisplayName(request.provider);
  payload.project = sanitizedDeviceName(request.projectName);
  payload.title = sanitizedDisplayText(request.title);
  // Cleaned first and cut second, so the limit applies to the text that is really sent.
  payload.summary =
      truncatedMiddle(sanitizedDisplayText(request.summary), kPayloadSummaryCharacters);
  payload.details =
      truncatedMiddle(sanitizedDisplayText(request.details), kPayloadDetailsCharacters);
  payload.risk = std::string(rawValue(request.risk));
  // Worked out afresh from the request as it came, not from the cleaned texts above; the level
  // itself is taken from request.risk.
  payload.riskReasons = RiskClassifier::classify(request).reasons;
  payload.options = std::move(options);
  payload.createdAt = now;
  // Readers require an expiry, so a request without one gets the far-future date instead of a
  // missing field.
  payload.expiresAt = request.expiresAt ? RemoteDate(*request.expiresAt) : kRemoteFarFuture;
  payload.requestType = std::string(rawValue(request.requestType));
  payload.scope = request.scope;
  payload.sessionID = request.sessionID;
  return payload;
}

// Works from the payload alone, so its texts are taken as cleaned there and only shortened
// further.
RemoteLiveActivityCard makeLiveActivityCard(const RemoteRequestPayload& payload) {
  RemoteLiveActivityCard card;
  card.provider = payload.provider;
  card.providerName = payload.providerName;
  card.expiresAt = payload.expiresAt;
  card.project = text::prefixGraphemes(payload.project, kCardProjectCharacters);
  card.summary = text::prefixGraphemes(payload.summary, kCardSummaryCharacters);
  // Compared as text, so these two words have to stay equal to the raw names that
  // makeRequestPayload writes.
  card.risky = payload.risk == "high" || payload.risk == "destructive";
  // Reasons "A" and "B" become "A · B"; with no reasons riskText stays absent rather than empty.
  if (!payload.riskReasons.empty()) {
    std::string joined;
    for (const std::string& reason : payload.riskReasons) {
      if (!joined.empty()) joined += " \u00B7 ";
      joined += reason;
    }
    card.riskText = std::move(joined);
  }
  // Pointers into the payload's own options; the first of each kind wins and later ones are passed
  // over.
  const RemoteOption* deny = nullptr;
  const RemoteOption* allow = nullptr;
  for (const RemoteOption& option : payload.options) {
    if (!deny && option.kind == "deny") deny = &option;
    if (!allow && option.kind == "allowOnce") allow = &option;
  }
  // These titles are kept whole, while the copies in the options list are shortened below.
  if (deny) card.denyTitle = deny->title;
  if (allow) card.allowTitle = allow->title;
  // Needs an allow-once option, a request that is not risky and no confirmation on that option. At
  // risk "high" the card can carry allowTitle and yet canAllow is false.
  card.canAllow = allow && !card.risky && !allow->requiresConfirmation;
  card.options.reserve(payload.options.size());
  for (RemoteOption option : payload.options) {
    option.title = text::prefixGraphemes(option.title, kCardOptionTitleCharacters);
    card.options.push_back(std::move(option));
  }
  return card;
}

namespace {

// These words are the history format's own: allowForSession, for one, is written "allowSession",
// so check them here when the enumeration changes.
std::string historyDecision(const std::optional<AgentDecision>& decision) {
  if (!decision) return "none";
  switch (decision->kind()) {
    case AgentDecision::Kind::allowOnce:
      return "allowOnce";
    case AgentDecision::Kind::allowForSession:
      return "allowSession";
    case AgentDecision::Kind::deny:
      return "deny";
    case AgentDecision::Kind::cancel:
      return "cancel";
    case AgentDecision::Kind::answer:
      return "answer";
    // Neither has a word of its own in the history, so both read like a missing decision.
    case AgentDecision::Kind::grantPermissions:
    case AgentDecision::Kind::openInAgent:
      return "none";
  }
  return "none";
}

// The first entry's first answer text (entries in key order), when it is a string.
std::optional<std::string> answerTitle(const AgentDecision& decision) {
  if (decision.kind() != AgentDecision::Kind::answer || decision.answers().empty())
    return std::nullopt;
  // Expects entries such as {"q": {"answers": ["Yes", "No"]}}, which gives "Yes"; a missing, empty
  // or non-array list gives nothing.
  const JSONValue* answers = decision.answers().begin()->second.find("answers");
  if (!answers || !answers->isArray() || answers->asArray()->empty()) return std::nullopt;
  if (const std::string* first = answers->asArray()->front().asString()) return *first;
  return std::nullopt;
}

std::string historyResult(AgentRequestState state, DecisionDeliveryState delivery) {
  // The request's own state is looked at first: timedOut gives "expired" whatever the delivery
  // says.
  switch (state) {
    case AgentRequestState::withdrawn:
      return "withdrawn";
    case AgentRequestState::timedOut:
      return "expired";
    case AgentRequestState::failed:
      return "failed";
    case AgentRequestState::uncertain:
      return "uncertain";
    case AgentRequestState::pending:
    case AgentRequestState::answering:
    case AgentRequestState::answered:
      // These states don't tell how sending the decision went, so the delivery status settles it:
      // answered with a failed delivery gives "failed".
      break;
  }
  switch (delivery) {
    case DecisionDeliveryState::failed:
      return "failed";
    case DecisionDeliveryState::uncertain:
      return "uncertain";
    case DecisionDeliveryState::notSent:
    case DecisionDeliveryState::sending:
    case DecisionDeliveryState::transportAccepted:
    case DecisionDeliveryState::providerResolved:
      break;
  }
  return "delivered";
}

}  // namespace

RemoteHistoryPayload makeHistoryPayload(const NormalizedAgentRequest& request,
                                        const std::optional<AgentDecision>& decision,
                                        std::string source, RemoteDate decidedAt) {
  RemoteHistoryPayload payload;
  payload.id = request.id;
  payload.provider = std::string(rawValue(request.provider));
  payload.providerName = providerDisplayName(request.provider);
  payload.project = request.projectName;
  payload.requestType = std::string(rawValue(request.requestType));
  // Keeps the start of the summary, where makeRequestPayload uses truncatedMiddle.
  payload.summary = text::prefixGraphemes(request.summary, kHistorySummaryCharacters);
  payload.risk = std::string(rawValue(request.risk));
  payload.riskReasons = RiskClassifier::classify(request).reasons;
  payload.decision = historyDecision(decision);
  // Set for answers alone: an allow or deny leaves no title.
  if (decision) payload.decisionTitle = answerTitle(*decision);
  payload.source = std::move(source);
  payload.result = historyResult(request.state, request.deliveryStatus);
  payload.decidedAt = decidedAt;
  return payload;
}

RemoteControlPayload makeControlPayload(std::string kind, RemoteDate at) {
  return RemoteControlPayload{std::move(kind), at, std::nullopt};
}

// ---- JSON ---------------------------------------------------------------------------------------

void to_json(Json& j, const RemoteOption& v) {
  // Starting from a fresh object drops whatever j held; keys then come out in the order they are
  // assigned.
  j = Json::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["title"] = v.title;
  j["requiresConfirmation"] = v.requiresConfirmation;
}

void from_json(const Json& j, RemoteOption& v) {
  // Fields are filled one by one, so a throw part-way leaves v half filled; this holds for the
  // readers below too.
  requireObject(j);
  v.id = requiredString(j, "id");
  v.kind = requiredString(j, "kind");
  v.title = requiredString(j, "title");
  v.requiresConfirmation = requiredBool(j, "requiresConfirmation");
}

void to_json(Json& j, const RemoteRequestPayload& v) {
  j = Json::object();
  j["id"] = v.id;
  j["provider"] = v.provider;
  j["providerName"] = v.providerName;
  j["project"] = v.project;
  j["title"] = v.title;
  j["summary"] = v.summary;
  j["details"] = v.details;
  j["risk"] = v.risk;
  j["riskReasons"] = v.riskReasons;
  j["options"] = v.options;
  // Dates go through dateValue and come back through requiredDate, so both sides must agree on its
  // form.
  j["createdAt"] = dateValue(v.createdAt);
  j["expiresAt"] = dateValue(v.expiresAt);
  putOptional(j, "requestType", v.requestType);
  putOptional(j, "scope", v.scope);
  putOptional(j, "sessionID", v.sessionID);
}

void from_json(const Json& j, RemoteRequestPayload& v) {
  requireObject(j);
  v.id = requiredString(j, "id");
  v.provider = requiredString(j, "provider");
  v.providerName = requiredString(j, "providerName");
  v.project = requiredString(j, "project");
  v.title = requiredString(j, "title");
  v.summary = requiredString(j, "summary");
  v.details = requiredString(j, "details");
  v.risk = requiredString(j, "risk");
  v.riskReasons = requiredStrings(j, "riskReasons");
  v.options = requiredRecords<RemoteOption>(j, "options");
  v.createdAt = requiredDate(j, "createdAt");
  v.expiresAt = requiredDate(j, "expiresAt");
  // The request may lack these three; the others have to be there.
  v.requestType = optionalString(j, "requestType");
  v.scope = optionalString(j, "scope");
  v.sessionID = optionalString(j, "sessionID");
}

void to_json(Json& j, const RemoteLiveActivityCard& v) {
  j = Json::object();
  j["provider"] = v.provider;
  j["providerName"] = v.providerName;
  j["project"] = v.project;
  j["summary"] = v.summary;
  j["risky"] = v.risky;
  // riskText may be absent while risky is true, since one comes from the reasons and the other
  // from the level.
  putOptional(j, "riskText", v.riskText);
  j["canAllow"] = v.canAllow;
  j["expiresAt"] = dateValue(v.expiresAt);
  putOptional(j, "denyTitle", v.denyTitle);
  putOptional(j, "allowTitle", v.allowTitle);
  j["options"] = v.options;
}

void from_json(const Json& j, RemoteLiveActivityCard& v) {
  requireObject(j);
  v.provider = requiredString(j, "provider");
  v.providerName = requiredString(j, "providerName");
  v.project = requiredString(j, "project");
  v.summary = requiredString(j, "summary");
  v.risky = requiredBool(j, "risky");
  v.riskText = optionalString(j, "riskText");
  v.canAllow = requiredBool(j, "canAllow");
  v.expiresAt = requiredDate(j, "expiresAt");
  v.denyTitle = optionalString(j, "denyTitle");
  v.allowTitle = optionalString(j, "allowTitle");
  v.options = requiredRecords<RemoteOption>(j, "options");
}

void to_json(Json& j, const RemoteHistoryPayload& v) {
  j = Json::object();
  j["id"] = v.id;
  j["provider"] = v.provider;
  j["providerName"] = v.providerName;
  j["project"] = v.project;
  // Required in a history record, though optional in a request payload.
  j["requestType"] = v.requestType;
  j["summary"] = v.summary;
  j["risk"] = v.risk;
  j["riskReasons"] = v.riskReasons;
  j["decision"] = v.decision;
  putOptional(j, "decisionTitle", v.decisionTitle);
  j["source"] = v.source;
  j["result"] = v.result;
  j["decidedAt"] = dateValue(v.decidedAt);
}

void from_json(const Json& j, RemoteHistoryPayload& v) {
  requireObject(j);
  v.id = requiredString(j, "id");
  v.provider = requiredString(j, "provider");
  v.providerName = requiredString(j, "providerName");
  v.project = requiredString(j, "project");
  v.requestType = requiredString(j, "requestType");
  v.summary = requiredString(j, "summary");
  v.risk = requiredString(j, "risk");
  v.riskReasons = requiredStrings(j, "riskReasons");
  // Read as plain text: a word that historyDecision never writes is accepted here.
  v.decision = requiredString(j, "decision");
  v.decisionTitle = optionalString(j, "decisionTitle");
  v.source = requiredString(j, "source");
  v.result = requiredString(j, "result");
  v.decidedAt = requiredDate(j, "decidedAt");
}

void to_json(Json& j, const RemoteControlPayload& v) {
  j = Json::object();
  j["kind"] = v.kind;
  j["at"] = dateValue(v.at);
  putOptional(j, "deviceSignature", v.deviceSignature);
}

void from_json(const Json& j, RemoteControlPayload& v) {
  requireObject(j);
  v.kind = requiredString(j, "kind");
  v.at = requiredDate(j, "at");
  v.deviceSignature = optionalString(j, "deviceSignature");
}

void to_json(Json& j, const RemoteDecisionPayload& v) {
  j = Json::object();
  j["requestID"] = v.requestID;
  j["optionID"] = v.optionID;
  j["confirmedRisk"] = v.confirmedRisk;
  j["decidedAt"] = dateValue(v.decidedAt);
  j["nonce"] = v.nonce;
  // Both signatures are optional in the format, so a decision can come with neither, one or both.
  putOptional(j, "deviceSignature", v.deviceSignature);
  putOptional(j, "riskSignature", v.riskSignature);
}

void from_json(const Json& j, RemoteDecisionPayload& v) {
  requireObject(j);
  v.requestID = requiredString(j, "requestID");
  v.optionID = requiredString(j, "optionID");
  v.confirmedRisk = requiredBool(j, "confirmedRisk");
  v.decidedAt = requiredDate(j, "decidedAt");
  v.nonce = requiredString(j, "nonce");
  // Copied as text only; nothing here checks a signature against the device's keys.
  v.deviceSignature = optionalString(j, "deviceSignature");
  v.riskSignature = optionalString(j, "riskSignature");
}

void to_json(Json& j, const RemoteEnrollmentPayload& v) {
  j = Json::object();
  // Kept as text here, whereas DeviceKeys holds decoded bytes; turning one into the other is left
  // to the caller.
  j["deviceKey"] = v.deviceKey;
  j["riskKey"] = v.riskKey;
  j["name"] = v.name;
  j["createdAt"] = dateValue(v.createdAt);
}

void from_json(const Json& j, RemoteEnrollmentPayload& v) {
  requireObject(j);
  v.deviceKey = requiredString(j, "deviceKey");
  v.riskKey = requiredString(j, "riskKey");
  v.name = requiredString(j, "name");
  v.createdAt = requiredDate(j, "createdAt");
}

void to_json(Json& j, const RemoteLimitsPayload::Window& v) {
  j = Json::object();
  j["windowMinutes"] = v.windowMinutes;
  j["usedPercent"] = v.usedPercent;
  // Optional because a window may have no known reset; the limits publisher keeps such windows.
  putOptionalDate(j, "resetsAt", v.resetsAt);
}

void from_json(const Json& j, RemoteLimitsPayload::Window& v) {
  requireObject(j);
  v.windowMinutes = requiredInteger(j, "windowMinutes");
  v.usedPercent = requiredNumber(j, "usedPercent");
  v.resetsAt = optionalDate(j, "resetsAt");
}

void to_json(Json& j, const RemoteLimitsPayload::Usage& v) {
  j = Json::object();
  j["windowMinutes"] = v.windowMinutes;
  j["tokens"] = v.tokens;
  putOptional(j, "costUSD", v.costUSD);
}

void from_json(const Json& j, RemoteLimitsPayload::Usage& v) {
  requireObject(j);
  v.windowMinutes = requiredInteger(j, "windowMinutes");
  v.tokens = requiredInteger(j, "tokens");
  // An absent cost stays absent and isn't turned into 0, so unknown differs from free.
  v.costUSD = optionalNumber(j, "costUSD");
}

void to_json(Json& j, const RemoteLimitsPayload::Item& v) {
  j = Json::object();
  j["provider"] = v.provider;
  j["providerName"] = v.providerName;
  putOptional(j, "plan", v.plan);
  // An empty list is still written, as []: the reader requires both "windows" and "usage", and an
  // item without limits has no windows.
  j["windows"] = v.windows;
  putOptional(j, "note", v.note);
  putOptionalDate(j, "asOf", v.asOf);
  j["usage"] = v.usage;
}

void from_json(const Json& j, RemoteLimitsPayload::Item& v) {
  requireObject(j);
  v.provider = requiredString(j, "provider");
  v.providerName = requiredString(j, "providerName");
  v.plan = optionalString(j, "plan");
  v.windows = requiredRecords<RemoteLimitsPayload::Window>(j, "windows");
  v.note = optionalString(j, "note");
  v.asOf = optionalDate(j, "asOf");
  v.usage = requiredRecords<RemoteLimitsPayload::Usage>(j, "usage");
}

void to_json(Json& j, const RemoteLimitsPayload& v) {
  j = Json::object();
  j["updatedAt"] = dateValue(v.updatedAt);
  // The array keeps the order of the vector: Claude Code, Codex, OpenCode as the publisher fills
  // it.
  j["items"] = v.items;
}

void from_json(const Json& j, RemoteLimitsPayload& v) {
  requireObject(j);
  v.updatedAt = requiredDate(j, "updatedAt");
  v.items = requiredRecords<RemoteLimitsPayload::Item>(j, "items");
}

}  // namespace zembrol
