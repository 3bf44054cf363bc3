/*
 * Plays the phone's side of remote pairing: it builds enrollment, decision and unpair payloads and
 * signs them with two key pairs loaded from constants. The constructor parses both keys once, and
 * the const methods then only read them. Enrollment carries the two public keys, base64-encoded,
 * while answers and unpairing pass through sign(), which returns a base64 signature. A key that
 * does not load or an OpenSSL signing failure throws std::logic_error.
 */
#include "support/phone_simulator.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "model/base64.h"

namespace zembrol::testing {
namespace {

// PKCS#8 of the fixed test keys; tests/fixtures/remote/make_vectors.py makes the same ones.
constexpr std::string_view kDevicePrivateKey =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHRzl7tAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAGh"
    "RANCAATi/roI2+LG/8uBhgPa0jdsOzjVrm4PF3Kd9LWD51hjKdXkRRpqYjH8sNgbDRVO8Sr7yyvjvwDTBKErcDbUTShD";
constexpr std::string_view kRiskPrivateKey =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgArFcAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAKh"
    "RANCAARVifmRXW0+l0kwb5ad5TDEx7Te1ITQkNnF9qyEcmRYeUcBHuJsRsm8xAib5FIVo+pBwdAQrIvMZeHTWmeLJN9Y";

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

struct PhoneSimulator::KeyPair {
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  RemoteCrypto::Bytes publicDer;

  explicit KeyPair(std::string_view pkcs8Base64) {
    const auto der = base64::decode(pkcs8Base64);
    if (!der) throw std::logic_error("phone simulator: bad test key");
    const unsigned char* cursor = der->data();
    // Parsing advances the pointer it is given, so a separate cursor is passed. The decoded buffer
    // only has to live until the key is built.
    key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der->size())));
    if (!key) throw std::logic_error("phone simulator: unreadable test key");
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so the bytes are copied out
    // and the buffer is released with OPENSSL_free.
    const int length = i2d_PUBKEY(key.get(), &out);
    if (length <= 0) throw std::logic_error("phone simulator: public key");
    publicDer.assign(out, out + length);
    OPENSSL_free(out);
  }
};

PhoneSimulator::PhoneSimulator(RemotePairing pairing)
    : m_pairing(std::move(pairing)),
      m_device(std::make_unique<KeyPair>(kDevicePrivateKey)),
      m_risk(std::make_unique<KeyPair>(kRiskPrivateKey)) {}

// Defined here because destroying the owned KeyPair objects needs their complete type.
PhoneSimulator::~PhoneSimulator() = default;

DeviceKeys PhoneSimulator::keys() const {
  return DeviceKeys{m_device->publicDer, m_risk->publicDer};
}

std::string PhoneSimulator::sign(Key key, RemoteCrypto::ByteView message) const {
  EVP_PKEY* pkey = (key == Key::device ? m_device : m_risk)->key.get();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // Passing a null output buffer only asks for the largest size the signature can take; nothing is
  // signed yet.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
    throw std::logic_error("phone simulator: sign init");
  RemoteCrypto::Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
    throw std::logic_error("phone simulator: sign");
  // The second call sets length to the bytes really written, which can be fewer than the maximum,
  // so the unused tail is cut before encoding.
  signature.resize(length);
  return base64::encode(signature);
}

RemoteEnrollmentPayload PhoneSimulator::enrollment(std::string name, RemoteDate createdAt) const {
  return RemoteEnrollmentPayload{base64::encode(m_device->publicDer),
                                 base64::encode(m_risk->publicDer), std::move(name), createdAt};
}

RemoteDecisionPayload PhoneSimulator::answer(std::string requestID, std::string optionID,
                                             bool confirmedRisk, RemoteDate decidedAt,
                                             std::string nonce) const {
  RemoteDecisionPayload payload{std::move(requestID), std::move(optionID), confirmedRisk, decidedAt,
                                std::move(nonce),     std::nullopt,        std::nullopt};
  // The arguments were moved into the payload, so the signed message is built from the payload
  // itself, not from the parameters.
  payload.deviceSignature = sign(Key::device, RemoteCrypto::decisionSigningMessage(payload, false));
  // Without confirmed risk, riskSignature stays nullopt and only the device key signs.
  if (confirmedRisk)
    payload.riskSignature = sign(Key::risk, RemoteCrypto::decisionSigningMessage(payload, true));
  return payload;
}

RemoteControlPayload PhoneSimulator::unpair(RemoteDate at) const {
  RemoteControlPayload control{"unpair", at, std::nullopt};
  control.deviceSignature = sign(Key::device, RemoteCrypto::unpairSigningMessage(m_pairing.id));
  return control;
}

RemotePairing goldenPairing() {
  RemotePairing pairing{"6F1C2D3E-4B5A-4697-8899-AABBCCDDEEFF", {}};
  // Fills the key with 32 predictable bytes, 0 to 31, so each call returns the same pairing.
  for (int i = 0; i < 32; ++i) pairing.key.push_back(static_cast<std::uint8_t>(i));
  return pairing;
}

}  // namespace zembrol::testing
