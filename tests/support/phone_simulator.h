#pragma once
// A paired phone as far as this computer can see one: two fixed P-256 key pairs (the ones of
// tests/fixtures/remote/vectors.json, so the golden fixture keeps this simulator honest), it
// seals and signs enrollments, answers and unpair requests the way the phone app does, and
// opens what the computer sends it. Test keys only; never used outside tests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/crypto.h"
#include "remote/remote_pairing.h"
#include "remote/remote_payloads.h"

namespace zembrol::testing {

class PhoneSimulator {
 public:
  using Bytes = RemoteCrypto::Bytes;
  enum class Key { device, risk };

  explicit PhoneSimulator(RemotePairing pairing);
  ~PhoneSimulator();
  PhoneSimulator(const PhoneSimulator&) = delete;
  PhoneSimulator& operator=(const PhoneSimulator&) = delete;

  const RemotePairing& pairing() const { return m_pairing; }
  // The public keys (DER SubjectPublicKeyInfo), as the computer stores them once enrolled.
  DeviceKeys keys() const;

  // Base64 of a DER ECDSA-SHA256 signature over `message`.
  std::string sign(Key key, RemoteCrypto::ByteView message) const;

  RemoteEnrollmentPayload enrollment(std::string name, RemoteDate createdAt) const;
  // An answer as the phone sends it: signed with the device key, and with the risk key over
  // the risk variant when the user confirmed the risk.
  RemoteDecisionPayload answer(std::string requestID, std::string optionID, bool confirmedRisk,
                               RemoteDate decidedAt, std::string nonce) const;
  // A signed unpair request.
  RemoteControlPayload unpair(RemoteDate at) const;

  // Seals a record under the pairing key, as the phone does for everything it sends.
  template <class Record>
  Bytes seal(const Record& record, std::string_view aad) const {
    return RemoteCrypto::seal(record, m_pairing.key, aad);
  }
  Bytes sealAnswer(const RemoteDecisionPayload& answer) const {
    return seal(answer, answer.requestID);
  }
  Bytes sealUnpair(const RemoteControlPayload& control) const {
    return seal(control, "unpair:" + m_pairing.id);
  }

  // Opens what the computer sealed for this phone.
  template <class Record>
  Record open(RemoteCrypto::ByteView box, std::string_view aad) const {
    return RemoteCrypto::open<Record>(box, m_pairing.key, aad);
  }
  RemoteLiveActivityCard openCard(RemoteCrypto::ByteView box, std::string_view requestID) const {
    return RemoteCrypto::open<RemoteLiveActivityCard>(
        box, RemoteCrypto::liveActivityDisplayKey(m_pairing.key), requestID);
  }

 private:
  struct KeyPair;
  RemotePairing m_pairing;
  std::unique_ptr<KeyPair> m_device;
  std::unique_ptr<KeyPair> m_risk;
};

// The fixed pairing of the vectors: id 6F1C2D3E-…, key 00 01 … 1f.
RemotePairing goldenPairing();

}  // namespace zembrol::testing
