/*
 * Pins the exact output of the remote crypto helpers: key derivations, sealed boxes and
 * signatures, checked against stored vectors, literal values and a simulated phone. Sealing tests
 * pass a record through seal and open, or raw bytes through sealBytes and openBytes, where the key
 * and the context string must match on both sides. Signature tests build the signing message from
 * a payload and verify it against a public key from the fixture or the simulator. Failure tests go
 * through expectFailure, which compares the code carried by the thrown Error and hands its text
 * back for further checks.
 */
#include "remote/crypto.h"

#include <gtest/gtest.h>

#include "remote/remote_pairing.h"
#include "remote_vectors.h"
#include "support/phone_simulator.h"

namespace zembrol {
namespace {

using namespace RemoteCrypto;
using testing::fromBase64;
using testing::remoteVectors;
using testing::toHex;
using testing::vectorHex;

Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }
// Gives 0, 1, 2 and so on, so counting(32) ends in 0x1F and serves as a fixed 32-byte key. Because
// the bytes all differ, a derivation that mixed up their order would show, which repeated() could
// not reveal. Past 256 entries the cast wraps round to 0.
Bytes counting(std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs `f`, which must throw Error with `failure`; returns its text.
template <class F>
std::string expectFailure(Failure failure, F&& f) {
  // The handler for Error stands first so that its failure code is compared; another
  // std::exception becomes a test failure that shows its text. ADD_FAILURE and EXPECT_EQ record
  // the problem without ending the test, so the caller goes on with whatever text comes back,
  // which is empty when no Error was caught.
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.failure(), failure) << e.what();
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what();
    return {};
  }
  // Reached when f() returned normally, since both handlers leave the function.
  ADD_FAILURE() << "nothing thrown";
  return {};
}

// Both signatures are absent here: the sealing tests need a valid record, not a signed one. The
// request ID "req-7" is also what the tests pass as the context string when they seal it.
RemoteDecisionPayload sampleDecision() {
  return RemoteDecisionPayload{"req-7", "0:allowOnce", true,        remoteDate(1765000000),
                               "n-1",   std::nullopt,  std::nullopt};
}

// ---- derivations ------------------------------------------------------------------------------

TEST(RemoteCryptoVectors, HkdfMatchesRfc5869Case1) {
  const auto& v = remoteVectors()["rfc5869Case1"];
  // Kept in a named variable because the string_view below points into it. The view gets an
  // explicit length, so a zero byte inside the info would not cut it short.
  const Bytes info = vectorHex(v["info"]);
  EXPECT_EQ(
      toHex(hkdfSha256(vectorHex(v["ikm"]), vectorHex(v["salt"]),
                       std::string_view(reinterpret_cast<const char*>(info.data()), info.size()),
                       v["length"].get<std::size_t>())),
      v["okm"].get<std::string>());
}

// Works from two separate roots: the long-lived pairing key gives channel, token and display key,
// and the one-time secret gives the values used while pairing. Each result is checked against the
// fixture, and the channels, tokens and parts of two keys also against literals.
TEST(RemoteCryptoVectors, PairingKeyAndOneTimeSecretDerivations) {
  const auto& p = remoteVectors()["pairingKey"];
  const Bytes key = vectorHex(p["key"]);
  EXPECT_EQ(relayChannel(key), p["channel"].get<std::string>());
  EXPECT_EQ(relayToken(key), p["token"].get<std::string>());
  EXPECT_EQ(toHex(liveActivityDisplayKey(key)), p["displayKey"].get<std::string>());
  // The values the phone app was built against, independent of a regenerated fixture.
  EXPECT_EQ(relayChannel(counting(32)), "Eou1_iQg-OpVm14kFqpQTA");
  EXPECT_EQ(relayToken(counting(32)), "ROGXRPJOsQ43HBQIkjO8HD7Xs1tyNJSB7aGUIVXSR_A");
  // Shows what relayChannel is made of: derivedToken with the label "channel" and 16 bytes, which
  // become 22 Base64URL characters. The token above has 43 characters, which is 32 bytes.
  EXPECT_EQ(derivedToken(counting(32), "channel", 16), "Eou1_iQg-OpVm14kFqpQTA");
  const std::string display = toHex(liveActivityDisplayKey(counting(32)));
  EXPECT_EQ(display.substr(0, 8), "89eba1c9");
  // Hex digits 56 to 63 are the last four of 32 bytes, so a display key of another length would
  // fail here as well.
  EXPECT_EQ(display.substr(56), "d1751104");

  const auto& s = remoteVectors()["oneTimeSecret"];
  const Bytes secret = vectorHex(s["secret"]);
  // An assertion that ends the test, because the literals below hold for this secret alone. With
  // another secret in the fixture they would all fail and hide the real cause.
  ASSERT_EQ(secret, repeated(0xA5, 32));
  EXPECT_EQ(pairChannel(secret), "CPHFAJELle6UL01h0Lc8rR");
  EXPECT_EQ(pairChannel(secret), s["pairChannel"].get<std::string>());
  EXPECT_EQ(pairToken(secret), "QXDwumEPHYnitgMFZanaDZMQLMRXdx3vP1fwRgf3BDE");
  EXPECT_EQ(pairToken(secret), s["pairToken"].get<std::string>());
  EXPECT_EQ(toHex(pairSealKey(secret)), s["pairSealKey"].get<std::string>());
  EXPECT_EQ(toHex(pairSealKey(secret)).substr(0, 8), "2a0d246d");
}

