/*
 * Writes an envelope as one line of JSON and reads one back from raw bytes. decode checks size
 * first, then the text, then parses, then looks at keys and types, and the first failure ends it
 * with nullopt. The envelope is filled only after those checks, so a caller never gets a half-read
 * one. The receipt builders set the first four fields in declaration order and leave acknowledge
 * false.
 */
#include "integration/broker_envelope.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "integration/hook_protocol.h"

namespace zembrol {

std::string BrokerEnvelope::encode() const {
  nlohmann::json j = {
      {"version", version},
      {"kind", rawValue(kind)},
      {"nonce", nonce},
      {"payload", payload},
  };
  if (acknowledge) j["acknowledge"] = true;
  // The replace handler turns invalid UTF-8 in a string into U+FFFD; the default strict handler
  // would throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<BrokerEnvelope> BrokerEnvelope::decode(std::string_view bytes) {
  if (bytes.size() > hookprotocol::kMaxEnvelopeBytes || !safeToParseJson(bytes)) {
    return std::nullopt;
  }
  const nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value, which is not an object either, so this test also
  // catches broken text.
  if (!j.is_object()) return std::nullopt;

  const auto version = j.find("version");
  const auto kind = j.find("kind");
  const auto nonce = j.find("nonce");
  const auto payload = j.find("payload");
  if (version == j.end() || kind == j.end() || nonce == j.end() || payload == j.end()) {
    return std::nullopt;
  }
  if (!version->is_number_integer()) return std::nullopt;
  // The library keeps non-negative integers as unsigned, so 9223372036854775808 passes the integer
  // test above yet would turn negative when read as int64 below; 9223372036854775807 is still
  // accepted.
  if (version->is_number_unsigned() &&
      version->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  if (!kind->is_string() || !nonce->is_string()) return std::nullopt;
  const auto parsedKind = fromRawValue<Kind>(kind->get_ref<const std::string&>());
  if (!parsedKind) return std::nullopt;

  const auto acknowledge = j.find("acknowledge");

  BrokerEnvelope envelope;
  envelope.acknowledge =
      acknowledge != j.end() && acknowledge->is_boolean() && acknowledge->get<bool>();
  envelope.version = version->get<std::int64_t>();
  envelope.kind = *parsedKind;
  envelope.nonce = nonce->get<std::string>();
  try {
    envelope.payload = payload->get<JSONValue>();
  } catch (const UnsupportedJsonValue&) {
    return std::nullopt;
  }
  return envelope;
}

BrokerEnvelope BrokerEnvelope::acceptedReceipt(std::string nonce) {
  return {hookprotocol::kEnvelopeVersion, Kind::receipt, std::move(nonce),
          JSONValue(JSONValue::Object{{"accepted", true}})};
}

BrokerEnvelope BrokerEnvelope::fallbackReceipt(std::string nonce) {
  return {hookprotocol::kEnvelopeVersion, Kind::receipt, std::move(nonce),
          JSONValue(JSONValue::Object{{"fallback", true}})};
}

BrokerEnvelope BrokerEnvelope::pendingReceipt(std::string nonce) {
  return {hookprotocol::kEnvelopeVersion, Kind::receipt, std::move(nonce),
          JSONValue(JSONValue::Object{{"pending", true}})};
}

}  // namespace zembrol
