#pragma once
// BrokerEnvelope: the one message format on the socket between the hook helper and the broker.
// One envelope each way per connection (a request's acknowledgement aside: see
// hook_protocol.h), compact UTF-8 JSON, at most 1,048,576 bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/json_value.h"
#include "model/raw_enum.h"

namespace zembrol {

struct BrokerEnvelope {
  enum class Kind { handshake, event, request, decision, receipt };

  std::int64_t version = 1;
  Kind kind = Kind::handshake;
  std::string nonce;
  JSONValue payload;
  // A request's sender asks for the pending receipt before the decision.
  bool acknowledge = false;

  friend bool operator==(const BrokerEnvelope&, const BrokerEnvelope&) = default;

  // Compact JSON with the four keys, and "acknowledge": true when set; "version" written as an
  // integer.
  std::string encode() const;
  // The strict decoder: all four keys required, "version" an integer number, "kind" one of the
  // five raw values exactly, "nonce" a string, "payload" any JSON. "acknowledge" counts only as
  // the boolean true; other members are ignored. Nothing for anything else, including more
  // than 1,048,576 bytes.
  static std::optional<BrokerEnvelope> decode(std::string_view bytes);

  // A version-1 "receipt" answering `nonce` with {"accepted": true} or {"fallback": true}.
  static BrokerEnvelope acceptedReceipt(std::string nonce);
  static BrokerEnvelope fallbackReceipt(std::string nonce);
  // The acknowledgement of a request: a receipt with {"pending": true}.
  static BrokerEnvelope pendingReceipt(std::string nonce);
};

template <>
struct RawEnumNames<BrokerEnvelope::Kind> {
  static constexpr std::array<std::string_view, 5> names{"handshake", "event", "request",
                                                         "decision", "receipt"};
};

}  // namespace zembrol