TEST(RemoteCryptoVectors, CheckCodeKeepsFourDigits) {
  const auto& c = remoteVectors()["checkCode"];
  // The two public keys get different filler bytes, so a mix-up of device key and risk key could
  // change the code.
  EXPECT_EQ(shortAuthenticationCode(counting(32), repeated(1, 91), repeated(2, 91)), "2285");
  EXPECT_EQ(shortAuthenticationCode(vectorHex(c["pairingKey"]), vectorHex(c["deviceKey"]),
                                    vectorHex(c["riskKey"])),
            c["code"].get<std::string>());

  // The code is the first four digest bytes read as a big-endian number, modulo 10000, padded with
  // zeros to four digits. 00 00 00 2A is 42 and gives "0042"; read little-endian it would be
  // 704643072 and give "3072". The other 28 bytes stay 0xFF to show that they play no part.
  Bytes digest(32, 0xFF);
  digest[0] = 0x00, digest[1] = 0x00, digest[2] = 0x00, digest[3] = 0x2A;
  EXPECT_EQ(codeFromDigest(digest), "0042");
  digest[0] = 0xFF, digest[1] = 0xFF, digest[2] = 0xFF, digest[3] = 0xFF;  // 4294967295
  EXPECT_EQ(codeFromDigest(digest), "7295");
}

TEST(RemoteCryptoVectors, Base64URL) {
  // There is no padding: 16 bytes need 22 characters and 32 bytes need 43, where padded Base64
  // would give 24 and 44.
  EXPECT_EQ(base64URL(Bytes(16, 0)), std::string(22, 'A'));
  EXPECT_EQ(base64URL(Bytes(32, 0)).size(), 43u);
  // These three bytes split into the six-bit values 62, 63, 62, 63, the two places where the URL
  // alphabet differs; standard Base64 would print "+/+/".
  EXPECT_EQ(base64URL(Bytes{0xFB, 0xFF, 0xBF}), "-_-_");
  EXPECT_EQ(base64URL(Bytes{}), "");
}

// ---- sealing ------------------------------------------------------------------------------------

TEST(RemoteSealing, KeyOfWrongLengthIsBadKeyBeforeAnythingElse) {
  const Bytes good = counting(32);
  // Sealed with a proper key, so that when it is opened below the key length is the one thing
  // wrong.
  const Bytes box = seal(sampleDecision(), good, "req-7");
  // Empty, one byte short and one byte long: the key must have exactly 32 bytes, and is neither
  // padded nor cut to fit.
  for (std::size_t length : {0u, 31u, 33u}) {
    const Bytes key(length, 7);
    expectFailure(Failure::badKey, [&] { seal(sampleDecision(), key, "req-7"); });
    expectFailure(Failure::badKey, [&] { sealBytes(bytesOf("x"), key, "aad"); });
    expectFailure(Failure::badKey, [&] { open<RemoteDecisionPayload>(box, key, "req-7"); });
    // Even a box too short to open reports the key first.
    expectFailure(Failure::badKey, [&] { openBytes(Bytes(3), key, "aad"); });
  }
}

