// The hook payload adapter and question groups: payload JSON to the event and the requests,
// then every decision those requests offer back to the hook output, and that output through
// the broker's reply envelope and the helper's printing, as it reaches the agent.
//
// Input: the hook payload (any bytes; most seeds are real payloads).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "hookhelper/hook_helper.h"
#include "integration/broker_envelope.h"
#include "integration/claude_hook_adapter.h"
#include "integration/hook_protocol.h"
#include "integration/question_group.h"
#include "model/agent_models.h"
#include "model/json_value.h"
#include "model/risk_classifier.h"

namespace {

using namespace zembrol;
namespace Adapter = zembrol::ClaudeHookAdapter;

const Date kReceivedAt = Date(std::chrono::seconds(1767225600) + std::chrono::milliseconds(250));

// The output goes back as a decision envelope, and the helper prints exactly its JSON.
void checkPrintable(const JSONValue& output) {
  const std::string text = output.dump();
  const auto again = JSONValue::parse(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == output);
  const std::string reply =
      BrokerEnvelope{hookprotocol::kEnvelopeVersion, BrokerEnvelope::Kind::decision, "n", output}
          .encode();
  if (reply.size() > hookprotocol::kMaxEnvelopeBytes) return;  // the broker sends nothing
  const auto printed = hookhelper::outputForReply(reply);
  FUZZ_CHECK(printed.has_value());
  FUZZ_CHECK(*printed == text + "\n");
}

void checkDecision(const AgentDecision& decision, const NormalizedAgentRequest* request) {
  const auto output = Adapter::hookDecisionOutput(decision, request);
  if (output) {
    checkPrintable(*output);
    const JSONValue* specific = output->find("hookSpecificOutput");
    FUZZ_CHECK(specific && specific->find("decision"));
  }
  (void)Adapter::answerText(decision);
}

void checkRequest(const NormalizedAgentRequest& request, std::string_view rawInput) {
  FUZZ_CHECK(!request.availableDecisions.empty());
  FUZZ_CHECK(request.id.starts_with("claude:") || request.id.starts_with("codex-hook:"));
  (void)RiskClassifier::classify(request);
  for (const AgentDecision& decision : request.availableDecisions) {
    checkDecision(decision, &request);
    // A typed answer: the question's own text stands in for what the user types.
    if (const auto typed = decision.typedAnswer(request.summary)) {
      checkDecision(*typed, &request);
    }
    if (const auto typed = decision.typedAnswer(rawInput)) {
      (void)Adapter::hookDecisionOutput(*typed, &request);
    }
  }
}

void checkGroup(const Adapter::QuestionGroup& group) {
  FUZZ_CHECK(group.items.size() >= 2);
  std::map<std::string, std::string> answers;
  for (const auto& item : group.items) {
    FUZZ_CHECK(Adapter::questionRequestTypes().count(item.request.requestType) == 1);
    for (const AgentDecision& decision : item.request.availableDecisions) {
      checkDecision(decision, &item.request);
      if (const auto text = Adapter::answerText(decision)) answers.emplace(item.question, *text);
    }
  }
  const JSONValue output = Adapter::questionGroupOutput(group.questions, answers);
  checkPrintable(output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto payload = JSONValue::parse(input);
  if (!payload) return 0;
  // Only what reaches the adapter: a payload inside an envelope the broker accepts.
  const BrokerEnvelope request{hookprotocol::kEnvelopeVersion, BrokerEnvelope::Kind::request, "n",
                               *payload};
  if (!BrokerEnvelope::decode(request.encode())) return 0;

  if (const auto event = Adapter::hookEvent(*payload, kReceivedAt)) {
    FUZZ_CHECK(event->payload == *payload);
    FUZZ_CHECK(!event->id.empty());
  }
  (void)Adapter::provider(*payload);
  if (const auto request = Adapter::normalizeHookPayload(*payload, kReceivedAt)) {
    checkRequest(*request, input);
  }
  if (const auto group = Adapter::questionGroup(*payload, kReceivedAt)) checkGroup(*group);
  if (const JSONValue* toolInput = payload->find("tool_input")) {
    if (const auto question = Adapter::singleQuestion(*toolInput)) {
      FUZZ_CHECK(!question->options.empty());
    }
  }
  // Decisions that need no request must never read one.
  for (const AgentDecision& decision :
       {AgentDecision::allowOnce(), AgentDecision::deny(), AgentDecision::cancel(),
        AgentDecision::allowForSession(), AgentDecision::openInAgent()}) {
    checkDecision(decision, nullptr);
  }
  return 0;
}
