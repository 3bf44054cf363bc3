/*
 * Works out what a paired phone may answer and whether its answer counts. offeredOptions turns a
 * request's decisions into options whose identifiers hold each decision's position and kind.
 * decisionForOption builds that list again to lead an identifier back to its decision, and
 * verifyDecision uses it between the plain checks and the signature checks, stopping at the first
 * failure. Options are computed afresh on each call, so an identifier resolves only while the
 * request still offers the same decision at the same position.
 */
#include "remote/remote_answer_checks.h"

#include "model/agent_action_wording.h"
#include "model/display_text.h"
#include "model/text.h"
#include "remote/crypto.h"

namespace zembrol {
namespace {

// A typed-answer template asks the phone for free text it cannot type: its first entry is an
// object whose "typed" is the boolean true. Entries are looked at in key order.
bool isTypedAnswerTemplate(const AgentDecision& decision) {
  const auto& answers = decision.answers();
  if (answers.empty()) return false;
  const JSONValue* typed = answers.begin()->second.find("typed");
  // The first asBool tests that the value is a boolean at all, the second reads it, so an entry
  // whose "typed" is text is no template.
  return typed && typed->asBool() && *typed->asBool();
}

bool isRiskyRequest(RequestRisk risk) {
  return risk == RequestRisk::high || risk == RequestRisk::destructive;
}

// The option kind of a decision the phone may take, or nothing.
std::optional<std::string> offeredKind(const AgentDecision& decision, RequestRisk risk) {
  switch (decision.kind()) {
    case AgentDecision::Kind::allowOnce:
      return "allowOnce";
    case AgentDecision::Kind::allowForSession:
      // A risky request can be allowed from the phone once, but not for the whole session.
      if (isRiskyRequest(risk)) return std::nullopt;
      return "allowSession";
    case AgentDecision::Kind::deny:
      return "deny";
    case AgentDecision::Kind::cancel:
      return "cancel";
    case AgentDecision::Kind::answer:
      if (isTypedAnswerTemplate(decision)) return std::nullopt;
      return "answer";
    case AgentDecision::Kind::grantPermissions:
    case AgentDecision::Kind::openInAgent:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<RemoteOption> offeredOptions(const NormalizedAgentRequest& request) {
  std::vector<RemoteOption> options;
  if (request.origin == AgentRequestOrigin::desktopChat) return options;
  const auto& decisions = request.availableDecisions;
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const AgentDecision& decision = decisions[i];
    const std::optional<std::string> kind = offeredKind(decision, request.risk);
    if (!kind) continue;
    const bool isAnswer = decision.kind() == AgentDecision::Kind::answer;
    std::string title;
    // Without a wording the title stays empty, except for an answer, which gets a general one.
    if (auto word = AgentActionWording::title(decision, request.provider, request.requestType))
      title = sanitizedDisplayText(*word);
    else if (isAnswer)
      title = "Answer";
    bool approving = decision.kind() == AgentDecision::Kind::allowOnce ||
                     decision.kind() == AgentDecision::Kind::allowForSession;
    // An answer has no fixed meaning, so its title decides: all but a plain refusal count as
    // approving.
    if (isAnswer) approving = !AgentActionWording::isPlainRefusal(title);
    // The position counts skipped decisions too. For a high-risk request with allowOnce,
    // allowForSession and deny, the identifiers are "0:allowOnce" and "2:deny", and only the first
    // needs confirmation.
    options.push_back(RemoteOption{std::to_string(i) + ":" + *kind, *kind, std::move(title),
                                   approving && isRiskyRequest(request.risk)});
  }
  return options;
}

std::optional<OptionDecision> decisionForOption(std::string_view optionID,
                                                const NormalizedAgentRequest& request) {
  for (RemoteOption& option : offeredOptions(request)) {
    // The exact match comes first, so only identifiers built by offeredOptions are parsed below:
    // "2:deny" gives position 2.
    if (option.id != optionID) continue;
    // The position is the identifier's first non-empty piece before ":".
    std::string_view rest = optionID;
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    const std::string_view first = rest.substr(0, rest.find(':'));
    const auto index = text::wholeInteger<std::size_t>(first);
    if (!index || *index >= request.availableDecisions.size()) return std::nullopt;
    return OptionDecision{request.availableDecisions[*index], std::move(option)};
  }
  return std::nullopt;
}

DecisionVerdict verifyDecision(const RemoteDecisionPayload& payload,
                               const NormalizedAgentRequest& request,
                               const std::set<std::string>& seenNonces, Date now,
                               const std::optional<DeviceKeys>& keys) {
  if (payload.requestID != request.id) return RemoteRejection::mismatchedRequest;
  if (!request.isActionable(now)) return RemoteRejection::expired;
  if (seenNonces.contains(payload.nonce)) return RemoteRejection::replay;
  // Both ends are included. For a request created at 12:00:00 and checked at 12:05:00, decision
  // times from 11:58:00 to 12:07:00 pass.
  if (payload.decidedAt < RemoteDate(request.createdAt) - kDecisionTimeTolerance ||
      payload.decidedAt > RemoteDate(now) + kDecisionTimeTolerance)
    return RemoteRejection::implausibleTime;

  std::optional<OptionDecision> chosen = decisionForOption(payload.optionID, request);
  if (!chosen) return RemoteRejection::optionNotOffered;
  const RemoteOption& option = chosen->option;
  if (option.requiresConfirmation && !payload.confirmedRisk)
    return RemoteRejection::riskNotConfirmed;

  // Refusing needs no signature, so a phone that has not enrolled can still deny or cancel.
  const bool needsDeviceSignature = option.kind != "deny" && option.kind != "cancel";
  if (!keys) {
    if (needsDeviceSignature) return RemoteRejection::deviceNotEnrolled;
    return std::move(chosen->decision);
  }
  if (needsDeviceSignature &&
      !RemoteCrypto::verifySignature(payload.deviceSignature, keys->deviceKey,
                                     RemoteCrypto::decisionSigningMessage(payload, false)))
    return RemoteRejection::badSignature;
  // Deny and cancel end here at the latest, since offeredOptions never marks them as needing
  // confirmation.
  if (!option.requiresConfirmation) return std::move(chosen->decision);
  if (!payload.riskSignature || payload.riskSignature->empty())
    return RemoteRejection::riskSignatureMissing;
  // A risky approval needs this second signature, made with the risk key over the message built
  // for it; the device signature does not stand in for it.
  if (!RemoteCrypto::verifySignature(payload.riskSignature, keys->riskKey,
                                     RemoteCrypto::decisionSigningMessage(payload, true)))
    return RemoteRejection::badSignature;
  return std::move(chosen->decision);
}

}  // namespace zembrol