// Equal input must give different boxes, because each seal takes a fresh nonce. The nonce travels
// inside the box, which is why both still open with nothing but the key and the context string.
TEST(RemoteSealing, TwoSealsDifferAndBothOpen) {
  const Bytes key = counting(32);
  const RemoteDecisionPayload record = sampleDecision();
  const Bytes first = seal(record, key, "req-7");
  const Bytes second = seal(record, key, "req-7");
  EXPECT_NE(first, second);
  // The fixed overhead is 28 bytes: a 12-byte nonce and a 16-byte GCM tag. The ciphertext is as
  // long as the JSON.
  EXPECT_EQ(first.size(), recordJson(record).size() + 28);
  EXPECT_EQ(open<RemoteDecisionPayload>(first, key, "req-7"), record);
  EXPECT_EQ(open<RemoteDecisionPayload>(second, key, "req-7"), record);
}

TEST(RemoteSealing, EveryAlteredOrShortBoxIsAuthenticationFailed) {
  const Bytes key = counting(32);
  const Bytes box = sealBytes(bytesOf("{\"kind\":\"unpair\",\"at\":1}"), key, "control:unpair");
  // Nonce, ciphertext and tag: one flipped bit anywhere.
  for (std::size_t i = 0; i < box.size(); ++i) {
    // A fresh copy for each index keeps the difference at exactly one bit; flipping in place would
    // pile up the changes. The trace names the index if one gets through.
    Bytes altered = box;
    altered[i] ^= 0x01;
    SCOPED_TRACE(i);
    expectFailure(Failure::authenticationFailed,
                  [&] { openBytes(altered, key, "control:unpair"); });
  }
  // 27 bytes is one less than nonce and tag take together, so even an empty plaintext could not
  // fit. Such a box gets the same failure as a forged one, not a separate length error.
  expectFailure(Failure::authenticationFailed,
                [&] { openBytes(Bytes(box.begin(), box.begin() + 27), key, "control:unpair"); });
  expectFailure(Failure::authenticationFailed, [&] { openBytes(Bytes{}, key, "control:unpair"); });
  // The key and the box are right and the context string differs. An empty context counts as a
  // mismatch too, not as a request to skip the check.
  expectFailure(Failure::authenticationFailed, [&] { openBytes(box, key, "control:enrolled"); });
  expectFailure(Failure::authenticationFailed, [&] { openBytes(box, key, ""); });
  Bytes otherKey = key;
  // Changes the last key byte from 0x1F to 0x9F. The length stays 32, so the failure comes from
  // the tag and not from the key length check.
  otherKey[31] ^= 0x80;
  expectFailure(Failure::authenticationFailed, [&] { openBytes(box, otherKey, "control:unpair"); });
  // An extra byte moves the tag.
  Bytes longer = box;
  longer.push_back(0);
  expectFailure(Failure::authenticationFailed, [&] { openBytes(longer, key, "control:unpair"); });
}

TEST(RemoteSealing, RequestBoxDoesNotOpenAsItsHistory) {
  const Bytes key = counting(32);
  // The same key seals requests and their history, and the context string is what keeps the two
  // apart: "req-7" here against "hist-req-7" below. Without it, one kind of box could be passed
  // off as the other.
  const Bytes box = seal(sampleDecision(), key, "req-7");
  const std::string what = expectFailure(
      Failure::authenticationFailed, [&] { open<RemoteDecisionPayload>(box, key, "hist-req-7"); });
  EXPECT_EQ(what, "authenticationFailed: gcm tag");
}

