#pragma once
// Sealing phone records (AES-256-GCM, combined form: 12-byte nonce, ciphertext, 16-byte tag),
// key derivation (HKDF-SHA256), the enrollment check code, and the messages the phone signs
// with the check of its P-256 ECDSA signatures. Stateless; any thread. No OpenSSL type here:
// crypto.cpp holds all of it. Keys and plaintexts never appear in an error text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/json_value.h"
#include "remote/remote_payloads.h"

namespace zembrol::RemoteCrypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

enum class Failure { badKey, authenticationFailed };

// what(): the failure's name and the step that failed, e.g. "authenticationFailed: gcm tag".
class Error : public std::runtime_error {
 public:
  Error(Failure failure, const std::string& step);
  Failure failure() const { return m_failure; }

 private:
  Failure m_failure;
};

inline ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `count` bytes from the system's secure random source.
Bytes randomBytes(std::size_t count);

// The sealed box of `plain`. Throws Error: badKey unless the key has 32 bytes (checked first).
Bytes sealBytes(ByteView plain, ByteView key, std::string_view aad);
// Tests only: seals with the given nonce instead of a random one. Reusing a nonce under one
// key breaks GCM; nothing outside tests may call this.
Bytes sealBytesWithNonceForTesting(ByteView plain, ByteView key, std::string_view aad,
                                   const Nonce& nonce);
// The plaintext of a box. Throws Error: badKey, or authenticationFailed for a box shorter than
// 28 bytes, a wrong key or AAD, or any altered byte.
Bytes openBytes(ByteView box, ByteView key, std::string_view aad);

// The record's compact JSON. Texts stored as they came from an agent may hold bytes that are
// not UTF-8; they are written as U+FFFD rather than failing the whole record.
template <class Record>
std::string recordJson(const Record& record) {
  nlohmann::ordered_json j = record;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes the record as JSON and seals it.
template <class Record>
Bytes seal(const Record& record, ByteView key, std::string_view aad) {
  if (key.size() != kKeyBytes) throw Error(Failure::badKey, "seal key length");
  return sealBytes(bytesOf(recordJson(record)), key, aad);
}

// Reads a record from opened bytes; throws RemotePayloadError ("payload").
template <class Record>
Record readRecord(ByteView plain) {
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  if (!safeToParseJson(text)) throw RemotePayloadError("");
  const auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw RemotePayloadError("");
  return j.template get<Record>();
}

// Opens a box and reads the record. Throws Error, or RemotePayloadError when the box opens but
// does not hold the record.
template <class Record>
Record open(ByteView box, ByteView key, std::string_view aad) {
  return readRecord<Record>(openBytes(box, key, aad));
}

// Base64 with "-" for "+", "_" for "/" and no "=".
std::string base64URL(ByteView bytes);

Bytes sha256(ByteView data);
// HKDF-SHA256 (RFC 5869, extract then expand).
Bytes hkdfSha256(ByteView inputKey, ByteView salt, std::string_view info, std::size_t length);

// HKDF of the key under the relay salt, as Base64URL text.
std::string derivedToken(ByteView key, std::string_view info, std::size_t byteCount);
// The relay channel and bearer token of a pairing key.
std::string relayChannel(ByteView pairingKey);
std::string relayToken(ByteView pairingKey);
// The pair channel, pair token and pair-seal key of a one-time pairing secret.
std::string pairChannel(ByteView secret);
std::string pairToken(ByteView secret);
Bytes pairSealKey(ByteView secret);
// The key that seals the Live Activity card.
Bytes liveActivityDisplayKey(ByteView pairingKey);

// The 4-digit code the user compares on both screens when a phone enrolls its keys.
std::string shortAuthenticationCode(ByteView pairingKey, ByteView deviceKey, ByteView riskKey);
// The code of a SHA-256 digest: its first four bytes, big-endian, modulo 10000, four digits.
std::string codeFromDigest(ByteView digest);

// What the phone signs for a decision: six lines, or seven with "risk" for the risk key.
Bytes decisionSigningMessage(const RemoteDecisionPayload& payload, bool risk);
// What the phone signs to unpair.
Bytes unpairSigningMessage(std::string_view pairingID);

// Whether the bytes are exactly one DER SubjectPublicKeyInfo of a P-256 EC key.
bool isP256PublicKey(ByteView der);
// The phone-signature check: `signature` is strict standard Base64 of a DER ECDSA signature
// that verifies over `message` with SHA-256 under the P-256 key `publicKeyDer`. Any failure,
// an absent signature or an unreadable key included, is false; never throws.
bool verifySignature(const std::optional<std::string>& signature, ByteView publicKeyDer,
                     ByteView message);

}  // namespace zembrol::RemoteCrypto
