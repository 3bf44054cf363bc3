#pragma once
// The records that travel, sealed, between this computer and a paired phone, and the builders
// that make the outgoing ones from a request. Keys of the JSON form are the field names.
// Writers emit compact JSON in field order, whole-second dates as integers; readers ignore
// unknown keys, take null as absent, and refuse a missing or mistyped required field with
// RemotePayloadError. Pure functions; any thread.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/agent_models.h"
#include "model/remote_date.h"
#include "remote/remote_limits_payload.h"

namespace zembrol {

// A record that cannot be read. what() is always "payload"; field() names the offending key
// path for logs (never a value).
class RemotePayloadError : public std::runtime_error {
 public:
  explicit RemotePayloadError(std::string field)
      : std::runtime_error("payload"), m_field(std::move(field)) {}
  const std::string& field() const { return m_field; }

 private:
  std::string m_field;
};

// One answer the phone may choose.
struct RemoteOption {
  std::string id;    // "<position>:<kind>"
  std::string kind;  // "allowOnce", "allowSession", "deny", "cancel" or "answer"
  std::string title;
  bool requiresConfirmation = false;
  friend bool operator==(const RemoteOption&, const RemoteOption&) = default;
};

// One request escalated to the phone.
struct RemoteRequestPayload {
  std::string id;
  std::string provider;
  std::string providerName;
  std::string project;
  std::string title;
  std::string summary;
  std::string details;
  std::string risk;
  std::vector<std::string> riskReasons;
  std::vector<RemoteOption> options;
  RemoteDate createdAt;
  RemoteDate expiresAt;
  std::optional<std::string> requestType;
  std::optional<std::string> scope;
  std::optional<std::string> sessionID;
  friend bool operator==(const RemoteRequestPayload&, const RemoteRequestPayload&) = default;
};

// The short form of a request for the phone's Live Activity.
struct RemoteLiveActivityCard {
  std::string provider;
  std::string providerName;
  std::string project;  // at most kCardProjectCharacters
  std::string summary;  // at most kCardSummaryCharacters
  bool risky = false;
  std::optional<std::string> riskText;
  bool canAllow = false;
  RemoteDate expiresAt;
  std::optional<std::string> denyTitle;
  std::optional<std::string> allowTitle;
  std::vector<RemoteOption> options;  // titles at most kCardOptionTitleCharacters
  friend bool operator==(const RemoteLiveActivityCard&, const RemoteLiveActivityCard&) = default;
};

// How a request ended.
struct RemoteHistoryPayload {
  std::string id;
  std::string provider;
  std::string providerName;
  std::string project;
  std::string requestType;
  std::string summary;
  std::string risk;
  std::vector<std::string> riskReasons;
  std::string decision;  // an option kind or "none"
  std::optional<std::string> decisionTitle;
  std::string source;  // "mac", "iphone" or "android"
  std::string result;  // "delivered", "withdrawn", "expired", "failed" or "uncertain"
  RemoteDate decidedAt;
  friend bool operator==(const RemoteHistoryPayload&, const RemoteHistoryPayload&) = default;
};

// "unpair" (either way) or "enrolled" (to the phone).
struct RemoteControlPayload {
  std::string kind;
  RemoteDate at;
  std::optional<std::string> deviceSignature;  // the phone's, over unpairSigningMessage
  friend bool operator==(const RemoteControlPayload&, const RemoteControlPayload&) = default;
};

// The phone's answer to one request.
struct RemoteDecisionPayload {
  std::string requestID;
  std::string optionID;
  bool confirmedRisk = false;
  RemoteDate decidedAt;  // by the phone's clock
  std::string nonce;
  std::optional<std::string> deviceSignature;  // Base64 DER ECDSA, device key
  std::optional<std::string> riskSignature;    // Base64 DER ECDSA, risk key, risk variant
  friend bool operator==(const RemoteDecisionPayload&, const RemoteDecisionPayload&) = default;
};

// The phone introduces its two public keys (Base64 of DER SubjectPublicKeyInfo).
struct RemoteEnrollmentPayload {
  std::string deviceKey;
  std::string riskKey;
  std::string name;
  RemoteDate createdAt;
  friend bool operator==(const RemoteEnrollmentPayload&, const RemoteEnrollmentPayload&) = default;
};

// Cuts, in user-perceived characters.
inline constexpr std::size_t kPayloadSummaryCharacters = 8000;
inline constexpr std::size_t kPayloadDetailsCharacters = 1200;
inline constexpr std::size_t kCardProjectCharacters = 120;
inline constexpr std::size_t kCardSummaryCharacters = 500;
inline constexpr std::size_t kCardOptionTitleCharacters = 80;
inline constexpr std::size_t kHistorySummaryCharacters = 300;

// "Claude Code", "Codex", "OpenCode", "ChatGPT".
std::string providerDisplayName(AgentProvider provider);

// `options` are the request's offered options; `now` is the moment of escalation.
RemoteRequestPayload makeRequestPayload(const NormalizedAgentRequest& request,
                                        std::vector<RemoteOption> options, RemoteDate now);
RemoteLiveActivityCard makeLiveActivityCard(const RemoteRequestPayload& payload);
RemoteHistoryPayload makeHistoryPayload(const NormalizedAgentRequest& request,
                                        const std::optional<AgentDecision>& decision,
                                        std::string source, RemoteDate decidedAt);
RemoteControlPayload makeControlPayload(std::string kind, RemoteDate at);

// JSON form of each record.
void to_json(nlohmann::ordered_json& j, const RemoteOption& value);
void from_json(const nlohmann::ordered_json& j, RemoteOption& value);
void to_json(nlohmann::ordered_json& j, const RemoteRequestPayload& value);
void from_json(const nlohmann::ordered_json& j, RemoteRequestPayload& value);
void to_json(nlohmann::ordered_json& j, const RemoteLiveActivityCard& value);
void from_json(const nlohmann::ordered_json& j, RemoteLiveActivityCard& value);
void to_json(nlohmann::ordered_json& j, const RemoteHistoryPayload& value);
void from_json(const nlohmann::ordered_json& j, RemoteHistoryPayload& value);
void to_json(nlohmann::ordered_json& j, const RemoteControlPayload& value);
void from_json(const nlohmann::ordered_json& j, RemoteControlPayload& value);
void to_json(nlohmann::ordered_json& j, const RemoteDecisionPayload& value);
void from_json(const nlohmann::ordered_json& j, RemoteDecisionPayload& value);
void to_json(nlohmann::ordered_json& j, const RemoteEnrollmentPayload& value);
void from_json(const nlohmann::ordered_json& j, RemoteEnrollmentPayload& value);

}  // namespace zembrol