// These boxes authenticate, so the failure must come from reading the plaintext afterwards. It has
// its own type, RemotePayloadError, which lets callers tell a wrong key from a malformed record.
TEST(RemoteSealing, BoxesAroundBadRecordsGiveThePayloadError) {
  const Bytes key = counting(32);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"lacks nonce",
       R"({"requestID":"r","optionID":"0:deny","confirmedRisk":false,"decidedAt":1})"},
      {"confirmedRisk as 1",
       R"({"requestID":"r","optionID":"0:deny","confirmedRisk":1,"decidedAt":1,"nonce":"n"})"},
      {"date as text",
       R"({"requestID":"r","optionID":"0:deny","confirmedRisk":false,"decidedAt":"1","nonce":"n"})"},
      {"not an object", R"(["requestID"])"},
      {"not JSON", "requestID=r"},
      {"object then NUL", std::string("{}\0{}", 5)},
      {"empty", ""},
      {"deep nesting", std::string(600, '[') + std::string(600, ']')},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    // sealBytes takes raw text, which makes it possible to box contents that the record encoder
    // would not produce. The "object then NUL" row needs its explicit length of 5, or the string
    // would end after the first two characters.
    const Bytes box = sealBytes(bytesOf(plain), key, "r");
    try {
      open<RemoteDecisionPayload>(box, key, "r");
      ADD_FAILURE() << "read";
    } catch (const RemotePayloadError& e) {
      // The text is the same for all rows, so it reveals nothing of the decrypted content.
      EXPECT_STREQ(e.what(), "payload");
    }
  }
}

TEST(RemoteSealing, FixedNonceSealMatchesTheFixtureByteForByte) {
  const auto& v = remoteVectors()["fixedNonceBox"];
  // Picked to exercise the encoder: curly quotes outside ASCII, an empty string, an empty list, a
  // date with half a second and the far-future date.
  RemoteRequestPayload record{
      "req-fixed",
      "claudeCode",
      "Claude Code",
      "web",
      "Run \u201cnpm test\u201d",
      "npm test -- --watch=false",
      "",
      "medium",
      {},
      {{"0:allowOnce", "allowOnce", "Yes", false}, {"1:deny", "deny", "No", false}},
      remoteDate(1765000000.5),
      kRemoteFarFuture,
      "bashCommand",
      "/home/u/web",
      "s-1"};
  // Compared before the box, because a change in field order or number format shows up here as
  // readable text, whereas in the box it would be a mass of differing bytes.
  EXPECT_EQ(recordJson(record), v["plaintext"].get<std::string>());

  const Bytes nonceBytes = vectorHex(v["nonce"]);
  Nonce nonce;
  // std::copy writes as many bytes as the fixture holds, so the fixture's nonce must have the
  // length of Nonce.
  std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());
  const Bytes key = vectorHex(v["key"]);
  const Bytes expected = fromBase64(v["box"].get<std::string>());
  // Equality can be tested because the nonce is passed in. Code that seals real data must not do
  // this: two messages under one key and one nonce break the protection GCM gives.
  EXPECT_EQ(sealBytesWithNonceForTesting(bytesOf(recordJson(record)), key, "req-fixed", nonce),
            expected);
  EXPECT_EQ(open<RemoteRequestPayload>(expected, key, "req-fixed"), record);
}

TEST(RemoteSealing, BoxesSealedByThePythonPhoneOpen) {
  const auto& g = remoteVectors()["golden"];
  const Bytes key = vectorHex(g["pairingKey"]);
  const auto decision =
      open<RemoteDecisionPayload>(fromBase64(g["decisionBox"].get<std::string>()), key, "req-1");
  EXPECT_EQ(decision.requestID, "req-1");
  EXPECT_EQ(decision.nonce, "golden-nonce-1");
  // A quarter second has an exact binary form, so the date can be compared for equality after its
  // trip through JSON.
  EXPECT_EQ(decision.decidedAt, remoteDate(1765000100.25));
  EXPECT_EQ(decision.deviceSignature, g["decision"]["deviceSignature"].get<std::string>());

  const auto enrollment =
      open<RemoteEnrollmentPayload>(fromBase64(g["enrollmentBox"].get<std::string>()), key,
                                    g["enrollmentAAD"].get<std::string>());
  EXPECT_EQ(enrollment.name, "Test Phone");
  EXPECT_TRUE(isP256PublicKey(fromBase64(enrollment.deviceKey)));
  EXPECT_TRUE(isP256PublicKey(fromBase64(enrollment.riskKey)));

  const std::string pairingID = g["pairingID"].get<std::string>();
  const auto unpair = open<RemoteControlPayload>(fromBase64(g["unpairBox"].get<std::string>()), key,
                                                 "unpair:" + pairingID);
  EXPECT_EQ(unpair.kind, "unpair");
  // Ties two boxes together: the device key that came out of the enrollment box verifies the
  // signature in the unpair box. The signed message and the context string both contain the
  // pairing ID, so an unpair for one pairing does not fit another.
  EXPECT_TRUE(verifySignature(unpair.deviceSignature, fromBase64(enrollment.deviceKey),
                              unpairSigningMessage(pairingID)));
}

