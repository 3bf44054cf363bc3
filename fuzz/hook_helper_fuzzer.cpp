// The hook helper's handling of its standard input up to the envelope it sends, and of the
// broker's reply: parsePayload, parseArguments, addHelperKeys, buildEnvelope, outputForReply,
// isAcknowledgement.
// Every envelope the helper builds must pass the broker's framer and strict decoder unchanged.
//
// Input: the standard-input bytes up to the first NUL; after it, NUL-separated arguments
// (without a NUL the helper gets "--provider claude"). The whole input is also read as the
// broker's reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "hookhelper/hook_helper.h"
#include "integration/broker_envelope.h"
#include "integration/envelope_framer.h"
#include "integration/hook_protocol.h"
#include "model/json_value.h"

namespace {

using namespace zembrol;

constexpr std::string_view kNonce = "0E5B2D64-8C1F-4A7E-9B3D-2F6A1C8E4D70";

std::vector<std::string> argumentsAfterNul(std::string_view input) {
  std::vector<std::string> arguments{"ZembrolHookHelper"};
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    arguments.insert(arguments.end(), {"--provider", "claude"});
    return arguments;
  }
  std::string_view rest = input.substr(nul + 1);
  while (true) {
    const std::size_t next = rest.find('\0');
    arguments.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return arguments;
}

bool isValidUtf8(const nlohmann::json& j) {
  try {
    (void)j.dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

void checkEnvelope(const nlohmann::json& payload, const std::string& kind) {
  const auto envelope = hookhelper::buildEnvelope(payload, kind, kNonce);
  if (!envelope) return;
  FUZZ_CHECK(envelope->size() <= hookprotocol::kMaxEnvelopeBytes);

  EnvelopeFramer framer;
  FUZZ_CHECK(framer.feed(*envelope) == EnvelopeFramer::Status::complete);
  FUZZ_CHECK(framer.bytes() == *envelope);
  const auto decoded = BrokerEnvelope::decode(*envelope);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(decoded->version == hookprotocol::kEnvelopeVersion);
  FUZZ_CHECK(rawValue(decoded->kind) == kind);
  FUZZ_CHECK(decoded->acknowledge == (kind == "request"));
  FUZZ_CHECK(decoded->nonce == kNonce);
  // A provider name that is not UTF-8 is written with replacement characters; all else
  // arrives exactly as read.
  if (isValidUtf8(payload)) FUZZ_CHECK(decoded->payload == payload.get<JSONValue>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view standardInput = input.substr(0, input.find('\0'));

  if (auto payload = hookhelper::parsePayload(standardInput)) {
    FUZZ_CHECK(payload->is_object());
    const std::vector<std::string> arguments = argumentsAfterNul(input);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    const auto parsedArguments =
        hookhelper::parseArguments(static_cast<int>(argv.size()), argv.data());
    const std::string kind = hookhelper::addHelperKeys(*payload, parsedArguments, 4242);
    FUZZ_CHECK(kind == "request" || kind == "event");
    FUZZ_CHECK((*payload)["zembrol_pid"] == 4242);
    checkEnvelope(*payload, kind);
  }

  if (const auto output = hookhelper::outputForReply(input)) {
    FUZZ_CHECK(!output->empty() && output->back() == '\n');
    const nlohmann::json printed = nlohmann::json::parse(
        std::string_view(*output).substr(0, output->size() - 1), nullptr, false);
    FUZZ_CHECK(printed.is_object() || printed.is_array());
  }
  // An acknowledgement is a receipt, never something to print.
  if (hookhelper::isAcknowledgement(input)) FUZZ_CHECK(!hookhelper::outputForReply(input));
  return 0;
}
