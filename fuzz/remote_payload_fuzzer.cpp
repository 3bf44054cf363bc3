// What a phone (or anyone on the relay path) can send once a box has opened, and a relay
// address typed by the user: the phone records' JSON readers, the signature check on
// arbitrary signature and key bytes, the box opener, and the pairing links.
//
// Input: byte 0 picks the reader (modulo 10); the rest is the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "model/base64.h"
#include "remote/crypto.h"
#include "remote/remote_pairing.h"
#include "remote/remote_payloads.h"

namespace {

using namespace zembrol;
namespace crypto = zembrol::RemoteCrypto;

// A record that reads is written and read back unchanged.
template <class Record>
void checkRecord(std::string_view text) {
  try {
    const Record record = crypto::readRecord<Record>(crypto::bytesOf(text));
    const std::string written = crypto::recordJson(record);
    FUZZ_CHECK(crypto::readRecord<Record>(crypto::bytesOf(written)) == record);
  } catch (const RemotePayloadError&) {
  }
}

void checkSignature(std::string_view text) {
  static const crypto::Bytes kMessage = crypto::unpairSigningMessage("ID");
  const crypto::Bytes bytes(text.begin(), text.end());
  // As a signature under a valid key, and as a key under a well-formed (wrong) signature.
  static const crypto::Bytes kKey = *base64::decode(
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE4v66CNvixv/LgYYD2tI3bDs41a5uDxdynfS1g+dYYynV5EUaamIx/"
      "LDYGw0VTvEq+8sr478A0wShK3A21E0oQw==");
  FUZZ_CHECK(!crypto::verifySignature(std::string(text), kKey, kMessage) ||
             base64::decode(text).has_value());
  crypto::verifySignature(base64::encode(bytes), kKey, kMessage);
  crypto::verifySignature(
      "MEQCIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAiABAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"
      "B",
      bytes, kMessage);
  crypto::isP256PublicKey(bytes);
}

void checkBox(std::string_view text) {
  static const crypto::Bytes kKey(32, 7);
  try {
    crypto::openBytes(crypto::bytesOf(text), kKey, "req-1");
  } catch (const crypto::Error& e) {
    FUZZ_CHECK(e.failure() == crypto::Failure::authenticationFailed);
  }
}

// The relay travels in the link unless it is the default, and never ends the query early.
void checkRelay(std::string_view text) {
  const std::string relay(text);
  const std::string url = halfURL({RotatingPairHalf::Role::a, 1, crypto::Bytes(32, 1), relay});
  FUZZ_CHECK(url.find_first_of("# \n") == std::string::npos);
  FUZZ_CHECK((url.find("&relay=") == std::string::npos) == isDefaultRelay(relay));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0:
      checkRecord<RemoteDecisionPayload>(text);
      break;
    case 1:
      checkRecord<RemoteEnrollmentPayload>(text);
      break;
    case 2:
      checkRecord<RemoteControlPayload>(text);
      break;
    case 3:
      checkRecord<RemoteRequestPayload>(text);
      break;
    case 4:
      checkRecord<RemoteLimitsPayload>(text);
      break;
    case 5:
      checkSignature(text);
      break;
    case 6:
      checkBox(text);
      break;
    case 7:
      checkRelay(text);
      break;
    case 8:
      checkRecord<RemotePairing>(text);
      break;
    case 9:
      checkRecord<DeviceKeys>(text);
      break;
  }
  return 0;
}