TEST(RemoteSealing, ErrorTextsNameTheStepAndNeverTheKey) {
  const Bytes key = repeated(0x41, 32);  // "AAAA…" would show in any text that held it
  const Bytes box = sealBytes(bytesOf("secret plaintext"), key, "aad");
  Bytes altered = box;
  altered.back() ^= 1;
  const std::string what =
      expectFailure(Failure::authenticationFailed, [&] { openBytes(altered, key, "aad"); });
  EXPECT_EQ(what.find("AAAA"), std::string::npos) << what;
  EXPECT_EQ(what.find("secret"), std::string::npos) << what;
  // The text names the operation and the step, "open key length", but neither the key nor the
  // length it had.
  EXPECT_EQ(expectFailure(Failure::badKey, [&] { openBytes(box, Bytes(31, 0x41), "aad"); }),
            "badKey: open key length");
}

// ---- signing messages and signatures ----------------------------------------------------------

TEST(RemoteSigning, DecisionMessageLines) {
  // The message is a version line followed by request, option, nonce, whole seconds and 0 or 1 for
  // the confirmed risk. The signature "sig" is set on the payload but does not appear, since a
  // signature cannot cover itself. 12.9 becomes 12, so seconds are not rounded.
  RemoteDecisionPayload payload{"req-7", "2:answer", false, remoteDate(12.9), "n-1", "sig", "risk"};
  EXPECT_EQ(text(decisionSigningMessage(payload, false)),
            "zembrol-decision-v1\nreq-7\n2:answer\nn-1\n12\n0");
  // Tells rounding down from cutting off the fraction: -0.5 becomes -1, where truncation would
  // give 0. The phone must use the same rule or its signatures will not verify.
  payload.decidedAt = remoteDate(-0.5);
  payload.confirmedRisk = true;
  EXPECT_EQ(text(decisionSigningMessage(payload, false)),
            "zembrol-decision-v1\nreq-7\n2:answer\nn-1\n-1\n1");
  // The extra last line gives the risk key a message of its own, so a device signature cannot
  // stand in for the risk signature.
  EXPECT_EQ(text(decisionSigningMessage(payload, true)),
            "zembrol-decision-v1\nreq-7\n2:answer\nn-1\n-1\n1\nrisk");
  payload.decidedAt = remoteDate(1765000000);
  // A large date is written out in full digits, without an exponent or a decimal point.
  EXPECT_EQ(text(decisionSigningMessage(payload, false)),
            "zembrol-decision-v1\nreq-7\n2:answer\nn-1\n1765000000\n1");
  EXPECT_EQ(text(unpairSigningMessage("6F1C2D3E-4B5A-4697-8899-AABBCCDDEEFF")),
            "zembrol-unpair-v1\n6F1C2D3E-4B5A-4697-8899-AABBCCDDEEFF");
}

TEST(RemoteSigning, FixtureSignaturesVerify) {
  const auto& s = remoteVectors()["signatures"];
  const Bytes deviceKey = fromBase64(s["deviceKey"].get<std::string>());
  const Bytes riskKey = fromBase64(s["riskKey"].get<std::string>());
  const auto& d = s["decision"];
  // Rebuilt without signatures, which are passed to verifySignature separately. That works because
  // the signing message does not depend on them.
  const RemoteDecisionPayload payload{
      d["requestID"], d["optionID"], d["confirmedRisk"], remoteDate(d["decidedAt"].get<double>()),
      d["nonce"],     std::nullopt,  std::nullopt};
  EXPECT_TRUE(verifySignature(s["deviceSignature"].get<std::string>(), deviceKey,
                              decisionSigningMessage(payload, false)));
  EXPECT_TRUE(verifySignature(s["riskSignature"].get<std::string>(), riskKey,
                              decisionSigningMessage(payload, true)));
  EXPECT_TRUE(verifySignature(s["unpairSignature"].get<std::string>(), deviceKey,
                              unpairSigningMessage(s["unpairPairingID"].get<std::string>())));
}

TEST(RemoteSigning, BadSignaturesAreFalseAndNeverThrow) {
  const auto& s = remoteVectors()["signatures"];
  const Bytes deviceKey = fromBase64(s["deviceKey"].get<std::string>());
  const Bytes riskKey = fromBase64(s["riskKey"].get<std::string>());
  const Bytes p384Key = fromBase64(s["p384Key"].get<std::string>());
  const std::string signature = s["deviceSignature"].get<std::string>();
  const auto& d = s["decision"];
  const RemoteDecisionPayload payload{
      d["requestID"], d["optionID"], d["confirmedRisk"], remoteDate(d["decidedAt"].get<double>()),
      d["nonce"],     std::nullopt,  std::nullopt};
  const Bytes message = decisionSigningMessage(payload, false);

  Bytes keyWithTrailingByte = deviceKey;
  keyWithTrailingByte.push_back(0);
  Bytes derWithTrailingByte = fromBase64(signature);
  derWithTrailingByte.push_back(0);
  std::string withLineBreak = signature;
  // Position 8 falls between two groups of four characters, so a decoder that skips line breaks
  // would read the same signature. The strict one has to refuse it.
  withLineBreak.insert(8, "\n");
  Bytes flippedSignature = fromBase64(signature);
  // The flip lands in the middle, away from the DER header at the start.
  flippedSignature[flippedSignature.size() / 2] ^= 1;

  struct Case {
    const char* name;
    std::optional<std::string> signature;
    Bytes key;
    Bytes message;
  };
  // Rows start from the control values signature, deviceKey and message, and spoil an input. In
  // "other message" the signature is genuine but was made for the message without the risk line.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, deviceKey, message},
      {"empty", "", deviceKey, message},
      {"Base64 of a non-DER blob", base64::encode(Bytes(64, 0x30)), deviceKey, message},
      {"not Base64", "%%%%", deviceKey, message},
      {"Base64 with a line break", withLineBreak, deviceKey, message},
      {"DER with a trailing byte", base64::encode(derWithTrailingByte), deviceKey, message},
      {"one bit changed", base64::encode(flippedSignature), deviceKey, message},
      {"other message", signature, deviceKey, decisionSigningMessage(payload, true)},
      {"other key", signature, riskKey, message},
      {"key with one byte after its DER", signature, keyWithTrailingByte, message},
      {"P-384 key and signature", s["p384Signature"].get<std::string>(), p384Key, message},
      {"no key", signature, Bytes{}, message},
      {"key of garbage", signature, Bytes(91, 0x30), message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verifySignature(c.signature, c.key, c.message));
  }
  // Without this check, a verifySignature that returned false for everything would pass the loop
  // above.
  EXPECT_TRUE(verifySignature(signature, deviceKey, message)) << "the control case";
  EXPECT_FALSE(isP256PublicKey(p384Key));
  EXPECT_FALSE(isP256PublicKey(keyWithTrailingByte));
  EXPECT_TRUE(isP256PublicKey(deviceKey));
}

TEST(RemoteSigning, PhoneSimulatorUsesTheFixtureKeys) {
  const auto& s = remoteVectors()["signatures"];
  testing::PhoneSimulator phone(testing::goldenPairing());
  EXPECT_EQ(phone.keys().deviceKey, fromBase64(s["deviceKey"].get<std::string>()));
  EXPECT_EQ(phone.keys().riskKey, fromBase64(s["riskKey"].get<std::string>()));
  const RemoteDecisionPayload answer =
      phone.answer("req-7", "0:allowOnce", true, remoteDate(1765000000), "n-7");
  // The message is rebuilt from the finished answer, with both signatures already filled in, and
  // still matches what the phone signed.
  EXPECT_TRUE(verifySignature(answer.deviceSignature, phone.keys().deviceKey,
                              decisionSigningMessage(answer, false)));
  EXPECT_TRUE(verifySignature(answer.riskSignature, phone.keys().riskKey,
                              decisionSigningMessage(answer, true)));
}

}  // namespace
}  // namespace zembrol
